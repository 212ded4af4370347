#include "storage/smb/norename.h"

#include <functional>
#include <mutex>

namespace th::smb {

bool present(Server& srv, const std::string& share, const std::string& path) {
  try {
    srv.stat(share, path);
    return true;
  } catch (const Error& e) {
    if (e.kind != Kind::notFound) throw;
    return false;
  }
}

namespace {

// The reservation is briefly gone while the library deletes it and renames again, and the
// clean-up after a failed rename looks before it removes: two of these on one share inside
// this process must not interleave, or one can take the other's name or remove its file.
std::mutex& renameLock(const Server& srv, const std::string& share) {
  static std::mutex stripes[16];
  const size_t h = std::hash<std::string>{}(share) ^ std::hash<const void*>{}(&srv);
  return stripes[h % 16];
}

}  // namespace

void renameNoReplace(Server& srv, const std::string& share, const std::string& from, const std::string& to) {
  std::lock_guard lk(renameLock(srv, share));
  const Info src = srv.stat(share, from);
  if (src.dir) {
    if (present(srv, share, to)) throw Error(Kind::exists, "File exists");
    srv.rename(share, from, to);
    return;
  }
  srv.open(share, to, Open::createExcl)->close();
  try {
    srv.rename(share, from, to);
  } catch (...) {
    try {
      // A rename is whole or nothing, so an empty file there is the reservation, unless it
      // may be the source itself (an empty source that is gone after a rename that failed
      // only in its reply).
      Info i = srv.stat(share, to);
      if (!i.dir && i.size == 0 && (src.size != 0 || present(srv, share, from))) srv.removeAll(share, to);
    } catch (const Error&) {
    }
    throw;
  }
}

}  // namespace th::smb
