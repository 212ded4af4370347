// Vault media in process, each against the same work on the plain file in the same run:
//  - `ffmpeg -i <feed URL> -c copy -f null -` against the same over the plain path, with
//    the plain file over the same loopback HTTP beside them: the ceiling of any input ffmpeg
//    reads over HTTP;
//  - a video thumbnail through the feed (vThumb) against the video thumbnail of the plain
//    path (vThumbOne);
//  - a 24-megapixel JPEG at 360 and 2048 pixels from a vReader against makeThumb on the
//    plain file.
// The feed is served by an HTTP server in this process on a loopback port. BENCH_VIDEO_DIR
// keeps the generated video between runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/http/serve.h"
#include "base/http/server.h"
#include "base/process.h"
#include "base/json.h"
#include "goal.h"
#include "media/cachekey.h"
#include "media/ffmpeg.h"
#include "media/image.h"
#include "media/media_support.h"
#include "media/probe.h"
#include "media/thumb.h"
#include "media/video_list.h"
#include "server/config.h"
#include "support/bench.h"
#include "support/tempdir.h"
#include "vault/feed.h"
#include "vault/keys.h"
#include "vault/media.h"
#include "vault/seams.h"
#include "vault/store.h"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// The plain file `path` uploaded into the vault's top folder as `name`; its id.
std::string upload(const std::shared_ptr<vSess>& s, const std::string& path, const std::string& name) {
  const std::string bytes = th::readFile(path).data;
  auto up = vStartUpload(s, "", name, int64_t(bytes.size()));
  std::unique_lock l(up->mu);
  size_t pos = 0;
  vUploadPart(s, *up, [&](char* b, size_t n) {
    size_t k = std::min(n, bytes.size() - pos);
    std::memcpy(b, bytes.data() + pos, k);
    pos += k;
    return k;
  });
  l.unlock();
  return vFinishUpload(s, up).ID;
}

// The best of `runs` timings of each job, run by turns so that a change in the machine's
// other load falls on all alike; the least disturbed timing of each, in seconds, or -1 for a
// job that failed.
std::vector<double> bestOf(int runs, const std::vector<std::function<bool()>>& jobs) {
  std::vector<double> best(jobs.size(), 1e9);
  for (int i = 0; i < runs; i++)
    for (size_t j = 0; j < jobs.size(); j++) {
      auto t = Steady::now();
      if (!jobs[j]()) best[j] = -1;
      else if (best[j] >= 0) best[j] = std::min(best[j], secondsSince(t));
    }
  return best;
}

template <class A, class B>
std::pair<double, double> bestOfEach(int runs, A&& a, B&& b) {
  auto best = bestOf(runs, {a, b});
  return {best[0], best[1]};
}

bool copyToNull(const std::string& ff, const std::string& input) {
  std::vector<std::string> argv = {ff, "-hide_banner", "-loglevel", "error"};
  for (auto& a : ffInputAny(input)) argv.push_back(a);
  argv.insert(argv.end(), {"-c", "copy", "-f", "null", "-"});
  ProcResult r = runProcess({argv, std::chrono::seconds(600), false, true});
  if (!r.ok()) std::fprintf(stderr, "ffmpeg on %s: %s %s\n", input.c_str(), r.error.c_str(), r.err.c_str());
  return r.ok();
}

void ratioLine(const char* what, double ours, double ref, double goal, bool atMost) {
  const double ratio = ours / ref;
  std::printf("%s: vault %.3f s, plain %.3f s, vault/plain time %.2f (goal %s %.2f)\n", what, ours, ref, ratio,
              atMost ? "<=" : ">=", goal);
  bench::goal(atMost ? ratio <= goal : ratio >= goal, what);
}

}  // namespace

int main() {
  TempDir tmp;
  DataDirFixture data;
  const std::string root = tmp.file("amy");
  fs::create_directories(root);
  data.seedState(Json{{"base", tmp.path()},
                      {"users", Json::array({{{"id", "u0"}, {"name", "Amy"}, {"folder", root}, {"canUpload", true}}})}}
                     .dump());
  Device d;
  d.Name = "bench";
  d.Role = "guest";
  d.User = "u0";
  d.Folder = root;
  d.CanUpload = true;
  auto s = vSessionFor(d.User, vaultCreateIter(d, "24681357", 1000).token);

  const std::string ff = findFFmpeg();
  const std::string movie = benchVideoSource(tmp.file("src"), 60);
  if (ff.empty() || movie.empty()) return 1;

  // The feed on a loopback port of this process, as the server would answer it, and beside
  // it "/plain.mp4", the plain file sent from the page cache.
  auto listener = http::Listener::open("127.0.0.1:0");
  http::Server srv([&movie](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/plain.mp4") return serveVaultIn(w, r);
    const int fd = ::open(movie.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return http::error(w, "gone", 404);
    http::serveFile(w, r, "", 0, fd, fileSize(movie).value_or(0));
    ::close(fd);
  });
  srv.serve(listener, nullptr);
  settings().port = listener->port();
  const std::string plainURL = "http://127.0.0.1:" + std::to_string(listener->port()) + "/plain.mp4";
  const std::string movieID = upload(s, movie, "movie.mp4");

  // 1. ffmpeg reading the whole file: the plain path, the feed, the plain file over HTTP.
  {
    double serverCPU = 1e9;  // this process's CPU time while ffmpeg read the feed
    auto best = bestOf(9, {[&] { return copyToNull(ff, movie); },
                           [&] {
                             // A reference lives 120 s: a fresh one for every run.
                             auto r = vaultInputURL(s, movieID, "movie.mp4");
                             const double cpu = cpuSeconds();
                             const bool ok = copyToNull(ff, r->url);
                             serverCPU = std::min(serverCPU, cpuSeconds() - cpu);
                             return ok;
                           },
                           [&] { return copyToNull(ff, plainURL); }});
    const double plain = best[0], feed = best[1], overHTTP = best[2];
    if (plain < 0 || feed < 0 || overHTTP < 0) return 1;
    const double mb = double(fileSize(movie).value_or(0)) / 1e6;
    std::printf("ffmpeg -c copy of %.0f MB: feed %.0f MB/s, plain path %.0f MB/s, feed/plain speed %.2f (goal >= 0.9)\n",
                mb, mb / feed, mb / plain, plain / feed);
    std::printf("  the plain file over loopback HTTP: %.0f MB/s, %.2f of the plain path's speed; the feed %.2f of it\n",
                mb / overHTTP, plain / overHTTP, overHTTP / feed);
    std::printf("  the feed's side: %.3f s of CPU a run\n", serverCPU);
    bench::goal(plain / feed >= 0.9, "ffmpeg through the feed at 0.9 of the plain path's speed");
  }

  // 2. A video thumbnail: through the feed, against the plain path's thumbnail (its cache
  // file removed before each run so that each makes it anew).
  {
    struct stat st {};
    ::stat(movie.c_str(), &st);
    const std::string made = joinPath(thumbDir("v"), fileKey(movie, st));
    auto [plain, vault] = bestOfEach(
        5,
        [&] {
          for (const char* ext : {".jpg", ".json", ".none"}) ::unlink((made + ext).c_str());
          vThumbOne(movie);
          return isRegularPath(made + ".jpg");
        },
        [&] {
          {
            std::lock_guard l(vaultMu);
            s->thumbs.clear();
          }
          return vThumb(s, movieID, 360).size() > 100;
        });
    if (plain < 0 || vault < 0) return 1;
    ratioLine("video thumbnail", vault, plain, 1.1, true);
  }

  // 3. A 24-megapixel JPEG (6000x4000) at 360 and 2048 pixels.
  {
    const std::string pic = tmp.file("big.jpg");
    writeBytes(pic, encodeJPEG(gradient(6000, 4000), 90));
    const std::string picID = upload(s, pic, "big.jpg");
    const int64_t bytes = fileSize(pic).value_or(0);
    for (int size : {360, 2048}) {
      const std::string dest = tmp.file("t" + std::to_string(size) + ".jpg");
      auto [plain, vault] = bestOfEach(
          9,
          [&] {
            ::unlink(dest.c_str());
            return makeThumb(pic, dest, size).empty();
          },
          [&] {
            auto rd = vOpenFile(s, picID);
            return thumbFromReader(*rd, bytes, ".jpg", size).size() > 100;
          });
      if (plain < 0 || vault < 0) return 1;
      const std::string what = "24-megapixel JPEG at " + std::to_string(size) + " px";
      ratioLine(what.c_str(), vault, plain, 1.1, true);
    }
  }
  listener->close();
  return bench::goalStatus();
}
