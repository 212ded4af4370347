#include "server/frontdoor.h"

#include "server/reply.h"

namespace th {

void handle(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/health") {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write("ok");
    return;
  }
  writeJSON(w, Json{{"error", "not found"}}, 404);
}

}  // namespace th
