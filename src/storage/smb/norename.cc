#include "storage/smb/norename.h"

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

void renameNoReplace(Server& srv, const std::string& share, const std::string& from, const std::string& to) {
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
