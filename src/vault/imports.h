#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "household/records.h"
#include "vault/keys.h"

// Moving a person's files into the vault: one request, or a background job per person.
namespace th {

// Moves the file or folder at `path` into the folder `parent` of the vault; the number of
// files moved. `depth` is 0 for the path the person chose.
int64_t vaultImport(const Device& d, const std::shared_ptr<vSess>& s, const std::string& path,
                    const std::string& parent, int depth);
// Starts the person's import job over `paths`; its id.
std::string vJobStart(const Device& d, const std::shared_ptr<vSess>& s, const std::vector<std::string>& paths,
                      const std::string& parent);
// The person's job as "/rapi/vault/importstatus" shows it.
Json vJobStatus(const std::string& personKey);
// Asks the person's running job to stop after the file it is moving.
void vJobStop(const std::string& personKey);
// Forgets the person's finished job `job`.
void vJobClear(const std::string& personKey, const std::string& job);

}  // namespace th
