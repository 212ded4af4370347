/*
 * Tests the boom calls, which arm, preview and carry out the permanent removal of a person's
 * files, vault and account. A case arms through boomAPI, moves a fake clock past the waiting
 * period, fires with the token and PIN, then waits for the background job and inspects disk,
 * state, index and logs. The arm lives in the stored state under the person's key, while the job's
 * progress comes from boomStatus. The later cases put other people's folders inside Amy's to check
 * what must survive, and the last two drive the folder walk and the log scrub directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <shared_mutex>
#include <thread>

#include "files/index.h"
#include "files/paths.h"
#include "files/roots.h"
#include "media/cachekey.h"
#include "server/config.h"
#include "server/log.h"
#include "server/policy.h"
#include "household/space.h"
#include "server/reply.h"
#include "support/env.h"
#include "support/wait.h"
#include "vault/boom.h"
#include "vault/imports.h"
#include "vault_fixture.h"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPin = "135792";

// Makes the parent folders first, because opening a stream for writing does not create them.
void putFile(const std::string& p, const std::string& data = "x") {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Allows 60 s of real time instead of the usual 20, as the wipe runs in the background.
bool waitUntil(const std::function<bool()>& ok) { return eventually(ok, 60s); }

// A folder that cannot be opened gives an empty set instead of an exception, so an empty result
// alone does not prove that the folder exists.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A clock that moves one second each time it is read: a walk that reads it per entry
// passes its time limit after a few entries.
class StepClock : public Clock {
 public:
  // fetch_add answers the value before the step: the first read gives the start time, the second
  // one second more. The atomic keeps reads from several threads distinct.
  int64_t nowNanos() override { return t_.fetch_add(1'000'000'000); }
  void sleepFor(std::chrono::nanoseconds) override {}

 private:
  std::atomic<int64_t> t_{int64_t(1'700'000'000) * 1'000'000'000};
};

// Common ground for the cases that go through the route: call sends an action, stored reads the
// arm from the state, status reads the job, and wipe runs the whole sequence. Background jobs must
// have ended before the resets in TearDown.
class SelfDestruct : public VaultTest {
 protected:
  // Moved by hand with advance, so a waiting period of a minute or a day costs no real time. The
  // fixture owns it because setClock gets a bare pointer.
  std::unique_ptr<TestClock> clk = std::make_unique<TestClock>(1'700'000'000);
  std::string home = base.file("h1/home");

  void SetUp() override {
    VaultTest::SetUp();
    seedWithBase();
    boomResetForTest();
    vJobsResetForTest();
    idxResetForTest();
    setClock(clk.get());
  }
  void TearDown() override {
    // Comes before the resets, so that a job still running does not work on state that is being
    // torn down.
    waitIdle();
    boomResetForTest();
    vJobsResetForTest();
    VaultTest::TearDown();
  }

  // The reply of one route as the router writes it.
  Json call(const Device& d, const std::string& route, const Json& body = Json::object()) {
    // Takes the reply in memory, so no server or socket is needed.
    http::Recorder w;
    try {
      boomAPI(w, route, d, body);
    } catch (const std::exception& e) {
      writeErr(w, e);
    }
    return w.body.empty() ? Json() : parseJson(w.body);
  }
  // The code of an error reply ("E:<code>:<param>"), or "".
  static std::string err(const Json& r) {
    // For "E:boomNothing:" the second colon is at index 13, so 11 characters from index 2 give
    // "boomNothing". Without a second colon the text runs to its end, and a reply that is no
    // object or has no error gives "".
    const std::string e = r.is_object() ? r.value("error", "") : "";
    return e.size() > 2 ? e.substr(2, e.find(':', 2) - 2) : e;
  }
  Json stored(const Device& d) {
    // Looked up by person and not by device, so two devices of one person see the same arm. Null
    // means that nothing is armed.
    auto s = LoadState();
    return s->Booms.is_object() && s->Booms.contains(d.personKey()) ? s->Booms[d.personKey()] : Json();
  }
  Json status(const Device& d) { return boomStatus(d.personKey()); }
  void waitIdle() {
    for (const Device* d : {&own, &amy, &ben})
      EXPECT_TRUE(waitUntil([&] { return status(*d).value("state", "") != "running"; }));
  }
  // Arms, lets the period pass and fires with the PIN; the finished job.
  Json wipe(const Device& d, const Json& what) {
    Json arm = call(d, "arm", what);
    EXPECT_TRUE(arm.contains("token")) << arm.dump();
    // Uses the wait that the reply granted, which can differ from the one asked for. Reaching it
    // exactly is enough to fire.
    clk->advance(std::chrono::seconds(arm.value("wait", 60)));
    // The PIN has to be saved before the fire, which answers pinNeeded for a person who has none.
    pinSave(d, kPin);
    Json fired = call(d, "fire", {{"token", arm.value("token", "")}, {"pin", kPin}});
    EXPECT_EQ(fired, Json({{"ok", true}}));
    // The fire's reply comes back while the job may still be at work, so the final counts are read
    // once the state has left "running".
    EXPECT_TRUE(waitUntil([&] { return status(d).value("state", "") != "running"; }));
    return status(d);
  }
};

// The wait is held between 60 and 86400 seconds and fractions are cut, so 90.9 becomes 90. A wait
// given as text counts as missing and gives 60. The choices count only as a JSON true: the number
// 1 and the text "true" leave them off.
TEST_F(SelfDestruct, ArmingClampsTheWaitAndCountsOnlyTrue) {
  struct Case {
    Json body;
    int64_t wait;
    bool files, vault;
  };
  const std::vector<Case> cases = {
      {{{"wait", 5}, {"files", true}}, 60, true, false},
      {{{"wait", 100000}, {"files", true}}, 86400, true, false},
      {{{"files", true}}, 60, true, false},
      {{{"wait", 90.9}, {"files", true}}, 90, true, false},
      {{{"wait", -300}, {"files", true}}, 60, true, false},
      {{{"wait", 1e300}, {"files", true}}, 86400, true, false},
      {{{"wait", "600"}, {"files", true}}, 60, true, false},
      {{{"wait", "NaN"}, {"files", true}, {"vault", "true"}}, 60, true, false},
      {{{"wait", 120}, {"files", 1}, {"vault", true}}, 120, false, true},
  };
  for (auto& c : cases) {
    Json r = call(amy, "arm", c.body);
    EXPECT_EQ(r.value("wait", -1), c.wait) << c.body.dump() << r.dump();
    Json s = stored(amy);
    EXPECT_EQ(s.value("wait", -1), c.wait) << c.body.dump();
    // The default is the opposite of the expected value, so a missing key fails the check instead
    // of passing by luck.
    EXPECT_EQ(s.value("files", !c.files), c.files) << c.body.dump();
    EXPECT_EQ(s.value("vault", !c.vault), c.vault) << c.body.dump();
    EXPECT_EQ(s.value("tok", "").size(), 16u);
    // Without the cancel the next row would get this arm back, since arming twice answers the
    // first arm.
    EXPECT_EQ(call(amy, "cancel"), Json({{"ok", true}}));
    EXPECT_TRUE(stored(amy).is_null());
  }
  // Neither the text "true" nor the number 1 is a choice, so nothing is left to arm.
  EXPECT_EQ(err(call(amy, "arm", {{"files", "true"}, {"account", 1}})), "boomNothing");
  // The owner has no account to remove.
  EXPECT_EQ(err(call(own, "arm", {{"account", true}})), "boomNothing");
  // With a second choice the owner's request goes through, and the account is silently left out of
  // both the reply and the stored arm.
  Json r = call(own, "arm", {{"account", true}, {"vault", true}});
  EXPECT_EQ(r["account"], false);
  EXPECT_EQ(stored(own)["account"], false);
  // A second arm answers the first unchanged.
  Json first = call(amy, "arm", {{"wait", 300}, {"vault", true}});
  clk->advance(10s);
  // Ten of the 300 seconds have passed, so 290 are left. The shorter wait and the files choice of
  // this second request have no effect.
  Json again = call(amy, "arm", {{"wait", 60}, {"files", true}});
  EXPECT_EQ(again["token"], first["token"]);
  EXPECT_EQ(again["wait"], 300);
  EXPECT_EQ(again["left"], 290);
  EXPECT_EQ(again["files"], false);
  EXPECT_EQ(call(amy, "state"), again);
  EXPECT_EQ(call(ben, "state"), Json({{"armed", false}}));
  EXPECT_EQ(err(call(amy, "nope")), "badAction");

  // Switching the feature off drops an arm that is already waiting, as well as refusing new ones.
  policySet(own, "boom", false);
  EXPECT_TRUE(stored(amy).is_null());
  EXPECT_EQ(err(call(amy, "arm", {{"vault", true}})), "policyOff");
}

// Each fire clears the hurdle before it and meets the next: the token, the waiting period, a PIN
// being set, the right PIN, and last the household's policy. The order matters because the answer
// tells the caller which step is missing.
TEST_F(SelfDestruct, FiringChecksInTheirOrder) {
  putFile(amyRoot + "/keep.txt");
  // With nothing armed the answer is the same as for a wrong token.
  EXPECT_EQ(err(call(amy, "fire", {{"token", "x"}, {"pin", kPin}})), "boomExpired");
  Json arm = call(amy, "arm", {{"wait", 60}, {"account", true}});
  const std::string tok = arm["token"];
  EXPECT_EQ(err(call(amy, "fire", {{"token", tok + "x"}, {"pin", kPin}})), "boomExpired");
  // A token of the wrong JSON type is answered as a wrong one and must not throw a type error.
  EXPECT_EQ(err(call(amy, "fire", {{"token", 12345}, {"pin", kPin}})), "boomExpired");
  // One second short of the 60 still cools; the next advance lands exactly on the limit and gets
  // past this check.
  clk->advance(59s);
  EXPECT_EQ(call(amy, "state")["left"], 1);
  EXPECT_EQ(err(call(amy, "fire", {{"token", tok}, {"pin", kPin}})), "boomCooling");
  clk->advance(1s);
  EXPECT_EQ(err(call(amy, "fire", {{"token", tok}})), "pinNeeded");
  pinSave(amy, kPin);
  EXPECT_EQ(err(call(amy, "fire", {{"token", tok}, {"pin", "975312"}})), "pinBad");
  // The same request got pinNeeded before a PIN was saved. Now that one exists, leaving it out
  // counts as a wrong PIN.
  EXPECT_EQ(err(call(amy, "fire", {{"token", tok}})), "pinBad");
  // An empty state shows that none of the refused fires started a job.
  EXPECT_EQ(status(amy), Json({{"state", ""}}));

  // The household switched the feature off after the arm: the arm goes with the answer.
  mutate([](State& s) { s.Policy.emplace().BoomOff = true; });
  EXPECT_EQ(err(call(amy, "fire", {{"token", tok}, {"pin", kPin}})), "policyOff");
  EXPECT_TRUE(stored(amy).is_null());
  EXPECT_EQ(status(amy), Json({{"state", ""}}));
  EXPECT_TRUE(fs::exists(amyRoot + "/keep.txt"));
}

// The arm is used up by the fire that starts the job, so a second fire or one that comes after a
// disarm has nothing to start from.
TEST_F(SelfDestruct, TwoFiresStartOneRunAndADisarmedArmStartsNone) {
  pinSave(amy, kPin);
  Json arm = call(amy, "arm", {{"vault", true}});
  clk->advance(60s);
  std::vector<std::string> outcomes(2);
  {
    // Each thread writes its own element of the vector, so no lock is needed; the joins come
    // before the results are read.
    std::thread a([&] { outcomes[0] = err(call(amy, "fire", {{"token", arm["token"]}, {"pin", kPin}})); });
    std::thread b([&] { outcomes[1] = err(call(amy, "fire", {{"token", arm["token"]}, {"pin", kPin}})); });
    a.join();
    b.join();
  }
  // Either thread may win. The empty string of the one that succeeded sorts first, which makes the
  // checks independent of the race.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes[0], "") << outcomes[1];
  // The loser finds either the job already running or the arm already gone, depending on when it
  // arrives.
  EXPECT_TRUE(outcomes[1] == "boomRunning" || outcomes[1] == "boomExpired") << outcomes[1];
  waitIdle();
  EXPECT_EQ(status(amy)["state"], "done");

  // Another device of Amy's disarms before the fire; or disarms and arms anew between the
  // fire's checks and its start, which leaves an arm with another token.
  boomResetForTest();
  // A copy with another device id keeps Amy's user, so its cancel reaches the arm she made on the
  // first device.
  Device amy2 = amy;
  amy2.ID = "dAmy2";
  arm = call(amy, "arm", {{"vault", true}});
  clk->advance(60s);
  EXPECT_EQ(call(amy2, "cancel"), Json({{"ok", true}}));
  EXPECT_EQ(err(call(amy, "fire", {{"token", arm["token"]}, {"pin", kPin}})), "boomExpired");
  EXPECT_EQ(status(amy), Json({{"state", ""}}));
  arm = call(amy, "arm", {{"vault", true}});
  clk->advance(60s);
  mutate([&](State& s) { s.Booms[amy.personKey()]["tok"] = "another-arm-tok1"; });
  EXPECT_EQ(err(call(amy, "fire", {{"token", arm["token"]}, {"pin", kPin}})), "boomExpired");
  EXPECT_EQ(status(amy), Json({{"state", ""}}));
  // The refused fire must leave the newer arm in place.
  EXPECT_EQ(stored(amy).value("tok", ""), "another-arm-tok1");
}

// A root is refused when it is the file system's root, the base or home folder, or a folder that
// holds one of them. The comparison has to see through a trailing slash, ".." and links.
TEST_F(SelfDestruct, RootsTooBroadAreRefused) {
  fs::create_directories(home + "/sub");
  // Points HOME into the test's own tree, so that home's parent, base/h1, can be tried as well
  // without touching the real one.
  EnvVar h("HOME", home.c_str());
  struct Case {
    std::string folder;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"/", "boomUnsafe"},         {base.path(), "boomUnsafe"},       {base.path() + "/", "boomUnsafe"},
      {home, "boomUnsafe"},        {base.file("h1"), "boomUnsafe"},   {base.file("h1/home/sub/.."), "boomUnsafe"},
      {home + "/sub", "ok"},       {base.file("nowhere"), "noFolder"}, {"", "noFolder"},
  };
  for (auto& c : cases) {
    Device d = ben;
    d.Folder = c.folder;
    EXPECT_EQ(outcome([&] { boomRoot(d); }), c.code) << c.folder;
    // The preview must report the same refusal as boomRoot, in filesErr, and then give no file
    // count.
    Json p = boomPreview(d);
    if (c.code == "ok") {
      EXPECT_FALSE(p.contains("filesErr")) << p.dump();
    } else {
      EXPECT_EQ(p.value("filesErr", ""), "E:" + c.code + ":") << c.folder;
      EXPECT_FALSE(p.contains("files"));
    }
  }
  // A link to a folder that holds the home folder is as broad as the folder.
  fs::create_symlink(base.file("h1"), amyRoot + "/link-to-h1");
  Device d = ben;
  d.Folder = amyRoot + "/link-to-h1";
  EXPECT_EQ(outcome([&] { boomRoot(d); }), "boomUnsafe");
  d.Folder = home;
  // With this variable set the home folder itself is accepted, while the base folder stays
  // refused.
  EnvVar docker("TARNHOLD_DOCKER", "1");
  EXPECT_EQ(outcome([&] { boomRoot(d); }), "ok");
  d.Folder = base.path();
  EXPECT_EQ(outcome([&] { boomRoot(d); }), "boomUnsafe");
}

TEST_F(SelfDestruct, PreviewCountsAndStopsAfterFourSeconds) {
  for (int i = 0; i < 40; i++) putFile(amyRoot + "/many/f" + std::to_string(i), "abcd");
  // A folder whose listing takes the kernel several reads.
  const std::string wide(40, 'w');
  for (int i = 0; i < 3000; i++) putFile(amyRoot + "/wide/" + wide + std::to_string(i), "a");
  Json p = boomPreview(amy);
  EXPECT_EQ(p["owner"], false);
  EXPECT_EQ(p["vault"], false);
  EXPECT_EQ(p["min"], 60);
  EXPECT_EQ(p["max"], 86400);
  EXPECT_EQ(p["folder"], "amy");
  // 40 files in many and 3000 in wide. The bytes are 40 × 4 + 3000 × 1 = 3160.
  EXPECT_EQ(p["files"], 3040);
  EXPECT_EQ(p["bytes"], 3160);
  EXPECT_EQ(p["more"], false);

  // The stepping clock uses up the time limit within a few entries, so the count must stop early
  // and say so with more.
  StepClock steps;
  setClock(&steps);
  p = boomPreview(amy);
  // Put back before steps goes out of scope, as the process would otherwise keep a pointer to a
  // dead clock.
  setClock(clk.get());
  EXPECT_EQ(p["more"], true);
  EXPECT_GT(p["files"].get<int>(), 0);
  EXPECT_LT(p["files"].get<int>(), 10);
}

// Amy's folder holds Ben's folder, the owner's root, the data folder, links out and her vault.
class SelfDestructWipe : public SelfDestruct {
 protected:
  // The three folders under amyRoot lie in Amy's tree but are not hers to wipe; outside is reached
  // from it through links alone.
  std::string outside = base.file("outside"), benIn = amyRoot + "/ben", ownIn = amyRoot + "/own",
              dataIn = amyRoot + "/data", oldData;

  void SetUp() override {
    SelfDestruct::SetUp();
    // Kept so that TearDown can put the process-wide setting back for the tests that follow.
    oldData = settings().dataDir;
    fs::create_directories(benIn);
    fs::create_directories(ownIn);
    fs::create_directories(dataIn);
    // The data folder moves into Amy's root, with the household's state.
    settings().dataDir = dataIn;
    stateResetForTest();
    // One share for each situation: s1 points into Amy's own files, s2 into Ben's folder within
    // her root, s3 outside her root.
    Json shares = Json::array({
        {{"id", "s1"}, {"path", amyRoot + "/docs"}, {"from", "ua"}, {"to", "ub"}, {"perm", "ro"}},
        {{"id", "s2"}, {"path", benIn + "/mine"}, {"from", "ub"}, {"to", "ua"}, {"perm", "ro"}},
        {{"id", "s3"}, {"path", outside}, {"from", "ub"}, {"to", "ua"}, {"perm", "ro"}},
    });
    Json devices = Json::array({{{"id", "dAmy"}, {"name", "amy-phone"}, {"role", "guest"}, {"user", "ua"},
                                 {"folder", amyRoot}, {"hash", "h1"}},
                                {{"id", "dBen"}, {"name", "ben-phone"}, {"role", "guest"}, {"user", "ub"},
                                 {"folder", benIn}, {"hash", "h2"}}});
    std::ofstream(dataIn + "/state.json") << Json{{"base", base.path()},
                        {"owner", {{"root", ownIn}}},
                        {"users", Json::array({{{"id", "ua"}, {"name", "Amy"}, {"folder", amyRoot}, {"canUpload", true}},
                                               {{"id", "ub"}, {"name", "Ben"}, {"folder", benIn}}})},
                        {"devices", devices},
                        {"shares", shares},
                        {"ai", {{"ua", {{"on", true}}}, {"ub", {{"on", true}}}}}}
                       .dump();
    // Drops the cached record once more, so that the next LoadState reads the file just written.
    stateResetForTest();
    own.Folder = ownIn;
    ben.Folder = benIn;
  }
  void TearDown() override {
    // Runs first because it waits for the jobs, which need the data folder to stay where it is
    // until they end.
    SelfDestruct::TearDown();
    settings().dataDir = oldData;
    stateResetForTest();
  }
  // Puts a bare entry straight into the index, so a case can follow one path without a scan of the
  // disk.
  void indexed(const std::string& path) {
    idxLoad();
    auto e = std::make_shared<IdxEntry>();
    e->Path = path;
    e->Name = baseName(path);
    // Writing the shared map takes the exclusive lock; inIndex needs just the shared one.
    std::unique_lock l(idx().mu);
    idx().entries[path] = e;
  }
  bool inIndex(const std::string& path) {
    std::shared_lock l(idx().mu);
    return idx().entries.count(path) > 0;
  }
};

// Runs a full wipe of files and vault over a tree that mixes Amy's things with those of others,
// then checks each place where her paths could remain: disk, thumbnails, shares, index and logs.
TEST_F(SelfDestructWipe, DeletesOnlyWhatIsThePersonsAndSaysSo) {
  putFile(amyRoot + "/docs/a.txt", "abc");
  putFile(amyRoot + "/docs/deep/b.bin", std::string(1000, 'b'));
  putFile(amyRoot + "/top.txt", "hello");
  putFile(outside + "/target.txt", "target");
  putFile(outside + "/dir/inner.txt", "inner");
  fs::create_symlink(outside + "/target.txt", amyRoot + "/link-out");
  fs::create_symlink(outside + "/dir", amyRoot + "/docs/dirlink");
  putFile(benIn + "/mine/keep.txt", "ben");
  putFile(ownIn + "/keep.txt", "owner");
  putFile(dataIn + "/keep.txt", "data");
  // A symbolic link's size is the length of the path it holds, so the links add their target
  // paths' lengths and not the sizes of the targets.
  const int64_t links = int64_t((outside + "/target.txt").size() + (outside + "/dir").size());
  Json preview = boomPreview(amy);
  // The five are a.txt, b.bin, top.txt and the two links. Files in the folders of Ben, the owner
  // and the data folder are not counted.
  EXPECT_EQ(preview["files"], 5) << preview.dump();
  EXPECT_EQ(preview["bytes"], 3 + 1000 + 5 + links) << preview.dump();
  // The vault is made after the preview, and the job's count below is still five: the vault's own
  // files are not part of it.
  const std::string token = vaultCreateIter(amy, "24681357", kTestIter).token;
  for (auto& p : {amyRoot + "/docs/a.txt", amyRoot + "/top.txt", benIn + "/mine/keep.txt", outside + "/target.txt"})
    indexed(p);
  struct stat st{};
  ASSERT_EQ(::stat((amyRoot + "/docs/a.txt").c_str(), &st), 0);
  // The name is built from the path and its stat data, so it has to be worked out while the file
  // still exists.
  const std::string thumb = thumbDir("p") + "/" + fileKey(amyRoot + "/docs/a.txt", st) + "_320.jpg";
  putFile(thumb, "jpeg");
  logf("test: looked at %s", amyRoot + "/docs/a.txt");
  logf("test: unrelated line");
  // A rotated log with one line to remove and one to keep. Its wider mode shows later that the
  // scrub leaves it readable by the owner alone.
  putFile(data.file("tarnhold.log.1"), "old " + amyRoot + "/top.txt\nold other\n");
  ::chmod(data.file("tarnhold.log.1").c_str(), 0644);

  Json job = wipe(amy, {{"files", true}, {"vault", true}});
  EXPECT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["files"], 5) << job.dump();
  EXPECT_EQ(job["bytes"], 3 + 1000 + 5 + links) << job.dump();
  EXPECT_EQ(job["failed"], 0) << job.dump();
  EXPECT_EQ(job["account"], false);
  EXPECT_FALSE(job.contains("msg"));

  // Everyone else's survives, and so do link targets.
  for (auto& p : {benIn + "/mine/keep.txt", ownIn + "/keep.txt", dataIn + "/keep.txt", outside + "/target.txt",
                  outside + "/dir/inner.txt"})
    EXPECT_TRUE(fs::exists(p)) << p;
  // What may remain in Amy's root: the three folders that are not hers, and the ones
  // ensureUserFolders names, which must be empty.
  std::set<std::string> expected = {"ben", "own", "data"};
  for (const Fav& f : ensureUserFolders(amyRoot)) {
    expected.insert(baseName(f.Path));
    EXPECT_TRUE(namesIn(f.Path).empty()) << f.Path;
  }
  EXPECT_EQ(namesIn(amyRoot), expected);
  EXPECT_FALSE(fs::exists(thumb));
  // A session token issued before the wipe must no longer open anything.
  EXPECT_EQ(outcome([&] { sess(amy, token); }), "vaultLocked");

  auto s = LoadState();
  std::set<std::string> shares;
  for (auto& sh : s->Shares) shares.insert(sh.ID);
  // s1 goes with the files it pointed to. The other two lead to places that were not wiped, so
  // they stay although they are shared with Amy.
  EXPECT_EQ(shares, (std::set<std::string>{"s2", "s3"}));
  EXPECT_FALSE(inIndex(amyRoot + "/docs/a.txt"));
  EXPECT_FALSE(inIndex(amyRoot + "/top.txt"));
  EXPECT_TRUE(inIndex(benIn + "/mine/keep.txt"));
  EXPECT_TRUE(inIndex(outside + "/target.txt"));

  for (const char* f : {"tarnhold.log", "tarnhold.log.1"}) {
    const std::string log = data.readFile(f);
    // The scrub's own summary names the person, not the folder.
    EXPECT_EQ(log.find(amyRoot + "/"), std::string::npos) << f << ":\n" << log;
    EXPECT_EQ(modeOf(data.file(f)), 0600u) << f;
  }
  EXPECT_NE(data.readFile("tarnhold.log").find("unrelated line"), std::string::npos);
  // The summary line is compared word for word, with its five files; the bytes are far below a
  // megabyte and show as 0 MB.
  EXPECT_NE(data.readFile("tarnhold.log").find("自爆：amy-phone 永久刪除了資料夾、保險箱（5 個檔案、0 MB，失敗 0）"),
            std::string::npos);
  EXPECT_EQ(data.readFile("tarnhold.log.1"), "old other\n");
  EXPECT_FALSE(fs::exists(data.file("tarnhold.log.scrub")));
}

// The rule that protects the owner's root wins over a member's claim to a folder within it, so
// Cy's files are neither counted nor removed.
TEST_F(SelfDestructWipe, AMemberInsideTheOwnersRootWipesNothing) {
  // Ben's folder lies inside Amy's root here; the owner's root inside Amy's too. Put Cy inside
  // the owner's root.
  const std::string cyIn = ownIn + "/cy";
  putFile(cyIn + "/photo.jpg", "jpeg");
  mutate([&](State& s) {
    User u;
    u.ID = "uc";
    u.Name = "Cy";
    u.Folder = cyIn;
    s.Users.push_back(u);
  });
  Device cy = ben;
  cy.ID = "dCy";
  cy.User = "uc";
  cy.Folder = cyIn;
  Json p = boomPreview(cy);
  EXPECT_EQ(p["files"], 0) << p.dump();
  // The vault goes all the same: it is removed as a whole, not walked under the owner's rules.
  vaultCreateIter(cy, "24681357", kTestIter);
  Json job = wipe(cy, {{"files", true}, {"vault", true}});
  EXPECT_EQ(job["state"], "done");
  EXPECT_EQ(job["files"], 0);
  // Files left alone under that rule are not reported as failures.
  EXPECT_EQ(job["failed"], 0) << job.dump();
  EXPECT_TRUE(fs::exists(cyIn + "/photo.jpg"));
  EXPECT_FALSE(fs::exists(vdir(cyIn)));
}

// Removing the account has to clear each record that refers to Ben: user, devices, invites, PIN,
// AI setting, and shares in both directions.
TEST_F(SelfDestructWipe, TheAccountGoesWithItsDevicesPinAndAI) {
  putFile(benIn + "/mine/keep.txt", "ben");
  mutate([&](State& s) {
    Invite inv;
    inv.ID = "i1";
    inv.User = "ub";
    // Still an hour from running out, so its absence afterwards is due to the removed user and not
    // to its age.
    inv.Expires = now() + 3600;
    s.Invites.push_back(inv);
  });
  Json job = wipe(ben, {{"account", true}});
  EXPECT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["account"], true);
  auto s = LoadState();
  EXPECT_EQ(findUser(*s, "ub"), nullptr);
  for (auto& d : s->Devices) EXPECT_NE(d.User, "ub");
  for (auto& i : s->Invites) EXPECT_NE(i.User, "ub");
  for (auto& sh : s->Shares) EXPECT_TRUE(sh.From != "ub" && sh.To != "ub") << sh.ID;
  EXPECT_EQ(s->Pins.count("ub"), 0u);
  EXPECT_FALSE(s->AI.contains("ub"));
  // Amy's entry in the same object shows that the setting was removed for one person and not as a
  // whole.
  EXPECT_TRUE(s->AI.contains("ua"));
  // Only the account was chosen: the folder stays.
  EXPECT_TRUE(fs::exists(benIn + "/mine/keep.txt"));
}

// The wipe begins with an import that may still be moving files into the vault. The job must have
// finished before the vault goes, or it could go on writing into a folder that has been removed.
TEST_F(SelfDestructWipe, TheVaultStepStopsTheImportFirst) {
  const std::string token = vaultCreateIter(amy, "24681357", kTestIter).token;
  // Two hundred files give the import enough work to be caught midway, though the checks also hold
  // if it gets through them all.
  for (int i = 0; i < 200; i++) putFile(amyRoot + "/in/f" + std::to_string(i), std::string(4096, 'x'));
  vJobStart(amy, sess(amy, token), {amyRoot + "/in"}, "");
  Json job = wipe(amy, {{"vault", true}});
  EXPECT_EQ(job["state"], "done") << job.dump();
  Json imp = vJobStatus(amy.personKey());
  EXPECT_EQ(imp["finished"], true) << imp.dump();
  EXPECT_FALSE(fs::exists(vdir(amyRoot)));
  EXPECT_EQ(outcome([&] { sess(amy, token); }), "vaultLocked");
  // Only the vault was chosen: what the job had not moved yet stays.
  EXPECT_TRUE(fs::exists(amyRoot + "/in") || imp["done"] == 200);
}

// The callback swaps the folder at the moment it is reported, before the walk goes into it. The
// walk must notice that the name now leads to a link, or it would list the files outside.
TEST_F(SelfDestructWipe, AFolderSwappedForALinkIsNotEntered) {
  putFile(amyRoot + "/a/file.txt");
  putFile(outside + "/victim.txt", "keep");
  std::vector<std::string> seen;
  boomWalk(amyRoot, [&](const BoomEntry& e) {
    seen.push_back(e.path);
    if (e.path == amyRoot + "/a") {
      // The real folder moves away first, as the link needs its name to be free.
      fs::rename(amyRoot + "/a", base.file("moved-a"));
      fs::create_symlink(outside, amyRoot + "/a");
    }
    return true;
  });
  for (auto& p : seen) EXPECT_EQ(p.find("victim"), std::string::npos) << p;
}

// Scrubs a log while another thread keeps writing to it. Lines that name the folder before the
// very long line go, everything from that line on stays as it was, and no line logged meanwhile
// may be lost.
TEST(SelfDestructScrub, KeepsOtherLinesAndTheRestAfterAVeryLongLine) {
  DataDirFixture data;
  // Just text to search for; the folder need not exist.
  const std::string root = "/srv/house/amy";
  const std::string log = data.file("tarnhold.log");
  std::string text = "a " + root + "/x\nkeep 1\n" + root + "\nkeep /srv/house/ben\n";
  // 5 << 20 is 5 MiB, 5,242,880 characters without a line break. The last line has no line break
  // either, to check that the end of the file is kept.
  text += std::string(5 << 20, 'z') + "\n" + root + " after the long line\nlast without newline " + root;
  putFile(log, text);
  ::chmod(log.c_str(), 0666);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; i++) {
      logf("during %d", i);
      std::this_thread::sleep_for(100us);
    }
  });
  // Gives the writer a head start, so that the scrub runs against a log in use.
  std::this_thread::sleep_for(5ms);
  boomScrubLog(root + "/");
  stop = true;
  // Joined before the closing line is logged, so "during end" comes after all the numbered ones.
  writer.join();
  logf("during end");
  const std::string out = data.readFile("tarnhold.log");
  // rfind with position 0 looks at the start alone, which makes this a prefix check: the writer's
  // lines follow behind.
  EXPECT_EQ(out.rfind("keep 1\nkeep /srv/house/ben\n" + std::string(5 << 20, 'z') + "\n" + root +
                          " after the long line\nlast without newline " + root,
                      0),
            0u);
  EXPECT_EQ(modeOf(log), 0600u);
  // Every line logged while the scrub ran is there, in order.
  int next = 0;
  // Steps over "during ", seven characters, to reach the number. The numbers must run 0, 1, 2
  // without a gap; the closing line has none, so the loop ends there before stoi could throw.
  for (size_t at = 0; (at = out.find("during ", at)) != std::string::npos; at += 7) {
    if (out.compare(at, 10, "during end") == 0) break;
    EXPECT_EQ(std::stoi(out.substr(at + 7)), next) << "a line went missing";
    next++;
  }
  EXPECT_NE(out.find("during end"), std::string::npos);
}

}  // namespace
