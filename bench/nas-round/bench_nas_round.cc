// Captions photos whose 640 px thumbnails are already cached through rounds of the on-box
// captioner against the stand-in llama-server answering at once (inputs, lease, request, parse,
// store, bookkeeping), and posts the same request bodies by bare curl to the same stand-in.
// Like with like: the photos go in blocks, each block first through the rounds and then, with
// the bodies the stand-in received, through one curl run, so load changes of the machine fall
// on both; the median of the blocks' ratios is the figure. The processor time of each side
// (this process or curl, and the stand-in) is printed beside the wall time.
// Usage: bench_nas_round [photos] [blocks]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }
// Processor time (user and system) of this process with all its threads.
double selfCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return ms(u.ru_utime) + ms(u.ru_stime);
}
// Processor time of the children waited for (each curl run).
double childCpuMs() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return ms(u.ru_utime) + ms(u.ru_stime);
}
// Processor time of a running process (the stand-in), from /proc.
double pidCpuMs(int pid) {
  std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(stat.substr(p + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> f; i++) {
    if (i == 14) utime = std::atof(f.c_str());
    if (i == 15) stime = std::atof(f.c_str());
  }
  return (utime + stime) * 1e3 / double(sysconf(_SC_CLK_TCK));
}
// One curl run over a block's requests. The stand-in answers every request with
// "Connection: close", so curl opens a connection per request as our client does; curl runs
// at this program's priority, as the rounds do, and the stand-in is the same for both.
ProcSpec spec(const std::string& conf) {
  ProcSpec s;
  s.argv = {"curl", "-K", conf};
  s.timeout = std::chrono::minutes(5);
  s.captureOut = s.mergeErr = true;
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  const int n = std::max(1, argc > 1 ? std::atoi(argv[1]) : 1000);
  const int blocks = std::max(1, argc > 2 ? std::atoi(argv[2]) : 10);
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
  std::shared_ptr<vlm::Proc> server = nasEnsureProc(m, &err);
  if (!server) {
    std::printf("the stand-in did not start: %s\n", err.c_str());
    return 1;
  }
  // The stand-in answers both sides; at nice 19 its share of a loaded machine, not our work,
  // would set both times, so it runs at this program's priority, as curl does.
  const int prio = getpriority(PRIO_PROCESS, 0);
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(server->Pid()) + "/task"))
    (void)setpriority(PRIO_PROCESS, id_t(std::stoi(t.path().filename().string())), prio);

  const std::string requests = vlm + "/bin/fake-llama.requests.jsonl";
  const auto rec = nlohmann::json::parse(test::readFile(vlm + "/bin/fake-llama.record.json"));
  std::string base;
  for (size_t i = 0; i + 1 < rec["args"].size(); i++)
    if (rec["args"][i] == "--port") base = "http://127.0.0.1:" + rec["args"][i + 1].get<std::string>();

  // Blocks of ours and of curl in turns, so that a change of the machine's load falls on both.
  const int per = (n + blocks - 1) / blocks;
  std::vector<double> ratios, cpuRatios;
  double oursMs = 0, bareMs = 0, oursCpu = 0, oursStandIn = 0, bareCpu = 0, bareStandIn = 0;
  size_t read = 0;
  int sent = 0;
  for (int b = 0; b < blocks && sent < n; b++) {
    const int want = std::min(n, sent + per);
    const double c0 = selfCpuMs(), s0 = pidCpuMs(server->Pid());
    auto t0 = std::chrono::steady_clock::now();
    while (nasAIGet().Done < want && nasAIRound() == std::chrono::seconds(2)) {
    }
    const double ours = since(t0), ourCpu = selfCpuMs() - c0, ourSrv = pidCpuMs(server->Pid()) - s0;
    const std::string all = test::readFile(requests);
    std::vector<std::string> bodies;
    for (size_t e; (e = all.find('\n', read)) != std::string::npos; read = e + 1)
      bodies.push_back(all.substr(read, e - read));
    if (nasAIGet().Done != want || int(bodies.size()) != want - sent) {
      std::printf("block %d: %zu requests and %d captions, not %d (%s)\n", b, bodies.size(), nasAIGet().Done, want,
                  nasLiveGet().State.c_str());
      return 1;
    }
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
    const double k0 = childCpuMs(), z0 = pidCpuMs(server->Pid());
    auto t1 = std::chrono::steady_clock::now();
    ProcResult r = runProcess(spec(conf));
    const double bare = since(t1), curlCpu = childCpuMs() - k0, curlSrv = pidCpuMs(server->Pid()) - z0;
    if (r.exitCode != 0) {
      std::printf("curl failed: %s %s\n", r.error.c_str(), r.out.c_str());
      return 1;
    }
    const int k = want - sent;
    std::printf("block %d (%d files): ours %.2f ms/file (cpu %.2f + stand-in %.2f), curl %.2f ms/file (cpu %.2f + "
                "stand-in %.2f), ratio %.2f\n",
                b, k, ours / k, ourCpu / k, ourSrv / k, bare / k, curlCpu / k, curlSrv / k, ours / bare);
    std::fflush(stdout);
    ratios.push_back(ours / bare);
    cpuRatios.push_back((ourCpu + ourSrv) / (curlCpu + curlSrv));
    oursMs += ours, bareMs += bare, oursCpu += ourCpu, oursStandIn += ourSrv, bareCpu += curlCpu, bareStandIn += curlSrv;
    sent = want;
    // Only this block's bodies are kept.
    std::ofstream(requests, std::ios::trunc).close();
    read = 0;
  }
  nasStopProc("bench");
  const double ratio = median(ratios);
  std::printf("%d photos in %zu blocks: ours %.2f ms per file (cpu %.2f + stand-in %.2f), bare curl %.2f ms per file "
              "(cpu %.2f + stand-in %.2f); ratio median %.2f (blocks %.2f-%.2f), cpu ratio median %.2f; "
              "target <= 1.5\n",
              n, ratios.size(), oursMs / n, oursCpu / n, oursStandIn / n, bareMs / n, bareCpu / n, bareStandIn / n, ratio,
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              median(cpuRatios));
  bench::goal(ratio <= 1.5, "rounds within 1.5x the bare requests");
  return bench::goalStatus();
}
