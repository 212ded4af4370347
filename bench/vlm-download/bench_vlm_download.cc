#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "goal.h"
#include "vlm/archives.h"
#include "vlm/install.h"
#include "vlm/nginx_site.h"

using namespace th;
using Steady = std::chrono::steady_clock;

namespace {

double secondsSince(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

std::string sha256Of(const std::string& path) {
  auto r = runProcess({.argv = {"sha256sum", path}, .captureOut = true});
  // sha256sum prints 64 hex digits ahead of the file name. If it prints nothing, the result is an
  // empty string, which matches no real sum.
  return r.out.substr(0, 64);
}

}  // namespace

int main() {
  const int64_t size = int64_t(2) << 30;
  test::NginxSite site;
  test::TempDir tmp;
  const std::string src = site.www() + "/big.gguf";
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string piece = test::randomBytes(1 << 20, 5);
    for (int64_t done = 0; done < size; done += int64_t(piece.size())) {
      std::string p = piece;
      std::memcpy(p.data(), &done, sizeof done);  // no two pieces alike
      writeAll(fd, p);
    }
    ::close(fd);
  }
  const std::string sha = sha256Of(src);
  vlm::Installer inst{.Dir = tmp.file("vlm"), .GOOS = "linux", .GOARCH = "amd64", .CAFile = site.ca()};
  std::filesystem::create_directories(inst.Dir);
  const vlm::File f{"big.gguf", site.url("/r/big.gguf"), sha, size, ""};

  auto t0 = Steady::now();
  std::string err = inst.download(Context::background(), inst.Dir + "/big.gguf", nullptr, f);
  const double ours = secondsSince(t0);
  if (!err.empty()) {
    std::printf("download failed: %s\n", err.c_str());
    return 1;
  }
  ::unlink((inst.Dir + "/big.gguf").c_str());

  t0 = Steady::now();
  auto c = runProcess({.argv = {"curl", "-sS", "--cacert", site.ca(), "-o", tmp.file("curl.gguf"), f.URL}});
  // Hashed inside the timed span, because the installer's time covers its own check too.
  const std::string check = sha256Of(tmp.file("curl.gguf"));
  const double ref = secondsSince(t0);
  // A short or damaged copy must not serve as the reference, so the sum is compared as well as
  // curl's status.
  if (!c.ok() || check != sha) {
    std::printf("curl failed: %s\n", c.error.c_str());
    return 1;
  }
  ::unlink(tmp.file("curl.gguf").c_str());
  const double ratio = ours / ref;
  std::printf("download 2 GiB with its SHA-256 check: ours %.2f s, curl -o + sha256sum %.2f s, ratio %.2f (goal <= 1.2)\n",
              ours, ref, ratio);
  bench::goal(ratio <= 1.2, "download within 1.2x of curl + sha256sum");

  // Ready and Need read markers and one stat per file: finished, sparse files of the exact sizes.
  auto models = vlm::Models();
  // Gives every listed file the same made-up sum as the .ok markers written below, so that list
  // and markers agree without hashing anything.
  inst.FileList = [](const vlm::Model& m) {
    std::vector<vlm::File> out{m.Weights, m.MMProj};
    for (auto& x : out) x.SHA = std::string(64, 'a');
    return out;
  };
  for (auto& m : models)
    for (auto* x : {&m.Weights, &m.MMProj}) {
      writeFileDirect(inst.Dir + "/" + x->Name + ".ok", std::string(64, 'a'), 0600);
      // ftruncate sets the full length without writing data, so the files take almost no disk
      // space.
      int fd = ::open((inst.Dir + "/" + x->Name).c_str(), O_WRONLY | O_CREAT, 0600);
      (void)!::ftruncate(fd, x->Size);
      ::close(fd);
    }
  std::filesystem::create_directories(inst.BinDir());
  writeFileDirect(inst.ServerExe(), "", 0700);
  const int rounds = 2000;
  for (auto& m : models) {
    t0 = Steady::now();
    bool ready = true;
    int64_t need = 0;
    // Ready stands first in the && so that it still runs after an earlier false; the other way
    // round, the remaining rounds would skip it and look faster.
    for (int i = 0; i < rounds; ++i) ready = inst.Ready(m) && ready, need += inst.Need(m);
    const double each = secondsSince(t0) / rounds * 1e3;
    std::printf("Ready and Need of %s: %.3f ms together (goal under 1 ms each)%s\n", m.ID.c_str(), each,
                ready && need == 0 ? "" : " (not ready?)");
    // The time covers both calls, hence 2.0 for a goal of 1 ms each.
    bench::goal(each < 2.0, "Ready and Need under 1 ms each");
  }
  return bench::goalStatus();
}
