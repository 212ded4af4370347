/*
 * Runs the server's HTTP pairing routes from first contact to a paired session, by invitation,
 * link code, join request and login code. The fixture seeds a state.json with one admin device,
 * launches the server on it and keeps a client signed in as that owner. A test calls start()
 * first, because browser(), host() and invite() use the running server. The owner then issues or
 * approves something and a separate client redeems it, with the "th" cookie carrying the resulting
 * session. Invitation and link secrets sit in the URL fragment, so after() cuts them out before
 * they are posted back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/clock.h"
#include "base/json.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"

// Pairing flows against the real binary, one cookie jar per browser. Client addresses come
// from X-Dev-IP (developer mode); the LAN address is a fixed text that nothing contacts.
namespace th::test {
namespace {

// Link URLs for the target "lan" must begin with this address, while invitation URLs follow the
// request's Host header instead.
constexpr const char* kLanIP = "192.168.1.9";

class Pairing : public ::testing::Test {
 protected:
  // Declared first because data and base are built from its path; members are destroyed in
  // reverse, so the client and server objects go before the folder object.
  TempDir tmp;
  std::string data = tmp.path() + "/data", base = tmp.path() + "/base";
  std::unique_ptr<ServerProc> srv;
  std::unique_ptr<Client> owner;

  // Starts with one owner device; `invites` go into the stored state as they stand.
  void start(Json invites = nullptr) {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(base + "/owner");
    Json st = {{"base", base},
               {"owner", {{"root", base + "/owner"}}},
               {"lanDirect", true},
               {"lanMig", true},
               {"lang", "en"},
               {"devices", Json::array({{{"id", "dOwner"}, {"name", "Owner"}, {"role", "admin"},
                                         {"hash", hashSecret("s-owner")}, {"canUpload", true}}})}};
    // With a null argument the key is left out of the state altogether.
    if (!invites.is_null()) st["invites"] = invites;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server starts.
    std::ofstream(data + "/state.json") << st.dump();
    ServerProc::Options o;
    o.dataDir = data;
    o.env = {{"TARNHOLD_DEV", "1"}, {"TARNHOLD_LAN_IP", kLanIP}, {"TARNHOLD_DEV_LAN", kLanIP}};
    srv = std::make_unique<ServerProc>(o);
    owner = browser();
    // The cookie is the device id, a dot and the plain secret; the stored state holds only the
    // hash of "s-owner".
    owner->setCookie("th", "dOwner.s-owner");
    // Invitations need the owner's PIN to be set, so this comes before any test step.
    ASSERT_EQ(post(*owner, "/rapi/pin/set", {{"code", "135792"}})["ok"], true) << "the owner's app-lock PIN";
  }
  // A fresh browser (its own cookie jar) at the given client address.
  std::unique_ptr<Client> browser(const std::string& ip = "192.168.1.20") {
    auto c = std::make_unique<Client>(srv->base());
    c->defaultHeaders = {{"X-TH", "1"}, {"X-Dev-IP", ip}};
    return c;
  }
  // An empty reply gives a null Json and never reaches the parser.
  static Json post(Client& c, const std::string& path, const Json& body = Json::object()) {
    Response r = c.postJSON(path, body.dump());
    return r.body.empty() ? Json() : parseJson(r.body);
  }
  static Json get(Client& c, const std::string& path) { return parseJson(c.get(path).body); }
  std::string host() const { return "192.168.1.5:" + std::to_string(srv->port()); }
  Json invite(const Json& body) {
    // curl matches cookies by the Host header: send the session cookie by hand.
    Response r = owner->postJSON("/rapi/admin/invite", body.dump(),
                                 RequestOpts{{{"Host", host()}, {"Cookie", "th=dOwner.s-owner"}}});
    return parseJson(r.body);
  }
  static std::string after(const std::string& url, const std::string& mark) {
    auto at = url.find(mark);
    return at == std::string::npos ? "" : url.substr(at + mark.size());
  }
};

TEST_F(Pairing, InvitationsPairNewBrowsers) {
  // Stored as created 4200 s ago and expired 3600 s ago, so it had a life of 600 s and is well
  // past it when claimed below.
  start(Json::array({{{"id", "old1"}, {"hash", hashSecret("expired-token")}, {"role", "admin"}, {"name", ""},
                      {"folder", ""}, {"canUpload", true}, {"expires", now() - 3600}, {"created", now() - 4200}}}));
  Json first = invite({{"role", "admin"}});
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  ASSERT_EQ(first["url"].get<std::string>().rfind("http://" + host() + "/#i=", 0), 0u) << first.dump();
  EXPECT_EQ(first["host"], host());
  std::string token = after(first["url"], "#i=");

  auto phone = browser();
  Json claimed = post(*phone, "/rapi/claim", {{"secret", token}, {"name", "Kai's phone"}});
  ASSERT_EQ(claimed["ok"], true) << claimed.dump();
  EXPECT_EQ(claimed["me"]["name"], "Kai's phone");
  EXPECT_EQ(claimed["me"]["role"], "admin");
  std::string th = phone->cookie("th");
  EXPECT_EQ(th.rfind(claimed["me"]["id"].get<std::string>() + ".", 0), 0u) << th;
  Json me = get(*phone, "/rapi/me");
  EXPECT_EQ(me["paired"], true) << me.dump();

  // A used token is answered like an unknown one, while an expired one gets its own error.
  EXPECT_EQ(post(*browser(), "/rapi/claim", {{"secret", token}})["error"], "E:badInvite:");
  EXPECT_EQ(post(*browser(), "/rapi/claim", {{"secret", "expired-token"}})["error"], "E:inviteExpired:");

  // A second admin invitation ends the first; neither is for the guest overlay.
  std::string a = after(invite({{"role", "admin"}})["url"], "#i=");
  std::string b = after(invite({{"role", "admin"}})["url"], "#i=");
  EXPECT_EQ(post(*browser(), "/rapi/claim", {{"secret", a}})["error"], "E:badInvite:");
  // The refusal must not use up the invitation: the same token b succeeds next from 10.100.0.7.
  Response wrong = browser("10.100.255.7")->postJSON("/rapi/claim", Json{{"secret", b}}.dump());
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, R"({"error":"E:wrongNet_admin:"})");
  EXPECT_EQ(post(*browser("10.100.0.7"), "/rapi/claim", {{"secret", b}})["ok"], true);
}

TEST_F(Pairing, GuestInvitationMakesThePersonAndItsAccount) {
  start();
  Json inv = invite({{"role", "guest"}, {"name", "Mei"}, {"hours", 2}});
  ASSERT_EQ(inv["account"], "Mei") << inv.dump();
  EXPECT_EQ(inv["noPass"], true);
  auto phone = browser("10.100.255.7");
  // The name in the invitation wins over the one the phone sends; an invitation without a name
  // takes the phone's, as in the test above.
  Json claimed = post(*phone, "/rapi/claim", {{"secret", after(inv["url"], "#i=")}, {"name", "whatever"}});
  ASSERT_EQ(claimed["ok"], true) << claimed.dump();
  EXPECT_EQ(claimed["me"]["name"], "Mei");
  EXPECT_EQ(claimed["me"]["role"], "guest");
  EXPECT_FALSE(claimed["me"]["user"].get<std::string>().empty());
  EXPECT_TRUE(std::filesystem::is_directory(base + "/Mei")) << "the person's folder";
  // Read from the file on disk, so this also shows that the account was saved.
  Json accts = parseJson(readFile(srv->dataFile("state.json")))["accounts"];
  ASSERT_EQ(accts.size(), 1u) << accts.dump();
  EXPECT_EQ(accts[0]["name"], "Mei");
}

TEST_F(Pairing, LinkCodesMakeFurtherBrowsersOfOneDevice) {
  start();
  std::vector<std::unique_ptr<Client>> linked;
  // Each code is claimed before the next is made. After six claims linked[0] is out, while
  // linked[1] to linked[5] and the owner's own session still work.
  for (int i = 0; i < 6; i++) {
    Json link = post(*owner, "/rapi/link", {{"target", "lan"}});
    std::string url = link["url"];
    ASSERT_EQ(url.rfind(std::string("http://") + kLanIP + ":" + std::to_string(srv->port()) + "/#l=", 0), 0u)
        << link.dump();
    linked.push_back(browser());
    Json claimed = post(*linked.back(), "/rapi/link/claim", {{"secret", after(url, "#l=")}});
    ASSERT_EQ(claimed["ok"], true) << claimed.dump();
    EXPECT_EQ(claimed["me"]["id"], "dOwner");
  }
  EXPECT_EQ(get(*linked[0], "/rapi/me")["paired"], false) << "the sixth link drops the oldest secret";
  for (size_t i = 1; i < linked.size(); i++) EXPECT_EQ(get(*linked[i], "/rapi/me")["paired"], true) << i;
  EXPECT_EQ(get(*owner, "/rapi/me")["paired"], true);
  EXPECT_EQ(post(*owner, "/rapi/link", {{"target", "tarnlume"}})["error"], "E:noAddr_tarnlume:");
}

TEST_F(Pairing, JoinRequestIsApprovedAndCollected) {
  start();
  // The account has to exist first, since the join request below carries its user name and
  // password.
  ASSERT_EQ(post(*owner, "/rapi/admin/account/add", {{"name", "kim"}, {"pass", "kimpass1"}})["ok"], true);
  auto laptop = browser();
  Json r = post(*laptop, "/rapi/join", {{"name", "Kim's laptop"}, {"user", "kim"}, {"pass", "kimpass1"}});
  EXPECT_EQ(r, Json({{"status", "pending"}, {"net", "lan"}})) << r.dump();
  // "thj" identifies the waiting browser until it collects its approval.
  EXPECT_FALSE(laptop->cookie("thj").empty());

  Json list = get(*owner, "/rapi/admin/requests");
  ASSERT_EQ(list["items"].size(), 1u) << list.dump();
  EXPECT_EQ(list["items"][0]["name"], "Kim's laptop");
  EXPECT_EQ(list["items"][0]["nasUser"], "kim");
  EXPECT_EQ(get(*laptop, "/rapi/join/status")["status"], "pending");

  Json ok = post(*owner, "/rapi/admin/approve", {{"id", list["items"][0]["id"]}, {"role", "guest"}});
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  // The first poll after approval hands over the session: "thj" is cleared and "th" set, so a
  // second poll finds no request and says "none".
  Json st = get(*laptop, "/rapi/join/status");
  EXPECT_EQ(st["status"], "approved") << st.dump();
  EXPECT_EQ(st["role"], "guest");
  EXPECT_EQ(laptop->cookie("thj"), "");
  EXPECT_EQ(laptop->cookie("th").rfind(ok["device"]["id"].get<std::string>() + ".", 0), 0u);
  EXPECT_EQ(get(*laptop, "/rapi/join/status")["status"], "none");
  EXPECT_EQ(get(*laptop, "/rapi/me")["paired"], true);

  // Every try has a new cookie jar but the same address, which differs from the laptop's
  // 192.168.1.20. Three are accepted and the fourth gets 429.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(post(*browser("192.168.1.30"), "/rapi/join", {{"user", "kim"}, {"pass", "kimpass1"}})["status"],
              "pending");
  Response four = browser("192.168.1.30")->postJSON("/rapi/join", Json{{"user", "kim"}, {"pass", "kimpass1"}}.dump());
  EXPECT_EQ(four.status, 429);
  EXPECT_EQ(four.body, R"({"error":"E:tooMany:"})");
}

TEST_F(Pairing, LoginCodeIsApprovedByAPairedDevice) {
  start();
  auto tablet = browser();
  Json qr = post(*tablet, "/rapi/join/qr", {{"name", "Tablet"}});
  std::string code = qr["code"];
  ASSERT_EQ(code.size(), 8u) << qr.dump();
  EXPECT_EQ(qr["expires"], 120);
  EXPECT_EQ(qr["qr"].get<std::string>().rfind("tarnhold://login?c=" + code + "&id=", 0), 0u);

  // Typed as a person might: "ABCD2345" becomes "abcd-2345", so the server has to accept lower
  // case and the dash.
  std::string typed = code.substr(0, 4) + "-" + code.substr(4);
  for (auto& ch : typed) ch = char(std::tolower((unsigned char)ch));
  // Without "go" this only shows who is asking; the tablet stays pending until the second call
  // approves it.
  Json peek = post(*owner, "/rapi/mydev/code", {{"code", typed}});
  EXPECT_EQ(peek["name"], "Tablet") << peek.dump();
  EXPECT_EQ(get(*tablet, "/rapi/join/status")["status"], "pending");
  Json go = post(*owner, "/rapi/mydev/code", {{"code", typed}, {"go", true}});
  EXPECT_EQ(go["ok"], true) << go.dump();
  Json st = get(*tablet, "/rapi/join/status");
  EXPECT_EQ(st["status"], "approved") << st.dump();
  // The tablet named no role; it comes out as admin, like the owner device that approved it.
  EXPECT_EQ(st["role"], "admin");
  EXPECT_EQ(get(*tablet, "/rapi/me")["paired"], true);
}

}  // namespace
}  // namespace th::test
