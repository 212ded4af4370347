#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "vault/keys.h"

// Pictures and document previews of vault files, made in memory.
namespace th {

// The JPEG thumbnail of a file of a real session at `size` (0 for the default): noPreview,
// noFile or the store's errors.
std::string vThumb(const std::shared_ptr<vSess>& s, const std::string& id, int64_t size);
// Answers "/rapi/vault/preview" for a real session.
void vaultPreview(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<vSess>& s);

}  // namespace th
