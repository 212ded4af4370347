/*
 * Answers the query for mirror warnings with an empty list.
 */
#include "storage/seams.h"

#include "server/seamnote.h"
#include "server/errors.h"

namespace th {

std::vector<Json> mirrorWarnings() { return {}; }


}  // namespace th
