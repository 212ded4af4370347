#include "vault/seams.h"

#include "server/errors.h"
#include "vault/decoy.h"
#include "vault/imports.h"

namespace th {

// Imports and the decoy are not in this build: their routes answer as actions that are not
// available, and a decoy id names no file.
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
