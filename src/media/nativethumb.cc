/*
 * Makes a thumbnail from one the NAS already stored beside the photo, so the photo itself need not
 * be decoded. nasThumbTry walks the candidate paths in order, passes over each that is stale,
 * damaged or too small, and hands the first good picture to nasThumbWrite.
 */
#include "media/nativethumb.h"

#include <algorithm>

#include "base/fs.h"
#include "base/regfile.h"
#include "files/paths.h"
#include "media/thumb.h"

namespace th {

namespace {
constexpr int64_t kNasThumbMaxPixels = 16000000;
}  // namespace

// Smallest sufficient files come first within each NAS kind, as they decode fastest. Above 320 the
// small variants are left out.
std::vector<std::string> nasThumbCandidates(const std::string& photo, int size) {
  const std::string dir = dirOf(photo), name = baseName(photo);
  const std::string syno = joinPath(joinPath(dir, "@eaDir"), name), qnap = joinPath(dir, ".@__thumb");
  if (size <= 320)
    return {joinPath(syno, "SYNOPHOTO_THUMB_M.jpg"), joinPath(syno, "SYNOPHOTO_THUMB_XL.jpg"),
            joinPath(qnap, "s400" + name), joinPath(qnap, "s800" + name), joinPath(qnap, "default" + name)};
  return {joinPath(syno, "SYNOPHOTO_THUMB_XL.jpg"), joinPath(qnap, "s800" + name), joinPath(qnap, "default" + name)};
}

bool nasThumbTry(const std::string& photo, const struct stat& st, const std::string& target, int size) {
  if (size > 640) return false;
  // Compares down to nanoseconds; equal times count as fresh.
  auto older = [&](const struct stat& c) {
    return c.st_mtim.tv_sec < st.st_mtim.tv_sec ||
           (c.st_mtim.tv_sec == st.st_mtim.tv_sec && c.st_mtim.tv_nsec < st.st_mtim.tv_nsec);
  };
  for (auto& cand : nasThumbCandidates(photo, size)) {
    struct stat cs {};
    if (::stat(cand.c_str(), &cs) != 0 || !S_ISREG(cs.st_mode) || cs.st_size == 0 || cs.st_size > 20971520 ||
        older(cs))
      continue;
    ReadResult rr = readRegularFile(cand, 20971520);
    Image img;
    int w = 0, h = 0;
    // The declared size decides before any pixel memory is taken: no slot guards this decode,
    // so a candidate larger than any NAS makes is no thumbnail.
    if (!rr.ok() || !jpegSize(rr.data, w, h) || int64_t(w) * h > kNasThumbMaxPixels ||
        !decodeJPEG(rr.data, img, 0, imageLimits()).empty())
      continue;
    // For size 320 the long side must reach 288, for 640 it must reach 576.
    if (std::max(img.w, img.h) < size * 9 / 10) continue;
    // A failed write does not end the search: the next candidate is tried.
    if (nasThumbWrite(img, target, size).empty()) return true;
  }
  return false;
}

std::string nasThumbWrite(const Image& img, const std::string& target, int size) {
  try {
    int w = img.w, h = img.h;
    fitSize(img.w, img.h, size, w, h);
    // Scales only if fitting made a side smaller; otherwise the picture is encoded as it is.
    std::string jpg = w < img.w || h < img.h ? encodeJPEG(resize(img, w, h), 82) : encodeJPEG(img, 82);
    return writeThumbFile(target, jpg, 0644, baseName(target) + ".XXXXXX.tmp");
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace th
