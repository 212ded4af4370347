#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/process.h"
#include "goal.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/seal.h"
#include "storage/smb/client.h"
#include "storage/smbserve.h"
#include "support/tempdir.h"
#include "support/netns.h"
#include "support/smbserver.h"

using namespace th;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kMiB = 1 << 20;

void makeFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  std::vector<char> buf(kMiB);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = char(i * 131 + 7);
  for (int64_t done = 0; done < size; done += kMiB) (void)!::write(fd, buf.data(), buf.size());
  ::close(fd);
}

double oursRead(const smb::Creds& c, const std::vector<std::string>& names, int64_t each) {
  auto s = smb::Server::login(c, std::chrono::seconds(15));
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (const std::string& n : names)
    ts.emplace_back([&, n] {
      auto f = s->open("photos", n, smb::Open::read);
      std::vector<char> buf(kMiB);
      int64_t got = 0, r;
      while ((r = f->read(buf.data(), kMiB)) > 0) got += r;
      if (got != each) std::printf("  short read of %s: %lld\n", n.c_str(), (long long)got);
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  s->logoff();
  return double(each) * double(names.size()) / kMiB / secs;
}

double refRead(const test::SmbServer& srv, const std::vector<std::string>& names, int64_t each) {
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (const std::string& n : names)
    ts.emplace_back([&, n] {
      std::string out;
      srv.runTool({"smbclient", "//127.0.0.1/photos", "-p", std::to_string(srv.port()), "-U", "alice%secret1", "-c",
                   "get " + n + " /dev/null"},
                  &out);
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return double(each) * double(names.size()) / kMiB / secs;
}

// Seconds a program takes to its end; negative when it failed.
double timed(const std::vector<std::string>& argv) {
  ProcSpec p;
  p.argv = argv;
  p.timeout = std::chrono::minutes(10);
  p.captureErr = true;
  auto t0 = Clock::now();
  ProcResult r = runProcess(p);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r.ok()) std::printf("  %s: %s %s\n", argv[0].c_str(), r.error.c_str(), r.err.c_str());
  return r.ok() ? secs : -1;
}

// The same film served through smbSendFile to curl and through the /smbin/ feed to ffmpeg, by
// the platform's HTTP server on loopback, against smbclient's get.
void serving(const test::SmbServer& srv) {
  test::TempDir data;
  settings().dataDir = data.path();
  const std::string film = srv.shareDir("photos") + "/film.mkv";
  // Raw video frames: a 1 GiB file that ffmpeg copies without decoding.
  ProcSpec mk;
  mk.argv = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=25",
             "-frames:v", "2330", "-c:v", "rawvideo", "-pix_fmt", "yuv420p", film};
  mk.timeout = std::chrono::minutes(5);
  if (!runProcess(mk).ok()) {
    std::printf("serving: cannot make the film\n");
    return;
  }
  struct stat st;
  ::stat(film.c_str(), &st);
  ::chmod(film.c_str(), 0666);
  const double mb = double(st.st_size) / kMiB;

  smbRef ref;
  ref.M.ID = "bench";
  ref.M.Host = "127.0.0.1";
  ref.M.Port = srv.port();
  ref.M.Share = "photos";
  ref.M.User = "alice";
  ref.M.Remember = true;
  ref.M.Pass = vaultSeal("secret1");
  ref.Share = "photos";
  ref.Rel = "film.mkv";
  auto listener = http::Listener::open("127.0.0.1:0");
  http::Server httpd([&](http::ResponseWriter& w, http::Request& r) {
    try {
      if (r.path.rfind("/smbin/", 0) == 0) return serveSMBIn(w, r);
      smbSendFile(w, r, ref, true);
    } catch (const apiErr& e) {
      http::error(w, e.code, 500);
    }
  });
  httpd.serve(listener, nullptr);
  settings().port = listener->port();
  const std::string base = "http://127.0.0.1:" + std::to_string(listener->port());

  double ref1 = mb / refRead(srv, {"film.mkv"}, st.st_size);
  double curl = timed({"curl", "-sf", "-o", "/dev/null", base + "/film.mkv"});
  double ff = timed({"ffmpeg", "-v", "error", "-nostdin", "-i", smbInputURL(ref), "-c", "copy", "-f", "null", "-"});
  if (ref1 <= 0 || curl <= 0 || ff <= 0) {
    bench::goal(false, "serving runs");
    return;
  }
  std::printf("%.0f MB sent by smbSendFile to curl: ours %.0f MB/s, smbclient %.0f MB/s, ratio %.2f (goal >= 1.0)\n",
              mb, mb / curl, mb / ref1, ref1 / curl);
  bench::goal(ref1 / curl >= 1.0, "a download served from the share at least as fast as smbclient");
  std::printf("%.0f MB read by ffmpeg through /smbin/: ours %.0f MB/s, smbclient %.0f MB/s, ratio %.2f (goal >= 1.0)\n",
              mb, mb / ff, mb / ref1, ref1 / ff);
  bench::goal(ref1 / ff >= 1.0, "the loopback feed at least as fast as smbclient");
  listener->close();
}

}  // namespace

int main() {
  std::string why;
  if (!test::isolatedNetns(&why, {"smbd", "smbclient"})) {
    std::printf("bench_smb: skipped (%s)\n", why.c_str());
    return 0;
  }
  test::SmbServer srv(4450);
  srv.addUser("alice", "secret1");
  srv.start();
  makeFile(srv.shareDir("photos") + "/big", 1024 * kMiB);
  std::vector<std::string> eight;
  for (int i = 0; i < 8; i++) {
    eight.push_back("f" + std::to_string(i));
    makeFile(srv.shareDir("photos") + "/" + eight.back(), 128 * kMiB);
  }
  smb::Creds c{"127.0.0.1", 4450, "alice", "secret1", ""};
  double ref1 = refRead(srv, {"big"}, 1024 * kMiB), ours1 = oursRead(c, {"big"}, 1024 * kMiB);
  std::printf("1 GiB in 1 MiB reads: ours %.0f MB/s, smbclient %.0f MB/s, ratio %.2f (goal >= 1.0)\n", ours1, ref1,
              ours1 / ref1);
  bench::goal(ours1 / ref1 >= 1.0, "one large file at least as fast as smbclient");
  double ref8 = refRead(srv, eight, 128 * kMiB), ours8 = oursRead(c, eight, 128 * kMiB);
  std::printf("8 readers of 8 files: ours %.0f MB/s, smbclient x8 %.0f MB/s, ratio %.2f (goal >= 1.0)\n", ours8, ref8,
              ours8 / ref8);
  bench::goal(ours8 / ref8 >= 1.0, "eight readers at least as fast as eight smbclient processes");
  serving(srv);
  return bench::goalStatus();
}
