#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <shared_mutex>
#include <thread>

#include "files/index.h"
#include "media/cachekey.h"
#include "vault/imports.h"
#include "vault/store.h"
#include "vault_fixture.h"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void put(const std::string& p, const std::string& data = "x") {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Waits for a condition, with a generous bound.
template <class F>
bool waitUntil(F&& ok) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (ok()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return ok();
}

class VaultImport : public VaultTest {
 protected:
  std::shared_ptr<vSess> s;
  std::string token;
  void SetUp() override {
    VaultTest::SetUp();
    seedWithBase();
    vJobsResetForTest();
    idxResetForTest();
    token = vaultCreateIter(amy, "24681357", kTestIter).token;
    s = sess(amy, token);
  }
  void TearDown() override {
    vJobsResetForTest();
    VaultTest::TearDown();
  }
  std::vector<vEntry2> index() { return vIndexOf(s); }
  Json status() { return vJobStatus(amy.personKey()); }
  bool finished() { return status().value("finished", false); }
};

TEST_F(VaultImport, RefusalsComeInTheirOrder) {
  put(amyRoot + "/a.txt");
  put(amyRoot + "/bad\x01name.txt");
  put(base.file("ben") + "/b.txt");
  fs::create_symlink(base.file("ben"), amyRoot + "/to-ben");
  auto stopped = std::make_shared<vSess>();
  stopped->pid = s->pid;
  stopped->root = s->root;
  stopped->stop->store(true);
  struct Case {
    std::string path;
    int depth;
    std::string code;
  };
  const std::vector<Case> cases = {
      {amyRoot + "/a.txt", 21, "badAction"},
      {"smb://host/share/a.txt", 0, "vaultNoSmb"},
      {"../../etc", 0, "outside"},
      {"", 0, "noPath"},
      {base.file("ben") + "/b.txt", 0, "outside"},
      {amyRoot + "/to-ben/b.txt", 0, "outside"},
      {amyRoot, 0, "badAction"},
      {amyRoot + "/", 0, "badAction"},
      {amyRoot + "/.tarnhold-vault", 0, "badAction"},
      {amyRoot + "/.tarnhold-vault/index.thv", 0, "badAction"},
      {data.dir().path(), 0, "outside"},
      {amyRoot + "/missing.txt", 0, "noFile"},
      {amyRoot + "/bad\x01name.txt", 0, "badName"},
  };
  for (auto& c : cases) EXPECT_EQ(outcome([&] { vaultImport(amy, s, c.path, "", c.depth); }), c.code) << c.path;
  EXPECT_EQ(outcome([&] { vaultImport(amy, stopped, amyRoot + "/a.txt", "", 0); }), "vaultStopped");
  put(amyRoot + "/dir/sub/c.txt");
  for (const std::string& p : {amyRoot + "/a.txt", amyRoot + "/dir"})
    EXPECT_EQ(outcome([&] { vaultImport(amy, s, p, "zzzzzzzzzzzzzzzz", 0); }), "noFolder") << p;
  for (const std::string& p : {amyRoot + "/a.txt", amyRoot + "/bad\x01name.txt", base.file("ben") + "/b.txt",
                               amyRoot + "/dir/sub/c.txt"})
    EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(index().empty());
  // The owner's base folder and root.
  own.CanUpload = true;
  const std::string ownTok = vaultCreateIter(own, "24681357", kTestIter).token;
  for (const std::string& p : {base.path(), ownerRoot})
    EXPECT_EQ(outcome([&] { vaultImport(own, sess(own, ownTok), p, "", 0); }), "badAction") << p;
}

// A file that grows or shrinks while it is encrypted stays where it is, and nothing of the
// half-made copy stays in the vault.
TEST_F(VaultImport, AFileThatChangesWhileReadStays) {
  const std::string big = amyRoot + "/big.bin";
  for (bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    {
      std::ofstream o(big, std::ios::binary);
      std::string block(1 << 20, 'b');
      for (int i = 0; i < 160; i++) o << block;
    }
    std::string code;
    std::atomic<bool> ended{false};
    std::thread t([&] {
      code = outcome([&] { vaultImport(amy, s, big, "", 0); });
      ended = true;
    });
    auto partSize = [&]() -> int64_t {
      for (auto& e : fs::directory_iterator(vdir(amyRoot)))
        if (e.path().string().ends_with(".thv.part")) return int64_t(fs::file_size(e.path()));
      return 0;
    };
    bool reading = waitUntil([&] { return partSize() > 8 * kChunkStored || ended; });
    if (grow) std::ofstream(big, std::ios::binary | std::ios::app) << "more";
    else fs::resize_file(big, 1 << 20);
    t.join();
    ASSERT_TRUE(reading);
    if (code == "ok") GTEST_SKIP() << "the whole file was read before it changed";
    EXPECT_EQ(code, "noAccess");
    EXPECT_TRUE(fs::exists(big));
    EXPECT_TRUE(index().empty());
    for (auto& e : fs::directory_iterator(vdir(amyRoot))) {
      const std::string n = e.path().filename();
      EXPECT_FALSE(n.ends_with(".part") || vIDValid(e.path().stem().string())) << n;
    }
  }
}

TEST_F(VaultImport, TracesGoWithTheFileAndOthersStay) {
  const std::string photo = amyRoot + "/p/sea.jpg", other = amyRoot + "/p/keep.jpg";
  put(photo, "jpeg bytes");
  put(other, "other bytes");
  struct stat st {}, ost {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  ASSERT_EQ(::stat(other.c_str(), &ost), 0);
  const std::string key = fileKey(photo, st), okey = fileKey(other, ost);
  const std::vector<std::string> traces = {"p/" + key + "_320.jpg", "p/" + key + "_2048.jpg", "v/" + key + ".json",
                                           "v/" + key + ".jpg", "doc/" + key + ".html", "doc/" + key + "-lo3.pdf",
                                           "p/" + key + "_999.old"};
  const std::string thumbs = data.dir().path() + "/thumbs/";
  for (auto& t : traces) put(thumbs + t, "t");
  put(thumbs + "p/" + okey + "_320.jpg", "t");
  {
    IdxTable& t = idx();
    idxLoad();
    std::unique_lock l(t.mu);
    for (const std::string& p : {photo, other}) {
      auto e = std::make_shared<IdxEntry>();
      e->Path = p;
      e->Caption = "zebra on the sand";
      t.entries[p] = e;
    }
  }
  // Alone it takes the names the server writes; in a batch whatever else begins with the key.
  purgeFileTraces(photo, st);
  for (auto& t : traces) EXPECT_EQ(fs::exists(thumbs + t), t.ends_with(".old")) << t;
  EXPECT_EQ(vaultImport(amy, s, photo, "", 0), 1);
  for (auto& t : traces) EXPECT_FALSE(fs::exists(thumbs + t)) << t;
  EXPECT_TRUE(fs::exists(thumbs + "p/" + okey + "_320.jpg"));
  std::shared_lock l(idx().mu);
  EXPECT_EQ(idx().entries.size(), 1u);
  EXPECT_TRUE(idx().entries.count(other));
  EXPECT_TRUE(idx().dirty);
}

// Files of many folders are stored in shared batches, and each folder goes only after its
// files, in whichever batch they are: here more folders than one batch holds.
TEST_F(VaultImport, ManySmallFoldersShareBatches) {
  const std::string top = amyRoot + "/many";
  for (int i = 0; i < 70; i++) {
    const std::string d = top + "/d" + std::to_string(i);
    put(d + "/a.txt", "a" + std::to_string(i));
    put(d + "/s/b.txt", "b" + std::to_string(i));
  }
  put(top + "/d7/s/.hidden");
  EXPECT_EQ(vaultImport(amy, s, top, "", 0), 140);
  EXPECT_TRUE(fs::exists(top + "/d7/s/.hidden"));
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(top), {}), 3) << "d7, d7/s and the hidden file";
  std::map<std::string, const vEntry2*> byId;
  const std::vector<vEntry2> list = index();
  for (auto& e : list) byId[e.ID] = &e;
  std::set<std::string> paths;
  for (auto& e : list) {
    std::string p = e.Name;
    for (const vEntry2* up = byId.count(e.Parent) ? byId[e.Parent] : nullptr; up;
         up = byId.count(up->Parent) ? byId[up->Parent] : nullptr)
      p = up->Name + "/" + p;
    paths.insert(p);
  }
  EXPECT_EQ(paths.size(), 281u);
  for (int i : {0, 7, 69})
    for (const std::string& p : {"many/d" + std::to_string(i) + "/a.txt", "many/d" + std::to_string(i) + "/s/b.txt"})
      EXPECT_TRUE(paths.count(p)) << p;
}

// A batch lists each cache folder once; what is written there afterwards still goes with its
// file: a name made in place, one renamed in, and one in a folder that was removed and made
// again meanwhile.
TEST_F(VaultImport, ABatchSeesTracesWrittenAfterItsListing) {
  const std::string thumbs = data.dir().path() + "/thumbs/";
  std::vector<std::string> files;
  std::vector<struct stat> sts(4);
  for (int i = 0; i < 4; i++) {
    files.push_back(amyRoot + "/f" + std::to_string(i) + ".jpg");
    put(files.back(), std::to_string(i));
    ASSERT_EQ(::stat(files.back().c_str(), &sts[size_t(i)]), 0);
  }
  auto key = [&](int i) { return fileKey(files[size_t(i)], sts[size_t(i)]); };
  put(thumbs + "p/" + key(0) + "_320.jpg");
  put(thumbs + "p/unrelated_320.jpg");
  vTraceBatch batch;
  purgeFileTraces(files[0], sts[0], &batch);
  EXPECT_FALSE(fs::exists(thumbs + "p/" + key(0) + "_320.jpg"));

  const std::vector<std::string> made = {"p/" + key(1) + "_640.jpg", "doc/" + key(1) + "-page1.png"};
  for (auto& t : made) put(thumbs + t);
  put(thumbs + "v/tmp-write", "frame");
  fs::rename(thumbs + "v/tmp-write", thumbs + "v/" + key(2) + ".jpg");
  purgeFileTraces(files[1], sts[1], &batch);
  purgeFileTraces(files[2], sts[2], &batch);
  for (auto& t : made) EXPECT_FALSE(fs::exists(thumbs + t)) << t;
  EXPECT_FALSE(fs::exists(thumbs + "v/" + key(2) + ".jpg"));

  fs::remove_all(thumbs + "v");
  for (const char* t : {".json", "-x.tmp"}) put(thumbs + "v/" + key(3) + t);
  purgeFileTraces(files[3], sts[3], &batch);
  for (const char* t : {".json", "-x.tmp"}) EXPECT_FALSE(fs::exists(thumbs + "v/" + key(3) + t)) << t;
  EXPECT_TRUE(fs::exists(thumbs + "p/unrelated_320.jpg"));
}

class VaultJobs : public VaultImport {
 protected:
  // Holds the person's vault lock: the job waits at its first change of the index.
  std::unique_lock<std::mutex> holdVault() { return std::unique_lock<std::mutex>(*vaultLock(s->pid)); }
};

TEST_F(VaultJobs, BusyStopAndLockedVault) {
  put(amyRoot + "/one/a.txt", "a");
  put(amyRoot + "/two.txt", "2");
  EXPECT_EQ(outcome([&] { vJobStart(amy, s, {}, ""); }), "badAction");
  EXPECT_EQ(status(), Json({{"job", ""}}));

  // The job waits at two.txt's entry, before it lists the folder.
  auto held = holdVault();
  const std::string id = vJobStart(amy, s, {amyRoot + "/two.txt", amyRoot + "/one"}, "");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_TRUE(vIDValid(id));
  EXPECT_EQ(outcome([&] { vJobStart(amy, s, {amyRoot + "/two.txt"}, ""); }), "vaultBusy");
  ASSERT_TRUE(waitUntil([&] { return status()["total"] == 2; })) << status().dump();
  // A file added after the count: "total" follows "done".
  put(amyRoot + "/one/b.txt", "b");
  // Locking the vault ends the person's session, not the job.
  {
    std::lock_guard l(vaultMu);
    vDropLocked(token);
  }
  vJobStop("ub");  // another person's stop does nothing
  held.unlock();
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  Json st = status();
  EXPECT_EQ(st, Json({{"job", id}, {"total", 3}, {"done", 3}, {"items", 2}, {"item", 2}, {"cur", ""},
                      {"err", ""}, {"finished", true}, {"stopped", false}}));
  EXPECT_FALSE(fs::exists(amyRoot + "/one"));
  EXPECT_FALSE(fs::exists(amyRoot + "/two.txt"));

  // A stop finishes the file in progress and tries nothing after it.
  s = sess(amy, vaultUnlock(amy, "24681357"));
  put(amyRoot + "/c.txt", "c");
  put(amyRoot + "/d.txt", "d");
  held = holdVault();
  const std::string id2 = vJobStart(amy, s, {amyRoot + "/c.txt", amyRoot + "/d.txt"}, "");
  EXPECT_NE(id2, id);
  // c.txt is encrypted and waits for the index.
  auto stored = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator(vdir(amyRoot)))
      n += e.path().extension() == ".thv" && vIDValid(e.path().stem().string());
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return stored() == 4; }));
  vJobStop(amy.personKey());
  held.unlock();
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  st = status();
  EXPECT_EQ(st["stopped"], true);
  EXPECT_EQ(st["err"], "");
  EXPECT_EQ(st["done"], 1);
  EXPECT_FALSE(fs::exists(amyRoot + "/c.txt"));
  EXPECT_TRUE(fs::exists(amyRoot + "/d.txt"));
  std::vector<std::string> names;
  for (auto& e : index()) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "one", "two.txt"}));
}

// Batches are stored on a thread of their own while the walk encrypts on: when one cannot
// enter the index, nothing after it is stored and no original goes, neither of that batch nor
// of those encrypted while it waited, and none of their encrypted copies stays behind.
TEST_F(VaultJobs, AFailedBatchKeepsEveryOriginal) {
  const std::string top = amyRoot + "/tree";
  for (int i = 0; i < 150; i++) put(top + "/d" + std::to_string(i) + "/f.txt", std::to_string(i));
  const auto inVault = [&](const std::string& ext) {
    int n = 0;
    for (auto& e : fs::directory_iterator(vdir(amyRoot))) n += e.path().string().ends_with(ext);
    return n;
  };
  const int stored = inVault(".thv");
  std::string code;
  std::thread move;
  {
    // The first batch waits at the index while the walk goes on into the next ones.
    auto held = holdVault();
    move = std::thread([&] { code = outcome([&] { vaultImport(amy, s, top, "", 0); }); });
    EXPECT_TRUE(waitUntil([&] { return inVault(".thv.part") >= 60; }));
    put(vdir(amyRoot) + "/index.thv", "not an index");
  }
  move.join();
  EXPECT_EQ(code, "vaultBroken");
  for (int i = 0; i < 150; i++) EXPECT_TRUE(fs::exists(top + "/d" + std::to_string(i) + "/f.txt")) << i;
  EXPECT_EQ(inVault(".thv.part"), 0);
  EXPECT_EQ(inVault(".thv"), stored);
}

TEST_F(VaultJobs, ErrorsClearingAndTheDayRule) {
  TestClock clk(1'800'000'000);
  setClock(&clk);
  put(amyRoot + "/a.txt", "a");
  const std::string id = vJobStart(amy, s, {amyRoot + "/a.txt", "smb://nas/x", amyRoot + "/never.txt"}, "");
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  Json st = status();
  EXPECT_EQ(st["err"], "E:vaultNoSmb:");
  EXPECT_EQ(st["done"], 1);
  EXPECT_EQ(st["item"], 2);
  EXPECT_EQ(st["stopped"], false);

  vJobClear(amy.personKey(), "wrongwrongwrongw");
  EXPECT_EQ(status()["job"], id);
  clk.advance(std::chrono::hours(24));
  EXPECT_EQ(status()["job"], id) << "exactly a day old still shows";
  clk.advance(1s);
  EXPECT_EQ(status(), Json({{"job", ""}}));
  vJobClear(amy.personKey(), id);
  EXPECT_EQ(status(), Json({{"job", ""}}));

  // A finished job is replaced.
  const std::string id2 = vJobStart(amy, s, {amyRoot + "/missing"}, "");
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  EXPECT_EQ(status()["job"], id2);
  EXPECT_EQ(status()["err"], "E:noFile:");
  EXPECT_EQ(status()["total"], 1) << "the count is at least one";
}

}  // namespace
