#include "vault/seams.h"

#include "server/errors.h"
#include "server/listen.h"
#include "vault/decoy.h"
#include "vault/imports.h"
#include "vault/media.h"
#include "vault/stream.h"

namespace th {

// No vault media in this build: every reference is unknown.
void serveVaultIn(http::ResponseWriter& w, http::Request& r) {
  if (!isLocalRequest(r)) return http::error(w, "local only", 403);
  http::error(w, "gone", 404);
}

// Thumbnails, previews, imports, streaming and the decoy are not in this build: their routes
// answer as actions that are not available.
std::string vThumb(const std::shared_ptr<vSess>&, const std::string&, int64_t) { throw E("badAction"); }
void vaultPreview(http::ResponseWriter&, http::Request&, const std::shared_ptr<vSess>&) { throw E("badAction"); }
int64_t vaultImport(const Device&, const std::shared_ptr<vSess>&, const std::string&, const std::string&, int) {
  throw E("badAction");
}
std::string vJobStart(const Device&, const std::shared_ptr<vSess>&, const std::vector<std::string>&,
                      const std::string&) {
  throw E("badAction");
}
Json vJobStatus(const std::string&) { throw E("badAction"); }
void vJobStop(const std::string&) { throw E("badAction"); }
void vJobClear(const std::string&, const std::string&) { throw E("badAction"); }
void vaultStream(http::ResponseWriter&, http::Request&, const std::string&, const Device&,
                 const std::shared_ptr<vSess>&) {
  throw E("badAction");
}
void vaultDecoySettings(http::ResponseWriter&, http::Request&, const Device&, const std::shared_ptr<vSess>&,
                        const Json&) {
  throw E("badAction");
}
void decoyAPI(http::ResponseWriter&, http::Request&, const std::string&, const Device&,
              const std::shared_ptr<vSess>&, const Json&) {
  throw E("badAction");
}

}  // namespace th
