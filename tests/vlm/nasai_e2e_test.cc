// The on-box captioner in the real binary: a test catalogue on the local download site, the
// stand-in packed as the server build, a consenting owner with photos. The server sees a still
// /proc/stat in a mount namespace of its own, so that the load of the machine running the tests
// never holds the work back as "busy".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "media/image.h"
#include "support/household.h"
#include "support/mntns.h"
#include "support/timescale.h"
#include "support/wait.h"
#include "vlm/archives.h"
#include "vlm/nginx_site.h"

namespace th::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs the whole path from catalogue to caption. startWith prepares site, catalogue, settings and
// photos and then starts the server, and the test follows its progress through the log and the
// JSON files in the data folder. The site and the work folder are members, so they outlive every
// request the server makes during the test.
class NasAIE2E : public Household {
 protected:
  NginxSite site;
  TempDir work;
  std::unique_ptr<MountNsBin> ns;

  // Publishes the body and returns its catalogue record in one step, so digest and size always fit
  // the served bytes. path selects the nginx location, for example "/slow/" for a limited rate.
  json record(const std::string& name, const std::string& path, const std::string& body, const std::string& archive) {
    writeBytes(site.www() + "/" + name, body);
    return {{"name", name}, {"url", site.url(path + name)}, {"sha256", sha256Hex(body)},
            {"size", int64_t(body.size())}, {"archive", archive}};
  }

  void startWith(int photos) {
    const std::string fake = fs::absolute(fs::path(binPath()).parent_path() / "fake-llama-server").string();
    ASSERT_TRUE(fs::exists(fake)) << fake;
    // Fixed counters: two readings never differ, so no rise in load can be computed from them.
    writeBytes(work.file("stat"), "cpu  100 0 100 800 0 0 0 0 0 0\n");
    ns = std::make_unique<MountNsBin>(std::vector<std::string>{"--bind", work.file("stat") + "=/proc/stat"});
    if (!ns->ok()) GTEST_SKIP() << "no mount namespace here";
    writeArchive(work.file("srv.tgz"), {{"build/bin/llama-server", readFile(fake)}});
    const std::string weights = randomBytes(2 << 20, 7), proj = randomBytes(256 << 10, 8);
    // The inner list holds objects, not key-value pairs, so the JSON library makes it an array:
    // "2b" maps to server build, weights and projector, in that order.
    json cat = {{"2b",
                 {record("srv.tgz", "/r/", readFile(work.file("srv.tgz")), "tgz"),
                  record("small-2b.gguf", "/slow/", weights, ""), record("small-2b-proj.gguf", "/r/", proj, "")}}};
    std::ofstream(work.file("catalog.json")) << cat.dump();
    // The server process gets the test CA as its certificate store through SSL_CERT_FILE; without
    // it the https downloads would fail on an unknown issuer.
    const std::string bundle = work.file("bundle.pem");
    std::ofstream(bundle) << readFile(site.ca());
    fs::create_directories(data);
    std::ofstream(data + "/nasai.json") << R"({"on": true, "model": "2b"})";
    for (int i = 0; i < photos; i++) {
      Image im;
      im.w = 120;
      im.h = 80;
      // A grey level per photo, 40 for the first and 70 for the second, so that the files differ
      // in content.
      im.rgb.assign(size_t(im.w) * im.h * 3, uint8_t(40 + i * 30));
      putFile(owner + "/pic" + std::to_string(i) + ".jpg", encodeJPEG(im, 85));
    }
    ServerProc::Options o;
    // This assignment replaces the list, so it has to come before the variables added below.
    o.env = timeScaled(0.05);
    o.env.push_back({"TARNHOLD_VLM_CATALOG", work.file("catalog.json")});
    o.env.push_back({"TARNHOLD_NASAI_DELAY", "0"});
    o.env.push_back({"SSL_CERT_FILE", bundle});
    start({{"owner", {{"root", owner}, {"aiCap", true}}}}, o);
  }
  // Exceptions are off: text that does not parse, such as a file caught in the middle of a write,
  // gives a discarded value instead of ending the test.
  json fileJson(const std::string& name) {
    return json::parse(readFile(data + "/" + name), nullptr, false);
  }
};

TEST_F(NasAIE2E, DownloadsStartsAtLowPriorityAndWritesCaptions) {
  startWith(2);
  // A skip or a failed ASSERT inside startWith returns from that helper only, so the test has to
  // stop by itself.
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return fileJson("nasai.json").value("done", 0) == 2; }, std::chrono::seconds(90)))
      << srv->log();
  ASSERT_TRUE(srv->waitFor("AI 描述（這台）：nas:qwen3-vl-2b 寫了 2 個", 20000)) << srv->log();
  const std::string log = srv->log();
  size_t at = 0;
  for (const char* step : {"AI 描述（這台）：開始下載 Qwen3-VL-2B（0.0 GB）", "small-2b.gguf 下載好了",
                           "AI 描述（這台）：Qwen3-VL-2B 載入好了（顯示卡層數 0）",
                           "AI 描述（這台）：nas:qwen3-vl-2b 測試一張", "AI 描述（這台）：nas:qwen3-vl-2b 寫了 2 個"}) {
    // The search starts at the previous hit, so the steps must appear in this order and not merely
    // somewhere in the log.
    size_t p = log.find(step, at);
    ASSERT_NE(p, std::string::npos) << step << "\n" << log;
    at = p;
  }
  const json cfg = fileJson("nasai.json");
  EXPECT_EQ(cfg["confirmed"], "2b");
  EXPECT_EQ(cfg["testModel"], "2b");
  // The stand-in: nice 19, one thread less than the machine has.
  const json rec = fileJson("tools/vlm/bin/fake-llama.record.json");
  EXPECT_EQ(rec["nice"], 19);
  const std::vector<std::string> args = rec["args"];
  auto t = std::find(args.begin(), args.end(), "-t");
  ASSERT_NE(t, args.end());
  // With 8 hardware threads this expects "7". The max covers a single-core machine and
  // hardware_concurrency() returning 0 when the count is unknown.
  EXPECT_EQ(*(t + 1), std::to_string(std::max(1, int(std::thread::hardware_concurrency()) - 1)));
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "-m") + 1), data + "/tools/vlm/small-2b.gguf");
  // The writers' register names the box (written after the scaled quiet spell).
  ASSERT_TRUE(eventually([&] { return fileJson("aidevs.json").is_object() && fileJson("aidevs.json").contains("nas"); },
                         std::chrono::seconds(30)));
  const json nas = fileJson("aidevs.json")["nas"];
  EXPECT_EQ(nas["name"], "Tarnhold");
  EXPECT_EQ(nas["kind"], "nas");
  EXPECT_EQ(nas["model"], "qwen3-vl-2b");
  // Two captions, one for each photo startWith stored.
  EXPECT_EQ(nas["n"], 2);
}

}  // namespace
}  // namespace th::test
