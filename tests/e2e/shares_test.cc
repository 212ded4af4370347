#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/json.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"

// A household of an owner and two persons with real folders, served by the real binary.
namespace th::test {
namespace {

struct Member {
  std::string id, user, folder, secret;
  std::unique_ptr<Client> c;
};

class Household : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.path() + "/data", base = tmp.path() + "/base";
  std::string owner = base + "/owner", a = base + "/a", b = base + "/b";
  Member own{"dOwner", "", "", "s-owner"}, amy{"dAmy", "ua", a, "s-amy"}, ben{"dBen", "ub", b, "s-ben"},
      cy{"dCy", "uc", base + "/c", "s-cy"};
  std::unique_ptr<ServerProc> srv;

  // Writes the household and starts the server; `booms` is stored as it stands.
  void start(Json booms = nullptr) {
    for (auto& p : {data, owner, a + "/trip", b, cy.folder}) std::filesystem::create_directories(p);
    Json devices = Json::array();
    Json users = Json::array();
    for (Member* m : {&own, &amy, &ben, &cy}) {
      devices.push_back({{"id", m->id}, {"name", m->id}, {"role", m->user.empty() ? "admin" : "guest"},
                         {"hash", hashSecret(m->secret)}, {"user", m->user}, {"folder", m->folder}});
      if (!m->user.empty()) users.push_back({{"id", m->user}, {"name", m->id.substr(1)}, {"folder", m->folder}});
    }
    Json st = {{"base", base}, {"users", users}, {"owner", {{"root", owner}}}, {"devices", devices}, {"lang", "en"}};
    if (!booms.is_null()) st["booms"] = booms;
    std::ofstream(data + "/state.json") << st.dump();
    ServerProc::Options o;
    o.dataDir = data;
    srv = std::make_unique<ServerProc>(o);
    for (Member* m : {&own, &amy, &ben, &cy}) {
      m->c = std::make_unique<Client>(srv->base());
      m->c->setCookie("th", m->id + "." + m->secret);
      m->c->defaultHeaders = {{"X-TH", "1"}};
      // Every person sets an app PIN first, which also unlocks the device.
      ASSERT_EQ(post(*m, "/rapi/pin/set", {{"code", "135792"}})["ok"], true) << m->id;
    }
  }
  static Json post(Member& m, const std::string& path, const Json& body) {
    Response r = m.c->postJSON(path, body.dump());
    return r.body.empty() ? Json() : parseJson(r.body);
  }
  static Json get(Member& m, const std::string& path) { return parseJson(m.c->get(path).body); }
  static Json notices(Member& m) { return get(m, "/rapi/notify/list")["items"]; }
};

TEST_F(Household, ShareNoticeListRemoveAndRefusals) {
  start();
  Json r = post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ub"}, {"perm", "RW"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::string id = r["id"];

  Json mine = get(ben, "/rapi/share/mine")["items"];
  ASSERT_EQ(mine.size(), 1u) << mine.dump();
  EXPECT_EQ(mine[0]["id"], id);
  EXPECT_EQ(mine[0]["perm"], "ro") << "only exactly \"rw\" is writable";
  EXPECT_EQ(mine[0]["fromName"], "Amy");
  EXPECT_EQ(mine[0]["kind"], "folder");
  Json n = notices(ben);
  ASSERT_EQ(n.size(), 1u) << n.dump();
  EXPECT_EQ(n[0]["kind"], "share");
  EXPECT_EQ(n[0]["name"], "trip");
  EXPECT_EQ(n[0]["share"], id);
  EXPECT_EQ(n[0]["dir"], true);

  // Sharing again updates the share and tells nobody.
  r = post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ub"}, {"perm", "rw"}, {"noDl", true}});
  EXPECT_EQ(r["id"], id);
  EXPECT_EQ(notices(ben).size(), 1u);
  Json list = get(amy, "/rapi/share/list?path=" + http::queryEscape(a + "/trip"));
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["perm"], "rw");
  EXPECT_EQ(list["items"][0]["noDl"], true);
  EXPECT_EQ(list["targets"][0]["id"], "@owner");

  EXPECT_EQ(post(amy, "/rapi/share/add", {{"path", a + "/trip"}, {"to", "ua"}})["error"], "E:shareSelf:");
  EXPECT_EQ(post(own, "/rapi/share/add", {{"path", owner}, {"to", "@owner"}})["error"], "E:shareSelf:");
  EXPECT_EQ(post(amy, "/rapi/share/add", {{"path", b}, {"to", "uc"}})["error"], "E:shareOwnOnly:");
  EXPECT_EQ(amy.c->get("/rapi/share/add").status, 405);

  // Neither a stranger nor anyone for a missing share; the recipient may decline.
  Response no = cy.c->postJSON("/rapi/share/remove", Json{{"id", id}}.dump());
  EXPECT_EQ(no.status, 403);
  EXPECT_EQ(no.body, R"({"error":"E:adminOnly:"})");
  EXPECT_EQ(post(own, "/rapi/share/remove", {{"id", "nope"}})["error"], "E:noShare:");
  EXPECT_EQ(post(ben, "/rapi/share/remove", {{"id", id}})["ok"], true);
  EXPECT_TRUE(get(ben, "/rapi/share/mine")["items"].empty());
  EXPECT_EQ(notices(ben)[0]["gone"], true);

  // The owner shares to a person and removes it again.
  r = post(own, "/rapi/share/add", {{"path", owner}, {"to", "uc"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(notices(cy)[0]["from"], "dOwner");
  EXPECT_EQ(post(own, "/rapi/share/remove", {{"id", r["id"]}})["ok"], true);
}

TEST_F(Household, RulesFreshThenSelfDestructOffCancelsEveryCountdown) {
  Json armed = {{"ua", {{"token", "t1"}}}, {"ub", {{"token", "t2"}}}, {"uc", {{"token", "t3"}}}};
  start(armed);
  EXPECT_EQ(own.c->get("/rapi/policy").body, R"({"vault":true,"boom":true,"adminSees":false,"log":null})");
  EXPECT_EQ(amy.c->get("/rapi/policy").status, 423) << "an armed countdown locks its person out";

  Response r = own.c->postJSON("/rapi/admin/policy", R"({"key":"boom","on":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json rules = parseJson(r.body);
  EXPECT_EQ(rules["boom"], false);
  ASSERT_EQ(rules["log"].size(), 1u);
  EXPECT_EQ(rules["log"][0]["key"], "boom");
  EXPECT_FALSE(parseJson(readFile(data + "/state.json")).contains("booms"));
  for (Member* m : {&amy, &ben, &cy}) {
    Json n = notices(*m);
    ASSERT_EQ(n.size(), 1u) << m->id << n.dump();
    EXPECT_EQ(n[0]["kind"], "policy");
    EXPECT_EQ(n[0]["name"], "boomCancel");
    EXPECT_NE(srv->log().find("自爆：管理者關閉了自爆，" + m->user + " 的倒數取消了"), std::string::npos) << m->user;
  }
  EXPECT_EQ(amy.c->postJSON("/rapi/admin/policy", R"({"key":"vault","on":false})").body,
            R"({"error":"E:adminOnly:"})");

  rules = parseJson(own.c->postJSON("/rapi/admin/policy", R"({"key":"adminSees","on":true})").body);
  EXPECT_EQ(rules["adminSees"], true);
  EXPECT_EQ(rules["log"][0]["key"], "adminSees");
  for (Member* m : {&amy, &ben, &cy}) EXPECT_EQ(notices(*m)[0]["name"], "adminSees") << m->id;
  EXPECT_TRUE(notices(own).empty()) << "the owner is told nothing";
  own.c->postJSON("/rapi/admin/policy", R"({"key":"adminSees","on":false})");
  EXPECT_EQ(notices(ben)[0]["name"], "adminSeesOff");
}

TEST_F(Household, ViewFiltersAndShortcutRoundTrip) {
  start();
  EXPECT_EQ(post(amy, "/rapi/me/show", {{"path", " " + a + "/trip "}, {"show", "video, photo"}})["ok"], true);
  EXPECT_EQ(post(amy, "/rapi/me/show", {{"path", a}, {"show", "misc"}})["error"], "E:badAction:");
  Json me = get(amy, "/rapi/me");
  EXPECT_EQ(me["show"][a + "/trip"], "photo,video") << me["show"].dump();

  EXPECT_EQ(post(amy, "/rapi/me/shortcut", {{"path", "-"}})["shortcut"], Json({{"none", true}}));
  EXPECT_EQ(post(amy, "/rapi/me/shortcut", {{"path", b}})["error"], "E:outside:");
  Json sc = post(amy, "/rapi/me/shortcut", {{"path", a + "/trip"}})["shortcut"];
  EXPECT_EQ(sc["name"], "trip");
  EXPECT_EQ(sc["set"], true);
  EXPECT_EQ(amy.c->get("/rapi/me/shortcut").status, 405);
}

}  // namespace
}  // namespace th::test
