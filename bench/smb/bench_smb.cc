/*
 * Measures this code's SMB paths against the smbclient tool on one local server, with the same
 * data on both sides. main starts the server and makes the 1 GiB file, then runs raw client reads
 * followed by serving, routes and copies, or just one of the last two. The helpers return either a
 * rate or seconds: oursRead and refRead give MiB per second, while timed, secondsOf and smbclient
 * give seconds, so the callers convert before they compare. Results go through bench::goal, and
 * the process ends with bench::goalStatus.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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
#include "server/reply.h"
#include "server/state.h"
#include "storage/smbserve.h"
#include "storage/smbupload.h"
#include "storage/vfs.h"
#include "support/curl.h"
#include "support/tempdir.h"
#include "support/netns.h"
#include "support/proc.h"
#include "support/smbserver.h"

using namespace th;
using Steady = std::chrono::steady_clock;

namespace {

// The figures printed as MB are counted in this unit of 1,048,576 bytes.
constexpr int64_t kMiB = 1 << 20;

// Writes whole 1 MiB blocks, so size must be a multiple of kMiB for the file to have exactly that
// length; 1.5 MiB would give 2 MiB. The sizes passed here are 1024 and 128 MiB.
void makeFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  std::vector<char> buf(kMiB);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = char(i * 131 + 7);
  for (int64_t done = 0; done < size; done += kMiB) (void)!::write(fd, buf.data(), buf.size());
  ::close(fd);
}

// All reader threads share one logged-in session, each with its own open file and buffer. Login
// and logoff lie outside the timed span, thread start and file open inside it. The result is the
// total in MiB over the wall time: 8 files of 128 MiB in 2 s give 512.
double oursRead(const smb::Creds& c, const std::vector<std::string>& names, int64_t each) {
  auto s = smb::Server::login(c, std::chrono::seconds(15));
  auto t0 = Steady::now();
  std::vector<std::thread> ts;
  for (const std::string& n : names)
    ts.emplace_back([&, n] {
      auto f = s->open("photos", n, smb::Open::read);
      std::vector<char> buf(kMiB);
      int64_t got = 0, r;
      while ((r = f->read(buf.data(), kMiB)) > 0) got += r;
      // A read of 0 or less ends the loop above, so an early end or an error shows up here as a
      // byte count other than each.
      if (got != each) std::printf("  short read of %s: %lld\n", n.c_str(), (long long)got);
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  s->logoff();
  return double(each) * double(names.size()) / kMiB / secs;
}

// Starts one smbclient process per name, all at the same time, so process start and login are part
// of the measured time. The data goes to /dev/null, which keeps local disk writes out of the
// figure.
double refRead(const test::SmbServer& srv, const std::vector<std::string>& names, int64_t each) {
  auto t0 = Steady::now();
  std::vector<std::thread> ts;
  for (const std::string& n : names)
    ts.emplace_back([&, n] {
      std::string out;
      srv.runTool({"smbclient", "//127.0.0.1/photos", "-p", std::to_string(srv.port()), "-U", "alice%secret1", "-c",
                   "get " + n + " /dev/null"},
                  &out);
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  return double(each) * double(names.size()) / kMiB / secs;
}

// Seconds a program takes to its end; negative when it failed.
double timed(const std::vector<std::string>& argv) {
  ProcSpec p;
  p.argv = argv;
  p.timeout = std::chrono::minutes(10);
  // The error output is captured so that it can be printed beside the program's name when the run
  // fails.
  p.captureErr = true;
  auto t0 = Steady::now();
  ProcResult r = runProcess(p);
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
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
  // A yuv420p frame of 640x480 takes 640 * 480 * 1.5 = 460,800 bytes, so 2,330 frames come to
  // 1,073,664,000 bytes, just under 1 GiB.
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
  // The size is taken from the file itself, since the container adds its own bytes to the frames.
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
  // Paths under /smbin/ go to the feed that ffmpeg reads; any other path gets the film, whatever
  // its name. An apiErr is answered with status 500, which curl's -f turns into a failed run.
  http::Server httpd([&](http::ResponseWriter& w, http::Request& r) {
    try {
      if (r.path.rfind("/smbin/", 0) == 0) return serveSMBIn(w, r);
      smbSendFile(w, r, ref, true);
    } catch (const apiErr& e) {
      http::error(w, e.code, 500);
    }
  });
  httpd.serve(listener, nullptr);
  // The listener was opened on port 0, so the system chose the port and it is known only now. It
  // goes into the settings and into the URL for curl.
  settings().port = listener->port();
  const std::string base = "http://127.0.0.1:" + std::to_string(listener->port());

  // refRead returns a rate, and dividing the size by it gives seconds again, the unit timed
  // returns: 1024 MiB at 512 MiB/s is 2 s.
  double ref1 = mb / refRead(srv, {"film.mkv"}, st.st_size);
  double curl = timed({"curl", "-sf", "-o", "/dev/null", base + "/film.mkv"});
  double ff = timed({"ffmpeg", "-v", "error", "-nostdin", "-i", smbInputURL(ref), "-c", "copy", "-f", "null", "-"});
  // timed returns -1 on failure, which would turn the ratios below into nonsense, so one failed
  // goal stands for the whole part.
  if (ref1 <= 0 || curl <= 0 || ff <= 0) {
    bench::goal(false, "serving runs");
    return;
  }
  std::printf("%.0f MB sent by smbSendFile to curl: ours %.0f MB/s, smbclient %.0f MB/s, ratio %.2f (goal >= 1.0)\n",
              mb, mb / curl, mb / ref1, ref1 / curl);
  // Both values are seconds, so reference over ours is the speed ratio: 2 s against 1.6 s gives
  // 1.25.
  bench::goal(ref1 / curl >= 1.0, "a download served from the share at least as fast as smbclient");
  std::printf("%.0f MB read by ffmpeg through /smbin/: ours %.0f MB/s, smbclient %.0f MB/s, ratio %.2f (goal >= 1.0)\n",
              mb, mb / ff, mb / ref1, ref1 / ff);
  bench::goal(ref1 / ff >= 1.0, "the loopback feed at least as fast as smbclient");
  listener->close();
}

// An exception from f passes through to the caller; timedCopy relies on that to report a failed
// copy.
double secondsOf(const std::function<void()>& f) {
  auto t0 = Steady::now();
  f();
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

// smbclient on the photos share with these commands; seconds, negative when it failed.
double smbclient(const test::SmbServer& srv, const std::string& cmds) {
  std::string out;
  int rc = 0;
  ::sync();
  // The timer starts after the sync, so writing out earlier dirty pages is not charged to
  // smbclient.
  double secs = secondsOf([&] {
    rc = srv.runTool({"smbclient", "//127.0.0.1/photos", "-p", std::to_string(srv.port()), "-U", "alice%secret1",
                      "-c", cmds},
                     &out);
  });
  // The output is searched as well as the exit code, so a command that reports an NT_STATUS_ error
  // counts as failed even when the code is 0.
  if (rc != 0 || out.find("NT_STATUS_") != std::string::npos) {
    std::printf("  smbclient %s: %s\n", cmds.c_str(), out.c_str());
    return -1;
  }
  return secs;
}

// Takes seconds for both sides and prints speeds. With ours 4 s and ref 5 s the ratio is 1.25 and
// the goal is met. A zero or negative time on either side fails the goal before any division.
void ratio(const char* what, double mb, double ours, double ref, const char* goalText) {
  if (ours <= 0 || ref <= 0) {
    bench::goal(false, goalText);
    return;
  }
  std::printf("%s: ours %.0f MB/s, smbclient %.0f MB/s, ratio %.2f (goal >= 1.0)\n", what, mb / ours, mb / ref,
              ref / ours);
  bench::goal(ref / ours >= 1.0, goalText);
}

// copyTree of one 1 GiB file to and from the share and of 2,000 small files to it, and a 1 GiB
// upload in 4 MiB chunks through smbUpload behind the HTTP server, against smbclient's put,
// get and mput of the same data. Each side starts with the disk's dirty pages written out, so
// that neither pays for the other's write-back.
void copies(const test::SmbServer& srv) {
  test::DataDirFixture data;
  Mount m;
  m.ID = "bench";
  m.Owner = "@owner";
  m.Host = "127.0.0.1";
  m.Port = srv.port();
  m.Share = "photos";
  m.User = "alice";
  m.Remember = true;
  m.Pass = vaultSeal("secret1");
  mutate([&](State& s) { s.Mounts = Json::array({toJson(m)}); });
  Device d;
  d.ID = "dBench";
  d.Name = "bench";
  d.Role = "admin";
  const smbRef top = parseSMBPath(d, "smb://bench/");
  test::TempDir local;
  const std::string big = local.file("big");
  makeFile(big, 1024 * kMiB);
  // In MiB, the unit ratio expects for its size.
  const double gib = 1024;
  // Seconds of one copyTree; negative when it failed.
  auto timedCopy = [](const vfs& from, const vfs& to) {
    ::sync();
    // A failed copy becomes -1, which ratio turns into a failed goal, so the remaining comparisons
    // still run.
    try {
      return secondsOf([&] { copyTree(from, to); });
    } catch (const std::exception& e) {
      std::printf("  copy failed: %s\n", e.what());
      return -1.0;
    }
  };

  // This time serves twice: as the reference for the copy to the share and, at the end, for the
  // chunked upload of the same file.
  double refPut = smbclient(srv, "put " + big + " put-ref.bin");
  // put.bin stays on the share as the source of both reads below and is removed after them.
  double oursPut = timedCopy(localV(big), smbV(top.child("put.bin")));
  ratio("1 GiB file copied local to share", gib, oursPut, refPut, "a copy to the share at least as fast as put");
  ::unlink((srv.shareDir("photos") + "/put-ref.bin").c_str());

  double refGet = smbclient(srv, "get put.bin " + local.file("get-ref.bin"));
  ::unlink(local.file("get-ref.bin").c_str());
  double oursGet = timedCopy(smbV(top.child("put.bin")), localV(local.file("get.bin")));
  ratio("1 GiB file copied share to local", gib, oursGet, refGet, "a copy from the share at least as fast as get");
  ::unlink(local.file("get.bin").c_str());
  ::unlink((srv.shareDir("photos") + "/put.bin").c_str());

  const std::string many = local.file("many");
  ::mkdir(many.c_str(), 0755);
  int64_t manyBytes = 0;
  for (int i = 0; i < 2000; i++) {
    // Sizes run from 4 to 64 KiB in a fixed scatter that repeats every 61 files: file 0 has 4 KiB,
    // file 1 has 41 and file 2 has 17.
    const int64_t size = (4 + (i * 37) % 61) << 10;
    std::string bytes(size_t(size), char('a' + i % 26));
    int fd = ::open((many + "/f" + std::to_string(i) + ".bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    manyBytes += size;
  }
  // prompt switches off the question smbclient asks for each file, which would otherwise hold up
  // mput. The files land in many-ref, apart from the many folder that copyTree fills.
  double refMput = smbclient(srv, "mkdir many-ref; cd many-ref; lcd " + many + "; prompt; recurse; mput *");
  double oursMany = timedCopy(localV(many), smbV(top.child("many")));
  ratio("2,000 files of 4-64 KiB copied local to share", double(manyBytes) / kMiB, oursMany, refMput,
        "small files to the share at least as fast as mput");

  auto listener = http::Listener::open("127.0.0.1:0");
  http::Server httpd([&](http::ResponseWriter& w, http::Request& r) {
    try {
      // The upload runs as device d, the same admin device that parsed the share's path above.
      writeJSON(w, smbUpload(r, d));
    } catch (const std::exception& e) {
      writeErr(w, e);
    }
  });
  httpd.serve(listener, nullptr);
  test::Client c("http://127.0.0.1:" + std::to_string(listener->port()));
  c.timeoutMs = 120000;
  // The total is a whole multiple of the chunk, so the loop sends 256 full chunks and needs no
  // shorter last one.
  const int64_t chunk = 4 * kMiB, total = 1024 * kMiB;
  int fd = ::open(big.c_str(), O_RDONLY);
  std::string buf(size_t(chunk), '\0');
  bool ok = true;
  ::sync();
  // Reading each chunk from the local file is part of the time, as it is for put.
  double oursUp = secondsOf([&] {
    for (int64_t off = 0; off < total && ok; off += chunk) {
      (void)!::pread(fd, buf.data(), size_t(chunk), off);
      test::Response r = c.post("/rapi/upload?dir=smb%3A%2F%2Fbench%2F&name=up.bin&id=benchup1&offset=" +
                                    std::to_string(off) + "&total=" + std::to_string(total),
                                buf, {.contentType = "application/octet-stream"});
      // The first answer other than 200 ends the loop, and ratio then gets -1 instead of the time
      // of a partial upload.
      ok = r.status == 200;
      if (!ok) std::printf("  upload chunk at %lld: %ld %s\n", (long long)off, r.status, r.body.c_str());
    }
  });
  ::close(fd);
  listener->close();
  ratio("1 GiB uploaded in 4 MiB chunks", gib, ok ? oursUp : -1, refPut, "an upload at least as fast as put");
}

// The real binary: GET /rapi/download of the 1 GiB file of the share against smbclient's get,
// and the time to the first HLS segment of a network video against the same route on a local
// copy of that video.
void routes(const test::SmbServer& srv) {
  test::TempDir home;
  const std::string data = home.file("data"), root = home.file("owner");
  ::mkdir(data.c_str(), 0755);
  ::mkdir(root.c_str(), 0755);
  // Written before the server starts on this data folder. The device entry holds only the hash of
  // s-b; the th cookie below carries the device id and the secret itself, joined by a dot.
  const Json st = {{"base", home.path()}, {"owner", {{"root", root}}}, {"lang", "en"},
                   {"devices", Json::array({{{"id", "dB"}, {"name", "bench"}, {"role", "admin"}, {"hash", hashSecret("s-b")}}})}};
  { std::ofstream(data + "/state.json") << st.dump(); }
  test::ServerProc::Options o;
  o.dataDir = data;
  test::ServerProc bin(o);
  test::Client c(bin.base());
  c.setCookie("th", "dB.s-b");
  c.defaultHeaders = {{"X-TH", "1"}};
  c.timeoutMs = 600000;
  c.postJSON("/rapi/pin/set", R"({"code":"135792"})");
  Json m = parseJson(c.postJSON("/rapi/smb/save", Json{{"addr", "127.0.0.1:" + std::to_string(srv.port()) + "/photos"},
                                                       {"user", "alice"}, {"pass", "secret1"}}.dump()).body);
  // A reply without an id means that the share was not saved, and the paths below are built from
  // that id.
  if (!m.contains("id")) {
    std::printf("routes: cannot register the share: %s\n", m.dump().c_str());
    bench::goal(false, "routes run");
    return;
  }
  const std::string top = "smb://" + m["id"].get<std::string>() + "/";
  const double mb = 1024;
  double ref = mb / refRead(srv, {"big"}, 1024 * kMiB);
  // curl runs outside the test client, so it needs the cookie passed by hand. With -f an HTTP
  // error makes it exit with a failure, and timed returns -1.
  double ours = timed({"curl", "-sf", "-o", "/dev/null", "-H", "Cookie: th=dB.s-b",
                       bin.base() + "/rapi/download?path=" + http::queryEscape(top + "big")});
  ratio("1 GiB through GET /rapi/download", mb, ours, ref, "a network download at least as fast as smbclient");

  const std::string clip = root + "/clip.mp4";
  ProcSpec mk;
  // 60 s at 30 frames per second with a key frame at least every 30 frames, so at least one for
  // each second of video.
  mk.argv = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30:duration=60",
             "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", clip};
  mk.timeout = std::chrono::minutes(5);
  if (!runProcess(mk).ok()) {
    bench::goal(false, "the clip is made");
    return;
  }
  ProcSpec cp;
  // The share gets a copy of the same file, so both sides work from identical video and differ
  // only in where it is read.
  cp.argv = {"cp", clip, srv.shareDir("photos") + "/clip.mp4"};
  runProcess(cp);
  ::chmod((srv.shareDir("photos") + "/clip.mp4").c_str(), 0666);
  // Asks for segment 0 and returns the seconds until the whole answer is there. A status other
  // than 200 is printed, but its time is still returned.
  auto firstSegment = [&](const std::string& path) {
    return secondsOf([&] {
      test::Response r = c.get("/rapi/hls/seg.ts?q=mid&i=0&path=" + http::queryEscape(path));
      if (r.status != 200) std::printf("  seg.ts of %s: %ld\n", path.c_str(), r.status);
    });
  };
  // The first request of each side probes its copy (the probe is cached from then on) and is the
  // first ffmpeg start on it: both are left out, so that the turns compare segment against segment.
  // The turns alternate strictly, each request replacing the other side's session of the device,
  // and each turn's network time is divided by the local time right after it.
  firstSegment(top + "clip.mp4");
  firstSegment(clip);
  // An odd count gives the median a true middle element: with 7 values it is index 3 of the sorted
  // list.
  constexpr int kTurns = 7;
  std::vector<double> net, local, ratios;
  for (int i = 0; i < kTurns; i++) {
    net.push_back(firstSegment(top + "clip.mp4"));
    local.push_back(firstSegment(clip));
    ratios.push_back(net.back() / local.back());
  }
  // Takes its vector by value, so sorting leaves the caller's values in turn order. The vector
  // must not be empty.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The median of the per-turn ratios, not the ratio of the two medians, so a slow spell that
  // covers both halves of a turn largely cancels out.
  const double mid = median(ratios);
  std::printf("first HLS segment, %d turns: network median %.2f s (best %.2f), local median %.2f s (best %.2f), "
              "smb/local median %.2f, spread %.2f-%.2f, of the bests %.2f (goal <= 1.0)\n",
              kTurns, median(net), *std::min_element(net.begin(), net.end()), median(local),
              *std::min_element(local.begin(), local.end()), mid, *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()),
              *std::min_element(net.begin(), net.end()) / *std::min_element(local.begin(), local.end()));
  // This ratio is network time over local time, so lower is better, the reverse of the speed
  // ratios elsewhere.
  bench::goal(mid <= 1.0, "the first segment of a network video as fast as of a local copy");
}

}  // namespace

int main() {
  std::string why;
  // Without the isolated network or the two tools the benchmark is skipped with status 0, so a
  // missing tool does not count as a failed goal.
  if (!test::isolatedNetns(&why, {"smbd", "smbclient"})) {
    std::printf("bench_smb: skipped (%s)\n", why.c_str());
    return 0;
  }
  test::SmbServer srv(4450);
  srv.addUser("alice", "secret1");
  srv.start();
  // Made before the choice of part, because routes reads it from the share just as the full run
  // does.
  makeFile(srv.shareDir("photos") + "/big", 1024 * kMiB);
  // BENCH_SMB_PART=routes runs only the server's routes against smbclient, =copies only the
  // copies and the upload.
  if (const char* part = std::getenv("BENCH_SMB_PART"); part && std::string(part) == "routes") {
    routes(srv);
    return bench::goalStatus();
  }
  if (const char* part = std::getenv("BENCH_SMB_PART"); part && std::string(part) == "copies") {
    copies(srv);
    return bench::goalStatus();
  }
  std::vector<std::string> eight;
  // Eight files of 128 MiB add up to the same 1 GiB as the single large file.
  for (int i = 0; i < 8; i++) {
    eight.push_back("f" + std::to_string(i));
    makeFile(srv.shareDir("photos") + "/" + eight.back(), 128 * kMiB);
  }
  // The port must be the one srv was created with.
  smb::Creds c{"127.0.0.1", 4450, "alice", "secret1", ""};
  // Both values are rates here, not seconds, so the ratios below are ours over the reference, the
  // other way round from ratio().
  double ref1 = refRead(srv, {"big"}, 1024 * kMiB), ours1 = oursRead(c, {"big"}, 1024 * kMiB);
  std::printf("1 GiB in 1 MiB reads: ours %.0f MB/s, smbclient %.0f MB/s, ratio %.2f (goal >= 1.0)\n", ours1, ref1,
              ours1 / ref1);
  bench::goal(ours1 / ref1 >= 1.0, "one large file at least as fast as smbclient");
  double ref8 = refRead(srv, eight, 128 * kMiB), ours8 = oursRead(c, eight, 128 * kMiB);
  std::printf("8 readers of 8 files: ours %.0f MB/s, smbclient x8 %.0f MB/s, ratio %.2f (goal >= 1.0)\n", ours8, ref8,
              ours8 / ref8);
  bench::goal(ours8 / ref8 >= 1.0, "eight readers at least as fast as eight smbclient processes");
  serving(srv);
  routes(srv);
  copies(srv);
  return bench::goalStatus();
}
