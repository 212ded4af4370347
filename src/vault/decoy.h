#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"
#include "vault/keys.h"
#include "vault/secure.h"

// The decoy vault: a second passcode that opens an ordinary folder of the person's choosing
// through the same vault routes. Its settings are sealed into "vault.json" ("dwrap") under the
// decoy passcode, and a hint naming the folder into "decoy.thv" under the master key; both
// always have the sizes of the random filler that stands in for them while no decoy is set,
// so the files say nothing about whether a decoy exists.
namespace th {

// The sealed decoy settings {"folder","pad"} for `folder`, padded with spaces to 512 bytes of
// text (540 sealed) unless the folder alone is too long for that.
std::string decoySeal(const SecStr& decoyKey, const std::string& folder);
// The decoy folder the hint of the real session's vault folder `dir` names; "" when the hint
// is missing or is the filler.
std::string decoyFolderHint(const std::shared_ptr<vSess>& s, const std::string& dir);
// How the page names a folder: "" for "", "<root name>/<relative path>" inside the device's
// person root (the root itself ends in "/."), else the folder's base name.
std::string folderLabel(const Device& d, const std::string& path);
// The path of `p` relative to `base` (both absolute, cleaned first): "." for the same path,
// "../" steps for one outside; "" when either is not absolute.
std::string relTo(const std::string& base, const std::string& p);

// Answers "/rapi/vault/decoy" (show, set or clear the decoy) for a real or decoy session.
void vaultDecoySettings(http::ResponseWriter& w, http::Request& r, const Device& d,
                        const std::shared_ptr<vSess>& s, const Json& body);

// The decoy id of a path relative to the decoy folder ("" for ""), made on first showing and
// stable for the session. Takes vaultMu.
std::string dID(const std::shared_ptr<vSess>& s, const std::string& rel);
struct dFound {
  std::string abs, rel;  // rel is "" for the decoy folder itself
};
// What a decoy id names: "" is the decoy folder. Otherwise an id this session showed whose
// path stays inside the decoy folder, by its text and by where its folder really is (a link
// as the last element is the entry itself); else noFile.
dFound dPath(const std::shared_ptr<vSess>& s, const std::string& id);

// Moves the file or folder at `path` into the decoy folder `parent` of a decoy session; the
// number of files moved (at least 1). With a progress callback on the session (an import
// job) each counted file takes 80 ms, as an encrypting import would.
int64_t decoyImport(const Device& d, const std::shared_ptr<vSess>& s, const std::string& path,
                    const std::string& parent);
// Answers the vault's file routes over the decoy folder of a decoy session.
void decoyAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d,
              const std::shared_ptr<vSess>& s, const Json& body);
// The JPEG thumbnail of a decoy file at 2048 pixels or 360; not cached. Throws noPreview.
std::string decoyThumb(const std::string& file, int size);
// "/rapi/vault/upload" and "/rapi/vault/preview" of a decoy session.
void decoyUpload(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<vSess>& s);
void decoyPreview(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<vSess>& s);

}  // namespace th
