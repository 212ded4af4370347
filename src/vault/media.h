#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "media/exif.h"
#include "media/image.h"
#include "vault/keys.h"
#include "vault/store.h"

// Pictures and document previews of vault files. Decrypted bytes stay in memory, in a child
// process fed over the loopback feed, on /dev/shm when that is a RAM file system, or as a
// one-time ciphertext; vault thumbnails are cached only in their session.
namespace th {

// The entry `id` of a real session, the index read anew; noFile for a folder or none.
vEntry2 vEntryOf(const std::shared_ptr<vSess>& s, const std::string& id);

// The JPEG thumbnail of a file at 2048 pixels when `size` is exactly 2048, else at 360 (never
// enlarged): noFile, noPreview or the store's errors. 360-pixel ones are kept in the session.
std::string vThumb(const std::shared_ptr<vSess>& s, const std::string& id, int64_t size);
// A decoded picture fitted into size×size, turned by the EXIF orientation, as a quality-82
// JPEG; std::runtime_error "empty" for a picture without pixels.
std::string vEncode(const Image& img, int orientation, int size);
// The thumbnail of a JPEG, PNG or GIF from any seekable source of `byteSize` bytes (`ext`
// lower case with its dot); noPreview above 80 MiB or when it does not decode.
std::string thumbFromReader(exifSrc& src, int64_t byteSize, const std::string& ext, int size);
// One frame of an ffmpeg input (a loopback URL or a plain path) as JPEG: the seek and filter
// fallbacks, failures through the thumbnail failure log; noPreview without ffmpeg.
std::string ffThumbPipe(const std::string& input, int size, bool video);

// Whether `path` is mounted as tmpfs or ramfs.
bool memFS(const std::string& path);
// The preview kind of a name: that of the file browser, with "office" only when LibreOffice
// and a RAM file system on /dev/shm are both there ("noShm" or "needOffice" otherwise).
std::string vaultPreviewKind(const std::string& name);
// An office file of the vault converted to PDF on /dev/shm: needOffice, vaultNoShm,
// previewFail.
std::string vaultOfficePDF(const std::shared_ptr<vSess>& s, const std::string& id, const std::string& name);
// Answers "/rapi/vault/preview" for a real session.
void vaultPreview(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<vSess>& s);

// Removes the one-time ciphertexts in "<data>/tmp" and the working folders on /dev/shm a
// killed run left (those of this user that no live conversion holds). Once per process: at
// start, or before the first conversion.
void vMediaSweep();

}  // namespace th
