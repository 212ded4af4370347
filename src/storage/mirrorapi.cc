/*
 * Serves the owner's side of the second copy: the routes read the request, call a function here
 * and mostly answer with a fresh status map. Settings live in the household state as one JSON
 * record, changed only inside mutate, while progress comes from the pass itself. Choosing a
 * destination checks the path, then the password, then saves, and only then starts a pass in a
 * task of its own. Warnings are worked out from the record and the clock on each call.
 */
#include "storage/mirrorapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "host/nas.h"
#include "host/sysinfo.h"
#include "household/space.h"
#include "remote/netinfo.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"
#include "storage/mirror.h"
#include "storage/setbackup.h"

namespace th {

namespace {

constexpr int64_t kStale = 259'200;  // 3 days

// The stored record, a zero one when it is absent or unreadable.
MirrorCfg recordOf(const State& s) {
  MirrorCfg c;
  if (!s.Mirror.is_object()) return c;
  try {
    fromJson(s.Mirror, c);
  } catch (const std::exception&) {
    // A throw midway can leave some fields filled, so the half-read record is dropped whole.
    c = MirrorCfg{};
  }
  return c;
}

// Waits for the running pass (told to stop) to end, then runs one to the new destination:
// single flight would otherwise turn the new pass away while the old one finishes.
void runAfterRunning() {
  while (mirrorProgress().Running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  mirrorRun();
}

}  // namespace

bool mirrorAvailable() { return !dockerMode() && nativeNAS().empty(); }

Json mirrorStatus() {
  const MirrorCfg cfg = mirrorGet();
  const bool available = mirrorAvailable();
  Json out = Json::object();
  out["available"] = available;
  out["cfg"] = toJson(cfg);
  out["prog"] = toJson(mirrorProgress());
  if (!available) return out;
  const int64_t need = mirrorNeed();
  out["need"] = need;
  out["roots"] = idxRoots();
  Json drives = Json::array();
  for (const Drive& d : listDrives()) {
    const std::string code = mirrorCheckDest(d.path);
    // The write probe comes last, so no test file is created on a drive the check already ruled
    // out.
    if (code == "mirrorSameDisk" || code == "mirrorInside" || !mirrorWritable(d.path)) continue;
    Json o = Json::object();
    o["path"] = d.path;
    o["label"] = d.label;
    o["name"] = d.name;
    o["total"] = d.total;
    o["free"] = d.free;
    o["removable"] = d.removable;
    // Asks for a tenth more than the copy needs: with need 1000, free must exceed 1100. A negative
    // need gives false before the cast to unsigned.
    o["enough"] = need >= 0 && uint64_t(need + need / 10) < d.free;
    drives.push_back(std::move(o));
  }
  out["drives"] = std::move(drives);
  if (cfg.Dest.empty()) return out;
  const bool connected = isDir(cfg.Dest);
  out["connected"] = connected;
  if (connected) {
    const DiskSpace sz = diskSize(cfg.Dest);
    out["destTotal"] = sz.total;
    out["destFree"] = sz.free;
  }
  return out;
}

void mirrorSet(const Device&, const std::string& destIn, const std::string& pass) {
  if (!mirrorAvailable()) throw E("mirrorNA");
  const std::string dest = cleanPath(destIn);
  if (std::string code = mirrorCheckDest(dest); !code.empty()) throw E(code);
  mirrorSetKey(pass);
  // A pass to the disk the owner just gave up ends before the change; the pass it did not
  // finish records nothing on the new record (it only records for its own destination).
  const bool moving = !samePath(mirrorGet().Dest, dest);
  // moving has to be worked out before the record changes; afterwards both paths would be the
  // same. A wrong password has thrown by now, so it never stops a running pass.
  if (moving && mirrorProgress().Running) mirrorStopPass();
  mutate([&](State& s) {
    MirrorCfg c = recordOf(s);
    // Choosing the same folder again keeps its last success and totals; a new one starts from
    // zero, so the old disk's success never counts for it.
    if (!samePath(c.Dest, dest)) c = MirrorCfg{};
    c.Dest = dest;
    c.Off = false;
    s.Mirror = toJson(c);
  });
  logf("第二份備份：設定為 %s", dest);
  goTask("mirror-set", moving ? runAfterRunning : mirrorRun);
}

void mirrorOff(bool off) {
  if (off) mirrorStopPass();
  try {
    // Without a record there is no destination to pause, so none is created.
    mutate([&](State& s) {
      if (!s.Mirror.is_object()) return;
      MirrorCfg c = recordOf(s);
      c.Off = off;
      s.Mirror = toJson(c);
    });
  } catch (const std::exception& e) {
    logf("第二份備份：%s", e.what());
  }
}

std::vector<Json> mirrorWarnings() {
  std::vector<Json> out;
  if (!mirrorAvailable() || baseDir().empty()) return out;
  const MirrorCfg c = mirrorGet();
  const int64_t t = now();
  // A copy that never finished counts as stale. With the disk unplugged, a success two days ago
  // gives no warning, one four days ago (345,600 s) gives mirrorGone.
  const bool stale = c.LastOK == 0 || t - c.LastOK > kStale;
  if (c.Dest.empty()) out.push_back(netWarn{.Code = "mirrorNone"}.json());
  else if (c.Off) out.push_back(netWarn{.Code = "mirrorPaused"}.json());
  else if (isDir(c.Dest)) {
    // A full disk is reported at once and hides mirrorOld; a connected disk with no finished pass
    // yet gives neither.
    if (c.LastErr == "mirrorFull") out.push_back(netWarn{.Code = "mirrorFull", .Name = c.Dest}.json());
    else if (c.LastOK > 0 && stale) out.push_back(netWarn{.Code = "mirrorOld", .At = c.LastOK}.json());
  } else if (stale) {
    out.push_back(netWarn{.Code = "mirrorGone", .Name = c.Dest}.json());
  }
  // The pass still sets lastOk when it leaves a root alone, so nothing else would say so.
  for (const std::string& r : mirrorSkippedRoots()) out.push_back(netWarn{.Code = "mirrorSkipRoot", .Name = r}.json());
  return out;
}

bool mirrorWritable(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string p = joinPath(path, ".tarnhold-w" + std::to_string(rng() % 1'000'000'000'000ULL));
  // O_EXCL makes the open fail if the name exists, so the unlink below can only remove the file
  // created here.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(p.c_str());
  return true;
}

void registerMirrorRoutes() {
  using W = http::ResponseWriter;
  using R = http::Request;
  apiRoute("/rapi/admin/mirror", [](W& w, R&, const Device&) { writeJSON(w, mirrorStatus()); });
  apiRoute("/rapi/admin/mirror/now", [](W& w, R&, const Device&) {
    chans().mirrorKick.wake();
    goTask("mirror-now", mirrorRun);
    writeJSON(w, Json{{"ok", true}});
  });
  apiRoute("/rapi/admin/mirror/set", [](W& w, R& r, const Device& d) {
    const Json body = readBody(r);
    mirrorSet(d, jstr(body, "dest"), jstr(body, "pass"));
    writeJSON(w, mirrorStatus());
  });
  apiRoute("/rapi/admin/mirror/pause", [](W& w, R& r, const Device&) {
    const bool off = jbool(readBody(r), "off");
    mirrorOff(off);
    // Woken only after the record is saved, so that the scheduler's next look finds the pause
    // lifted.
    if (!off) chans().mirrorKick.wake();
    writeJSON(w, mirrorStatus());
  });
}

}  // namespace th
