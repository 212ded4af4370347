/*
 * Runs the first setup of a household from end to end: who may do it, which account it makes or
 * checks, and what it leaves behind. call plays the router, building a request from a given peer
 * address, working out client address and network role, and turning a thrown error into a reply
 * that err reads. Cases then vary the peer, the proxy headers and the environment, which selects
 * standalone, container or NAS package mode. A successful run creates the admin device and closes
 * the setup routes, so checks on an open setup have to come before it.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/nas.h"
#include "household/accounts.h"
#include "household/auth.h"
#include "household/netrole.h"
#include "household/setup_env.h"
#include "household/space.h"
#include "server/errors.h"
#include "server/reply.h"
#include "server/state.h"

namespace th::test {
namespace {

// Fixed uptimes of 5 and 11 minutes, one on each side of the 10-minute window tested below.
std::optional<double> upFiveMinutes() { return 300.0; }
std::optional<double> upElevenMinutes() { return 660.0; }

class FirstRunTest : public SetupFixture {
 protected:
  TempDir disk;
  std::string base = disk.path() + "/house";

  void SetUp() override {
    SetupFixture::SetUp();
    waInit();
  }
  void TearDown() override {
    // The uptime source is global, so a case that replaced it must not leave it to the next one.
    setUptimeSourceForTest(nullptr);
    SetupFixture::TearDown();
  }

  // A complete, valid form in which extra replaces fields of the same name: form({{"user", ""}})
  // blanks the user and keeps the rest. A case thus names only what it is about.
  Json form(Json extra = Json::object()) {
    Json b = {{"user", "mia"}, {"pass", "secret-1"}, {"base", base}, {"name", "Laptop"}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }
  // POST /rapi/firstrun as the router hands it over. `remote` is the TCP peer.
  http::Recorder call(const Json& body, const std::string& remote = "127.0.0.1:5000",
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      const std::string& path = "/rapi/firstrun", const std::string& method = "POST") {
    headers.emplace_back("X-TH", "1");
    auto r = http::makeRequest(method, path, body.dump(), headers, remote);
    http::Recorder w;
    // The address comes from the request with its headers and not from remote alone, so a
    // forwarding header can change who the caller appears to be.
    std::string ip = clientIP(*r);
    try {
      // True means the path was one of the first-run routes. Refusals arrive as exceptions and are
      // written into the reply here.
      EXPECT_TRUE(firstRunAPI(w, *r, r->path, ip, netRole(ip)));
    } catch (const std::exception& e) {
      writeErr(w, e);
    }
    return w;
  }
  // Gives "" when the reply holds no error, so a call that wrongly succeeds fails the comparison
  // with an expected code.
  static std::string err(const http::Recorder& w) {
    Json b = bodyOf(w);
    return b.contains("error") ? b["error"].get<std::string>() : "";
  }
};

TEST_F(FirstRunTest, ThisMachineNeedsNoCodeAndSetsUpTheHousehold) {
  auto w = call(form({{"site", "  Our place  "}}));
  ASSERT_EQ(w.code, 200) << w.body;
  Json b = bodyOf(w);
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["me"]["role"], "admin");
  EXPECT_EQ(b["me"]["name"], "Laptop");

  std::string line = setCookieLine(w, "th");
  for (const char* attr : {"Path=/", "Max-Age=315360000", "HttpOnly", "SameSite=Strict"})
    EXPECT_NE(line.find(attr), std::string::npos) << line;
  // The cookie is the device ID, a dot and the secret. The state keeps the ID as it is but only a
  // hash of the secret, so the checks below split the cookie and hash its second part.
  std::string cookie = cookieValue(w, "th");
  size_t dot = cookie.find('.');
  ASSERT_NE(dot, std::string::npos);

  auto st = LoadState();
  ASSERT_EQ(st->Devices.size(), 1u);
  const Device& d = st->Devices[0];
  EXPECT_EQ(d.ID, cookie.substr(0, dot));
  EXPECT_EQ(d.ID.size(), 8u);
  EXPECT_EQ(d.Hash, hashSecret(cookie.substr(dot + 1)));
  EXPECT_TRUE(d.CanUpload);
  EXPECT_EQ(d.IP, "127.0.0.1");
  EXPECT_EQ(st->OwnerNAS, "mia");
  EXPECT_EQ(st->SiteName, "Our place");
  EXPECT_EQ(baseDir(), base);
  EXPECT_TRUE(acctExists("mia"));
  EXPECT_NO_THROW(acctAuth("mia", "secret-1"));

  // The code is used up and the cookie is a working session.
  EXPECT_EQ(setupCode(), "");
  EXPECT_EQ(fileMode(data.file("setup-code.txt")), -1);
  auto r = http::makeRequest("GET", "/rapi/me", "", {{"Cookie", "th=" + cookie}});
  EXPECT_TRUE(deviceFromReq(*r));

  // The same local request that worked a moment ago is refused, since a household may be set up
  // only once this way.
  EXPECT_EQ(err(call(form())), "E:alreadySetup:");
}

TEST_F(FirstRunTest, CodeIsNeededUnlessTheRequestIsTrulyLocal) {
  std::string code = setupCode();
  // A client of the home network; one relayed by a reverse proxy on this machine; and
  // this machine itself in container mode: each needs the code.
  struct Case {
    // In the two proxied rows the TCP peer is this machine, and a forwarding header alone takes
    // the exemption away. Otherwise any client behind a local proxy would pass as local.
    const char* what;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"lan", "192.168.1.20:5000", {}},
      {"proxied", "127.0.0.1:5000", {{"X-Forwarded-For", "192.168.1.20"}}},
      {"proxied by Forwarded", "127.0.0.1:5000", {{"Forwarded", "for=192.168.1.20"}}},
  };
  for (auto& c : cases) EXPECT_EQ(err(call(form(), c.remote, c.headers)), "E:badCode:") << c.what;
  {
    EnvVar docker("TARNHOLD_DOCKER", "1");
    // Without a user and with skipNas there is no NAS login to fail, so the missing code is the
    // one thing left to refuse.
    EXPECT_EQ(err(call(form({{"skipNas", true}, {"user", ""}}))), "E:badCode:");
  }
  waResetForTest();  // forget the failures above
  waInit();
  code = setupCode();
  // Codes are typed by hand, so surrounding blanks and lower case are accepted.
  std::string typed = " " + toLowerAscii(code) + "  ";
  // Sent through a proxy header on purpose: a direct local request would be let in without the
  // code and prove nothing about it.
  auto w = call(form({{"code", typed}}), "127.0.0.1:5000", {{"X-Forwarded-For", "192.168.1.20"}});
  EXPECT_EQ(w.code, 200) << w.body;
}

TEST_F(FirstRunTest, FiveBadCodesLockTheAddress) {
  std::string code = setupCode();
  for (int i = 0; i < 5; i++) EXPECT_EQ(err(call(form({{"code", "WRONG"}}), "192.168.1.20:5000")), "E:badCode:");
  // The right code is refused too, so the lock is checked before the code. After 300 seconds the
  // same code works again, which means the failures did not use it up.
  EXPECT_EQ(err(call(form({{"code", code}}), "192.168.1.20:5000")), "E:loginLocked:");
  clk.advance(std::chrono::seconds(300));
  EXPECT_EQ(call(form({{"code", code}}), "192.168.1.20:5000").code, 200);
}

TEST_F(FirstRunTest, WindowAfterBootAdmitsLanClients) {
  setUptimeSourceForTest(upFiveMinutes);
  struct Case {
    // The uptime is 5 minutes, so 10 leaves the window open. 121 closes it although 5 is less than
    // 121: a value out of range switches the window off and is not cut down to a maximum. Text, 0
    // and an unset variable close it as well.
    const char* env;
    const char* address;
    bool open;
  } cases[] = {
      {"10", "127.0.0.2", true},      {"10", "198.18.0.1", false}, {"10", "10.100.255.3", false},
      {"10", "203.0.113.9", false},   {"121", "127.0.0.2", false}, {"ten", "127.0.0.2", false},
      {"0", "127.0.0.2", false},      {nullptr, "127.0.0.2", false},
  };
  for (auto& c : cases) {
    EnvVar win("TARNHOLD_FIRSTRUN_OPEN_MIN", c.env);
    EXPECT_EQ(firstRunOpen(c.address), c.open) << (c.env ? c.env : "unset") << " " << c.address;
  }
  EnvVar win("TARNHOLD_FIRSTRUN_OPEN_MIN", "10");
  // 660 seconds are 11 minutes, one more than the window allows.
  setUptimeSourceForTest(upElevenMinutes);
  EXPECT_FALSE(firstRunOpen("127.0.0.2"));
  {
    // Container mode keeps the window shut even at an uptime of 5 minutes. The variable goes back
    // at the end of this block, so the last check sees the plain setting.
    EnvVar docker("TARNHOLD_DOCKER", "1");
    setUptimeSourceForTest(upFiveMinutes);
    EXPECT_FALSE(firstRunOpen("127.0.0.2"));
  }
  // Gives the configured width of the window, not the time that is left of it.
  EXPECT_EQ(firstRunOpenWindow(), std::chrono::minutes(10));
}

TEST_F(FirstRunTest, StandaloneAccountErrors) {
  acctSet("mia", "right-pass", true);
  EXPECT_EQ(err(call(form({{"pass", "wrong-pass"}}))), "E:acctBadLogin:");
  // One wrong password does not lock the address. The four that follow make five, the same limit
  // as for wrong codes.
  EXPECT_FALSE(waLocked("127.0.0.1"));
  for (int i = 0; i < 4; i++) call(form({{"pass", "wrong-pass"}}));
  EXPECT_TRUE(waLocked("127.0.0.1"));
  waResetForTest();
  waInit();

  EXPECT_EQ(err(call(form({{"user", "bob"}, {"pass", "12345"}, {"site", "Bob's"}}))), "E:passShort:");
  // The run failed on the short password, yet the site name was already stored: it is saved before
  // the account is checked.
  EXPECT_EQ(LoadState()->SiteName, "Bob's");
  EXPECT_EQ(err(call(form({{"user", "bob"}, {"pass", std::string(257, 'x')}}))), "E:passLong:");
  EXPECT_EQ(err(call(form({{"user", "a/b"}}))), "E:acctBadName:");
  // None of the refused runs may leave an admin device behind, or the setup would count as done.
  EXPECT_TRUE(LoadState()->Devices.empty());

  // The existing account with its own password sets up the household.
  EXPECT_EQ(call(form({{"pass", "right-pass"}})).code, 200);
}

TEST_F(FirstRunTest, ContainerModeCanSkipTheNasLogin) {
  EnvVar docker("TARNHOLD_DOCKER", "1");
  // A name set beforehand shows that skipping the login leaves the stored owner alone.
  mutate([](State& s) { s.OwnerNAS = "before"; });
  std::string code = setupCode();
  // An account given with skipNas still logs in; no NAS answers here, which is no failure.
  EXPECT_EQ(err(call(form({{"code", code}, {"skipNas", true}, {"user", "mia"}}))), "E:nasNoSMB:");
  EXPECT_EQ(err(call(form({{"code", code}, {"user", "a:b"}}))), "E:badLogin:");
  // Neither an absent NAS nor a name with a forbidden character counts towards the lock, so the
  // same address can try again.
  EXPECT_FALSE(waLocked("127.0.0.1"));
  auto w = call(form({{"code", code}, {"skipNas", true}, {"user", ""}}));
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(LoadState()->OwnerNAS, "before");
  EXPECT_FALSE(acctExists("mia"));
}

TEST_F(FirstRunTest, NasPackageAdministratorNeedsAConfirmedLogin) {
  EnvVar qnap("TARNHOLD_QNAP", "1");
  EXPECT_EQ(err(call(form({{"user", ""}}), "192.168.1.20:5000")), "E:nasNotAdmin:");
  EXPECT_EQ(err(call(form({{"user", "nobody-here"}}), "192.168.1.20:5000")), "E:nasNotAdmin:");
  // The administrator's name alone is no login: without a confirmed password the code is needed.
  EXPECT_EQ(err(call(form({{"user", "Admin"}, {"pass", "guessed-pw"}}), "192.168.1.20:5000")), "E:badCode:");
  EXPECT_TRUE(LoadState()->Devices.empty());
  // Now the password can be checked against an account, and the same kind of request from the home
  // network passes without a code.
  acctSet("admin", "nas-admin-pw", true);
  EXPECT_EQ(call(form({{"user", "Admin"}, {"pass", "nas-admin-pw"}}), "192.168.1.20:5000").code, 200);
}

TEST(NasAdmin, GroupMembersIgnoringCase) {
  // Lines in the format of /etc/group: name, password, ID, members. "wheel" and "administratorsx"
  // are there to catch a search that takes members of any group or matches only the start of the
  // name. The blanks around Bob must be trimmed.
  const char* group = "wheel:x:10:mallory\nadministrators:x:0:alice, Bob ,carol\nadministratorsx:x:1:dave\n";
  for (auto [name, admin] : {std::pair{"alice", true}, {"bob", true}, {"CAROL", true}, {"dave", false},
                             {"mallory", false}, {"", false}})
    EXPECT_EQ(nasIsAdminIn(name, group), admin) << name;
  EXPECT_TRUE(nasIsAdmin("ADMIN"));
}

TEST_F(FirstRunTest, SetupQRKeyIsReusedThenRenewedAndAdmitsThePhone) {
  // Fixes the address written into the link, which would otherwise depend on the machine running
  // the test.
  EnvVar lan("TARNHOLD_LAN_IP", "192.168.1.5");
  auto qr = call({}, "127.0.0.1:5000", {}, "/rapi/firstrun/qr", "GET");
  ASSERT_EQ(qr.code, 200) << qr.body;
  Json a = bodyOf(qr);
  std::string link = a["qr"];
  EXPECT_EQ(link.rfind("tarnhold://setup?", 0), 0u) << link;
  EXPECT_NE(link.find("&u=http%3A%2F%2F192.168.1.5%3A"), std::string::npos) << link;
  EXPECT_EQ(a["expires"], now() + 600);
  auto q = http::parseQuery(link.substr(link.find('?') + 1));
  std::string key;
  for (auto& [k, v] : q)
    if (k == "k") key = v;
  ASSERT_EQ(key.size(), 43u);
  EXPECT_TRUE(std::is_sorted(q.begin(), q.end(), [](auto& x, auto& y) { return x.first < y.first; }));

  // The key lives 600 seconds. At 480 there are 120 left and the whole reply is the same as
  // before, so a page that asks repeatedly keeps showing one code.
  clk.advance(std::chrono::seconds(480));
  EXPECT_EQ(bodyOf(call({}, "127.0.0.1:5000", {}, "/rapi/firstrun/qr", "GET")), a);
  clk.advance(std::chrono::seconds(1));  // 119 s left: a new key
  Json b = bodyOf(call({}, "127.0.0.1:5000", {}, "/rapi/firstrun/qr", "GET"));
  EXPECT_NE(b["qr"], a["qr"]);
  EXPECT_EQ(b["expires"], now() + 600);
  // Renewal ends the old key at once, although it had 119 seconds left.
  EXPECT_FALSE(setupQRValid(key));

  // A phone on the home network is not allowed to ask, but the key it scanned lets it in.
  EXPECT_EQ(err(call({}, "192.168.1.20:5000", {}, "/rapi/firstrun/qr", "GET")), "E:localOnly:");
  std::string fresh = b["qr"];
  for (auto& [k, v] : http::parseQuery(fresh.substr(fresh.find('?') + 1)))
    if (k == "k") key = v;
  auto w = call(form({{"qr", key}}), "192.168.1.20:5000");
  EXPECT_EQ(w.code, 200) << w.body;
  // The key is spent by the setup it admitted.
  EXPECT_FALSE(setupQRValid(key));
}

// All four requests are valid and may pass the first checks together, so the test for an existing
// setup and the creation of the device must happen as one step. The replies are ignored; the
// number of admin devices decides.
TEST_F(FirstRunTest, ConcurrentFirstRunsMakeOneAdminDevice) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) ts.emplace_back([&] { call(form()); });
  for (auto& t : ts) t.join();
  int admins = 0;
  for (auto& d : LoadState()->Devices) admins += d.isAdmin();
  EXPECT_EQ(admins, 1);
}

TEST_F(FirstRunTest, FolderPickerListsFoldersOnly) {
  std::filesystem::create_directories(base + "/photos");
  std::filesystem::create_directories(base + "/.hidden");
  std::ofstream(base + "/notes.txt") << "x";
  // A link to a folder is listed under its own path, not that of its target. The plain file and
  // the folder with a leading dot are left out.
  std::filesystem::create_directory_symlink(base + "/photos", base + "/pics");
  Json r = firstRunFolders(base + "/");
  EXPECT_EQ(r["path"], base);
  EXPECT_EQ(r["parent"], disk.path());
  EXPECT_EQ(r["items"], (Json{{{"name", "photos"}, {"path", base + "/photos"}, {"kind", "folder"}},
                              {{"name", "pics"}, {"path", base + "/pics"}, {"kind", "folder"}}}));
  // An empty path asks for the starting points, and the last of these is of the kind "drive". A
  // relative path or one under /proc throws.
  Json top = firstRunFolders("");
  ASSERT_TRUE(top["items"].is_array());
  ASSERT_FALSE(top["items"].empty());
  EXPECT_EQ(top["items"].back()["kind"], "drive");
  for (const char* bad : {"relative/path", "/proc/self"}) EXPECT_THROW(firstRunFolders(bad), apiErr) << bad;

  // The picker is closed to clients of the home network and after the first run.
  EXPECT_EQ(err(call({}, "192.168.1.20:5000", {}, "/rapi/firstrun/folders?path=/", "GET")), "E:localOnly:");
  EXPECT_EQ(call({}, "127.0.0.1:5000", {}, "/rapi/firstrun/folders?path=/", "GET").code, 200);
  Json mk = {{"path", base}, {"name", "new"}};
  EXPECT_EQ(bodyOf(call(mk, "127.0.0.1:5000", {}, "/rapi/firstrun/mkdir")), (Json{{"ok", true}, {"path", base + "/new"}}));
  EXPECT_TRUE(std::filesystem::is_directory(base + "/new"));
  // Creating a folder changes the disk, so GET is refused with 405 even from this machine.
  auto get = call(mk, "127.0.0.1:5000", {}, "/rapi/firstrun/mkdir", "GET");
  EXPECT_EQ(get.code, 405);
  EXPECT_EQ(err(call(mk, "192.168.1.20:5000", {}, "/rapi/firstrun/mkdir")), "E:localOnly:");
  ASSERT_EQ(call(form()).code, 200);
  EXPECT_EQ(err(call({}, "127.0.0.1:5000", {}, "/rapi/firstrun/folders?path=/", "GET")), "E:localOnly:");
}

TEST_F(FirstRunTest, RestoreListsBackupsAndChecksTheFileBeforeTheRestore) {
  EXPECT_EQ(bodyOf(call({}, "127.0.0.1:5000", {}, "/rapi/firstrun/restore", "GET")), (Json{{"items", Json::array()}}));
  EXPECT_EQ(err(call({}, "192.168.1.20:5000", {}, "/rapi/firstrun/restore", "GET")), "E:localOnly:");
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"path":"/mnt/usb/other.thk","pass":"x"})", "E:badAction:"},
      {R"({"path":7})", "E:badAction:"},
      {R"({"path":"/mnt/usb/tarnhold-settings.thk","useBackup":"yes"})", "E:badAction:"},
      {"not json", "E:badAction:"},
      // A well-formed request for a file the list does not offer reads nothing.
      {R"({"path":"/mnt/usb/tarnhold-settings.thk","pass":"x","useBackup":true})", "E:badAction:"},
  };
  for (auto& c : cases) {
    // Built by hand because call takes a Json value and could not send a body that is not JSON.
    // The address is local, so the refusals come from the body and not from the caller.
    auto r = http::makeRequest("POST", "/rapi/firstrun/restore", c.body, {{"X-TH", "1"}}, "127.0.0.1:6000");
    http::Recorder w;
    try {
      firstRunAPI(w, *r, r->path, "127.0.0.1", "admin");
    } catch (const std::exception& e) {
      writeErr(w, e);
    }
    EXPECT_EQ(err(w), c.error) << c.body;
  }
  // A finished setup closes the restore route even to this machine.
  ASSERT_EQ(call(form()).code, 200);
  EXPECT_EQ(err(call({}, "127.0.0.1:5000", {}, "/rapi/firstrun/restore", "GET")), "E:localOnly:");
}

}  // namespace
}  // namespace th::test
