#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/http/http.h"
#include "media/media_support.h"
#include "support/household.h"
#include "support/noise.h"
#include "vault/keys.h"
#include "vault/store.h"

// The household with vaults for Amy and Ben, made here before the server starts with 1,000
// iterations (the count is read from "vault.json"), so that only a create through the route
// pays the full count. The test keeps its own session over Amy's vault to read her index.
namespace th::test {

inline constexpr const char* kPass = "24681357";

class VaultHouse : public Household {
 protected:
  std::string amyCode, benCode;
  std::shared_ptr<vSess> amyLocal;

  void SetUp() override {
    vKeysResetForTest();
    amyCode = prepare(amy, &amyLocal);
    benCode = prepare(ben, nullptr);
  }
  void TearDown() override { vKeysResetForTest(); }

  std::string prepare(Member& m, std::shared_ptr<vSess>* keep) {
    std::filesystem::create_directories(m.folder);
    Device d;
    d.ID = d.Name = m.id;
    d.Role = "guest";
    d.User = m.user;
    d.Folder = m.folder;
    vCreated c = vaultCreateIter(d, kPass, 1000);
    if (keep) *keep = vSessionFor(m.user, c.token);
    return c.code;
  }
  // Starts the server in developer mode with a wrapper around the machine's ffmpeg in tools/:
  // it notes every argument list in <data>/ffargs.log, runs the shell `lines` (which may end
  // in an exec of their own), then runs ffmpeg. Answers a session token of Amy's vault.
  std::string startWrapped(const std::string& lines) {
    std::filesystem::create_directories(data + "/tools");
    writeScript(data + "/tools/ffmpeg", "printf '%s\\n' \"$*\" >> '" + data + "/ffargs.log'\n" + lines +
                                            "exec /usr/bin/ffmpeg \"$@\"\n");
    ServerProc::Options o;
    o.env = {{"TARNHOLD_DEV", "1"}};
    start(nullptr, o);
    amy.c->timeoutMs = 120000;
    return unlock(amy);
  }
  std::string vdir(const Member& m) const { return m.folder + "/.tarnhold-vault"; }
  std::vector<vEntry2> amyIndex() { return vIndexOf(amyLocal); }

  static RequestOpts withToken(const std::string& token) {
    RequestOpts o;
    if (!token.empty()) o.headers = {{"X-Vault", token}};
    return o;
  }
  static Response call(Member& m, const std::string& route, const Json& body, const std::string& token = "") {
    return m.c->postJSON("/rapi/vault/" + route, body.dump(), withToken(token));
  }
  static Json vpost(Member& m, const std::string& route, const Json& body, const std::string& token = "") {
    Response r = call(m, route, body, token);
    return r.body.empty() ? Json() : parseJson(r.body);
  }
  static Json vget(Member& m, const std::string& routeAndQuery, const std::string& token = "") {
    return parseJson(m.c->get("/rapi/vault/" + routeAndQuery, withToken(token)).body);
  }
  std::string unlock(Member& m, const char* pass = kPass) {
    Json r = vpost(m, "unlock", {{"password", pass}});
    EXPECT_TRUE(r.contains("token")) << r.dump();
    return r.value("token", "");
  }
  static Response part(Member& m, const std::string& token, const std::string& query, const std::string& data) {
    RequestOpts o = withToken(token);
    o.contentType = "application/octet-stream";
    return m.c->post("/rapi/vault/upload?" + query, data, o);
  }
  // One upload in a single part; the reply.
  static Json put(Member& m, const std::string& token, const std::string& name, const std::string& parent,
                  const std::string& data) {
    return parseJson(part(m, token,
                          "offset=0&total=" + std::to_string(data.size()) + "&name=" + http::queryEscape(name) +
                              "&parent=" + parent,
                          data)
                         .body);
  }
  static std::string mkdir(Member& m, const std::string& token, const std::string& name,
                           const std::string& parent = "") {
    Json r = vpost(m, "mkdir", {{"name", name}, {"parent", parent}}, token);
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r.value("id", "");
  }
  static std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (auto& i : list["items"]) out.push_back(i["name"]);
    return out;
  }
};

}  // namespace th::test
