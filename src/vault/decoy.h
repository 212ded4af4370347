#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"
#include "vault/keys.h"

// The decoy vault: a second passcode that opens an ordinary folder of the person.
namespace th {

// Answers "/rapi/vault/decoy" (show, set or clear the decoy) for a real or decoy session.
void vaultDecoySettings(http::ResponseWriter& w, http::Request& r, const Device& d,
                        const std::shared_ptr<vSess>& s, const Json& body);
// The file of the decoy folder that a decoy session's id names; noFile when there is none.
std::string dPath(const std::shared_ptr<vSess>& s, const std::string& id);
// Copies the file or folder at `path` into the decoy folder `parent` of a decoy session and
// removes the original; the number of files moved.
int64_t decoyImport(const Device& d, const std::shared_ptr<vSess>& s, const std::string& path,
                    const std::string& parent);
// Answers the vault's file routes over the decoy folder of a decoy session.
void decoyAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d,
              const std::shared_ptr<vSess>& s, const Json& body);

}  // namespace th
