/*
 * Drives the AI photo description from start to finish against a fake provider on this machine. A
 * test first lets startWithKey write the photos, keys and state, since the server has to find them
 * when it starts. It then polls the houseAI record in state.json until the expected outcome shows,
 * and only afterwards examines the requests the fake received and the server's log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/codec.h"
#include "base/crypto.h"
#include "media/image.h"
#include "support/fakemsg.h"
#include "support/household.h"
#include "support/wait.h"

namespace th::test {
namespace {

// The last four characters, 4321, are stored openly as keyTail. Everything before them must stay
// out of logs and state, and SECRETPART is an easy marker to search for.
const std::string kKey = "sk-m1t-8w0d1j1n0m5x4426PZWGKHCKWG6176";

// The real binary with the key stored and sealed under a vault key written beforehand, the
// owner agreeing, and the fake provider trusted through SSL_CERT_FILE in the server's own
// environment only.
class CloudE2E : public Household {
 protected:
  // Declared before the fake, so it is destroyed after it and the folder outlives the object that
  // was given its path.
  TempDir fakeDir;
  std::unique_ptr<FakeMessages> fake;

  void startWithKey(int photos, const std::vector<Json>& first = {}) {
    fake = std::make_unique<FakeMessages>(fakeDir.path(), kKey);
    fake->set({{"schema", Json::parse(
                              R"({"type":"object","additionalProperties":false,"required":["caption","tags"],)"
                              R"("properties":{"caption":{"type":"string"},"tags":{"type":"array","items":{"type":"string"}}}})")}});
    if (!first.empty()) fake->next(first);
    const std::string bundle = fakeDir.file("bundle.pem");
    // SSL_CERT_FILE names a single file, so the system roots and the fake's own CA are joined in
    // one. The unnamed stream closes at the end of the statement, which puts the data on disk
    // before the server starts.
    std::ofstream(bundle) << readFile("/etc/ssl/certs/ca-certificates.crt") << "\n" << readFile(fake->ca());
    std::filesystem::create_directories(data);
    const std::string vk = randomBytes(32), nonce = randomBytes(12);
    std::ofstream(data + "/vault.key", std::ios::binary) << vk;
    std::filesystem::permissions(data + "/vault.key", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
    // The nonce travels in front of the sealed bytes, because opening them needs the same 12 bytes
    // again.
    const std::string sealed = b64Encode(nonce + aesGcmSeal(vk, nonce, kKey));
    for (int i = 0; i < photos; i++) {
      Image im;
      im.w = 120;
      im.h = 80;
      // The grey level differs per photo, 40, 70 and 100 for the first three, so no two of them
      // have the same content.
      im.rgb.assign(size_t(im.w) * im.h * 3, uint8_t(40 + i * 30));
      putFile(owner + "/pic" + std::to_string(i) + ".jpg", encodeJPEG(im, 85));
    }
    ServerProc::Options o;
    o.env = {{"TARNHOLD_DEV", "1"}, {"TARNHOLD_AI_BASE", fake->base()}, {"SSL_CERT_FILE", bundle}};
    start({{"owner", {{"root", owner}, {"aiCap", true}}},
           {"houseAI", {{"key", sealed}, {"keyTail", kKey.substr(kKey.size() - 4)}, {"on", true}, {"capUsd", 0}}}},
          o);
  }
  Json houseAI() {
    try {
      return parseJson(readFile(data + "/state.json")).value("houseAI", Json());
    } catch (const std::exception&) {
      return Json();
    }
  }
};

TEST_F(CloudE2E, FirstRoundDescribesThePhotosAndCountsTheMoney) {
  startWithKey(2);
  ASSERT_TRUE(eventually([&] { return houseAI().value("done", 0) == 2; }, std::chrono::seconds(90)))
      << houseAI() << srv->log();
  Json h = houseAI();
  // Two photos at 0.0002 each make 0.0004; the tolerance only absorbs floating-point rounding.
  EXPECT_NEAR(h["spent"].get<double>(), 2 * 0.0002, 1e-12);
  EXPECT_FALSE(h.contains("err"));
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (Json& r : reqs) {
    EXPECT_EQ(r["problem"], "");
    EXPECT_EQ(r["images"], 1);
    EXPECT_EQ(r["headers"]["x-api-key"], kKey);
    // The header is the one place where the key belongs. With it removed, a hit in the rest of the
    // request means the key was sent elsewhere too.
    r["headers"].erase("x-api-key");
    EXPECT_EQ(r.dump().find("SECRETPART"), std::string::npos);
  }
  const std::string hidden = kKey.substr(0, kKey.size() - 4);
  EXPECT_EQ(srv->log().find(hidden), std::string::npos);
  EXPECT_EQ(srv->output().find(hidden), std::string::npos);
  EXPECT_EQ(readFile(data + "/state.json").find(hidden), std::string::npos);
}

TEST_F(CloudE2E, RejectedKeyStopsTheWorker) {
  // Three photos wait but one refusal is queued, so a worker that carried on would show up as a
  // second request.
  startWithKey(3, {fakeError(401, "authentication_error", "invalid x-api-key")});
  ASSERT_TRUE(eventually([&] { return houseAI().value("err", "") == "badKey"; }, std::chrono::seconds(90)))
      << houseAI() << srv->log();
  EXPECT_TRUE(srv->waitFor("AI 照片說明：badKey（401 authentication_error: invalid x-api-key）", 20000));
  EXPECT_EQ(fake->requests(1000).size(), 1u);  // the round stopped and the next one idles
  EXPECT_EQ(houseAI().value("done", 0), 0);
  EXPECT_EQ(srv->log().find(kKey.substr(0, kKey.size() - 4)), std::string::npos);
}

}  // namespace
}  // namespace th::test
