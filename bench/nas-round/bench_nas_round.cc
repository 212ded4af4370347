// Captions photos whose 640 px thumbnails are already cached through rounds of the on-box
// captioner against the stand-in llama-server answering at once (inputs, lease, request, parse,
// store, bookkeeping), and posts the same request bodies with one bare curl run to the same
// stand-in. Prints the time per file of both and the ratio.
// Usage: bench_nas_round [photos]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ai/inputs.h"
#include "ai/nas.h"
#include "base/crypto.h"
#include "base/process.h"
#include "files/indexer.h"
#include "media/image.h"
#include "server/config.h"
#include "server/state.h"
#include "support/proc.h"
#include "support/tempdir.h"
#include "goal.h"

using namespace th;
namespace fs = std::filesystem;

namespace {
double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  test::DataDirFixture data;
  test::TempDir tmp;
  const std::string owner = data.file("base/owner"), vlm = data.file("tools/vlm");
  fs::create_directories(owner);
  fs::create_directories(vlm + "/bin");
  const std::string fake = fs::absolute(fs::path(test::binPath()).parent_path() / "fake-llama-server").string();
  fs::create_symlink(fake, vlm + "/bin/llama-server");
  const std::string weights = "weights";
  std::ofstream(vlm + "/w.gguf") << weights;
  std::ofstream(vlm + "/w.gguf.ok") << sha256Hex(weights);
  mutate([&](State& s) {
    s.Base = data.file("base");
    s.owner().Root = owner;
    s.owner().AICap = true;
  });
  auto& h = nasTestHooks();
  h.hardware = [] {
    nasHWInfo hw;
    hw.RAM = 16ULL << 30;
    hw.Level = "weak";
    return hw;
  };
  h.support = [] { return nasSupport{true, "", ""}; };
  h.playing = [] { return false; };
  h.freeSpace = [](uint64_t* free, std::string*) { return *free = 1ULL << 40, true; };
  h.installer = [weights](vlm::Installer& inst) {
    inst.FileList = [weights](const vlm::Model&) {
      return std::vector<vlm::File>{{"w.gguf", "", sha256Hex(weights), int64_t(weights.size()), ""}};
    };
  };
  nasAIMutate([](nasAICfg& c) { c.On = true; });

  Image im;
  im.w = 1600;
  im.h = 1200;
  for (int i = 0; i < n; i++) {
    im.rgb.assign(size_t(im.w) * im.h * 3, uint8_t(i));
    for (size_t p = 0; p < im.rgb.size(); p += 7) im.rgb[p] = uint8_t(p * 31 + i);
    std::ofstream(owner + "/p" + std::to_string(i) + ".jpg", std::ios::binary) << encodeJPEG(im, 85);
  }
  idxUpdate();
  for (int i = 0; i < n; i++) houseThumb(owner + "/p" + std::to_string(i) + ".jpg");
  // The server's start is not part of the time per file.
  vlm::Model m = nasAIModel(nasAIGet());
  std::string err;
  if (!nasEnsureProc(m, &err)) {
    std::printf("the stand-in did not start: %s\n", err.c_str());
    return 1;
  }

  auto t0 = std::chrono::steady_clock::now();
  while (nasAIRound() == std::chrono::seconds(2)) {
  }
  const double ours = since(t0);
  const std::string all = test::readFile(vlm + "/bin/fake-llama.requests.jsonl");
  std::vector<std::string> bodies;
  for (size_t p = 0, e; (e = all.find('\n', p)) != std::string::npos; p = e + 1) bodies.push_back(all.substr(p, e - p));
  if (int(bodies.size()) != n || nasAIGet().Done != n) {
    std::printf("only %zu requests and %d captions for %d photos (%s)\n", bodies.size(), nasAIGet().Done, n,
                nasLiveGet().State.c_str());
    return 1;
  }
  const std::string record = test::readFile(vlm + "/bin/fake-llama.record.json");
  const auto rec = nlohmann::json::parse(record);
  std::string base;
  for (size_t i = 0; i + 1 < rec["args"].size(); i++)
    if (rec["args"][i] == "--port") base = "http://127.0.0.1:" + rec["args"][i + 1].get<std::string>();

  const std::string conf = tmp.file("curl.conf");
  {
    std::ofstream c(conf);
    for (size_t i = 0; i < bodies.size(); i++) {
      const std::string body = tmp.file("b" + std::to_string(i) + ".json");
      std::ofstream(body, std::ios::binary) << bodies[i];
      if (i) c << "next\n";
      c << "url = \"" << base << "/v1/chat/completions\"\n"
        << "header = \"Content-Type: application/json\"\n"
        << "data-binary = \"@" << body << "\"\n"
        << "output = \"/dev/null\"\n"
        << "silent\n";
    }
  }
  auto t1 = std::chrono::steady_clock::now();
  ProcSpec spec;
  spec.argv = {"curl", "-K", conf};
  spec.timeout = std::chrono::minutes(5);
  spec.captureOut = spec.mergeErr = true;
  ProcResult r = runProcess(spec);
  const double bare = since(t1);
  nasStopProc("bench");
  if (r.exitCode != 0) {
    std::printf("curl failed: %s %s\n", r.error.c_str(), r.out.c_str());
    return 1;
  }
  std::printf("%d photos: ours %.2f ms per file, bare curl %.2f ms per file, ratio %.2f (target <= 1.5)\n", n,
              ours / n, bare / n, ours / bare);
  bench::goal(ours <= 1.5 * bare, "rounds within 1.5x the bare requests");
  return bench::goalStatus();
}
