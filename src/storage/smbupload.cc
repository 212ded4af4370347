#include "storage/smbupload.h"

#include <algorithm>
#include <ctime>

#include <re2/re2.h>

#include "base/blockpipe.h"
#include "base/clock.h"
#include "base/text.h"
#include "files/send.h"
#include "household/share.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "storage/smb/norename.h"
#include "storage/smbpath.h"
#include "storage/smbpool.h"
#include "storage/vfs.h"

namespace th {

namespace {

constexpr int kRenameTries = 999;

// Up to n bytes of the body into buf; fewer when it ends early or the client goes away.
int64_t readSome(http::Request& r, char* buf, int64_t n) {
  int64_t got = 0;
  try {
    while (got < n) {
      size_t k = r.body->read(buf + got, size_t(n - got));
      if (k == 0) break;
      got += int64_t(k);
    }
  } catch (const std::exception&) {
    // Not the share's failure: smbDo must not take it for a broken session.
  }
  return got;
}

// The time "mtime" (milliseconds) names, when it is after 1990 and more than 2 minutes ago.
std::optional<int64_t> uploadTime(const std::string& raw) {
  auto ms = parseInt64(raw);
  if (!ms || *ms <= 0) return std::nullopt;
  const time_t t = time_t(*ms / 1000);
  struct tm tm;
  if (!localtime_r(&t, &tm) || tm.tm_year + 1900 <= 1990) return std::nullopt;
  if (int64_t(t) >= now() - 120) return std::nullopt;
  return int64_t(t);
}

}  // namespace

Json smbUpload(http::Request& r, const Device& d) {
  smbRef dir = parseSMBPath(d, r.query("dir"));
  if (dir.atHost()) throw E("badAction");
  const std::vector<std::string> sub = cleanRel(r.query("sub"));
  if (!sub.empty()) {
    for (auto& el : sub) dir = dir.child(el);
    try {
      smbDo(dir.M, dir.shareName(), [&](const SmbTree& t) { t.srv->mkdirAll(t.share, dir.real()); });
    } catch (const apiErr&) {
      // Usually there from an earlier chunk; a real failure shows at the write.
    }
  }
  std::string raw = r.query("name");
  for (auto& c : raw)
    if (c == '\\') c = '/';
  while (!raw.empty() && raw.back() == '/') raw.pop_back();
  const std::string name = uploadName(raw.empty() ? "." : raw);
  const std::string id = r.query("id");
  if (!RE2::FullMatch(id, pat().resumableID)) throw E("badAction");
  const auto offset = parseInt64(r.query("offset")), total = parseInt64(r.query("total"));
  if (!offset || !total) throw E("badAction");
  const int64_t len = r.contentLength;
  if (len < 0 || len > kUploadMaxChunk || *offset < 0 || *total < *offset || *total - *offset < len)
    throw E("badAction");

  const smbRef part = dir.child(".tarnhold-" + id + ".part");
  std::optional<int64_t> have;
  smbDo(part.M, part.shareName(), [&](const SmbTree& t) {
    const std::string p = part.real();
    std::unique_ptr<smb::File> f;
    if (*offset == 0) {
      f = t.srv->open(t.share, p, smb::Open::writeTrunc);
    } else {
      int64_t size = -1;
      try {
        smb::Info i = t.srv->stat(t.share, p);
        if (!i.dir) size = i.size;
      } catch (const std::exception& e) {
        if (isConnErr(e)) throw;
      }
      if (size != *offset) {
        have = size;
        return;
      }
      f = t.srv->open(t.share, p, smb::Open::write);
    }
    // The chunk goes to the share in blocks, each written while the next one is received.
    int64_t left = len, put = 0;
    pipeBlocks(
        [&](char* b, int64_t n) {
          const int64_t got = readSome(r, b, std::min(n, left));
          left -= got;
          return got;
        },
        [&](const char* p, int64_t n) { put += f->writeAt(p, n, *offset + put); }, kCopyBuffer);
    f->close();
    if (put < len) throw E("uploadGap");
  });
  if (have) return Json{{"error", "E:uploadGap:"}, {"have", *have}, {"_status", 409}};
  if (*offset + len < *total) return Json{{"ok", true}, {"received", *offset + len}};

  // freeName only looks: another upload may take the name before the rename, which then
  // meets exists and tries the next free one.
  const vfs folder = smbV(dir);
  smbRef target;
  for (int i = 1;; i++) {
    target = dir.child(folder.freeName(name));
    try {
      smbDo(part.M, part.shareName(),
            [&](const SmbTree& t) { smb::renameNoReplace(*t.srv, t.share, part.real(), target.real()); });
      break;
    } catch (const apiErr& e) {
      if (e.code != "exists" || i >= kRenameTries) throw;
    }
  }
  if (auto t = uploadTime(r.query("mtime"))) {
    try {
      smbDo(target.M, target.shareName(), [&](const SmbTree& tr) { tr.srv->setTimes(tr.share, target.real(), *t, *t); });
    } catch (const apiErr&) {
    }
  }
  logf("上傳到網路資料夾完成：%s（%d bytes，來自 %s）", target.vpath(), *total, d.Name);
  return Json{{"ok", true}, {"done", true}, {"name", target.name()}};
}

}  // namespace th
