/*
 * Exercises demo mode: the sweep of old devices, the request guard, the admin reply, the imports
 * from a boot archive and a captions file, and the marker that turns the mode on. The fixture
 * tests share a data directory, a fixed clock and one demo person; seed() puts the household state
 * in place, so it comes before the calls that load it. Outcomes are read back from the state, the
 * folder, the index and the log. The marker test works differently: for each case it runs this
 * same test program again in a mount namespace, where MarkerChild makes the real checks.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <shared_mutex>

#include "base/clock.h"
#include "base/fs.h"
#include "base/process.h"
#include "files/index.h"
#include "media/demo.h"
#include "media/media_support.h"
#include "remote/seams.h"
#include "server/config.h"
#include "server/state.h"
#include "support/apicall.h"
#include "support/tempdir.h"

namespace th {
namespace {

namespace fs = std::filesystem;

// Seconds since 1970. Device and peer ages in the tests are written as offsets from it.
constexpr int64_t kNow = 1'800'000'000;

// A household with a demo person "ud" whose folder is base/demo, seen through the test clock.
class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    setClock(&tc);
    demoSetForTest(true, boot);
    fs::create_directories(folder);
    fs::create_directories(boot);
  }
  // The clock object is a member of the fixture, so the pointer to it must not stay set after the
  // fixture is destroyed.
  void TearDown() override { setClock(nullptr); }
  void seed(Json devices = Json::array(), Json extra = Json::object()) {
    Json st = {{"base", base},
               {"owner", {{"root", base + "/owner"}}},
               {"users", Json::array({{{"id", "ud"}, {"name", "展示"}, {"folder", folder}}})},
               {"devices", devices},
               {"demoUser", "ud"},
               {"lang", "en"}};
    // A key in extra is added to the defaults or replaces one of them; this is how a test supplies
    // demoPeers or demoSecret.
    for (auto& [k, v] : extra.items()) st[k] = v;
    data.seedState(st.dump());
  }
  static Json device(const std::string& id, const std::string& role, const std::string& user, int64_t created) {
    return {{"id", id}, {"name", id}, {"role", role}, {"hash", "h"}, {"user", user}, {"created", created}};
  }
  std::string log() { return data.readFile("tarnhold.log"); }

  // Members are initialized in the order they are declared: base needs data, and folder needs
  // base, so these lines cannot be swapped freely.
  test::DataDirFixture data;
  TestClock tc{kNow};
  std::string base = data.file("base"), folder = base + "/demo", boot = data.file("boot");
};

TEST_F(Demo, SweepDropsOldDevicesAndKeepsTheNewest300) {
  // Each of these five probes one side of a rule. "old" is one second past the 86400-second limit
  // and "edge" is exactly on it, so only "old" goes for its age. "own", "other" and "adminOfDemo"
  // are far older but are not guests of the demo person, so the sweep leaves them.
  Json devs = Json::array({device("own", "admin", "", kNow - 999999), device("old", "guest", "ud", kNow - 86401),
                           device("edge", "guest", "ud", kNow - 86400), device("other", "guest", "u2", kNow - 999999),
                           device("adminOfDemo", "admin", "ud", kNow - 999999)});
  for (int i = 0; i < 349; ++i) devs.push_back(device("y" + std::to_string(i), "guest", "ud", kNow - 1000 - i));
  seed(devs, {{"demoPeers", {{"oldPeer", kNow - 86401}, {"newPeer", kNow - 10}}}});
  demoSweep();

  auto s = LoadState();
  // 354 devices go in. One is dropped for age and 50 by the cap of 300, which leaves 300 demo
  // guests plus the three devices the sweep does not touch.
  ASSERT_EQ(s->Devices.size(), 303u);
  EXPECT_EQ(s->Devices[0].ID, "own");
  EXPECT_EQ(s->Devices[1].ID, "other");
  EXPECT_EQ(s->Devices[2].ID, "adminOfDemo");
  // The 350 young demo devices ("edge" among them, the oldest) lose their 50 oldest.
  EXPECT_EQ(s->Devices[3].ID, "y0");
  // A higher number means created earlier, so the 50 dropped by the cap are "edge" and y300 to
  // y348.
  EXPECT_EQ(s->Devices.back().ID, "y299");
  EXPECT_EQ(s->DemoPeers, (std::map<std::string, int64_t>{{"newPeer", kNow - 10}}));
  // The logged count covers both reasons for removal: 1 by age and 50 by the cap, although the
  // text speaks only of age.
  EXPECT_NE(log().find("展示模式：清掉 51 台超過 24 小時的展示裝置"), std::string::npos);

  std::set<std::string> keep = {"x"};
  demoKeepPeers(keep);
  // demoKeepPeers() adds the stored peers to the caller's set and leaves what was there, so "x"
  // survives.
  EXPECT_EQ(keep, (std::set<std::string>{"newPeer", "x"}));
  demoNotePeer("p3");
  EXPECT_EQ(LoadState()->DemoPeers.at("p3"), kNow);
}

TEST_F(Demo, DemoDevicesAndTheGuard) {
  seed();
  // Being a demo device takes both the guest role and the demo person as user; the second and
  // third devices each miss one of the two.
  Device demo{.ID = "d", .Role = "guest", .User = "ud"}, admin{.ID = "a", .Role = "admin", .User = "ud"},
      other{.ID = "o", .Role = "guest", .User = "u2"};
  EXPECT_TRUE(demoDevice(demo));
  EXPECT_FALSE(demoDevice(admin));
  EXPECT_FALSE(demoDevice(other));

  // The verdict depends on method and path together. /rapi/search passes with GET but not with
  // POST, and GET alone is no pass, since /rapi/fav/add or /rapi/trash/purge are refused with it
  // too.
  struct Case {
    const char* method;
    const char* path;
    bool allowed;
  } cases[] = {
      {"GET", "/rapi/list", true},          {"GET", "/rapi/search", true},         {"HEAD", "/rapi/raw", true},
      {"GET", "/rapi/photoinfo", true},     {"GET", "/rapi/hls/seg.ts", true},     {"GET", "/rapi/admin/demo", true},
      {"POST", "/rapi/vstate", true},       {"POST", "/rapi/pin/lock", true},      {"POST", "/rapi/pin/alive", true},
      {"POST", "/rapi/notify/read", true},  {"POST", "/rapi/logout", true},        {"GET", "/rapi/logout", true},
      {"POST", "/rapi/fs/mkdir", false},    {"GET", "/rapi/fs/mkdir", false},      {"GET", "/rapi/vault/x", false},
      {"GET", "/rapi/vault/status", false}, {"GET", "/rapi/smb/list", false},      {"GET", "/rapi/twin", false},
      {"GET", "/rapi/mydev/list", false},   {"GET", "/rapi/dl/list", false},       {"POST", "/rapi/search", false},
      {"POST", "/rapi/pin/set", false},     {"GET", "/rapi/fav/reset", false},     {"GET", "/rapi/fav/add", false},
      {"GET", "/rapi/fav/remove", false},   {"GET", "/rapi/trash/purge", false},   {"GET", "/rapi/trash/restore", false},
      {"GET", "/rapi/me/theme", false},     {"GET", "/rapi/me/show", false},       {"GET", "/rapi/link", false},
      {"GET", "/rapi/share/add", false},    {"GET", "/rapi/albums/create", false}, {"PUT", "/rapi/list", false},
      {"GET", "/rapi/admin/invite", false},
  };
  for (auto& c : cases) {
    auto r = http::makeRequest(c.method, c.path, R"({"all": true})", {});
    // An allowed request is expected to give an empty error text; a refused one gives the
    // demoReadOnly error.
    EXPECT_EQ(test::errOf([&] { demoGuard(*r, c.path); }), c.allowed ? "" : "E:demoReadOnly:") << c.method << " " << c.path;
  }

  // With the mode off, the same device that qualified above no longer counts as a demo device.
  demoSetForTest(false);
  EXPECT_FALSE(demoDevice(demo));
}

TEST_F(Demo, AdminReplyShowsTheLinkOnceTheNodeHasACode) {
  seed(Json::array({device("d1", "guest", "ud", kNow), device("d2", "guest", "ud", kNow)}),
       {{"demoSecret", "sssssssssssssssssssssA"}});
  registerRoutes();
  Device admin{.ID = "a", .Role = "admin"};
  auto r = test::callApi("/rapi/admin/demo", Json::object(), admin);
  // Without a pairing code the reply still has its link field, but empty; both seeded guests are
  // counted.
  EXPECT_EQ(r.body, (Json{{"on", true}, {"link", ""}, {"devices", 2}, {"folder", folder}}));
  p2pSetPairingCodeForTest("CODE42");
  std::string link = test::callApi("/rapi/admin/demo", Json::object(), admin).body["link"];
  EXPECT_EQ(link.rfind("tarnhold://invite?", 0), 0u) << link;
  EXPECT_NE(link.find("i=sssssssssssssssssssssA&"), std::string::npos) << link;
  EXPECT_NE(link.find("&oc=CODE42"), std::string::npos) << link;
  // The pairing code is set outside the fixture's own members, so it is emptied here and does not
  // carry over into later tests.
  p2pSetPairingCodeForTest("");
  demoSetForTest(false);
  EXPECT_EQ(test::callApi("/rapi/admin/demo", Json::object(), admin).body, (Json{{"on", false}}));
}

// A tar archive made with libarchive: each entry a name, a type and its contents.
struct TarEntry {
  std::string name;
  mode_t type = AE_IFREG;
  // The body is written only for regular files and the link target only for symbolic links;
  // makeTar() ignores them for other types.
  std::string body, link;
  int64_t mtime = 1600000000;
};
// Writes the archive to path and also returns its bytes, so that a test can write back a shortened
// copy.
std::string makeTar(const std::string& path, const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  for (auto& t : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_filetype(e, t.type);
    archive_entry_set_perm(e, t.type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_mtime(e, t.mtime, 0);
    if (t.type == AE_IFLNK) archive_entry_set_symlink(e, t.link.c_str());
    // The header announces how many content bytes follow, so the size has to be set before
    // archive_write_header(). Directories and links have no contents and announce 0.
    archive_entry_set_size(e, t.type == AE_IFREG ? int64_t(t.body.size()) : 0);
    archive_write_header(a, e);
    if (t.type == AE_IFREG) archive_write_data(a, t.body.data(), t.body.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive, so it must happen before the file is read back.
  archive_write_close(a);
  archive_write_free(a);
  return readFile(path).data;
}

// Returns the modification time in whole seconds, or -1 when the path cannot be read, which
// matches none of the expected times.
int64_t mtimeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
}

TEST_F(Demo, BootArchiveUnpacksOnlySafeEntriesAndABrokenOneStays) {
  seed();
  const std::string tar = boot + "/tarnhold-demo-photos.tar";
  fs::create_directories(base + "/etc");
  makeTar(tar, {{"../../etc/passwd", AE_IFREG, "root"},
                                          {"/x/../../y", AE_IFREG, "y"},
                                          {"._IMG_0001.JPG", AE_IFREG, "fork"},
                                          {"trip/.DS_Store", AE_IFREG, "ds"},
                                          {"link", AE_IFLNK, "", "/etc/passwd"},
                                          {"trip", AE_IFDIR},
                                          {"trip/IMG_0001.JPG", AE_IFREG, std::string(3000, 'j'), "", 1500000000},
                                          {"top.txt", AE_IFREG, "top", "", 1400000000}});
  demoImportBootTar();
  EXPECT_EQ(readFile(folder + "/trip/IMG_0001.JPG").data, std::string(3000, 'j'));
  // Times come from the archive entries and not from the moment of unpacking.
  EXPECT_EQ(mtimeOf(folder + "/trip/IMG_0001.JPG"), 1500000000);
  EXPECT_EQ(mtimeOf(folder + "/top.txt"), 1400000000);
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(folder)) names.push_back(fs::relative(e.path(), folder).string());
  std::sort(names.begin(), names.end());
  // Of the eight entries only two files and one folder arrive. The names that climb with "..", the
  // ._ and .DS_Store files and the symbolic link are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"top.txt", "trip", "trip/IMG_0001.JPG"}));
  EXPECT_FALSE(pathExists(data.file("etc/passwd")));
  EXPECT_FALSE(pathExists(data.file("y")));
  // Seen from base/demo, "/x/../../y" leads one level up, into base, while "../../etc/passwd"
  // leads two levels up, into the data directory.
  EXPECT_FALSE(pathExists(base + "/y"));
  EXPECT_FALSE(pathExists(tar));
  // The count is of files, so the "trip" folder is not in it.
  EXPECT_NE(log().find("展示模式：從開機分割區放進 2 個展示檔案"), std::string::npos);

  // Cut inside the second file's contents: the first file is written, the archive stays.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string cut = makeTar(tar, {{"a.jpg", AE_IFREG, std::string(2000, 'a')},
                                        {"b.jpg", AE_IFREG, std::string(5000, 'b')}});
  // Headers take 512 bytes and contents are padded to a multiple of 512. The first entry thus ends
  // at 512 + 2048 = 2560 and the second one's contents start at 3072, so a cut at 4200 keeps 1128
  // of its 5000 bytes.
  test::writeBytes(tar, cut.substr(0, 4200));
  demoImportBootTar();
  EXPECT_TRUE(pathExists(tar));
  EXPECT_EQ(readFile(folder + "/a.jpg").data, std::string(2000, 'a'));
  EXPECT_NE(log().find("展示模式：解開 " + tar + " 失敗（"), std::string::npos) << log();
  EXPECT_NE(log().find("），已解 1 個檔案"), std::string::npos) << log();
}

TEST_F(Demo, CaptionsAreImportedOnce) {
  seed();
  idxResetForTest();
  test::writeBytes(folder + "/sun.jpg", "not really a photo");
  // This file really exists, so its absence from the index shows that the path was refused, not
  // that the file was missing.
  test::writeBytes(base + "/escape.jpg", "outside");
  test::writeBytes(folder + "/.tarnhold-demo-captions.json",
                   R"({"sun.jpg": {"caption": "A sunset", "tags": "sun sea"},
                       "../escape.jpg": {"caption": "no", "tags": ""},
                       "missing.jpg": {"caption": "gone", "tags": ""}})");
  demoImportCaptions();
  {
    // The entries are read under the index's lock, and the enclosing block releases it before the
    // import runs again.
    std::shared_lock l(idx().mu);
    EXPECT_EQ(idx().entries.size(), 1u);  // sun.jpg stored; never the escape or a missing file
    auto& e = *idx().entries.at(folder + "/sun.jpg");
    EXPECT_EQ(e.Caption.str(), "A sunset");
    EXPECT_EQ(e.Tags.str(), "sun sea");
    EXPECT_TRUE(e.CapDev);
    EXPECT_EQ(e.CapBy, "mac:apple-fm");
  }
  EXPECT_NE(log().find("展示模式：匯入 1 筆 AI 說明"), std::string::npos);

  // The second run finds sun.jpg stored and stores nothing.
  idx().dirty = false;
  // The first import has already logged a line with the same beginning, so the later search starts
  // from this length.
  const size_t logged = log().size();
  demoImportCaptions();
  EXPECT_FALSE(idx().dirty);
  EXPECT_EQ(log().find("展示模式：匯入", logged), std::string::npos);

  // Malformed JSON must end in a log line, not in an exception that leaves the import.
  test::writeBytes(folder + "/.tarnhold-demo-captions.json", "{nope");
  demoImportCaptions();
  EXPECT_NE(log().find("展示模式：.tarnhold-demo-captions.json 格式不對"), std::string::npos);
}

// The boot-partition marker, judged inside a mount namespace of its own with a fresh /boot
// and /opt (see MarkerChild below), once per case since the decision is made once.
TEST(DemoMarker, OnlyAsRootOutsideContainersWithTheProgramInstalled) {
  // The first two cases differ in which folder holds config.txt. The other three each break one
  // condition: the program file is absent, TARNHOLD_DOCKER is set, or the effective user is not
  // root.
  struct Case {
    std::string setup;  // shell commands run in the namespace before the check
    std::vector<std::string> env;
    std::string boot;   // demoBootDir; the marker turns demo mode on exactly when it is set
  } cases[] = {
      {"mkdir -p /boot/firmware /opt/tarnhold && touch /boot/firmware/config.txt /opt/tarnhold/tarnhold", {}, "/boot/firmware"},
      {"touch /boot/config.txt && mkdir -p /opt/tarnhold && touch /opt/tarnhold/tarnhold", {}, "/boot"},
      {"mkdir -p /boot/firmware && touch /boot/firmware/config.txt", {}, ""},
      {"mkdir -p /boot/firmware /opt/tarnhold && touch /boot/firmware/config.txt /opt/tarnhold/tarnhold",
       {"TARNHOLD_DOCKER=1"}, ""},
      {"mkdir -p /boot/firmware /opt/tarnhold && touch /boot/firmware/config.txt /opt/tarnhold/tarnhold",
       {"TH_DEMO_UID=65534"}, ""},
  };
  // The helper script is looked up under TH_SRC, or under the current directory when that is not
  // set.
  const char* src = std::getenv("TH_SRC");
  char self[4096];
  // readlink() does not terminate the text it writes, so the path is later built from the buffer
  // together with this length.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  for (auto& c : cases) {
    // The marker goes beside config.txt wherever the case put one.
    std::string script = c.setup + " && for d in /boot/firmware /boot; do [ -f $d/config.txt ] && touch $d/Tarnhold-demo.txt; done; exec env";
    for (auto& e : c.env) script += " " + e;
    // TH_DEMO_CHILD lets MarkerChild run instead of skipping, and TH_DEMO_BOOT hands it the
    // expected folder.
    script += " TH_DEMO_CHILD=1 TH_DEMO_BOOT=" + c.boot + " '" + std::string(self, size_t(n)) +
              "' --gtest_filter=DemoMarker.MarkerChild";
    ProcSpec s;
    s.argv = {std::string(src ? src : ".") + "/scripts/mntns-run", "--tmpfs", "/boot=1M", "--tmpfs", "/opt=1M", "--",
              "sh", "-c", script};
    s.timeout = std::chrono::seconds(120);
    s.captureOut = s.captureErr = true;
    ProcResult r = runProcess(s);
    EXPECT_TRUE(r.ok()) << c.setup << "\n" << r.out << r.err;
    // Exit status 0 is not enough: a skipped test, or a filter that matches nothing, also ends
    // with 0. This line appears only if the child test really ran and passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << c.setup << "\n" << r.out;
  }
}

TEST(DemoMarker, MarkerChild) {
  // In an ordinary run there is no private /boot to judge, so the test does nothing unless the
  // parent test started it.
  if (!std::getenv("TH_DEMO_CHILD")) GTEST_SKIP();
  ::unsetenv("TARNHOLD_DEMO");
  // Comes after the unsetenv() above, so the flags are loaded without an inherited TARNHOLD_DEMO.
  reloadStartFlags();
  if (const char* uid = std::getenv("TH_DEMO_UID")) {
    // The user has to change before the first question about demo mode, because the decision is
    // made once.
    ASSERT_EQ(::seteuid(uid_t(std::atoi(uid))), 0);
  }
  // The parent sets this variable even when it expects no folder, so getenv() gives an empty
  // string and not null, from which a std::string cannot be built.
  const std::string boot = std::getenv("TH_DEMO_BOOT");
  EXPECT_EQ(demoBootDir(), boot);
  EXPECT_EQ(demoModeOn(), !boot.empty());
}

}  // namespace
}  // namespace th
