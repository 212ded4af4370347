/*
 * Drives sharing, the house rules and per-person view settings over HTTP, as the owner and three
 * members from the Household fixture. Each test starts a server, acts as one person through post
 * or get, and often reads the effect back as another, from notices, the stored state or the log.
 * Steps within a test build on each other: the counts and index 0 checks depend on what earlier
 * steps left behind, so reordering them changes the expected values.
 */
#include <gtest/gtest.h>

#include "support/household.h"

namespace th::test {
namespace {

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
  // The same id shows that the path and recipient pair was updated in place, so Ben still holds
  // one notice although the permission changed.
  EXPECT_EQ(r["id"], id);
  EXPECT_EQ(notices(ben).size(), 1u);
  Json list = get(amy, "/rapi/share/list?path=" + http::queryEscape(a + "/trip"));
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["perm"], "rw");
  EXPECT_EQ(list["items"][0]["noDl"], true);
  EXPECT_EQ(list["targets"][0]["id"], "@owner");

  // Three refusals by target and ownership: Amy naming her own id, the owner naming the "@owner"
  // alias, and Amy offering a folder that is not hers.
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
  // Declining keeps the old notice and marks it gone.
  EXPECT_EQ(notices(ben)[0]["gone"], true);

  // The owner shares to a person and removes it again.
  r = post(own, "/rapi/share/add", {{"path", owner}, {"to", "uc"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(notices(cy)[0]["from"], "dOwner");
  EXPECT_EQ(post(own, "/rapi/share/remove", {{"id", r["id"]}})["ok"], true);
}

TEST_F(Household, RulesFreshThenSelfDestructOffCancelsEveryCountdown) {
  // The countdowns are seeded into the stored state, so the server already finds them armed when
  // it starts.
  Json armed = {{"ua", {{"token", "t1"}}}, {"ub", {{"token", "t2"}}}, {"uc", {{"token", "t3"}}}};
  start(Json{{"booms", armed}});
  EXPECT_EQ(own.c->get("/rapi/policy").body, R"({"vault":true,"boom":true,"adminSees":false,"log":null})");
  EXPECT_EQ(amy.c->get("/rapi/policy").status, 423) << "an armed countdown locks its person out";

  Response r = own.c->postJSON("/rapi/admin/policy", R"({"key":"boom","on":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json rules = parseJson(r.body);
  EXPECT_EQ(rules["boom"], false);
  ASSERT_EQ(rules["log"].size(), 1u);
  EXPECT_EQ(rules["log"][0]["key"], "boom");
  // The stored key itself has to disappear; an empty object left under it would fail here.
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
  // Both the rule log and the notices list the newest first: "boom" was at index 0 before this
  // change, and now "adminSees" is.
  EXPECT_EQ(rules["log"][0]["key"], "adminSees");
  for (Member* m : {&amy, &ben, &cy}) EXPECT_EQ(notices(*m)[0]["name"], "adminSees") << m->id;
  EXPECT_TRUE(notices(own).empty()) << "the owner is told nothing";
  own.c->postJSON("/rapi/admin/policy", R"({"key":"adminSees","on":false})");
  EXPECT_EQ(notices(ben)[0]["name"], "adminSeesOff");
}

TEST_F(Household, ViewFiltersAndShortcutRoundTrip) {
  start();
  // The input is untidy on purpose. The spaces around the path are trimmed, and "video, photo" is
  // stored as "photo,video", so the lookup below uses the bare path.
  EXPECT_EQ(post(amy, "/rapi/me/show", {{"path", " " + a + "/trip "}, {"show", "video, photo"}})["ok"], true);
  EXPECT_EQ(post(amy, "/rapi/me/show", {{"path", a}, {"show", "misc"}})["error"], "E:badAction:");
  Json me = get(amy, "/rapi/me");
  EXPECT_EQ(me["show"][a + "/trip"], "photo,video") << me["show"].dump();

  // A dash stands for no shortcut and comes back as a "none" object without a path.
  EXPECT_EQ(post(amy, "/rapi/me/shortcut", {{"path", "-"}})["shortcut"], Json({{"none", true}}));
  EXPECT_EQ(post(amy, "/rapi/me/shortcut", {{"path", b}})["error"], "E:outside:");
  Json sc = post(amy, "/rapi/me/shortcut", {{"path", a + "/trip"}})["shortcut"];
  EXPECT_EQ(sc["name"], "trip");
  EXPECT_EQ(sc["set"], true);
  EXPECT_EQ(amy.c->get("/rapi/me/shortcut").status, 405);
}

}  // namespace
}  // namespace th::test
