#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/json.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"

// The API gates of the real binary. Developer mode lets a request name its client address
// (X-Dev-IP), so the owner's overlay range can be played from loopback.
namespace th::test {
namespace {

constexpr const char* kOwnerNetIP = "10.100.0.7";

struct Caller {
  std::string id, secret;
  std::unique_ptr<Client> c;
};

class Gates : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.path() + "/data";
  Caller owner{"dOwner", "s-owner"}, kid{"dKid", "s-kid"};
  std::unique_ptr<ServerProc> srv;

  void start(Json booms = nullptr) {
    std::filesystem::create_directories(data);
    Json devices = {
        {{"id", owner.id}, {"name", "owner-phone"}, {"role", "admin"}, {"hash", hashSecret(owner.secret)}},
        {{"id", kid.id}, {"name", "kid-phone"}, {"role", "guest"}, {"user", "u1"}, {"hash", hashSecret(kid.secret)}},
    };
    Json st = {{"users", {{{"id", "u1"}, {"name", "Mei"}, {"folder", ""}}}}, {"devices", devices}, {"lang", "en"}};
    if (!booms.is_null()) st["booms"] = booms;
    std::ofstream(data + "/state.json") << st.dump();
    ServerProc::Options o;
    o.dataDir = data;
    o.env = {{"TARNHOLD_DEV", "1"}};
    srv = std::make_unique<ServerProc>(o);
    for (Caller* m : {&owner, &kid}) {
      m->c = std::make_unique<Client>(srv->base());
      m->c->setCookie("th", m->id + "." + m->secret);
      m->c->defaultHeaders = {{"X-TH", "1"}};
    }
  }
  // Sets the caller's PIN, which also unlocks it.
  void unlock(Caller& m) { ASSERT_EQ(m.c->postJSON("/rapi/pin/set", R"({"code":"135792"})").status, 200); }

  static Json body(const Response& r) { return r.body.empty() ? Json() : parseJson(r.body); }
  static std::string err(const Response& r) {
    Json b = body(r);
    return b.is_object() ? b.value("error", "") : "";
  }
  static RequestOpts from(const std::string& ip) { return RequestOpts{{{"X-Dev-IP", ip}}}; }
};

TEST_F(Gates, UnpairedStatusAndPairing) {
  start();
  Client anon(srv->base());
  Response me = anon.get("/rapi/me");
  ASSERT_EQ(me.status, 200);
  Json b = body(me);
  EXPECT_EQ(b["paired"], false);
  EXPECT_EQ(b["net"], "lan");
  for (auto k : {"lang", "edition", "join", "docker", "standalone", "qnap", "nasKind", "firstRun"})
    EXPECT_TRUE(b.contains(k)) << k;
  EXPECT_EQ(me.header("X-TH-Ver"), "");

  Response list = anon.get("/rapi/notify/list");
  EXPECT_EQ(list.status, 401);
  EXPECT_EQ(err(list), "E:notPaired:");
}

TEST_F(Gates, RolePinMethodAdminAndNotFound) {
  start();
  unlock(owner);
  unlock(kid);

  // A person's device calling from the owner's range.
  for (auto p : {"/rapi/notify/list", "/rapi/logout", "/rapi/nope", "/rapi/admin/policy"}) {
    Response r = kid.c->get(p, from(kOwnerNetIP));
    EXPECT_EQ(r.status, 401) << p;
    EXPECT_EQ(err(r), "E:wrongNet:") << p;
  }
  Response wrong = kid.c->get("/rapi/me", from(kOwnerNetIP));
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(body(wrong)["wrongNet"], true);
  EXPECT_EQ(body(wrong)["paired"], false);
  EXPECT_FALSE(wrong.header("X-TH-Ver").empty());
  Response home = kid.c->get("/rapi/notify/list");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(owner.c->get("/rapi/notify/list", from(kOwnerNetIP)).status, 200);

  // Method rule: write routes refuse other methods, their read routes pass.
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/rapi/admin/sitename", 405}, {"GET", "/rapi/admin/devices", 200}, {"HEAD", "/rapi/dl/prefs", 405},
      {"GET", "/rapi/fs/delete", 405},      {"GET", "/rapi/logout", 405},         {"GET", "/rapi/fav/reset", 405},
      {"GET", "/rapi/notify/read", 405},    {"GET", "/rapi/vault/create", 405},   {"GET", "/rapi/smb/list", 200},
      {"GET", "/rapi/smb/save", 405},
  };
  for (auto& c : cases) {
    RequestOpts o;
    o.noBody = c.method == "HEAD";
    Response r = owner.c->request(c.method, c.path, "", o);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 405 && c.method != "HEAD") {
      EXPECT_EQ(err(r), "E:badMethod:") << c.path;
    }
  }

  // Admin rule: the household rules route is the one /rapi/admin/ path a person reaches.
  Response adm = kid.c->get("/rapi/admin/devices");
  EXPECT_EQ(adm.status, 403);
  EXPECT_EQ(err(adm), "E:adminOnly:");
  EXPECT_EQ(kid.c->get("/rapi/policy").status, 200);
  EXPECT_EQ(owner.c->postJSON("/rapi/admin/policy", R"({"key":"vault","on":true})").status, 200);

  // Unknown paths answer 404 only past the gates.
  Response nf = owner.c->get("/rapi/no/such/route");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(err(nf), "not found: /rapi/no/such/route");
  Client anon(srv->base());
  EXPECT_EQ(anon.get("/rapi/no/such/route").status, 401);

  // The app lock: only logout, the PIN routes, the twin routes and the status answer.
  ASSERT_EQ(kid.c->postJSON("/rapi/pin/lock", "{}").status, 200);
  Response locked = kid.c->get("/rapi/notify/list");
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(err(locked), "E:appLocked:");
  EXPECT_EQ(kid.c->get("/rapi/no/such/route").status, 423);
  EXPECT_EQ(body(kid.c->get("/rapi/me"))["pin"], "appLocked");
  EXPECT_EQ(kid.c->get("/rapi/twin").status, 200);
  EXPECT_NE(kid.c->postJSON("/rapi/pin/alive", "{}").status, 423);
  EXPECT_EQ(kid.c->postJSON("/rapi/pin/unlock", R"({"code":"135792"})").status, 200);
  EXPECT_EQ(kid.c->get("/rapi/notify/list").status, 200);
  ASSERT_EQ(kid.c->postJSON("/rapi/pin/lock", "{}").status, 200);
  Response out = kid.c->postJSON("/rapi/logout", "{}");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(err(kid.c->get("/rapi/notify/list")), "E:notPaired:");
}

TEST_F(Gates, ArmedSelfDestruct) {
  start(Json{{"u1", {{"at", 1}}}});
  unlock(owner);
  unlock(kid);
  Response r = kid.c->get("/rapi/notify/list");
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(err(r), "E:boomArmed:");
  EXPECT_EQ(kid.c->get("/rapi/boom/status").status, 200);  // its own routes come first
  EXPECT_TRUE(body(kid.c->get("/rapi/me")).contains("boom"));
  EXPECT_EQ(owner.c->get("/rapi/notify/list").status, 200);
  EXPECT_EQ(kid.c->postJSON("/rapi/logout", "{}").status, 200);
}

}  // namespace
}  // namespace th::test
