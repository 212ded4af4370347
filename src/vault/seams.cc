#include "vault/seams.h"

#include "server/errors.h"
#include "vault/decoy.h"

namespace th {

// The decoy is not in this build: its routes and its import answer as actions that are not
// available, and a decoy id names no file.
int64_t decoyImport(const Device&, const std::shared_ptr<vSess>&, const std::string&, const std::string&) {
  throw E("badAction");
}
std::string dPath(const std::shared_ptr<vSess>&, const std::string&) { throw E("noFile"); }
void vaultDecoySettings(http::ResponseWriter&, http::Request&, const Device&, const std::shared_ptr<vSess>&,
                        const Json&) {
  throw E("badAction");
}
void decoyAPI(http::ResponseWriter&, http::Request&, const std::string&, const Device&,
              const std::shared_ptr<vSess>&, const Json&) {
  throw E("badAction");
}

}  // namespace th
