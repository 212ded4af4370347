#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/http/http.h"
#include "media/image.h"
#include "support/fakemsg.h"
#include "support/household.h"
#include "support/timescale.h"
#include "support/wait.h"

namespace th::test {
namespace {

const std::string kGood = "sk-ant-api03-" + std::string(80, 'Q') + "wxyzabcd";

// The real binary with the fake provider trusted through SSL_CERT_FILE in the server's own
// environment only; `extra` goes into the household record, `env` into the process.
class HouseAIE2E : public Household {
 protected:
  TempDir fakeDir;
  std::unique_ptr<FakeMessages> fake;
  std::string vaultKey = randomBytes(32);

  void startFake(Json extra = nullptr, Env env = {}) {
    fake = std::make_unique<FakeMessages>(fakeDir.path(), kGood);
    const std::string bundle = fakeDir.file("bundle.pem");
    std::ofstream(bundle) << readFile("/etc/ssl/certs/ca-certificates.crt") << "\n" << readFile(fake->ca());
    std::filesystem::create_directories(data);
    std::ofstream(data + "/vault.key", std::ios::binary) << vaultKey;
    std::filesystem::permissions(data + "/vault.key",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ServerProc::Options o;
    o.env = {{"TARNHOLD_DEV", "1"}, {"TARNHOLD_AI_BASE", fake->base()}, {"SSL_CERT_FILE", bundle}};
    for (auto& kv : env) o.env.push_back(kv);
    start(extra, o);
  }
  std::string sealed(const std::string& plain) {
    const std::string nonce = randomBytes(12);
    return b64Encode(nonce + aesGcmSeal(vaultKey, nonce, plain));
  }
  Json houseAI() { return parseJson(readFile(data + "/state.json")).value("houseAI", Json()); }
  Response postKey(const Json& body) { return own.c->postJSON("/rapi/admin/houseai/key", body.dump()); }
};

TEST_F(HouseAIE2E, KeyIsCheckedTestedAndSealed) {
  startFake({{"owner", {{"root", owner}, {"aiCap", true}}}});
  struct Refused {
    std::string key, error;
  } refused[] = {
      {"sk-ant-…abcd", "E:houseKey_masked:"},
      {"sk-ant-" + std::string(72, 'k'), "E:houseKey_masked:"},  // 79 characters
      {"sk-live-" + std::string(90, 'k'), "E:houseKey_format:sk-ant-"},
  };
  for (const Refused& r : refused) {
    Response res = postKey({{"key", r.key}});
    EXPECT_EQ(res.status, 400) << r.key;
    EXPECT_EQ(parseJson(res.body)["error"], r.error) << r.key;
  }
  EXPECT_TRUE(fake->requests(300).empty());

  // A key of the right form that the provider does not know.
  Response res = postKey({{"key", "sk-ant-" + std::string(90, 'z')}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(parseJson(res.body)["error"], "E:houseKey_badKey:401 authentication_error: invalid x-api-key");
  ASSERT_FALSE(fake->nextRequest(10000).is_null());
  ASSERT_EQ(fake->requests().size(), 1u);

  // Pasted over two lines with blanks inside.
  const std::string pasted = kGood.substr(0, 30) + "\r\n  " + kGood.substr(30, 40) + " \t" + kGood.substr(70);
  res = postKey({{"key", pasted}});
  ASSERT_EQ(res.status, 200) << res.body;
  Json st = parseJson(res.body);
  EXPECT_TRUE(st["hasKey"]);
  EXPECT_EQ(st["keyTail"], "abcd");
  EXPECT_FALSE(st["on"]);
  ASSERT_FALSE(fake->nextRequest(10000).is_null());
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["x-api-key"], kGood);
  const std::string hidden = kGood.substr(0, kGood.size() - 4);
  EXPECT_EQ(readFile(data + "/state.json").find(hidden), std::string::npos);
  EXPECT_TRUE(srv->waitFor("AI 照片說明：已設定金鑰（…abcd）", 10000));
  EXPECT_EQ(srv->log().find(hidden), std::string::npos);
  EXPECT_EQ(srv->output().find(hidden), std::string::npos);

  // The status is a read route; the key route is not; members never reach either.
  EXPECT_EQ(parseJson(own.c->get("/rapi/admin/houseai").body)["keyTail"], "abcd");
  EXPECT_EQ(own.c->get("/rapi/admin/houseai/key").status, 405);
  EXPECT_EQ(amy.c->postJSON("/rapi/admin/houseai/key", Json{{"remove", true}}.dump()).status, 403);

  st = parseJson(own.c->postJSON("/rapi/admin/houseai/save", Json{{"on", true}}.dump()).body);
  EXPECT_TRUE(st["on"]);
  st = parseJson(postKey({{"remove", true}}).body);
  EXPECT_FALSE(st["hasKey"]);
  EXPECT_EQ(st["keyTail"], "");
  EXPECT_FALSE(st["on"]);
  EXPECT_FALSE(houseAI().contains("key"));

  // A request through the server's public address: refused, and remembered until cleared.
  // A client of its own: curl keeps cookies by the Host header's name.
  Client outside(srv->base());
  RequestOpts pub;
  pub.headers = {{"Host", "203.0.113.7:8867"}, {"Cookie", "th=" + own.id + "." + own.secret}, {"X-TH", "1"}};
  res = outside.postJSON("/rapi/admin/houseai/key", Json{{"key", kGood}}.dump(), pub);
  EXPECT_EQ(parseJson(res.body)["error"], "E:houseExposed:");
  res = postKey({{"key", kGood}});
  EXPECT_EQ(parseJson(res.body)["error"], "E:houseExposed:");
  st = parseJson(own.c->postJSON("/rapi/admin/houseai/pubclear", "{}").body);
  EXPECT_EQ(st["exposure"], Json::array());
  for (const Json& r : fake->requests(300)) ADD_FAILURE() << r.dump();
}

// Describing again holds the request for as long as the provider takes, longer than the
// connection's write stall limit (scaled down here), since that limit counts from the reply.
TEST_F(HouseAIE2E, DescribeAgainOutlastsTheWriteStallLimit) {
  Image im;
  im.w = 120;
  im.h = 80;
  im.rgb.assign(size_t(im.w) * im.h * 3, uint8_t(90));
  const std::string photo = owner + "/pic.jpg";
  putFile(photo, encodeJPEG(im, 85));
  startFake({{"owner", {{"root", owner}, {"aiCap", true}}},
             {"houseAI", {{"key", sealed(kGood)}, {"keyTail", "abcd"}, {"on", false}, {"capUsd", 0}}}},
            timeScaled(0.02));  // a write stall limit of 1.2 s
  fake->set({{"latency", 3000}});

  // Once indexed the photo can be edited; with the switch off nobody describes it meanwhile.
  const std::string q = "/rapi/fileinfo?path=" + http::queryEscape(photo);
  ASSERT_TRUE(eventually([&] { return parseJson(own.c->get(q).body).value("canEdit", false); }, std::chrono::seconds(60)))
      << own.c->get(q).body;
  Response res = own.c->postJSON("/rapi/fileinfo/redo", Json{{"path", photo}}.dump(), RequestOpts{.timeoutMs = 60000});
  ASSERT_EQ(res.status, 200) << res.body << res.error;
  EXPECT_GE(res.totalSeconds, 2.9);
  Json v = parseJson(res.body);
  EXPECT_EQ(v["caption"], "A quiet test picture.");
  EXPECT_EQ(v["ai"], "done");
  EXPECT_EQ(own.c->get("/rapi/fileinfo/redo").status, 405);
  EXPECT_TRUE(srv->waitFor("已重新描述：" + photo, 10000));
}

// In container mode outside a native NAS the on-box model cannot be switched on, and the
// refusal changes nothing; the family's other paths are bad actions, members reach none.
TEST_F(HouseAIE2E, OnBoxModelRefusedInAContainer) {
  startFake({{"owner", {{"root", owner}, {"aiCap", true}}}}, {{"TARNHOLD_DOCKER", "1"}});
  Response res = own.c->postJSON("/rapi/admin/nasai/save", Json{{"on", true}, {"model", "2b"}}.dump());
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(parseJson(res.body)["error"], "E:nasAINA_docker:");
  EXPECT_FALSE(std::filesystem::exists(data + "/nasai.json"));
  Json st = parseJson(own.c->get("/rapi/admin/nasai").body);
  EXPECT_FALSE(st["support"]);
  EXPECT_EQ(st["why"], "docker");
  EXPECT_EQ(st["state"], "off");
  EXPECT_EQ(parseJson(own.c->postJSON("/rapi/admin/nasai/other", "{}").body)["error"], "E:badAction:");
  EXPECT_EQ(amy.c->get("/rapi/admin/nasai").status, 403);
  EXPECT_EQ(own.c->get("/rapi/admin/nasai/save").status, 405);
}

}  // namespace
}  // namespace th::test
