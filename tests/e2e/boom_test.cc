#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "base/http/http.h"
#include "support/household.h"
#include "support/mntns.h"

// Self-destruct against the real binary: arming and its gate, then a wipe fired with an arm
// whose cooling-off period was over before the server started.
namespace th::test {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class SelfDestructE2E : public Household {
 protected:
  static Json boom(Member& m, const std::string& route, const Json& body = Json::object()) {
    return post(m, "/rapi/boom/" + route, body);
  }
  Json stored() { return parseJson(slurp(data + "/state.json")); }
  // An arm whose period ended a minute ago, as state.json holds it.
  static Json pastArm(const std::string& tok, bool files, bool vault, bool account) {
    return {{"tok", tok}, {"at", int64_t(std::time(nullptr)) - 120}, {"wait", 60},
            {"files", files}, {"vault", vault}, {"account", account}};
  }
  Json waitDone(Member& m) {
    Json st;
    for (auto until = SteadyClock::now() + std::chrono::seconds(60); SteadyClock::now() < until;) {
      st = get(m, "/rapi/boom/status");
      if (st.value("state", "") == "done" || st.value("state", "") == "error") return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the run did not end: " << st.dump();
    return st;
  }
};

TEST_F(SelfDestructE2E, ArmingLocksThePersonsDevicesUntilCancelled) {
  start();
  Json r = boom(amy, "arm", {{"wait", 5}, {"files", true}});
  EXPECT_EQ(r["wait"], 60) << r.dump();
  EXPECT_GE(r["left"].get<int>(), 58);
  EXPECT_EQ(stored()["booms"]["ua"]["wait"], 60);
  Json again = boom(amy, "arm", {{"wait", 100000}, {"vault", true}});
  EXPECT_EQ(again["token"], r["token"]);
  EXPECT_EQ(again["wait"], 60);

  Response gated = amy.c->get("/rapi/notify/list");
  EXPECT_EQ(gated.status, 423);
  EXPECT_EQ(parseJson(gated.body)["error"], "E:boomArmed:");
  EXPECT_EQ(ben.c->get("/rapi/notify/list").status, 200) << "another person is not held";
  EXPECT_EQ(get(amy, "/rapi/me")["boom"]["token"], r["token"]);
  EXPECT_EQ(get(amy, "/rapi/boom/state")["token"], r["token"]);
  EXPECT_EQ(amy.c->get("/rapi/boom/arm").status, 405);
  EXPECT_EQ(boom(amy, "fire", {{"token", r["token"]}, {"pin", "135792"}})["error"], "E:boomCooling:");
  EXPECT_EQ(boom(amy, "fire", {{"token", "wrong"}, {"pin", "135792"}})["error"], "E:boomExpired:");
  EXPECT_EQ(boom(amy, "nothing")["error"], "E:badAction:");

  EXPECT_EQ(boom(amy, "cancel"), Json({{"ok", true}}));
  EXPECT_EQ(amy.c->get("/rapi/notify/list").status, 200);
  EXPECT_FALSE(get(amy, "/rapi/me").contains("boom"));
  EXPECT_EQ(get(amy, "/rapi/boom/state"), Json({{"armed", false}}));

  // The owner has no account to give up; a base folder as a person's folder is too broad.
  EXPECT_EQ(boom(own, "arm", {{"account", true}})["error"], "E:boomNothing:");
  EXPECT_EQ(boom(own, "arm", {{"account", true}, {"vault", true}})["account"], false);
  EXPECT_EQ(boom(own, "cancel")["ok"], true);
}

TEST_F(SelfDestructE2E, AWipeLeavesEveryoneElseAndADiskInside) {
  // Amy's folder holds Ben's folder, the owner's root and the data folder; a tmpfs is
  // mounted inside it and a link points out of it.
  ben.folder = a + "/ben";
  owner = a + "/own";
  data = a + "/data";
  const std::string usb = a + "/usb", outside = tmp.path() + "/outside";
  putFile(a + "/docs/a.txt", "abc");
  putFile(a + "/docs/deep/b.bin", std::string(2000, 'b'));
  putFile(outside + "/target.txt", "target");
  fs::create_directories(usb);
  fs::create_symlink(outside + "/target.txt", a + "/link-out");
  putFile(ben.folder + "/keep.txt", "ben");
  putFile(owner + "/keep.txt", "owner");
  putFile(data + "/tarnhold.log.1", "old " + a + "/docs/a.txt\nold other\n");
  MountNsBin ns({"--tmpfs", usb + "=4M"});
  if (!ns.ok()) GTEST_SKIP() << "no mount namespace here";
  Json shares = Json::array({{{"id", "s1"}, {"path", a + "/docs"}, {"from", "ua"}, {"to", "ub"}, {"perm", "ro"}},
                             {{"id", "s2"}, {"path", ben.folder}, {"from", "ub"}, {"to", "ua"}, {"perm", "ro"}},
                             {{"id", "s3"}, {"path", usb}, {"from", "ua"}, {"to", "ub"}, {"perm", "rw"}}});
  start({{"booms", {{"ua", pastArm("tok-amy-0123456", true, true, false)},
                    {"uc", pastArm("tok-cy-01234567", false, false, true)}}},
         {"shares", shares}});
  // A folder on the mounted disk, made through the server (the test sees only what lies
  // underneath): Amy is held at the countdown, Ben writes there through her share.
  EXPECT_EQ(post(amy, "/rapi/fs/mkdir", {{"path", usb}, {"name", "x"}})["error"], "E:boomArmed:");
  Json made = post(ben, "/rapi/fs/mkdir", {{"path", usb}, {"name", "on-disk"}});
  ASSERT_FALSE(made.contains("error")) << made.dump();
  EXPECT_EQ(boom(cy, "fire", {{"token", "tok-cy-01234567"}})["error"], "E:pinBad:14");
  EXPECT_EQ(boom(amy, "fire", {{"token", "tok-amy-0123456"}, {"pin", "135792"}}), Json({{"ok", true}}));
  Json job = waitDone(amy);
  const int64_t link = int64_t((outside + "/target.txt").size());
  EXPECT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["files"], 3) << job.dump();
  EXPECT_EQ(job["bytes"], 3 + 2000 + link) << job.dump();
  EXPECT_EQ(job["failed"], 0) << job.dump();

  for (auto& p : {ben.folder + "/keep.txt", owner + "/keep.txt", outside + "/target.txt", data + "/state.json"})
    EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(a + "/docs"));
  EXPECT_FALSE(fs::is_symlink(a + "/link-out"));
  Json usbList = get(amy, "/rapi/list?path=" + http::queryEscape(usb));
  ASSERT_EQ(usbList["items"].size(), 1u) << "the disk was not entered: " << usbList.dump();
  EXPECT_EQ(usbList["items"][0]["name"], "on-disk");
  // The record is held in a variable: a loop over a member of a returned temporary would read
  // freed memory.
  const Json after = stored();
  std::set<std::string> ids;
  for (auto& s : after["shares"]) ids.insert(s["id"]);
  EXPECT_EQ(ids, std::set<std::string>{"s2"}) << "Ben's share of his own folder stays; Amy's and the disk's go";
  for (const char* f : {"/tarnhold.log", "/tarnhold.log.1"}) {
    const std::string log = slurp(data + f);
    EXPECT_EQ(log.find(a + "/docs"), std::string::npos) << f << ":\n" << log;
    EXPECT_EQ(modeOf(data + f), 0600u) << f;
  }
  EXPECT_NE(slurp(data + "/tarnhold.log.1").find("old other"), std::string::npos);

  // Cy gives up the account: the device is gone with it.
  EXPECT_EQ(boom(cy, "fire", {{"token", "tok-cy-01234567"}, {"pin", "135792"}}), Json({{"ok", true}}));
  bool gone = false;
  for (auto until = SteadyClock::now() + std::chrono::seconds(60); !gone && SteadyClock::now() < until;) {
    Response r = cy.c->get("/rapi/boom/status");
    gone = r.status == 401;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  Json st = stored();
  for (auto& u : st["users"]) EXPECT_NE(u["id"], "uc");
  for (auto& d : st["devices"]) EXPECT_NE(d["id"], "dCy");
  EXPECT_FALSE(st.contains("pins") && st["pins"].contains("uc"));
  EXPECT_TRUE(fs::exists(cy.folder)) << "only the account was chosen";
}

}  // namespace
}  // namespace th::test
