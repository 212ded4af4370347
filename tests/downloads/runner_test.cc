/*
 * Publishes files on a local fault site, has household members add their URLs as download jobs,
 * and polls the job list until the jobs reach an expected state. SetUp starts the fault site but
 * not the server: a test calls go() or start() itself, after preparing what must exist by then,
 * such as a saved job file or a mount namespace. Results are checked from three sides: the job as
 * the server lists it, the files on disk, and the request log that the site process writes and
 * reqs() reads. A mode file beside a published file makes the site hold, ignore ranges or answer
 * wrongly, which puts a transfer at a known byte before the test acts.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "base/crypto.h"
#include "base/spawn.h"
#include "support/dlsites.h"
#include "support/household.h"
#include "support/mntns.h"
#include "support/netns.h"
#include "support/smartnet.h"
#include "support/smbserver.h"
#include "support/timescale.h"
#include "support/wait.h"

// The runner against the real binary: nginx and a misbehaving site of our own on the
// suite's namespace interface, every finished file checked by its digest.
namespace th::test {
namespace {

namespace fs = std::filesystem;

// The rebinding test runs a second site on this same port at the home address, so one URL can
// reach either site depending only on what its name resolves to.
constexpr int kFaultPort = 8081;

// Pseudo-random but repeatable: the same size and seed give the same bytes. The resume test relies
// on this when it publishes bytes(200000, 1) a second time as the unchanged file.
std::string bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

class DlRun : public Household {
 protected:
  std::unique_ptr<DlSites> sites;
  // Must stay declared before froot and flog, whose initialisers call fdir.path().
  TempDir fdir;
  std::string froot = fdir.path() + "/root", flog = fdir.path() + "/requests.log";
  // Stays null when SetUp skips before starting the site, so TearDown tests it before use.
  std::shared_ptr<Child> faults;

  std::string noSmb;  // why smbd cannot run here, "" when it can
  void SetUp() override {
    std::string why;
    if (!DlSites::available(&why)) GTEST_SKIP() << why;
    // An empty noSmb means the SMB tests may run, so a refusal that came without a reason gets a
    // text of its own. Lacking smbd skips just those tests, not the whole fixture.
    if (!isolatedNetns(&noSmb, {"smbd", "smbpasswd"}) && noSmb.empty()) noSmb = "no smbd";
    sites = std::make_unique<DlSites>();
    fs::create_directories(froot);
    std::string err;
    faults = Child::start({.argv = {"python3", supportFile("dl_faults.py"), DlSites::kPublic,
                                    std::to_string(kFaultPort), froot, flog}},
                          &err);
    ASSERT_TRUE(faults) << err;
    // A started process is not yet a listening one; without this wait the first job could be
    // refused a connection.
    ASSERT_TRUE(eventually([] { return DlSites::accepts(DlSites::kPublic, kFaultPort); }));
  }
  // gtest calls this after a skipped or failed SetUp too, hence the null checks. The server's
  // output is printed before stop(), and only for a failed test.
  void TearDown() override {
    if (srv && HasFailure()) std::cerr << "server output:\n" << srv->output().substr(0, 20000) << "\n";
    if (srv) srv->stop();
    if (faults) {
      faults->signal(SIGKILL);
      faults->wait();
    }
  }

  // The scale shrinks the server's time limits: at 0.05 the 90-second stall limit is about 4.5 s,
  // at 0.3 about 27 s. A test that keeps transfers held for long needs a larger scale, or its jobs
  // end in dlStall.
  void go(double scale = 0.05) { start(nullptr, {.env = timeScaled(scale)}); }
  // The path goes in unescaped, so callers write percent-escapes and queries themselves.
  static std::string furl(const std::string& path) {
    return "http://" + std::string(DlSites::kPublic) + ":" + std::to_string(kFaultPort) + "/" + path;
  }
  // A file of the fault site; its digest.
  std::string site(const std::string& name, const std::string& data, const Json& mode = nullptr) {
    putFile(froot + "/" + name, data);
    setMode(name, mode);
    return sha256Hex(data);
  }
  // A file's behaviour lives in "<name>.mode" next to it. Null deletes that file, and deleting one
  // that is not there is no error, so publishing a name again with the default mode also clears an
  // earlier hold.
  void setMode(const std::string& name, const Json& mode) {
    if (mode.is_null()) fs::remove(froot + "/" + name + ".mode");
    else putFile(froot + "/" + name + ".mode", mode.dump());
  }
  // The requests the fault site saw for a path (the query included), in order.
  std::vector<Json> reqs(const std::string& path) {
    // The log is read afresh from its beginning, so the result covers the whole test so far. To
    // look at the requests after some event, take the size first and start from that index.
    std::vector<Json> out;
    std::ifstream f(flog);
    std::string line;
    while (std::getline(f, line))
      if (!line.empty()) {
        Json j = parseJson(line);
        if (j["path"] == "/" + path) out.push_back(j);
      }
    return out;
  }
  static std::string add1(Member& m, const std::string& url, const std::string& dest) {
    Json r = post(m, "/rapi/dl/add", {{"urls", url}, {"dest", dest}});
    EXPECT_TRUE(r.contains("ids")) << r;
    // A refused add has already been recorded as a failure; the empty id lets the test go on to
    // its own assertions instead of indexing a missing list.
    return r.contains("ids") ? r["ids"][0].get<std::string>() : "";
  }
  static Json items(Member& m) { return get(m, "/rapi/dl/list")["items"]; }
  // Gives null when the id is not listed, which waitStatus tells apart from a job with the wrong
  // status.
  static Json jobOf(Member& m, const std::string& id) {
    for (auto& j : items(m))
      if (j["id"] == id) return j;
    return nullptr;
  }
  // Waits until the job's status is one of `want`; the job as last seen.
  static Json waitStatus(Member& m, const std::string& id, std::set<std::string> want = {"done", "error"},
                         int seconds = 30) {
    // Kept outside the lambda so that the last state polled survives a timeout.
    Json j;
    eventually(
        [&] {
          j = jobOf(m, id);
          return j.is_object() && want.count(j["status"].get<std::string>());
        },
        std::chrono::seconds(seconds));
    // Only a missing job is reported here. A job that never reached a wanted status is returned as
    // it is, so the caller has to check the status itself.
    if (!j.is_object()) ADD_FAILURE() << "no job " << id << " in " << m.c->get("/rapi/dl/list").body.substr(0, 3000);
    return j;
  }
  static Json act(Member& m, const std::string& id, const std::string& a) {
    return post(m, "/rapi/dl/action", {{"id", id}, {"act", a}});
  }
  // Throws if the job has no path string, so callers assert "done" before using it.
  static std::string digestOf(const Json& j) { return sha256Hex(readFile(j["path"].get<std::string>())); }
};

TEST_F(DlRun, RangesOneStreamAndProbes) {
  go();
  // Four jobs under a limit of five run side by side without waiting for a slot. Four threads is
  // an upper bound: the cases below expect it for the 10 MB file alone.
  ASSERT_EQ(post(amy, "/rapi/dl/prefs", {{"threads", 4}, {"concurrent", 5}})["threads"], 4);
  struct Case {
    std::string name;
    size_t size;
    Json mode;
    int64_t threads;
    // With four threads allowed, a job first asks for bytes=0-0 to learn size and range support.
    // For big.bin the rest is 10000000 / 4 = 2500000 bytes a range; mid.bin, at 3 MiB, is taken by
    // one plain request. When the site ignores ranges, the answer to the probe already carries the
    // whole file, so whole.bin needs no second request.
    std::vector<Json> ranges;  // the Range of every request in order (null: none)
  } cases[] = {
      {"big.bin", 10000000, nullptr, 4,
       {"bytes=0-0", "bytes=0-2499999", "bytes=2500000-4999999", "bytes=5000000-7499999", "bytes=7500000-9999999"}},
      {"mid.bin", 3 << 20, nullptr, 1, {"bytes=0-0", nullptr}},
      {"whole.bin", 5000000, {{"ranges", false}}, 1, {"bytes=0-0"}},
      {"star.bin", 5000000, {{"star", true}}, 1, {"bytes=0-0", nullptr}},
  };
  std::vector<std::string> ids, sums;
  for (auto& c : cases) {
    sums.push_back(site(c.name, bytes(c.size, c.size), c.mode));
    ids.push_back(add1(amy, furl(c.name), a));
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    auto& c = cases[i];
    Json j = waitStatus(amy, ids[i]);
    ASSERT_EQ(j["status"], "done") << c.name << " " << j;
    EXPECT_EQ(j["path"], a + "/" + c.name);
    EXPECT_EQ(digestOf(j), sums[i]) << c.name;
    EXPECT_EQ(j["threads"], c.threads) << c.name;
    EXPECT_EQ(j["size"], static_cast<int64_t>(c.size)) << c.name;
    // Parallel ranges reach the site in no fixed order, so the requests are compared as multisets,
    // which still catch a repeated one. "-" stands for a request without a Range.
    std::multiset<std::string> got, want;
    auto r = reqs(c.name);
    ASSERT_FALSE(r.empty()) << c.name;
    EXPECT_EQ(r[0]["ifRange"], nullptr) << c.name << ": nothing to match on a first request";
    for (auto& q : r) got.insert(q["range"].is_null() ? "-" : q["range"].get<std::string>());
    for (auto& r : c.ranges) want.insert(r.is_null() ? "-" : r.get<std::string>());
    EXPECT_EQ(got, want) << c.name;
    EXPECT_FALSE(fs::exists(a + "/.tarnhold-dl-" + ids[i] + ".part"));
  }
  EXPECT_TRUE(srv->waitFor("下載完成：" + furl("big.bin") + " → " + a + "/big.bin", 5000));
  // Looks at the saved file rather than the list, since leftover ranges there would be loaded by
  // the next start.
  Json saved = parseJson(readFile(data + "/dl/jobs.json"));
  for (auto& j : saved) EXPECT_FALSE(j.contains("segs")) << "ranges are cleared when done";
}

// A resume continues only the file it began: the site must answer the asked offset of the
// same file, or the transfer starts again from byte 0.
TEST_F(DlRun, ResumeContinuesOnlyTheSameFile) {
  // Has exactly the 300000 bytes that the saved job below claims as both size and got.
  const std::string full = bytes(300000, 7);
  // A complete partial file of a paused job: the site's 416 for exactly its length ends it.
  putFile(a + "/.tarnhold-dl-full1.part", full);
  site("full.bin", full);
  // Written before go() so that the server finds the job when it starts. The id has to match the
  // partial file's name, .tarnhold-dl-full1.part.
  putFile(data + "/dl/jobs.json",
          Json::array({{{"id", "full1"}, {"url", furl("full.bin")}, {"dest", a}, {"destName", "a"}, {"name", "full.bin"},
                        {"size", 300000}, {"got", 300000}, {"status", "paused"}, {"created", 5}, {"resume", true},
                        {"owner", "ua"}, {"devId", "dAmy"}}})
              .dump());
  go();
  ASSERT_EQ(act(amy, "full1", "resume")["ok"], true);
  Json f = waitStatus(amy, "full1");
  ASSERT_EQ(f["status"], "done") << f;
  EXPECT_EQ(digestOf(f), sha256Hex(full));
  ASSERT_EQ(reqs("full.bin").size(), 1u);
  // The last byte has offset 299999, so asking from 300000 requests nothing that exists. The
  // single logged request shows that the job finished without fetching the file again.
  EXPECT_EQ(reqs("full.bin")[0]["range"], "bytes=300000-");

  // Five transfers are held at once below, and without this preference only two jobs of a person
  // run at a time, as the slots test shows.
  ASSERT_EQ(post(amy, "/rapi/dl/prefs", {{"concurrent", 5}})["concurrent"], 5);
  struct Case {
    std::string name;
    // Replaces the hold just before the resume; null makes the site serve the file normally.
    Json modeOnResume;
    bool changed;     // the site's file changes between pause and resume
    bool again;       // a request from byte 0 follows the resume (a 200 to it is the new start itself)
  } cases[] = {
      {"same.bin", nullptr, false, false},
      {"ignores.bin", {{"ranges", false}}, false, false},
      {"changed.bin", nullptr, true, false},
      {"wrongoff.bin", {{"wrongOff", true}}, false, true},
      {"bad416.bin", {{"r416", 5}}, false, true},
  };
  std::vector<std::string> ids;
  for (auto& c : cases) {
    site(c.name, bytes(200000, 1), {{"hold", 1000}});
    ids.push_back(add1(amy, furl(c.name), a));
  }
  for (size_t i = 0; i < ids.size(); i++) {
    // Waiting for exactly 1000 bytes fixes the offset that the resume must ask for, bytes=1000-.
    ASSERT_TRUE(eventually([&] { return jobOf(amy, ids[i])["got"] == 1000; })) << cases[i].name;
    ASSERT_EQ(act(amy, ids[i], "pause")["ok"], true);
  }
  for (size_t i = 0; i < ids.size(); i++) {
    Json j = waitStatus(amy, ids[i], {"paused"});
    ASSERT_EQ(j["status"], "paused") << cases[i].name;
    EXPECT_EQ(fs::file_size(a + "/.tarnhold-dl-" + ids[i] + ".part"), 1000u);
  }
  // The validator has to be on disk, not just in memory, for a later resume to name the file in
  // If-Range. The end of the test checks that the list does not expose it.
  for (auto& j : parseJson(readFile(data + "/dl/jobs.json")))
    if (j["status"] == "paused") EXPECT_TRUE(j.contains("validator")) << j;
  std::vector<std::string> sums;
  for (size_t i = 0; i < ids.size(); i++) {
    auto& c = cases[i];
    // Hides the fixture's data folder inside this loop. The changed file differs in length as well
    // as content, so joining old and new bytes could not give the expected digest.
    std::string data = c.changed ? bytes(250000, 2) : bytes(200000, 1);
    sums.push_back(site(c.name, data, c.modeOnResume));
    ASSERT_EQ(act(amy, ids[i], "resume")["ok"], true);
  }
  for (size_t i = 0; i < ids.size(); i++) {
    auto& c = cases[i];
    Json j = waitStatus(amy, ids[i]);
    ASSERT_EQ(j["status"], "done") << c.name << " " << j;
    EXPECT_EQ(digestOf(j), sums[i]) << c.name;
    auto r = reqs(c.name);
    ASSERT_GE(r.size(), 2u) << c.name;
    // r[0] is the first start, r[1] the resume, and r[2], if there is one, the restart.
    EXPECT_EQ(r[1]["range"], "bytes=1000-") << c.name;
    EXPECT_TRUE(r[1]["ifRange"].is_string()) << c.name << ": the resume names the file it continues";
    // A 200 to the resume already carries the file from byte 0, so two requests suffice. A wrong
    // offset or a 416 that does not fit gives no usable body, and a third request without a Range
    // must follow.
    ASSERT_EQ(r.size(), c.again ? 3u : 2u) << c.name;
    if (c.again) EXPECT_EQ(r[2]["range"], nullptr) << c.name;
  }
  EXPECT_EQ(get(amy, "/rapi/dl/list").dump().find("validator"), std::string::npos);
}

TEST_F(DlRun, SegmentsSurviveAKilledServer) {
  go();
  ASSERT_EQ(post(amy, "/rapi/dl/prefs", {{"threads", 4}})["threads"], 4);
  const std::string data = bytes(10000000, 3);
  // holdAll stops the ranges after 300000 bytes apiece, so the four of them come to rest at 4 ×
  // 300000 = 1200000 bytes.
  const std::string sum = site("seg.bin", data, {{"holdAll", 300000}});
  std::string id = add1(amy, furl("seg.bin"), a);
  // Every range has its first bytes and the saver wrote them down.
  ASSERT_TRUE(eventually([&] {
    // Polls the job file instead of the list because SIGKILL leaves the server no chance to save
    // on exit: what is on disk now is what the restart gets. this->data is the server's folder,
    // hidden here by the local string.
    Json saved = parseJson(readFile(this->data + "/dl/jobs.json"));
    int64_t g = 0;
    for (auto& j : saved)
      for (auto& s : j.value("segs", Json::array())) g += s["g"].get<int64_t>();
    return g == 1200000;
  }));
  ::kill(srv->pid(), SIGKILL);
  srv->stop();
  setMode("seg.bin", nullptr);
  srv->start();
  ASSERT_EQ(post(amy, "/rapi/pin/unlock", {{"code", "135792"}})["ok"], true);
  Json j = jobOf(amy, id);
  // A job that was running at the kill comes back paused with its four ranges, and waits for an
  // explicit resume.
  EXPECT_EQ(j["status"], "paused");
  ASSERT_EQ(j["segs"].size(), 4u);
  // The log still holds the requests from before the kill; only those after this index belong to
  // the resume.
  size_t before = reqs("seg.bin").size();
  ASSERT_EQ(act(amy, id, "resume")["ok"], true);
  j = waitStatus(amy, id);
  ASSERT_EQ(j["status"], "done") << j;
  EXPECT_EQ(digestOf(j), sum);
  auto r = reqs("seg.bin");
  std::multiset<std::string> got;
  for (size_t i = before; i < r.size(); i++) {
    got.insert(r[i]["range"]);
    EXPECT_TRUE(r[i]["ifRange"].is_string());
  }
  // The resume probes again and then continues each range 300000 bytes past its start, for example
  // 2500000 + 300000 = 2800000, up to its old end.
  EXPECT_EQ(got, (std::multiset<std::string>{"bytes=0-0", "bytes=300000-2499999", "bytes=2800000-4999999",
                                             "bytes=5300000-7499999", "bytes=7800000-9999999"}));
}

TEST_F(DlRun, AStalledSiteFailsAndResumeCompletes) {
  go(0.01);  // the 90-second limit in under a second
  const std::string data = bytes(3 << 20, 4);
  // The site sends 1 MiB of 3 MiB and then goes silent with the connection open, so it is the
  // stall limit that ends the job.
  const std::string sum = site("stall.bin", data, {{"hold", 1 << 20}});
  std::string id = add1(amy, furl("stall.bin"), a);
  Json j = waitStatus(amy, id);
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["err"], "E:dlStall:");
  EXPECT_EQ(j["got"], 1 << 20);
  EXPECT_EQ(fs::file_size(a + "/.tarnhold-dl-" + id + ".part"), 1u << 20) << "the partial data stays";
  setMode("stall.bin", nullptr);
  ASSERT_EQ(act(amy, id, "resume")["ok"], true);
  j = waitStatus(amy, id);
  ASSERT_EQ(j["status"], "done") << j;
  EXPECT_EQ(digestOf(j), sum);
  // Continues at 1 << 20 = 1048576, the size of the partial file that the failed job left behind.
  EXPECT_EQ(reqs("stall.bin").back()["range"], "bytes=1048576-");
}

TEST_F(DlRun, RedirectsTheGuardAndTheLog) {
  go();
  site("r.bin", "redirected");
  // Put under the nginx root, from which it is fetched at the home address. Amy is refused there,
  // directly or through a redirect, while the owner gets the file.
  putFile(sites->root() + "/home.bin", "from the home network");
  // Nine redirects pass and ten fail, which pins the limit from both sides. Loopback is refused
  // even for the owner. An empty err means that only the status is compared.
  struct Case {
    Member* m;
    std::string url, status, err;
  } cases[] = {
      {&amy, furl("redir/8/r.bin"), "done", ""},  // nine redirects
      {&amy, furl("redir/9/r.bin"), "error", "E:dlNet:too many redirects"},
      {&amy, furl("to?u=ftp://198.51.100.10/r.bin"), "error", "E:dlNet:bad redirect"},
      {&amy, furl("to?u=file:///etc/passwd"), "error", "E:dlNet:bad redirect"},
      {&amy, furl("to?u=http://192.168.77.10:8080/home.bin"), "error", "E:dlBlocked:"},
      {&amy, DlSites::url(DlSites::kHome, "home.bin"), "error", "E:dlBlocked:"},
      {&own, DlSites::url(DlSites::kHome, "home.bin"), "done", ""},
      {&own, "http://127.0.0.1:" + std::to_string(srv->port()) + "/health", "error", "E:dlBlocked:"},
      {&amy, "http://nosuch.invalid/x", "error", "E:dlNoHost:nosuch.invalid"},
      {&amy, "https://u:p@198.51.100.10/f?sig=abc", "error", ""},
  };
  std::vector<std::string> ids;
  // The ids keep the order of the cases. The checks after the loop take ids.back() to be the URL
  // with credentials and a query, so that case has to stay last.
  for (auto& c : cases) ids.push_back(add1(*c.m, c.url, c.m == &own ? owner : a));
  for (size_t i = 0; i < ids.size(); i++) {
    auto& c = cases[i];
    Json j = waitStatus(*c.m, ids[i]);
    EXPECT_EQ(j["status"], c.status) << c.url << " " << j;
    if (!c.err.empty()) EXPECT_EQ(j["err"], c.err) << c.url;
  }
  EXPECT_EQ(readFile(a + "/r.bin"), "redirected");
  EXPECT_EQ(readFile(owner + "/home.bin"), "from the home network");
  EXPECT_EQ(jobOf(amy, ids.back())["url"], "https://u:p@198.51.100.10/f?sig=abc") << "the list keeps the address";
  // The log line drops the user and password and cuts the query to "?…". Waiting for it first
  // makes sure the copy of the log searched below contains the failure.
  ASSERT_TRUE(srv->waitFor("下載失敗：https://198.51.100.10/f?…：E:dlNet:", 5000)) << srv->log();
  const std::string log = srv->log();
  EXPECT_EQ(log.find("u:p"), std::string::npos);
  EXPECT_EQ(log.find("sig=abc"), std::string::npos);
}

TEST_F(DlRun, AHostOfLoopbackAndAPublicAddressUsesThePublicOne) {
  const std::string hosts = fdir.path() + "/hosts";
  // The name has two addresses, loopback first. The fault site was started on the public one, so a
  // finished job shows that the refused address was passed over rather than failing the whole
  // name.
  putFile(hosts, "127.0.0.1 localhost\n127.0.0.1 both.test\n198.51.100.10 both.test\n");
  MountNsBin ns({"--bind", hosts + "=/etc/hosts"});
  if (!ns.ok()) GTEST_SKIP() << "no mount namespace here";
  go();
  const std::string sum = site("both.bin", "via the public address");
  std::string id = add1(amy, "http://both.test:" + std::to_string(kFaultPort) + "/both.bin", a);
  Json j = waitStatus(amy, id);
  ASSERT_EQ(j["status"], "done") << j;
  EXPECT_EQ(digestOf(j), sum);
}

// A name whose address changes between two look-ups (DNS rebinding): the guard looks each hop
// up once and curl connects only to what that look-up allowed, so a site whose name points at
// the home network right after the check never gets a guest's connection there.
TEST_F(DlRun, ARebindingNameNeverReachesTheHomeNetwork) {
  const std::string hroot = fdir.path() + "/home", hlog = fdir.path() + "/home.log";
  putFile(hroot + "/rb.bin", "from the home network");
  putFile(hlog, "");
  std::string err;
  // The home network's site on the same port, and a name server in the namespace that answers
  // the public address first and the home one from then on.
  auto home = Child::start({.argv = {"python3", supportFile("dl_faults.py"), DlSites::kHome, std::to_string(kFaultPort),
                                     hroot, hlog, "--dns", "127.0.0.1", "rebind.test",
                                     std::string(DlSites::kPublic) + "," + DlSites::kHome}},
                           &err);
  ASSERT_TRUE(home) << err;
  ASSERT_TRUE(eventually([] { return DlSites::accepts(DlSites::kHome, kFaultPort); }));
  const std::string resolv = fdir.path() + "/resolv.conf", hosts = fdir.path() + "/hosts";
  // One attempt with a long timeout keeps the resolver from repeating a slow query. A repeat would
  // use up the public answer and give the first job the home address.
  putFile(resolv, "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n");
  putFile(hosts, "127.0.0.1 localhost\n");
  MountNsBin ns({"--bind", resolv + "=/etc/resolv.conf", "--bind", hosts + "=/etc/hosts"});
  if (!ns.ok()) {
    // TearDown knows only the fixture's own site, and GTEST_SKIP returns from here, so this second
    // process has to be ended first.
    home->signal(SIGKILL);
    home->wait();
    GTEST_SKIP() << "no mount namespace here";
  }
  go();
  // No ranges: the probe's answer is the stream, so a job makes one request and one look-up.
  const std::string sum = site("rb.bin", "from the public site", {{"ranges", false}});
  const std::string url = "http://rebind.test:" + std::to_string(kFaultPort) + "/rb.bin";
  // Waits for the first job to end before the second is added, so that the order of the two
  // look-ups is certain.
  Json first = waitStatus(amy, add1(amy, url, a));
  // The name points into the home network now: the next look-up sees it and is refused.
  Json second = waitStatus(amy, add1(amy, url, a));
  // Comes before the assertions because a failing ASSERT returns at once and would leave the
  // process running.
  home->signal(SIGKILL);
  home->wait();
  ASSERT_EQ(first["status"], "done") << first;
  EXPECT_EQ(digestOf(first), sum) << "the bytes came from the address the guard allowed";
  EXPECT_EQ(second["status"], "error") << second;
  EXPECT_EQ(second["err"], "E:dlBlocked:");
  std::vector<std::string> answers;
  std::ifstream f(hlog);
  // The home site writes look-ups and web requests to the same log, so a line without "dns" would
  // mean that a connection got there. Answers are counted for type 1 queries, the address records;
  // a resolver may ask for other types too.
  for (std::string line; std::getline(f, line);) {
    if (line.empty()) continue;
    Json j = parseJson(line);
    EXPECT_TRUE(j.contains("dns")) << "the home network's site was reached: " << line;
    if (j.value("type", 0) == 1) answers.push_back(j["answer"]);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{DlSites::kPublic, DlSites::kHome}))
      << "one look-up per job, none by the transfer itself";
  // The second job was stopped at the look-up and sent nothing to the public site either.
  EXPECT_EQ(reqs("rb.bin").size(), 1u);
}

TEST_F(DlRun, NamesAndLengths) {
  go();
  ASSERT_EQ(post(amy, "/rapi/dl/prefs", {{"concurrent", 5}})["concurrent"], 5);
  site("n.bin", "named", {{"ct", "text/plain; charset=utf-8"}});
  site("cd.bin", "disposition", {{"cd", "attachment; filename=\"dir\\x:y.txt\""}});
  site("v.bin", "document", {{"ct", "application/pdf"}});
  site("nolen.bin", bytes(70000, 5), {{"noLen", true}});
  // 196 + 4 = 200 characters, expected back as 146 + 4 = 150: the name is shortened in front of
  // its extension, which stays whole.
  const std::string longName = std::string(196, 'a') + ".mp4";
  // The name comes from Content-Disposition if the site sends it, else from the last part of the
  // URL path. An escaped slash or a backslash splits off a folder part, ':' becomes '_', an empty
  // name becomes "download", and a name without an extension gets one from the type
  // application/pdf.
  struct Case {
    std::string path, name;
  } cases[] = {
      {"?src=n.bin", "download"},
      {"a%2Fb.zip?src=n.bin", "b.zip"},
      {"cd.bin", "x_y.txt"},
      {longName + "?src=n.bin", std::string(146, 'a') + ".mp4"},
      {"paper?src=v.bin", "paper.pdf"},
      {"nolen.bin", "nolen.bin"},
  };
  // Holds the final case after the loop, so nolen.bin has to stay last for the size check of
  // 70000.
  Json last;
  for (auto& c : cases) {
    std::string id = add1(amy, furl(c.path), a);
    last = waitStatus(amy, id);
    ASSERT_EQ(last["status"], "done") << c.path << " " << last;
    EXPECT_EQ(last["name"], c.name) << c.path;
    EXPECT_EQ(last["path"], a + "/" + c.name) << c.path;
  }
  EXPECT_EQ(last["size"], 70000) << "an unknown length ends as the bytes received";
  // The same name twice more in one folder.
  std::string one = add1(amy, furl("cd.bin"), a), two = add1(amy, furl("cd.bin"), a);
  EXPECT_EQ(waitStatus(amy, one)["status"], "done");
  EXPECT_EQ(waitStatus(amy, two)["status"], "done");
  // The table already took x_y.txt. The two jobs may end in either order, so the numbered names
  // are compared as a set.
  std::set<std::string> paths{jobOf(amy, one)["path"], jobOf(amy, two)["path"]};
  EXPECT_EQ(paths, (std::set<std::string>{a + "/x_y (1).txt", a + "/x_y (2).txt"}));
}

TEST_F(DlRun, ASmallDiskGivesDiskFull) {
  // The namespace is set up before go() so that the server starts inside it. The file has just 20
  // bytes and would fit into 4 MiB many times over: the job fails because the runner wants more
  // free room than the file itself needs.
  MountNsBin ns({"--tmpfs", a + "/small=4M"});
  if (!ns.ok()) GTEST_SKIP() << "no mount namespace here";
  go();
  fs::create_directories(a + "/small");
  site("room.bin", "needs room beside it");
  std::string id = add1(amy, furl("room.bin"), a + "/small");
  Json j = waitStatus(amy, id);
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["err"], "E:diskFull:");
}

TEST_F(DlRun, SlotsPerPersonAndForEveryone) {
  go(0.3);  // held transfers do not stall during the test
  // Sends 10 bytes and then holds, so a job keeps its slot until it is cancelled.
  site("slow.bin", bytes(100000, 6), {{"hold", 10}});
  auto running = [&](Member& m) {
    int n = 0;
    for (auto& j : items(m)) n += j["status"] == "running";
    return n;
  };
  std::string urls;
  // Ten different names served from one source file make ten separate jobs; the add request takes
  // one URL per line.
  for (int i = 0; i < 10; i++) urls += furl("s" + std::to_string(i) + ".bin?src=slow.bin") + "\n";
  ASSERT_EQ(post(amy, "/rapi/dl/add", {{"urls", urls}, {"dest", a}})["ids"].size(), 10u);
  ASSERT_TRUE(eventually([&] { return running(amy) == 2; }));
  // Reaching two is not enough, as a third job could start a moment later, so the count is read
  // several more times.
  for (int i = 0; i < 5; i++) EXPECT_LE(running(amy), 2);
  EXPECT_EQ(post(amy, "/rapi/dl/prefs", {{"concurrent", 5}})["concurrent"], 5);
  EXPECT_TRUE(eventually([&] { return running(amy) == 5; })) << "raising the limit starts waiting jobs";
  ASSERT_EQ(post(ben, "/rapi/dl/prefs", {{"concurrent", 5}})["concurrent"], 5);
  ASSERT_EQ(post(ben, "/rapi/dl/add", {{"urls", urls}, {"dest", b}})["ids"].size(), 10u);
  // Ben's own limit is five, but Amy already has five running and the limit for everyone is eight,
  // which leaves 8 - 5 = 3.
  ASSERT_TRUE(eventually([&] { return running(ben) == 3; }));
  for (int i = 0; i < 5; i++) EXPECT_LE(running(amy) + running(ben), 8);
  // A job that ends frees its slot for a waiting one.
  std::string first;
  for (auto& j : items(amy))
    if (j["status"] == "running") first = j["id"];
  ASSERT_EQ(act(amy, first, "cancel")["ok"], true);
  // Amy drops to four running, and a waiting job of either person may take the free slot, so only
  // the sum is checked.
  EXPECT_TRUE(eventually([&] { return running(amy) + running(ben) == 8; }));
  for (Member* m : {&amy, &ben})
    for (auto& j : items(*m)) act(*m, j["id"], "cancel");
}

TEST_F(DlRun, NetworkFolderDestination) {
  if (!noSmb.empty()) GTEST_SKIP() << noSmb;
  SmbServer smb(4450);
  smb.addUser("alice", "secret1");
  smb.start();
  go();
  Json whole = post(amy, "/rapi/smb/save", {{"addr", "127.0.0.1:4450"}, {"user", "alice"}, {"pass", "secret1"}});
  ASSERT_EQ(whole.value("error", ""), "") << whole;
  const std::string top = whole["path"];
  // Takes the name in the share beforehand, so the download has to become "net (1).bin" and leave
  // this file alone.
  smb.put("photos", "net.bin", "taken");
  const std::string sum = site("net.bin", bytes(50000, 8));
  std::string id = add1(amy, furl("net.bin"), top + "photos");
  Json j = waitStatus(amy, id);
  ASSERT_EQ(j["status"], "done") << j;
  EXPECT_EQ(j["path"], top + "photos/net (1).bin");
  EXPECT_EQ(sha256Hex(readFile(smb.shareDir("photos") + "/net (1).bin")), sum);
  // For a network folder the partial file lies in the server's own dl/tmp, not beside the
  // destination, and is removed once the copy is in place.
  EXPECT_FALSE(fs::exists(data + "/dl/tmp/" + id + ".part"));

  // A copy that fails keeps the partial file; a resume copies it again.
  smb.stop();
  id = add1(amy, furl("net.bin"), top + "photos");
  j = waitStatus(amy, id);
  ASSERT_EQ(j["status"], "error") << j;
  EXPECT_TRUE(fs::exists(data + "/dl/tmp/" + id + ".part"));
  // The share keeps its contents across the restart: net.bin and "net (1).bin" are both taken, so
  // the resumed job ends as "net (2).bin".
  smb.start();
  ASSERT_EQ(act(amy, id, "resume")["ok"], true);
  j = waitStatus(amy, id);
  ASSERT_EQ(j["status"], "done") << j;
  EXPECT_EQ(sha256Hex(readFile(smb.shareDir("photos") + "/net (2).bin")), sum);
  EXPECT_FALSE(fs::exists(data + "/dl/tmp/" + id + ".part"));
}

// The network folder is removed while its download runs: the finished file cannot be placed,
// the job says so, and what was fetched stays.
TEST_F(DlRun, ANetworkFolderRemovedBeforeTheEndGivesSmbGone) {
  if (!noSmb.empty()) GTEST_SKIP() << noSmb;
  SmbServer smb(4450);
  smb.addUser("alice", "secret1");
  smb.start();
  go(0.3);  // the held transfer does not stall meanwhile
  Json saved = post(amy, "/rapi/smb/save", {{"addr", "127.0.0.1:4450"}, {"user", "alice"}, {"pass", "secret1"}});
  ASSERT_EQ(saved.value("error", ""), "") << saved;
  const std::string data = bytes(60000, 9);
  // Sends 1000 bytes and waits for gone.go to appear in the site's root, which lets the test
  // decide when the rest arrives.
  site("gone.bin", data, {{"hold", 1000}, {"until", "gone.go"}});
  std::string id = add1(amy, furl("gone.bin"), saved["path"].get<std::string>() + "photos");
  ASSERT_TRUE(eventually([&] { return jobOf(amy, id)["got"] == 1000; }));
  // The removal has to fall between the wait for 1000 bytes and the release through gone.go.
  // Earlier, the job might not have begun its transfer; later, it could already have placed the
  // file.
  ASSERT_EQ(post(amy, "/rapi/smb/remove", {{"id", saved["id"]}})["ok"], true);
  putFile(froot + "/gone.go", "");
  Json j = waitStatus(amy, id);
  EXPECT_EQ(j["status"], "error") << j;
  EXPECT_EQ(j["err"], "E:smbGone:");
  const std::string part = this->data + "/dl/tmp/" + id + ".part";
  ASSERT_TRUE(fs::exists(part)) << "the fetched file stays";
  EXPECT_EQ(sha256Hex(readFile(part)), sha256Hex(data));
  // The share server is still running, so its folder can be checked directly: nothing was written
  // there, not even a part of the file.
  EXPECT_TRUE(fs::is_empty(smb.shareDir("photos")));
}

// The stall limit at its real length: a site that stops sending after 1 MiB fails the job
// with dlStall after 90 s, not before.
class DlRunSoak : public DlRun {};

TEST_F(DlRunSoak, TheRealStallLimitIsNinetySeconds) {
  start();  // no time scale
  site("stall90.bin", bytes(3 << 20, 10), {{"hold", 1 << 20}});
  // Taken before the add, so the measured time includes the whole silent period and the lower
  // bound of 90 s cannot fail through late timing.
  const auto added = std::chrono::steady_clock::now();  // the last byte comes after this
  std::string id = add1(amy, furl("stall90.bin"), a);
  // 150 s is longer than the 120 s allowed below, so a job that fails somewhat late is still seen
  // failing and is reported by its time.
  Json j = waitStatus(amy, id, {"done", "error"}, 150);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - added).count();
  EXPECT_EQ(j["status"], "error") << j;
  EXPECT_EQ(j["err"], "E:dlStall:");
  EXPECT_EQ(j["got"], 1 << 20);
  EXPECT_GE(secs, 90.0);
  EXPECT_LT(secs, 120.0);
}

}  // namespace
}  // namespace th::test
