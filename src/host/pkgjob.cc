/*
 * Installs system packages through apk in the background and reports progress to the
 * administrator's pages. startApk checks the request, claims the job by name and starts a task, in
 * which runApk feeds the command's output through scanAny into the job's message. Pages poll the
 * state with pkgStatus while the task writes it, so the job map is touched only under jobsMu. A
 * job moves from "running" to "done" or "error" and can then be claimed again.
 */
#include "host/pkgjob.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <re2/re2.h>

#include "base/chan.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/spawn.h"
#include "downloads/social.h"
#include "host/ffinstall.h"
#include "host/tools.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/local.h"
#include "server/log.h"
#include "server/reply.h"

namespace th {
namespace {

constexpr size_t kTokenMax = 64 << 10;

std::mutex jobsMu;  // guards jobs
// An entry stays after its job has ended, so the last result can be read until the name is claimed
// again.
std::map<std::string, pkgJob> jobs;

void setJob(const std::string& name, pkgJob j) { setPkgJob(name, std::move(j)); }

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

void runApk(const std::string& name, const std::vector<std::string>& packages) {
  // "--" ends apk's options: whatever follows is a package name.
  std::vector<std::string> argv = {"apk", "add", "--no-cache", "--progress", "--"};
  argv.insert(argv.end(), packages.begin(), packages.end());
  int p[2];
  std::string err;
  std::shared_ptr<Child> child;
  if (::pipe2(p, O_CLOEXEC) != 0) {
    err = errnoText(errno);
  } else {
    SpawnSpec spec;
    spec.argv = argv;
    // Both streams share one pipe, so progress and error lines arrive through a single reader.
    spec.outFd = p[1];
    spec.errFd = p[1];
    // The parent's write end is closed right after the start; while it stayed open, the read in
    // scanAny would not see the end of the output.
    child = Child::start(spec, &err);
    ::close(p[1]);
    if (!child) ::close(p[0]);
  }
  // Covers a failed pipe as well as a failed start; err holds the text of whichever it was.
  if (!child) {
    logf("安裝 %s：%v", joined(packages), err);
    setJob(name, {"error", err});
    ffSearchReset()(false);
    return;
  }
  std::string last;
  scanAny(p[0], [&](const std::string& tok) {
    std::string t = trimSpace(tok);
    if (t.empty()) return;
    // Kept apart from the job's message, because the final error shows up to 200 characters of
    // this line and progress only 120.
    last = t;
    setJob(name, {"running", lastRunes(t, 120)});
  });
  ::close(p[0]);
  // Waited for only after the pipe is drained: a child blocked on a full pipe would not exit.
  std::string result = child->wait();
  // Logged before the job shows its end, so a page that sees "done" finds the line in the log.
  logf("安裝 %s：%v", joined(packages), result.empty() ? "<nil>" : result);
  if (result.empty()) setJob(name, {"done", ""});
  else setJob(name, {"error", lastRunes(last, 200)});
  ffSearchReset()(false);
}

void officeRoute(http::ResponseWriter& w, http::Request&, const Device&) { writeJSON(w, officeStatus()); }

void officeInstall(http::ResponseWriter& w, http::Request&, const Device&) {
  const std::vector<std::string> pkgs = {"libreoffice", "font-noto-cjk"};
  apkRemember(pkgs);
  startApk("office", pkgs);
  writeJSON(w, officeStatus());
}

}  // namespace

Json toJson(const pkgJob& j) { return Json{{"state", j.State}, {"msg", j.Msg}}; }

bool canApk() { return dockerMode() && ::geteuid() == 0 && !lookPath("apk").empty(); }

std::pair<std::string, std::string> pkgStatus(const std::string& name) {
  std::lock_guard l(jobsMu);
  auto it = jobs.find(name);
  if (it == jobs.end()) return {"", ""};
  return {it->second.State, it->second.Msg};
}

void startApk(const std::string& name, const std::vector<std::string>& packages) {
  // Both checks come before the claim. A job claimed and then refused would stay "running" and
  // block later attempts under its name.
  if (!canApk()) throw E("noApk");
  for (auto& p : packages)
    if (!plainPackageName(p)) throw E("badAction");
  if (!claimPkgJob(name)) return;
  goTask("apk", [name, packages] { runApk(name, packages); });
}

bool plainPackageName(const std::string& name) {
  // A name beginning with "-" would be an option of apk (another repository, untrusted keys).
  static const RE2 plain("^[a-z0-9][a-z0-9._+-]*$");
  // The whole name must match: "font-noto-cjk" passes, while "", "Foo" and "--root" do not.
  return RE2::FullMatch(name, plain);
}

bool claimPkgJob(const std::string& name) {
  std::lock_guard l(jobsMu);
  auto it = jobs.find(name);
  // The test and the new entry share one lock, so of two simultaneous requests just one gets the
  // job.
  if (it != jobs.end() && it->second.State == "running") return false;
  jobs[name] = {"running", "…"};
  return true;
}

void setPkgJob(const std::string& name, pkgJob j) {
  std::lock_guard l(jobsMu);
  jobs[name] = std::move(j);
}

void setPkgJobMsg(const std::string& name, const std::string& msg) {
  std::lock_guard l(jobsMu);
  // Changes the text alone; a name without a job is ignored rather than created.
  if (auto it = jobs.find(name); it != jobs.end()) it->second.Msg = msg;
}

void AnySplitter::feed(std::string_view data, const std::function<void(const std::string&)>& fn) {
  for (char c : data) {
    // Progress output may redraw its line with "\r", so that ends a token too. "\r\n" therefore
    // gives an extra empty token, which runApk skips. An unfinished token stays in cur_ for the
    // next call, so a line split across two reads comes out whole.
    if (c == '\n' || c == '\r') {
      fn(cur_);
      cur_.clear();
      continue;
    }
    // At 65536 bytes the older 32768 are dropped and the newest 32768 kept. Cutting half at once
    // avoids moving the buffer for each further byte.
    if (cur_.size() >= kTokenMax) cur_.erase(0, cur_.size() - kTokenMax / 2);
    cur_ += c;
  }
}

void AnySplitter::finish(const std::function<void(const std::string&)>& fn) {
  if (!cur_.empty()) fn(cur_);
  cur_.clear();
}

void scanAny(int fd, const std::function<void(const std::string&)>& fn) {
  AnySplitter s;
  char buf[16 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of output and a read error both end the loop; finish then passes on a last line that had
    // no line end.
    if (n <= 0) break;
    s.feed(std::string_view(buf, size_t(n)), fn);
  }
  s.finish(fn);
}

std::string lastRunes(std::string_view s, size_t n) {
  size_t count = 0, i = s.size();
  // Walks back over the bytes and counts those that don't continue a UTF-8 character, so the cut
  // never splits one. For "aé" and n = 1 it passes A9, counts C3 and returns "é".
  while (i > 0 && count < n)
    if ((static_cast<unsigned char>(s[--i]) & 0xC0) != 0x80) count++;
  return std::string(s.substr(i));
}

Json officeStatus() {
  auto [state, msg] = pkgStatus("office");
  const auto& find = localHooks().findSoffice;
  // The hook may be unset, so it is tested before the call; without it the page shows "not
  // installed".
  return Json{{"installed", find && !find().empty()},
              {"canInstall", canApk()},
              {"job", toJson(pkgJob{state, msg})},
              {"docker", dockerMode()}};
}

void registerPkgRoutes() {
  apiRoute("/rapi/admin/office", officeRoute);
  apiRoute("/rapi/admin/office/install", officeInstall);
  apiRoute("/rapi/admin/ffmpeg", [](http::ResponseWriter& w, http::Request&, const Device&) {
    writeJSON(w, ffStatus());
  });
  apiRoute("/rapi/admin/ffmpeg/install", [](http::ResponseWriter& w, http::Request&, const Device&) {
    startFFInstall();
    writeJSON(w, ffStatus());
  });
}

void pkgJobsResetForTest() {
  std::lock_guard l(jobsMu);
  jobs.clear();
}

}  // namespace th
