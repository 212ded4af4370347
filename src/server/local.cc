#include "server/local.h"

#include "base/json.h"
#include "server/reply.h"

namespace th {

// The local control page is not part of this build yet.
void handleLocal(http::ResponseWriter& w, http::Request& r, const std::string& path) {
  writeJSON(w, Json{{"error", "not found: " + path}}, 404);
}

}  // namespace th
