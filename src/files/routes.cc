/*
 * Registers the file library's routes by calling each part's own register function in turn.
 */
#include "files/routes.h"

#include "files/ops.h"
#include "files/preview.h"
#include "files/roots.h"
#include "files/send.h"
#include "files/trash.h"

namespace th {

void registerFileRoutes() {
  registerRootRoutes();
  registerSendRoutes();
  registerOpsRoutes();
  registerTrashRoutes();
  registerPreviewRoutes();
}

}  // namespace th
