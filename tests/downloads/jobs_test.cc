/*
 * Drives the download list over HTTP and compares the replies with the files the server keeps
 * under data/dl. The fixture sets up the sites' addresses and a listener that never answers, so
 * jobs stay active while a test looks at them. A test may write jobs.json or prefs.json first,
 * then starts the server, sends requests as the different members and reads the list or the saved
 * files back. Partial data is followed through files in the destination folder that carry the
 * job's id. The last test needs no server and checks the sites themselves.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "downloads/guard.h"
#include "support/dlsites.h"
#include "support/household.h"
#include "support/netns.h"
#include "support/smbserver.h"
#include "support/timescale.h"
#include "support/wait.h"

// The download list against the real binary: adding, the limits, destinations, actions, the
// preferences and the jobs file across restarts. Nothing is fetched: the runner is not built.
namespace th::test {
namespace {

namespace fs = std::filesystem;

// An address that takes connections and never answers: jobs of these tests stay queued or
// running while the list is checked.
constexpr const char* kQuiet = "http://198.51.100.10:9099/";

// Each test starts the server itself, after SetUp, because some must put files in the data folder
// before it loads them.
class Downloads : public Household {
 protected:
  std::unique_ptr<DlSites> sites;
  // Stays -1 when SetUp skips before making the socket, so TearDown knows there is nothing to
  // close.
  int quiet = -1;
  std::string noSmb;  // why smbd cannot run here, "" when it can
  void SetUp() override {
    std::string why;
    if (!DlSites::available(&why)) GTEST_SKIP() << why;
    // The reason must not stay empty when smbd cannot run, since an empty noSmb is what lets the
    // network folder test go ahead.
    if (!isolatedNetns(&noSmb, {"smbd", "smbpasswd"}) && noSmb.empty()) noSmb = "no smbd";
    // The sites come before the bind below: they hold the interface with the public address, and
    // an address not present on the machine cannot be bound.
    sites = std::make_unique<DlSites>();
    quiet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9099);
    inet_pton(AF_INET, DlSites::kPublic, &sa.sin_addr);
    ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Nothing calls accept. The kernel completes connections into the backlog, so a client
    // connects and then waits for a reply that never comes.
    ASSERT_EQ(::listen(quiet, 512), 0);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped or failed, so there may be no server yet.
    if (srv) srv->stop();
    if (quiet >= 0) ::close(quiet);
  }
  // Whether a job has left the queue depends on timing and on the concurrency preference, so tests
  // accept either state.
  static bool waiting(const Json& job) { return job["status"] == "queued" || job["status"] == "running"; }
  void startScaled(Json extra = nullptr) { start(extra, {.env = timeScaled(0.1)}); }
  static Json add(Member& m, const Json& urls, const std::string& dest) {
    return post(m, "/rapi/dl/add", {{"urls", urls}, {"dest", dest}});
  }
  static Json list(Member& m) { return get(m, "/rapi/dl/list"); }
  // An empty result means the reply carries no error, which is how the tests check for success.
  static std::string err(const Json& j) { return j.is_object() ? j.value("error", "") : ""; }
  // An empty body becomes a null value instead of going to the parser, and err then gives "".
  static std::string errorOf(const Response& r) { return err(r.body.empty() ? Json() : parseJson(r.body)); }
  // The separator also follows the last address: links(2) gives f0.bin and f1.bin, each with a
  // newline after it, so the server must ignore trailing space.
  static std::string links(int n, const std::string& sep = "\n") {
    std::string s;
    for (int i = 0; i < n; i++) s += kQuiet + std::string("f") + std::to_string(i) + ".bin" + sep;
    return s;
  }
  // Writes the jobs file before the server starts.
  void putJobs(const Json& jobs) { putFile(data + "/dl/jobs.json", jobs.dump()); }
  // Builds an entry as it stands in the jobs file, with owner and devId, which the list reply
  // leaves out. The address points at the quiet listener, so a resumed job stays active.
  static Json job(const std::string& id, const std::string& owner, const std::string& status, const std::string& dest,
                  int64_t created) {
    return {{"id", id},         {"url", kQuiet + id}, {"dest", dest}, {"destName", "x"},
            {"name", id},       {"size", 5000}, {"got", 0}, {"speed", 0}, {"status", status}, {"created", created},
            {"resume", true},   {"owner", owner}, {"devId", "d"}};
  }
  // The new server process asks for the PIN again, so each member unlocks before the test sends
  // anything else.
  void restart() {
    srv->stop();
    srv->start();
    for (Member* m : {&own, &amy, &ben, &cy})
      ASSERT_EQ(post(*m, "/rapi/pin/unlock", {{"code", "135792"}})["ok"], true);
  }
};

TEST_F(Downloads, AddChecksEveryAddressBeforeMakingAnyJob) {
  startScaled();
  const std::string trip = a + "/trip";
  struct Case {
    Json urls;
    std::string error;
  } cases[] = {
      {links(51), "E:tooMany:"},
      {links(10000, " "), "E:tooMany:"},
      {"https://example.com/a ftp://x\thttps://example.com/c", "E:dlBadURL:ftp://x"},
      {"HTTP://example.com/a", "E:dlBadURL:HTTP://example.com/a"},
      {"http://", "E:dlBadURL:http://"},
      {"javascript:alert(1)", "E:dlBadURL:javascript:alert(1)"},
      {"", "E:dlBadURL:"},
      {" \r\n\t ", "E:dlBadURL:"},
      {Json::array({"https://example.com/a"}), "E:dlBadURL:"},
      {42, "E:dlBadURL:"},
  };
  for (auto& c : cases) EXPECT_EQ(err(add(amy, c.urls, trip)), c.error) << c.urls.dump().substr(0, 80);
  Response big = amy.c->postJSON("/rapi/dl/add", Json{{"urls", "x" + std::string(1000000, 'a')}, {"dest", trip}}.dump());
  EXPECT_EQ(big.status, 400);
  // rfind with position 0 tests only the start of the body, so the length of the echoed address is
  // left open.
  EXPECT_EQ(big.body.rfind("{\"error\":\"E:dlBadURL:xaaa", 0), 0u);
  EXPECT_EQ(list(amy)["items"], Json::array()) << "no failed request leaves a job";

  // Two addresses, the second with an empty path. The first is named after its last path segment,
  // with %20 decoded and the query dropped; the second falls back to "download".
  Json ok = add(amy, kQuiet + std::string("dir/My%20File.iso?x=1\r\n") + kQuiet, trip);
  ASSERT_EQ(err(ok), "");
  ASSERT_EQ(ok["ids"].size(), 2u);
  EXPECT_TRUE(srv->waitFor("下載神器：dAmy 加入 2 個下載到 trip", 5000));
  Json l = list(amy);
  EXPECT_EQ(l["active"], 2);
  EXPECT_EQ(l["social"], false);
  EXPECT_EQ(l["maxVideos"], 20);
  EXPECT_EQ(l["maxImages"], 50);
  ASSERT_EQ(l["items"].size(), 2u);
  // The list is newest first while ids follows the order of the request, so the first address is
  // the last item.
  Json first = l["items"][1];
  EXPECT_EQ(first["id"], ok["ids"][0]);
  EXPECT_EQ(first["name"], "My File.iso");
  EXPECT_TRUE(waiting(first)) << first;
  // -1 stands for a size not known yet, as the listener never sends one.
  EXPECT_EQ(first["size"], -1);
  EXPECT_EQ(first["destName"], "trip");
  EXPECT_EQ(first["dest"], trip);
  EXPECT_FALSE(first.contains("owner"));
  EXPECT_FALSE(first.contains("devId"));
  EXPECT_EQ(l["items"][0]["name"], "download");
  EXPECT_EQ(list(ben)["items"], Json::array()) << "another person sees none of them";

  // 48 more reach 50 active; one more is refused for the whole request.
  ASSERT_EQ(add(amy, links(48), trip)["ids"].size(), 48u);
  // 2 + 48 jobs are active, so even a single address goes over the limit.
  EXPECT_EQ(err(add(amy, kQuiet + std::string("one"), trip)), "E:tooMany:");
  EXPECT_EQ(list(amy)["active"], 50);
  // 50 at once for a person without active jobs; then with 49 active, 3 more make no job.
  ASSERT_EQ(add(own, links(50), owner)["ids"].size(), 50u);
  ASSERT_EQ(add(ben, links(49), b)["ids"].size(), 49u);
  // 49 + 3 would be 52. One of the three would still fit, but the request is refused whole and the
  // list stays at 49.
  EXPECT_EQ(err(add(ben, links(3), b)), "E:tooMany:");
  EXPECT_EQ(list(ben)["items"].size(), 49u);
  // The limit counts only queued and running jobs.
  std::string id = list(ben)["items"][0]["id"];
  ASSERT_EQ(post(ben, "/rapi/dl/action", {{"id", id}, {"act", "pause"}})["ok"], true);
  // The pause brought the active count down to 48, so two more reach exactly 50.
  EXPECT_EQ(add(ben, links(2), b)["ids"].size(), 2u);
}

TEST_F(Downloads, DestinationsAreCheckedForTheAddingDevice) {
  startScaled();
  // An empty error means the job was added. Amy may use her own folder and one below it; a missing
  // folder, another person's folder, no path and an unknown network place each have an error of
  // their own.
  struct Case {
    Member* m;
    std::string dest, error;
  } cases[] = {
      {&amy, a + "/trip", ""},
      {&amy, a, ""},
      {&amy, a + "/nope", "E:noFolder:"},
      {&amy, b, "E:outside:"},
      {&amy, "", "E:noPath:"},
      {&own, owner, ""},
      {&amy, "smb://nosuch/share", "E:smbGone:"},
  };
  for (auto& c : cases) EXPECT_EQ(err(add(*c.m, "https://example.com/x", c.dest)), c.error) << c.m->id << " " << c.dest;
  // A file is no folder.
  putFile(a + "/f.txt");
  EXPECT_EQ(err(add(amy, "https://example.com/x", a + "/f.txt")), "E:noFolder:");
}

TEST_F(Downloads, NetworkFolderDestinationsNeedAShare) {
  // Checked here and not in SetUp, so the other tests still run on a machine without smbd.
  if (!noSmb.empty()) GTEST_SKIP() << noSmb;
  SmbServer smb(4450);
  smb.addUser("alice", "secret1");
  smb.start();
  startScaled();
  Json whole = post(amy, "/rapi/smb/save", {{"addr", "127.0.0.1:4450"}, {"user", "alice"}, {"pass", "secret1"}});
  ASSERT_EQ(err(whole), "") << whole;
  const std::string top = whole["path"];
  // The saved place names no share, so its path stands for the whole server and cannot take a
  // download. With "photos" appended it names a share and is accepted.
  EXPECT_EQ(err(add(amy, "https://example.com/x", top)), "E:badAction:");
  Json ok = add(amy, "https://example.com/x", top + "photos");
  ASSERT_EQ(err(ok), "") << ok;
  EXPECT_EQ(list(amy)["items"][0]["destName"], "photos");
  EXPECT_EQ(err(add(ben, "https://example.com/x", top + "photos")), "E:smbGone:") << "another person's network folder";
}

TEST_F(Downloads, ActionsAndTheJobsFileAcrossRestarts) {
  const std::string trip = a + "/trip";
  // An entry as a server that stopped in the middle of a download would leave it: still running,
  // with progress and a speed.
  Json run = job("run1", "ua", "running", trip, 100);
  run["got"] = 1234;
  run["speed"] = 99;
  putJobs(Json::array({run, job("que1", "ua", "queued", trip, 101), job("ben1", "ub", "paused", b, 102)}));
  putFile(trip + "/.tarnhold-dl-run1.part", "partial");
  startScaled();
  Json items = list(amy)["items"];
  // Only amy's two jobs show, since ben1 belongs to ub. Both were active in the file and load as
  // paused: got stays at 1234 while speed goes back to 0.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], "que1") << "newest first";
  EXPECT_EQ(items[1]["status"], "paused");
  EXPECT_EQ(items[1]["got"], 1234);
  EXPECT_EQ(items[1]["speed"], 0);
  EXPECT_EQ(items[0]["status"], "paused");
  EXPECT_EQ(list(amy)["active"], 0);

  // Returns the whole response, because some checks need the status code. The parameter a hides
  // the fixture's folder of the same name.
  auto act = [&](Member& m, const std::string& id, const std::string& a) {
    return m.c->postJSON("/rapi/dl/action", Json{{"id", id}, {"act", a}}.dump());
  };
  // Another person's job gives the same error as an id that does not exist, so the reply does not
  // reveal that it is there.
  EXPECT_EQ(errorOf(act(amy, "ben1", "pause")), "E:noFile:");
  EXPECT_EQ(errorOf(act(amy, "run1", "zap")), "E:badAction:");
  EXPECT_EQ(act(amy, "run1", "pause").status, 200) << "pause of a paused job changes nothing";
  ASSERT_EQ(act(amy, "run1", "resume").status, 200);
  EXPECT_TRUE(waiting(list(amy)["items"][1]));
  // A queued or running job cannot be removed, only paused or cancelled. The refusal leaves it
  // active, as the resume after it relies on.
  Response busy = act(amy, "run1", "remove");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(errorOf(busy), "E:busy:");
  EXPECT_EQ(act(amy, "run1", "resume").status, 200) << "resume of a queued job changes nothing";

  // Restart: the queued job is paused again with its progress.
  restart();
  items = list(amy)["items"];
  EXPECT_EQ(items[1]["status"], "paused");
  EXPECT_EQ(items[1]["got"], 1234);

  // Cancel removes the job and, a moment later, its partial data.
  ASSERT_EQ(act(amy, "run1", "resume").status, 200);
  ASSERT_EQ(act(amy, "run1", "cancel").status, 200);
  EXPECT_EQ(list(amy)["items"].size(), 1u);
  // The partial file goes after the reply has been sent, so its absence is polled for.
  EXPECT_TRUE(eventually([&] { return !fs::exists(trip + "/.tarnhold-dl-run1.part"); }));
  EXPECT_EQ(errorOf(act(amy, "run1", "cancel")), "E:noFile:");

  // Remove of a paused job takes its partial data too; the jobs file follows every action.
  putFile(trip + "/.tarnhold-dl-que1.part", "partial");
  ASSERT_EQ(act(amy, "que1", "remove").status, 200);
  EXPECT_TRUE(eventually([&] { return !fs::exists(trip + "/.tarnhold-dl-que1.part"); }));
  Json saved = parseJson(readFile(data + "/dl/jobs.json"));
  // Only ben's job is left: the restart and amy's actions must not lose or change other people's
  // entries.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["id"], "ben1");
  EXPECT_EQ(saved[0]["owner"], "ub");
  // Mode 0700 for the folder and 0600 for the file, which holds owners and device ids: no other
  // account can read them.
  EXPECT_EQ(fs::status(data + "/dl").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(data + "/dl/jobs.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A resumed job's destination is checked again.
  fs::remove_all(b);
  EXPECT_EQ(errorOf(act(ben, "ben1", "resume")), "E:noFolder:");
}

TEST_F(Downloads, ClearAndTheTrimOfFinishedJobs) {
  Json jobs = Json::array({job("old0", "ua", "paused", a, 1), job("err1", "ub", "error", b, 2),
                           job("done2", "ua", "done", a, 3)});
  // 3 + 197 entries fill the file to 200. The extra ones are paused, so the trim may not take
  // them.
  for (int i = 3; i < 200; i++) jobs.push_back(job("p" + std::to_string(i), "uc", "paused", cy.folder, 10 + i));
  putJobs(jobs);
  putFile(b + "/.tarnhold-dl-err1.part", "partial");
  startScaled();
  ASSERT_EQ(add(amy, kQuiet + std::string("new"), a)["ids"].size(), 1u);
  Json saved = parseJson(readFile(data + "/dl/jobs.json"));
  // The new job makes 201, so one must go. old0 is the oldest but only paused; err1, created at 2,
  // is older than done2 at 3 and is dropped although it is ben's.
  ASSERT_EQ(saved.size(), 200u);
  EXPECT_EQ(saved[0]["id"], "old0");
  EXPECT_EQ(saved[1]["id"], "done2") << "the oldest finished or failed job goes, whoever added it";
  EXPECT_TRUE(eventually([&] { return !fs::exists(b + "/.tarnhold-dl-err1.part"); })) << "with its partial data";

  ASSERT_EQ(post(amy, "/rapi/dl/clear", Json::object())["ok"], true);
  // Clear took done2 and left the paused old0 and the new job.
  EXPECT_EQ(list(amy)["items"].size(), 2u);
  // Only unfinished jobs: the list grows past 200.
  ASSERT_EQ(add(amy, links(3), a)["ids"].size(), 3u);
  // 200 less the cleared one is 199, and three more make 202: with nothing finished left, the trim
  // drops no job.
  EXPECT_EQ(parseJson(readFile(data + "/dl/jobs.json")).size(), 202u);
}

TEST_F(Downloads, PreferencesAreClampedAndChecked) {
  startScaled();
  EXPECT_EQ(get(amy, "/rapi/dl/prefs"), (Json{{"concurrent", 2}, {"threads", 1}}));
  // The cases run in order and each starts from what the one before saved. concurrent is held to 1
  // to 5 and fractions are cut off, so 2.7 gives 2; threads 2 falls to 1 and 4.9 to 4. Values of
  // the wrong type change nothing, nor does a socialDest in another person's folder. An empty
  // socialDest and a false audio vanish from the reply.
  struct Case {
    Json body, want;
  } cases[] = {
      {{{"concurrent", 9}, {"threads", 2}}, {{"concurrent", 5}, {"threads", 1}}},
      {{{"concurrent", 0}}, {{"concurrent", 1}, {"threads", 1}}},
      {{{"concurrent", 2.7}, {"threads", 8}}, {{"concurrent", 2}, {"threads", 8}}},
      {{{"concurrent", -1e300}, {"threads", 4.9}}, {{"concurrent", 1}, {"threads", 4}}},
      {{{"concurrent", "3"}, {"threads", true}, {"audio", "yes"}}, {{"concurrent", 1}, {"threads", 4}}},
      {{{"audio", true}, {"socialDest", a + "/trip"}},
       {{"concurrent", 1}, {"threads", 4}, {"socialDest", a + "/trip"}, {"audio", true}}},
      {{{"socialDest", b}}, {{"concurrent", 1}, {"threads", 4}, {"socialDest", a + "/trip"}, {"audio", true}}},
      {{{"socialDest", ""}, {"audio", false}}, {{"concurrent", 1}, {"threads", 4}}},
  };
  for (auto& c : cases) EXPECT_EQ(post(amy, "/rapi/dl/prefs", c.body), c.want) << c.body;
  EXPECT_EQ(get(amy, "/rapi/dl/prefs"), (Json{{"concurrent", 1}, {"threads", 4}}));
  EXPECT_EQ(list(amy)["prefs"], (Json{{"concurrent", 1}, {"threads", 4}}));
  EXPECT_EQ(get(ben, "/rapi/dl/prefs"), (Json{{"concurrent", 2}, {"threads", 1}})) << "per person";
  EXPECT_EQ(parseJson(readFile(data + "/dl/prefs.json"))["ua"], (Json{{"concurrent", 1}, {"threads", 4}}));
}

TEST_F(Downloads, BrokenFilesLoadWhatDecodesAndStayUntilTheNextSave) {
  // The closing brace is missing here and the closing bracket in the jobs file, so neither parses
  // as a whole.
  putFile(data + "/dl/prefs.json", R"({"ua": {"concurrent": "x", "threads": 8}, "ub": 5, "uc": {"concurrent": 0})");
  putFile(data + "/dl/jobs.json", R"([{"id": "ok1", "owner": "ua", "status": "queued", "size": "big", "created": 5},)");
  startScaled();
  EXPECT_EQ(list(amy)["items"], Json::array()) << "a cut-short jobs file gives an empty list";
  // The text written above ends in a comma, so a comma as the last byte shows that loading did not
  // save over it.
  EXPECT_EQ(readFile(data + "/dl/jobs.json").back(), ',') << "and is left as it is";
  EXPECT_EQ(get(amy, "/rapi/dl/prefs"), (Json{{"concurrent", 2}, {"threads", 1}})) << "a cut-short preferences file too";

  // Stopped before the files are replaced, so that no save can write over them; restart() then
  // starts a server that reads the new ones.
  srv->stop();
  putFile(data + "/dl/prefs.json", R"({"ua": {"concurrent": "x", "threads": 8}, "ub": 5, "uc": {"concurrent": 0}})");
  putFile(data + "/dl/jobs.json",
          R"([{"id": "ok1", "owner": "ua", "status": "queued", "size": "big", "created": 5}, 7, {"owner": "ua"},
              {"id": "ok2", "owner": "ua", "status": "done", "segs": [{"s": 0, "e": 9, "g": 3}], "created": 6}])");
  restart();
  Json items = list(amy)["items"];
  // The number 7 and the entry without an id are dropped; the other two are kept despite their
  // missing fields.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["id"], "ok1");
  EXPECT_EQ(items[1]["status"], "paused");
  EXPECT_EQ(items[1]["size"], -1) << "a field of the wrong type keeps its default";
  EXPECT_EQ(items[0]["segs"], Json::parse(R"([{"s": 0, "e": 9, "g": 3}])"));
  // An entry with an unusable number ends at the lower limit 1, not at the default 2. Ben's entry
  // is no object, so it counts as absent and he gets the defaults.
  EXPECT_EQ(get(amy, "/rapi/dl/prefs"), (Json{{"concurrent", 1}, {"threads", 8}}));
  EXPECT_EQ(get(ben, "/rapi/dl/prefs"), (Json{{"concurrent", 2}, {"threads", 1}}));
  EXPECT_EQ(get(cy, "/rapi/dl/prefs"), (Json{{"concurrent", 1}, {"threads", 1}}));
}

// The sites later download tests fetch from: a public and a home-network address on an
// interface of the suite's namespace, which the guard tells apart.
TEST(DownloadSites, ServeInsideTheSuiteNamespaceOnly) {
  // Asked before the sites are built, since afterwards the answer is no. For the same reason this
  // test does not use the fixture, whose own sites would hold the interface.
  std::string why;
  if (!DlSites::available(&why)) GTEST_SKIP() << why;
  DlSites sites;
  putFile(sites.root() + "/f.bin", "0123456789");
  Client c;
  for (const char* addr : {DlSites::kPublic, DlSites::kHome}) {
    Response r = c.get(DlSites::url(addr, "f.bin"));
    EXPECT_EQ(r.status, 200) << addr;
    EXPECT_EQ(r.body, "0123456789") << addr;
  }
  // The two addresses must differ for a guest's job only: the home one is refused to a guest and
  // open to the owner.
  EXPECT_FALSE(dlBlocked(DlSites::kPublic, false));
  EXPECT_TRUE(dlBlocked(DlSites::kHome, false));
  EXPECT_FALSE(dlBlocked(DlSites::kHome, true));
  EXPECT_FALSE(DlSites::available(&why)) << "the namespace holds the sites' interface now";
}

}  // namespace
}  // namespace th::test
