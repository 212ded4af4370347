/*
 * Fetches a signed list of packages, downloads a newer one for this platform and stages it, and
 * keeps the list's app entries for the apps route. updWorker waits for a trigger or a due time and
 * calls onlineRun, which goes through onlineCheck to a verified list and through onlineFetch to
 * the file. Status, Trigger and Apps are shared by the worker and the routes, each under its own
 * mutex. An admin request for a check only raises the trigger and returns, while appsList may
 * fetch the list itself.
 */
#include "host/feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/libp2p/keys.h"
#include "base/http/outclient.h"
#include "host/payload.h"
#include "host/feed.h"
#include "host/update.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/seamnote.h"
#include "server/state.h"
#include "server/version.h"
#include "updatekey.h"
#include "ver/ver.h"

namespace th {
namespace {

constexpr int64_t kDocLimit = 1 << 20, kSigLimit = 4096, kMaxPkg = 400LL << 20;
// The first bounds a single package download, the second all requests of a run together.
constexpr int64_t kRequestSeconds = 30 * 60, kRunSeconds = 40 * 60;

std::string trimWs(std::string s) {
  const char* ws = " \t\r\n\f\v";
  // For a text of blanks only, npos empties it here, and in the next line npos + 1 wraps to 0,
  // which is harmless on the empty string.
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// A package address: under the base, no "." or ".." segment, no query tricks with "\".
bool underBase(const std::string& url, const std::string& prefix) {
  // The prefix must end in "/", as the caller's does; otherwise a longer host name with the same
  // beginning would match.
  if (!startsWith(url, prefix)) return false;
  std::string rest = url.substr(prefix.size());
  // "%" is refused because an encoded "%2e%2e" would pass the segment test below and still mean
  // "..".
  if (rest.empty() || rest.find('\\') != std::string::npos || rest.find('%') != std::string::npos) return false;
  size_t q = rest.find_first_of("?#");
  std::string path = rest.substr(0, q);
  size_t i = 0;
  // With <= a trailing slash is seen too: "a/b/" ends in an empty segment and is refused, "a/b"
  // passes.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "." || seg == ".." || seg.empty()) return false;
    i = j + 1;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> feedHeaders(bool noCache) {
  std::vector<std::pair<std::string, std::string>> h = {{"User-Agent", "Tarnhold/" + Version()}};
  if (noCache) h.emplace_back("Cache-Control", "no-cache");
  return h;
}

// The end of the running online run (0: none); every request of the run stops there.
std::atomic<int64_t> runDeadline{0};
// Passed as the stop test of each request. Outside a run the deadline is 0 and the request's own
// timeout is the bound.
bool runExpired() {
  int64_t d = runDeadline.load();
  return d && nowMs() > d;
}

// Status record.
struct Status {
  std::mutex mu;
  bool busy = false;
  int64_t last = 0;  // 0: no run yet
  // latest outlives a failed run that found no version, while error is replaced by each run and
  // empty after a good one.
  std::string latest, error;
};
Status& status() {
  static Status s;
  return s;
}

// Trigger queue of one.
struct Trigger {
  std::mutex mu;
  std::condition_variable cv;
  // A flag, not a count: several triggers raised before the worker looks lead to one run.
  bool token = false;
};
Trigger& trigger() {
  static Trigger t;
  return t;
}

struct Apps {
  std::mutex mu;
  std::vector<onlinePkg> list;
  // Tells a received list without apps from no list at all. tried and triedAt record attempts,
  // failed ones included.
  bool kept = false;
  int64_t keptAt = 0, triedAt = 0;
  bool tried = false;
};
Apps& apps() {
  static Apps a;
  return a;
}

std::string errText(const std::exception& e) { return e.what(); }

}  // namespace

std::string updBase() {
  const char* env = std::getenv("TARNHOLD_UPDATE_BASE");
  std::string b = env ? env : "";
  while (!b.empty() && b.back() == '/') b.pop_back();
  // A variable made only of slashes is empty by now and counts as unset. Callers append paths that
  // begin with "/", hence no slash at the end.
  if (b.empty()) {
    b = kUpdateBaseDefault;
    while (!b.empty() && b.back() == '/') b.pop_back();
  }
  return b;
}

std::string updGet(const std::string& url, int64_t limit, bool noCache, int64_t timeoutSeconds) {
  http::OutRequest q;
  q.url = url;
  q.headers = feedHeaders(noCache);
  q.timeout = std::chrono::seconds(timeoutSeconds);
  q.maxBody = size_t(limit);
  q.stop = runExpired;
  http::OutResponse r = http::outFetch(q);
  if (r.status != 200) throw feedErr(sprintf("HTTP %d", r.status));
  return r.body;
}

void relLearn(const std::vector<onlinePkg>& list) {
  std::map<int64_t, std::string> stable;
  std::vector<int64_t> beta;
  for (auto& p : list) {
    if (p.Platform == "release:stable")
      for (auto& r : p.Releases) stable[r.b] = r.v;
    else if (p.Platform == "release:beta")
      for (auto& r : p.Releases) beta.push_back(r.b);
  }
  if (stable.empty() && beta.empty()) return;
  ver::Learn(stable, beta);
  // The lists are read back from ver, so the state saves what ver holds after learning, not just
  // what was fetched.
  ver::ReleaseLists rl = ver::Releases();
  std::map<std::string, std::string> st;
  for (auto& [b, v] : rl.stable) st[std::to_string(b)] = v;
  {
    StatePtr s = LoadState();
    if (s->RelStable == st && s->RelBeta == rl.beta) return;  // nothing new: nothing saved
  }
  mutate([&](State& s) {
    s.RelStable = st;
    s.RelBeta = rl.beta;
  });
}

std::vector<onlinePkg> onlineMetaAt(const std::string& sub, int64_t timeoutSeconds) {
  const std::string at = updBase() + "/download/" + sub + "metadata.json";
  std::string doc, sig;
  try {
    doc = updGet(at, kDocLimit, true, timeoutSeconds);
  } catch (const std::exception& e) {
    throw feedErr(sprintf("讀不到更新資訊（%s）", errText(e)));
  }
  try {
    sig = updGet(at + ".sig", kSigLimit, true, timeoutSeconds);
  } catch (const std::exception& e) {
    throw feedErr(sprintf("讀不到更新簽章（%s）", errText(e)));
  }
  bool ok = false;
  try {
    // An Ed25519 key has 32 bytes and a signature 64. A wrong length, bad Base64 or an exception
    // all leave ok false.
    std::string k = updKey();
    auto raw = b64Decode(trimWs(sig));
    ok = k.size() == 32 && raw && raw->size() == 64 &&
         libp2p::PublicKey::fromRaw(libp2p::KeyType::Ed25519, k).verify(doc, *raw);
  } catch (const std::exception&) {
    ok = false;
  }
  // The signature covers the exact bytes of doc, so nothing in it is parsed or learned before this
  // point.
  if (!ok) throw feedErr("更新資訊的簽章不對，不安裝");
  std::vector<onlinePkg> list;
  try {
    Json j = parseJson(doc);
    if (!j.is_array()) throw std::runtime_error("not a list");
    fromJson(j, list);
  } catch (const std::exception&) {
    throw feedErr("更新資訊格式不對");
  }
  relLearn(list);
  return list;
}

std::vector<onlinePkg> onlineMeta(int64_t timeoutSeconds) {
  auto list = onlineMetaAt("", timeoutSeconds);
  // Only the main list reaches appsKeep; the beta list goes through onlineMetaAt directly and
  // cannot replace the apps.
  appsKeep(list);
  return list;
}

OnlineChoice onlineCheck() {
  auto list = onlineMeta();
  try {
    // Fetched even with beta off, because onlineMetaAt also learns the release lists in it. A
    // failure leaves the main list in force.
    auto beta = onlineMetaAt("beta/");
    if (updBetaOn()) list.insert(list.end(), beta.begin(), beta.end());
  } catch (const std::exception&) {
  }
  OnlineChoice c;
  const std::string plat = updPlatform(), cur = Version();
  for (auto& p : list) {
    if (p.Platform != plat || !isVersionText(p.Version)) continue;
    // latest may be the running version or an older one; pkg is set only for something newer. On
    // equal versions the first entry stays, so the main list wins over beta.
    if (c.latest.empty() || verCmp(p.Version, c.latest) > 0) c.latest = p.Version;
    if (verCmp(p.Version, cur) > 0 && (!c.pkg || verCmp(p.Version, c.pkg->Version) > 0)) c.pkg = p;
  }
  return c;
}

std::string onlineFetch(const onlinePkg& p) {
  {
    Json st = stagedInfo();
    // An update already staged in this version is not downloaded again.
    if (jbool(st, "staged") && jstr(st, "version") == p.Version) return p.Version;
  }
  if (p.Size < 1 || p.Size > kMaxPkg || p.Sha256.size() != 64 || !underBase(p.URL, updBase() + "/"))
    throw feedErr("更新資訊不完整");
  const std::string dir = appDir();
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "mkdir " + dir);
  const std::string tmp = joinPath(dir, ".dl-" + hexEncode(randomBytes(8)) + ".zip");
  // Removes the download on every way out, exceptions included, so stageUpdate must be done with
  // the file when it returns.
  struct Gone {
    std::string p;
    ~Gone() { ::unlink(p.c_str()); }
  } gone{tmp};
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (f.fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp);
  Sha256Stream h;
  int64_t n = 0;
  int status = 0;
  std::string copyErr;
  bool full = false;
  http::OutRequest q;
  q.url = p.URL;
  q.headers = feedHeaders(false);
  q.timeout = std::chrono::seconds(kRequestSeconds);
  q.stop = runExpired;
  q.sink = [&](int st, std::string_view piece) {
    status = st;
    if (st != 200) return false;
    // One byte more than the listed size is let in, to notice a body that is too long. With Size
    // 100, n 90 and a piece of 50, take is 11, n becomes 101 and the transfer stops.
    size_t take = size_t(std::min<int64_t>(int64_t(piece.size()), p.Size + 1 - n));
    for (size_t off = 0; off < take;) {
      ssize_t w = ::write(f.fd, piece.data() + off, take - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        copyErr = std::system_error(errno, std::generic_category(), "write").what();
        return false;
      }
      off += size_t(w);
    }
    h.add(piece.data(), take);
    n += int64_t(take);
    full = n > p.Size;
    return !full;
  };
  try {
    http::OutResponse r = http::outFetch(q);
    status = r.status;
  } catch (const std::exception& e) {
    // The sink sets status with the first piece, so 0 means that no body data arrived.
    if (status == 0) throw feedErr(sprintf("下載失敗（%s）", errText(e)));
    // Stopping at size + 1 bytes or at a status other than 200 is ours, not a copy error.
    if (!full && status == 200 && copyErr.empty()) copyErr = e.what();
  }
  if (status != 200 || !copyErr.empty())
    throw feedErr(sprintf("下載失敗（HTTP %d %s）", status, copyErr.empty() ? "<nil>" : copyErr));
  // The comparison is exact to the letter, so a hash listed in capitals is lowered first.
  if (n != p.Size || h.hex() != lower(p.Sha256))
    throw feedErr("下載的檔案跟更新資訊對不起來（可能下載壞了或被動過），不安裝");
  ::close(f.release());
  // The package states its own version; if that differs from the listed one, the staged update is
  // discarded again.
  std::string v = stageUpdate(tmp);
  if (v == p.Version) {
    logf("線上更新：已下載 %s，等待管理者確認", v);
    return v;
  }
  discardStaged();
  throw feedErr("下載的版本跟更新資訊不一樣，不安裝");
}

void onlineRun() {
  auto& s = status();
  {
    std::lock_guard l(s.mu);
    // Test and set share one lock, so a second caller leaves at once. The lock is not held during
    // the transfers, and updOnlineView can answer meanwhile.
    if (s.busy) return;
    s.busy = true;
  }
  std::string latest, err;
  runDeadline = nowMs() + kRunSeconds * 1000;
  try {
    OnlineChoice c = onlineCheck();
    // Kept before the download, so the view shows the version even when fetching it fails.
    latest = c.latest;
    if (c.pkg) onlineFetch(*c.pkg);
  } catch (const std::exception& e) {
    err = e.what();
  }
  // Cleared before busy is, or a run starting in between would lose its own deadline.
  runDeadline = 0;
  {
    std::lock_guard l(s.mu);
    s.busy = false;
    s.last = now();
    if (!latest.empty()) s.latest = latest;
    s.error = err;
  }
  if (!err.empty()) logf("線上更新：%s", err);
}

bool updAutoOn() { return !LoadState()->UpdAutoOff; }
bool updBetaOn() { return LoadState()->UpdBeta; }

Json updOnlineView() {
  // Read before the status lock is taken, so no state is loaded while holding it.
  const bool autoOn = updAutoOn(), betaOn = updBetaOn();
  auto& s = status();
  std::lock_guard l(s.mu);
  Json j = {{"auto", autoOn},
            {"beta", betaOn},
            {"channel", ver::Channel(ver::Build(Version()))},
            {"busy", s.busy},
            {"latest", s.latest},
            {"error", s.error},
            {"current", Version()}};
  if (s.last) j["last"] = s.last;
  return j;
}

void updTrigger() {
  auto& t = trigger();
  {
    std::lock_guard l(t.mu);
    // Set under the lock so that the worker cannot miss it between its test and its sleep. It
    // stays set if the worker is busy.
    t.token = true;
  }
  t.cv.notify_all();
}

Json updOnlineAPI(const Json& body) {
  if (body.is_object() && body.contains("auto") && body["auto"].is_boolean()) {
    bool on = body["auto"].get<bool>();
    mutate([&](State& s) { s.UpdAutoOff = !on; });
    logf("線上更新：自動檢查%s", on ? "開啟" : "關閉");
  }
  bool betaGiven = body.is_object() && body.contains("beta") && body["beta"].is_boolean();
  if (betaGiven) {
    bool on = body["beta"].get<bool>();
    mutate([&](State& s) { s.UpdBeta = on; });
    logf("線上更新：%s", on ? "跟隨 Beta" : "只裝正式版");
    std::lock_guard l(status().mu);
    // The version found under the previous setting no longer applies; the check triggered below
    // finds a new one.
    status().latest.clear();
  }
  Json v = updOnlineView();
  if (jbool(body, "check") || betaGiven) {
    updTrigger();
    // Set by hand, since the worker may not have started the run yet.
    v["busy"] = true;
  }
  return v;
}

void appsKeep(const std::vector<onlinePkg>& list) {
  const std::string prefix = updBase() + "/apps/";
  std::vector<onlinePkg> keep;
  // Just one name may follow "/apps/": "a.zip" is kept, "a/b.zip" is dropped.
  for (auto& p : list)
    if (startsWith(p.Platform, "app:") && startsWith(p.URL, prefix) && p.URL.size() > prefix.size() &&
        p.URL.find('/', prefix.size()) == std::string::npos)
      keep.push_back(p);
  auto& a = apps();
  std::lock_guard l(a.mu);
  a.list = std::move(keep);
  a.kept = true;
  a.keptAt = nowMs();
}

std::vector<onlinePkg> appsList() {
  auto& a = apps();
  bool stale;
  {
    std::lock_guard l(a.mu);
    const int64_t t = nowMs();
    // A list older than 6 hours is renewed, with a minute between attempts. If it is 7 hours old
    // and the last attempt was 30 s ago, the old list is served.
    stale = (!a.kept || t - a.keptAt > 6 * 3600 * 1000LL) && (!a.tried || t - a.triedAt > 60 * 1000LL);
    if (stale) {
      // Marked before the fetch, so callers arriving meanwhile do not start another.
      a.tried = true;
      a.triedAt = t;
    }
  }
  std::optional<feedErr> fail;
  if (stale) {
    try {
      // Runs without the lock, because onlineMeta calls appsKeep, which takes the same mutex. The
      // short timeout is for the HTTP caller waiting on the answer.
      onlineMeta(15);
    } catch (const std::exception& e) {
      fail.emplace(e.what());
    }
  }
  std::lock_guard l(a.mu);
  // An old list is preferred to an error; the failure is thrown only when there is nothing to
  // show.
  if (!a.list.empty()) return a.list;
  if (fail) throw *fail;
  if (!a.kept) throw E("noList");
  return {};
}

void feedResetForTest() {
  {
    std::lock_guard l(status().mu);
    status().busy = false;
    status().last = 0;
    status().latest.clear();
    status().error.clear();
  }
  {
    std::lock_guard l(trigger().mu);
    trigger().token = false;
  }
  auto& a = apps();
  std::lock_guard l(a.mu);
  a.list.clear();
  a.kept = a.tried = false;
  a.keptAt = a.triedAt = 0;
}

void relLoad() {
  seamNote("relLoad");  // the start-order check sees it run in its place
  std::map<int64_t, std::string> stable;
  std::vector<int64_t> beta;
  {
    StatePtr s = LoadState();
    for (auto& [k, v] : s->RelStable) {
      char* end = nullptr;
      long long b = std::strtoll(k.c_str(), &end, 10);
      // Only a key that is a positive number to its last character counts; "12x" and an empty key
      // are skipped.
      if (end && *end == 0 && b > 0) stable[b] = v;
    }
    beta = s->RelBeta;
  }
  ver::Learn(stable, beta);
}

namespace {
std::atomic<bool> workerStop{false};
std::atomic<uint64_t> workerLooks{0};
}

uint64_t updWorkerLooksForTest() { return workerLooks.load(); }

void updWorkerStopForTest() {
  workerStop = true;
  // The wait tests only the token, so the worker notices the stop when its 200 ms are over, or
  // after a run in progress.
  trigger().cv.notify_all();
}

void updWorker() {
  seamNote("updWorker");  // the start-order check sees that the server started it
  // Any value that is not empty switches the worker off, "0" included.
  if (const char* off = std::getenv("TARNHOLD_NO_UPDATE_CHECK"); off && *off) return;
  workerStop = false;
  using namespace std::chrono;
  int64_t due = clock().nowNanos() + int64_t(duration_cast<nanoseconds>(minutes(5)).count());
  auto& t = trigger();
  while (!workerStop) {
    bool token = false;
    {
      // Real time only paces the look at the queue; the replaceable clock decides the due time.
      std::unique_lock l(t.mu);
      t.cv.wait_for(l, milliseconds(200), [&] { return t.token; });
      token = t.token;
      // Taken before the run, so a trigger raised during it leads to another one.
      t.token = false;
    }
    workerLooks++;
    if (!token && clock().nowNanos() < due) continue;
    // A trigger runs the check even with automatic checks off; the timer alone does not.
    if (token || updAutoOn()) onlineRun();
    // Counted from the end of the run, so a check asked for by hand also puts off the next
    // automatic one.
    due = clock().nowNanos() + int64_t(duration_cast<nanoseconds>(hours(24)).count());
  }
}

void registerFeedRoutes() {
  using W = http::ResponseWriter;
  using R = http::Request;
  apiRoute("/rapi/admin/update/online", [](W& w, R& r, const Device&) {
    // GET only reads; with other methods the body is applied first.
    if (r.method == "GET") return writeJSON(w, updOnlineView());
    Json body = readBody(r);
    writeJSON(w, updOnlineAPI(body));
  });
  apiRoute("/rapi/apps", [](W& w, R&, const Device&) {
    std::vector<onlinePkg> list;
    try {
      list = appsList();
    } catch (const std::exception&) {
      throw E("appsNone");
    }
    // An empty list is sent as null, not as [].
    writeJSON(w, Json{{"apps", list.empty() ? Json(nullptr) : toJson(list)}});
  });
}

}  // namespace th
