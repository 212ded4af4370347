/*
 * Runs the demo mode: a demo person with a long-lived guest invite, a guard that refuses changes,
 * and a folder filled from the boot partition. When the mode is on, demoInit starts one background
 * task that retries demoEnsure until person, secret and invite exist, imports the boot archive,
 * and then sweeps old devices and imports captions in a loop. demoDevice recognises the guests of
 * that person, and demoGuard throws demoReadOnly for requests they may not make. Person, secret,
 * devices and peers live in the shared State and are changed through mutate.
 */
#include "media/demo.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "ai/devstore.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "files/index.h"
#include "household/invite.h"
#include "household/pin.h"
#include "household/space.h"
#include "host/automount.h"
#include "remote/seams.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/timescale.h"
#include "server/reply.h"
#include "server/router.h"
#include "server/state.h"

namespace th {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDemoExpires = 4102444800;  // 2100-01-01 00:00:00 UTC
constexpr int64_t kDay = 86400;
// Applied by demoSweep only, so the number can rise above it between two sweeps.
constexpr size_t kMaxDemoDevices = 300;
constexpr std::string_view kDemoName = "展示";
constexpr std::string_view kCaptionFile = ".tarnhold-demo-captions.json";

struct Decision {
  bool on = false;
  std::string boot;
};

// Gives "" unless the process runs as root, outside Docker mode and with the installed program in
// place. When both folders hold a config.txt, /boot/firmware wins.
std::string findBootDir() {
  if (::geteuid() != 0 || dockerMode() || !isRegularPath("/opt/tarnhold/tarnhold")) return "";
  for (const char* d : {"/boot/firmware", "/boot"})
    if (isRegularPath(std::string(d) + "/config.txt")) return d;
  return "";
}

std::optional<Decision>& forced() {
  static std::optional<Decision> f;
  return f;
}

// The environment and the marker file are read once, at first use, so changing them takes effect
// at the next start. The forced value is looked at on each call and therefore works at any time.
const Decision& decision() {
  static const Decision d = [] {
    Decision x;
    x.boot = findBootDir();
    const char* env = std::getenv("TARNHOLD_DEMO");
    x.on = (env && std::string_view(env) == "1") || (!x.boot.empty() && isRegularPath(x.boot + "/Tarnhold-demo.txt"));
    return x;
  }();
  return forced() ? *forced() : d;
}

// The demo person's folder, "" when the person is missing.
std::string demoFolder() {
  auto s = LoadState();
  if (s->DemoUser.empty()) return "";
  const User* u = findUser(*s, s->DemoUser);
  return u ? u->Folder : "";
}

// Lexically inside folder (not the folder itself).
bool below(const std::string& folder, const std::string& p) {
  // For the folder "/d/demo", "/d/demo/a" is inside; "/d/demo2/a" fails because the character
  // after the prefix is not a slash, and "/d/demo/" is too short.
  return p.size() > folder.size() + 1 && p.compare(0, folder.size(), folder) == 0 && p[folder.size()] == '/';
}

// Matched as prefixes. "/rapi/twin" has no closing slash, so it also covers that exact path and
// longer names that begin with it.
constexpr std::array<std::string_view, 8> kDemoRefused = {"/rapi/mydev/", "/rapi/twin",  "/rapi/vault/", "/rapi/app/",
                                                          "/rapi/pcbk/",  "/rapi/boom/", "/rapi/dl/",    "/rapi/smb/"};

// Routes outside the router's write list that change something whatever the method.
constexpr std::array<std::string_view, 7> kAnyMethodChanges = {"/rapi/fav/add",       "/rapi/fav/remove",
                                                               "/rapi/trash/restore", "/rapi/trash/purge",
                                                               "/rapi/me/show",       "/rapi/me/theme",
                                                               "/rapi/me/shortcut"};

// Strictly more than a day: an age of exactly 86400 seconds is not yet due.
bool sweepDue(int64_t created, int64_t t) { return t - created > kDay; }

void demoTask() {
  automountWait();
  for (int fails = 0;; ++fails) {
    try {
      demoEnsure();
      break;
    } catch (const std::exception& e) {
      // Logs the first failure and then every 30th, so waiting for the first setup does not fill
      // the log.
      if (fails % 30 == 0) logf("展示模式：還沒準備好（%v）——先完成第一次設定", e.what());
    }
    sleepFor(scaled(60s));
  }
  logf("展示模式：開著。");
  // Tried once per start, before the loop, so a caption file that came in the archive is found by
  // the first demoImportCaptions.
  demoImportBootTar();
  while (true) {
    demoSweep();
    demoImportCaptions();
    sleepFor(scaled(1h));
  }
}

}  // namespace

bool demoModeOn() { return decision().on; }
std::string demoBootDir() { return decision().boot; }

void demoSetForTest(bool on, const std::string& bootDir) { forced() = Decision{on, bootDir}; }

void demoInit() {
  if (demoModeOn()) goTask("demo", demoTask);
}

bool demoDevice(const Device& d) {
  // The check for an empty User matters while DemoUser is still unset: a guest without a person
  // would otherwise compare equal to it.
  if (!demoModeOn() || d.Role != "guest" || d.User.empty()) return false;
  return d.User == LoadState()->DemoUser;
}

void demoGuard(const http::Request& r, const std::string& path) {
  // Comes first, so these routes are refused even for GET and even if the allow list names them.
  // After the allow list, other methods than GET and HEAD are refused, and last the routes that
  // change something even on GET.
  for (auto p : kDemoRefused)
    if (hasPrefix(path, p)) throw E("demoReadOnly");
  if (std::find(kDemoWriteAllow.begin(), kDemoWriteAllow.end(), path) != kDemoWriteAllow.end()) return;
  if (r.method != "GET" && r.method != "HEAD") throw E("demoReadOnly");
  if (changingRoute(path) ||
      std::find(kAnyMethodChanges.begin(), kAnyMethodChanges.end(), path) != kAnyMethodChanges.end())
    throw E("demoReadOnly");
}

std::string demoLink() {
  std::string secret = LoadState()->DemoSecret;
  if (secret.empty()) return "";
  std::string link = p2pInviteLink(joinHost(""), secret);
  return link.find("oc=") == std::string::npos ? "" : link;
}

void demoKeepPeers(std::set<std::string>& keep) {
  if (!demoModeOn()) return;
  auto s = LoadState();
  const int64_t t = now();
  // Only adds to the caller's set, so peers kept for other reasons stay in it.
  for (auto& [peer, at] : s->DemoPeers)
    if (t - at < kDay) keep.insert(peer);
}

void demoNotePeer(const std::string& peer) {
  if (peer.empty()) return;
  // Overwrites the earlier time, so each visit gives the peer another day, whereas a demo device
  // ages from its creation.
  mutate([&](State& s) { s.DemoPeers[peer] = now(); });
}

void demoEnsure() {
  std::string base = baseDir(), user = LoadState()->DemoUser;
  // Checked before anything is created, so no demo person is added while the media folder is unset
  // or not mounted.
  if (base.empty() || mediaNotMounted(base)) throw E("noBase");
  std::optional<User> person;
  {
    auto s = LoadState();
    // Copied out, because the pointer is into a state snapshot that is released at the end of this
    // block.
    if (const User* u = user.empty() ? nullptr : findUser(*s, user)) person = *u;
  }
  if (!person) {
    try {
      person = addUser(kDemoName, "", false);
    } catch (const std::exception&) {
      // Adding can fail because a person of this name exists already; that one is then adopted. If
      // there is none, the original error goes on to the caller.
      auto s = LoadState();
      for (auto& u : s->Users)
        if (u.Name == kDemoName) person = u;
      if (!person) throw;
    }
  }
  mutate([&](State& s) {
    s.DemoUser = person->ID;
    // Created only when absent, so links handed out earlier stay valid over restarts.
    if (s.DemoSecret.empty()) s.DemoSecret = newSecret(16);
    auto fill = [&](Invite& i) {
      i.Hash = hashSecret(s.DemoSecret);
      i.User = person->ID;
      i.Folder = person->Folder;
      i.Expires = kDemoExpires;
    };
    // Refreshes the first demo invite in place and ends the callback; a new invite is added only
    // when there is none, so repeated calls do not pile them up.
    for (auto& i : s.Invites)
      if (i.Kind == "demo") return fill(i);
    Invite inv;
    inv.ID = newSecret(6);
    inv.Kind = "demo";
    inv.Role = "guest";
    inv.Name = std::string(kDemoName);
    inv.CanUpload = false;
    inv.Created = now();
    fill(inv);
    s.Invites.push_back(inv);
  });
}

void demoSweep() {
  size_t removed = 0;
  mutate([&](State& s) {
    // Reset inside the callback, so the count would stay right even if the callback ran more than
    // once.
    removed = 0;
    if (s.DemoUser.empty()) return;
    const int64_t t = now();
    std::vector<Device> others, demo;
    for (auto& d : s.Devices) {
      if (d.User != s.DemoUser || d.Role != "guest") others.push_back(d);
      else if (sweepDue(d.Created, t)) ++removed;
      else demo.push_back(d);
    }
    // Newest first, so cutting the list drops the oldest. With 50 expired and 320 remaining
    // devices, 20 more go, removed becomes 70 and 300 are kept.
    std::stable_sort(demo.begin(), demo.end(), [](const Device& a, const Device& b) { return a.Created > b.Created; });
    if (demo.size() > kMaxDemoDevices) {
      removed += demo.size() - kMaxDemoDevices;
      demo.resize(kMaxDemoDevices);
    }
    others.insert(others.end(), demo.begin(), demo.end());
    s.Devices = std::move(others);
    std::erase_if(s.DemoPeers, [&](const auto& p) { return sweepDue(p.second, t); });
  });
  if (removed > 0) logf("展示模式：清掉 %d 台超過 24 小時的展示裝置", removed);
}

// Reports problems in res.error instead of throwing. Files written before an error stay on disk
// and are counted in res.files.
UntarResult demoUntar(const std::string& archivePath, const std::string& rawFolder) {
  UntarResult res;
  const std::string folder = cleanPath(rawFolder);
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  // Every failing return goes through here so that the archive is freed. The message is taken as a
  // string of its own because libarchive's text belongs to the archive.
  auto fail = [&](std::string e) {
    res.error = std::move(e);
    archive_read_free(a);
    return res;
  };
  if (archive_read_open_filename(a, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail(archive_error_string(a) ? archive_error_string(a) : "cannot open the archive");
  while (true) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry, so only worse results end the run.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return fail(archive_error_string(a) ? archive_error_string(a) : "broken archive");
    const char* rawName = archive_entry_pathname(e);
    const std::string name = rawName ? rawName : "";
    const std::string base = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
    // Leaves out the companion files that macOS adds to archives.
    if (hasPrefix(base, "._") || base == ".DS_Store") continue;
    // Cleaning resolves dot segments before the test below: in "/d/demo", "./a/b" becomes
    // "/d/demo/a/b", while "../x" becomes "/d/x" and is skipped.
    const std::string target = cleanPath(folder + "/" + name);
    if (target != folder && !below(folder, target)) continue;
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      mkdirAll(target, 0755);
      // Success is judged by whether the folder is there afterwards, so one that existed before is
      // fine.
      if (!isDirPath(target)) return fail("mkdir " + target + ": " + errnoText(errno));
      continue;
    }
    // Only plain files are written; symbolic links, hard links and device nodes are passed over
    // without an error.
    if (type != AE_IFREG || archive_entry_hardlink(e) || target == folder) continue;
    mkdirAll(dirOf(target), 0755);
    // O_NOFOLLOW: a link already standing at the target is never written through.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail("open " + target + ": " + errnoText(errno));
    const void* buf;
    size_t size;
    la_int64_t off;
    while ((rc = archive_read_data_block(a, &buf, &size, &off)) == ARCHIVE_OK) {
      // Each block names its own offset, so gaps in a sparse file are skipped by seeking.
      if (::lseek(fd, off, SEEK_SET) < 0 || !writeAll(fd, std::string_view(static_cast<const char*>(buf), size))) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail("write " + target + ": " + errnoText(err));
      }
    }
    // A complete entry ends with ARCHIVE_EOF; anything else means that its data broke off.
    if (rc != ARCHIVE_EOF) {
      ::close(fd);
      return fail(archive_error_string(a) ? archive_error_string(a) : "broken archive");
    }
    // Set after the last write, which would otherwise move the modification time to now.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = archive_entry_mtime(e);
    times[0].tv_nsec = times[1].tv_nsec = archive_entry_mtime_nsec(e);
    ::futimens(fd, times);
    if (::close(fd) != 0) return fail("close " + target + ": " + errnoText(errno));
    ++res.files;
  }
  archive_read_free(a);
  return res;
}

void demoImportBootTar() {
  const std::string boot = demoBootDir();
  if (boot.empty()) return;
  const std::string tar = boot + "/tarnhold-demo-photos.tar";
  if (::access(tar.c_str(), R_OK) != 0) return;
  const std::string folder = demoFolder();
  if (folder.empty()) return;
  UntarResult r = demoUntar(tar, folder);
  // On failure the archive stays on the boot partition and is tried again at the next start; it is
  // deleted only after a complete run.
  if (!r.error.empty()) {
    logf("展示模式：解開 %s 失敗（%v），已解 %d 個檔案", tar, r.error, r.files);
    return;
  }
  ::unlink(tar.c_str());
  logf("展示模式：從開機分割區放進 %d 個展示檔案", r.files);
}

void demoImportCaptions() {
  static std::mutex importMu;  // two imports never overlap
  std::lock_guard guard(importMu);
  const std::string folder = cleanPath(demoFolder());
  if (folder == ".") return;
  ReadResult rr = readFile(folder + "/" + std::string(kCaptionFile));
  if (!rr.ok()) return;
  // Stays null when parsing fails, so the one check below covers both broken JSON and a top level
  // that is not an object.
  Json caps;
  try {
    caps = parseJson(rr.data);
  } catch (const std::exception&) {
  }
  if (!caps.is_object()) {
    logf("展示模式：%s 格式不對", kCaptionFile);
    return;
  }
  idxLoad();
  int stored = 0;
  for (auto& [key, v] : caps.items()) {
    // Keys are paths relative to the demo folder; one that leads out of it, such as "../x", is
    // skipped.
    const std::string path = cleanPath(folder + "/" + key);
    if (!below(folder, path) || !v.is_object()) continue;
    const std::string caption = jstr(v, "caption"), tags = jstr(v, "tags");
    {
      IdxTable& t = idx();
      // Held for the lookup only and released before aiBackupSet. Captions already in the index
      // are skipped, so a repeated run does not store them again.
      std::shared_lock l(t.mu);
      auto it = t.entries.find(path);
      if (it != t.entries.end() && it->second->Caption == caption) continue;
    }
    if (aiBackupSet(path, caption, tags, "mac:apple-fm") > 0) ++stored;
  }
  if (stored == 0) return;
  logf("展示模式：匯入 %d 筆 AI 說明", stored);
  // Saving runs as its own task, and only when at least one caption was stored.
  goTask("demo-idx-save", idxSave);
}

void registerDemoRoutes() {
  pinHooks().demoDevice = demoDevice;
  apiRoute("/rapi/admin/demo", [](http::ResponseWriter& w, http::Request&, const Device&) {
    // With the mode off, the answer carries neither link nor folder.
    if (!demoModeOn()) return writeJSON(w, Json{{"on", false}});
    auto s = LoadState();
    int devices = 0;
    for (auto& d : s->Devices)
      if (!s->DemoUser.empty() && d.User == s->DemoUser) ++devices;
    writeJSON(w, Json{{"on", true}, {"link", demoLink()}, {"devices", devices}, {"folder", demoFolder()}});
  });
}

}  // namespace th
