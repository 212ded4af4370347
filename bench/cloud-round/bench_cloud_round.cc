// Captions 200 photos whose 640 px thumbnails are already cached, through rounds of the
// household captioner against the fake provider answering at once (inputs, base64, request,
// parse, store, bookkeeping), and posts the same 200 request bodies with one bare curl run to
// the same fake. Prints the time per file of both and the ratio.
// Usage: bench_cloud_round [photos]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ai/claude.h"
#include "ai/cloud.h"
#include "ai/house.h"
#include "ai/inputs.h"
#include "base/process.h"
#include "files/indexer.h"
#include "media/image.h"
#include "server/config.h"
#include "server/seal.h"
#include "server/state.h"
#include "support/fakemsg.h"
#include "support/tempdir.h"
#include "goal.h"

using namespace th;

namespace {
// The same key goes to the fake, into the sealed household settings and into curl's x-api-key
// header, so both runs present one credential.
const std::string kKey = "sk-bench-00000000000000000000";
double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  test::DataDirFixture data;
  test::TempDir tmp;
  // Declared after tmp, so it is destroyed first, while the directory it was given still exists.
  test::FakeMessages fake(tmp.path(), kKey);
  ::setenv("TARNHOLD_DEV", "1", 1);
  ::setenv("TARNHOLD_AI_BASE", fake.base().c_str(), 1);
  // Runs after both setenv calls, so that flags read from the environment see the new values.
  reloadStartFlags();
  claudeSetTestHooks(fake.ca(), std::chrono::milliseconds(0));
  const std::string owner = data.file("base/owner");
  std::filesystem::create_directories(owner);
  mutate([&](State& s) {
    s.Base = data.file("base");
    s.owner().Root = owner;
    s.owner().AICap = true;
  });
  houseMutate([](HouseAI& h) {
    h.Key = vaultSeal(kKey);
    h.On = true;
    h.CapUSD = 0;
  });
  Image im;
  im.w = 1600;
  im.h = 1200;
  for (int i = 0; i < n; i++) {
    im.rgb.assign(size_t(im.w) * im.h * 3, uint8_t(i));
    // Overwrites every 7th byte; as 7 and 3 share no factor, all three colour channels are hit.
    // For photo 2, byte 7 becomes 7 * 31 + 2 = 219. Values wrap at 256, so photo 256 would have
    // the same pixels as photo 0.
    for (size_t p = 0; p < im.rgb.size(); p += 7) im.rgb[p] = uint8_t(p * 31 + i);
    std::ofstream(owner + "/p" + std::to_string(i) + ".jpg", std::ios::binary) << encodeJPEG(im, 85);
  }
  idxUpdate();
  // Done before the clock starts, which keeps decoding and scaling the photos out of the measured
  // time.
  for (int i = 0; i < n; i++) houseThumb(owner + "/p" + std::to_string(i) + ".jpg");

  auto t0 = std::chrono::steady_clock::now();
  // Exactly one second means go on at once; the returned delay is not slept, so it adds nothing to
  // the time. Any other value ends the loop.
  while (houseRound() == std::chrono::seconds(1)) {
  }
  const double ours = since(t0);
  std::vector<Json> reqs = fake.requests();
  // Both times are divided by n below, so a missing or an extra request would falsify the per-file
  // figures.
  if (int(reqs.size()) != n || houseGet().Done != n) {
    std::printf("only %zu requests and %lld captions for %d photos\n", reqs.size(), (long long)houseGet().Done, n);
    return 1;
  }

  const std::string conf = tmp.file("curl.conf");
  {
    // The inner block closes the stream, which flushes the file before curl reads it.
    std::ofstream c(conf);
    for (size_t i = 0; i < reqs.size(); i++) {
      const std::string body = reqs[i]["saved"].get<std::string>();
      // curl's "next" starts a fresh set of options, which is why each request repeats the
      // certificate, headers and output.
      if (i) c << "next\n";
      c << "url = \"" << fake.base() << "/v1/messages\"\n"
        << "cacert = \"" << fake.ca() << "\"\n"
        << "header = \"x-api-key: " << kKey << "\"\n"
        << "header = \"anthropic-version: 2023-06-01\"\n"
        << "header = \"content-type: application/json\"\n"
        << "data-binary = \"@" << body << "\"\n"
        << "output = \"/dev/null\"\n"
        << "silent\n";
    }
  }
  // The config is already written, so this covers only starting curl and its transfers.
  auto t1 = std::chrono::steady_clock::now();
  ProcSpec spec;
  spec.argv = {"curl", "-K", conf};
  spec.timeout = std::chrono::minutes(5);
  spec.captureOut = spec.mergeErr = true;
  ProcResult r = runProcess(spec);
  const double bare = since(t1);
  if (r.exitCode != 0) {
    std::printf("curl failed: %s %s\n", r.error.c_str(), r.out.c_str());
    return 1;
  }
  fake.requests();
  // For example, 300 ms against 250 ms over 200 photos prints 1.50, 1.25 and ratio 1.20.
  std::printf("%d photos: ours %.2f ms per file, bare curl %.2f ms per file, ratio %.2f (target <= 1.5)\n", n,
              ours / n, bare / n, ours / bare);
  bench::goal(ours <= 1.5 * bare, "a round within 1.5x the bare requests");
  claudeSetTestHooks("", std::chrono::milliseconds(0));
  return bench::goalStatus();
}
