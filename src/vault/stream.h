#pragma once
#include <memory>
#include <string>

#include "base/http/http.h"
#include "household/records.h"
#include "vault/keys.h"

// Playing vault videos: the probe, HLS with encrypted segments and fragmented MP4.
namespace th {

// Answers "/rapi/vault/vinfo", "/rapi/vault/vstream" and "/rapi/vault/hls/…" for a real or
// decoy session.
void vaultStream(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d,
                 const std::shared_ptr<vSess>& s);

}  // namespace th
