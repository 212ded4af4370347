// Vault video streaming as a player feels it, through the real server on loopback, against the
// same file played through the ordinary video routes in the same run:
//  - the time to the first HLS segment of a fresh session at "mid", and to segment 15 after
//    a seek;
//  - the sustained rate of the fragmented-MP4 stream;
//  - the decryption of a 6-second 1080p segment in process against `openssl enc -d`.
// BENCH_VIDEO_DIR keeps the generated source between runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/process.h"
#include "media/hls.h"
#include "support/bench.h"
#include "support/clips.h"
#include "support/tempdir.h"
#include "vault/stream.h"
#include "goal.h"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kSeek = 15;
constexpr int kStreamFrom = 60;
constexpr int64_t kPart = 32 << 20;  // a multiple of the vault's chunk

double timed(Client& c, const std::string& url, long* status = nullptr) {
  auto t0 = Steady::now();
  Response r = c.get(url);
  if (status) *status = r.status;
  return secondsSince(t0);
}

double rate(Client& c, const std::string& url) {
  int64_t bytes = 0;
  RequestOpts o;
  o.onData = [&](std::string_view d) { bytes += int64_t(d.size()); };
  auto t0 = Steady::now();
  c.get(url, o);
  return double(bytes) / secondsSince(t0) / 1e6;
}

std::string ivHex(int n) {
  char b[40];
  std::snprintf(b, sizeof b, "%016x%016x", 0, n);
  return b;
}

}  // namespace

int main() {
  TempDir tmp;
  const std::string src = benchVideoSource(tmp.file("src"), 150);
  if (src.empty()) return 1;
  const std::string base = tmp.file("base"), root = base + "/owner", data = tmp.file("data");
  fs::create_directories(root);
  fs::create_directories(data);
  const std::string movie = root + "/movie.mp4";
  fs::copy_file(src, movie);
  Client c;
  c.timeoutMs = 300000;
  auto srv = startOwnerServer(data, base, root, c);

  Json made = parseJson(c.postJSON("/rapi/vault/create", R"({"password":"24681357"})").body);
  const std::string tok = made.value("token", "");
  const std::string bytes = th::readFile(movie).data;
  RequestOpts up;
  up.headers = {{"X-Vault", tok}};
  up.contentType = "application/octet-stream";
  std::string uid, id;
  for (int64_t off = 0; off < int64_t(bytes.size()); off += kPart) {
    std::string q = "/rapi/vault/upload?offset=" + std::to_string(off) + "&total=" + std::to_string(bytes.size());
    q += uid.empty() ? "&name=movie.mp4&parent=" : "&uid=" + uid;
    Json r = parseJson(c.post(q, bytes.substr(size_t(off), size_t(kPart)), up).body);
    uid = r.value("uid", "");
    id = r.value("id", "");
  }
  if (tok.empty() || id.empty()) {
    std::fprintf(stderr, "vault upload failed\n");
    return 1;
  }
  const std::string plain = "path=" + http::queryEscape(movie) + "&q=mid";
  const std::string vault = "id=" + id + "&vt=" + tok + "&q=mid";
  c.get("/rapi/vinfo?path=" + http::queryEscape(movie));  // the probes are answered from memory afterwards
  c.get("/rapi/vault/vinfo?" + vault);

  // Each side runs twice, alternating, so that neither gets the warmer cache; a session of
  // the other route replaces the device's session, so every first segment is a fresh start.
  double pFirst = 0, vFirst = 0, pSeek = 0, vSeek = 0;
  long st = 0;
  for (int round = 0; round < 2; ++round) {
    pFirst += timed(c, "/rapi/hls/seg.ts?" + plain + "&i=0", &st) / 2;
    pSeek += timed(c, "/rapi/hls/seg.ts?" + plain + "&i=" + std::to_string(kSeek)) / 2;
    vFirst += timed(c, "/rapi/vault/hls/seg.ts?" + vault + "&i=0", &st) / 2;
    if (st != 200) std::fprintf(stderr, "vault segment answers %ld\n", st);
    vSeek += timed(c, "/rapi/vault/hls/seg.ts?" + vault + "&i=" + std::to_string(kSeek)) / 2;
  }
  std::printf("HLS first segment (mid): vault %.2f s, plain %.2f s, ratio %.2f (goal <= 1.1)\n", vFirst, pFirst,
              vFirst / pFirst);
  std::printf("HLS segment %d after a seek: vault %.2f s, plain %.2f s, ratio %.2f (goal <= 1.1)\n", kSeek, vSeek,
              pSeek, vSeek / pSeek);
  th::bench::goal(vFirst <= 1.1 * pFirst, "vault first HLS segment <= 1.1x plain");
  th::bench::goal(vSeek <= 1.1 * pSeek, "vault HLS segment after a seek <= 1.1x plain");

  const std::string t = "&t=" + std::to_string(kStreamFrom);
  double pRate = rate(c, "/rapi/vstream?" + plain + t), vRate = rate(c, "/rapi/vault/vstream?" + vault + t);
  std::printf("fMP4 sustained rate: vault %.2f MB/s, plain %.2f MB/s, ratio %.2f (goal >= 0.95)\n", vRate, pRate,
              vRate / pRate);
  th::bench::goal(vRate >= 0.95 * pRate, "vault fMP4 rate >= 0.95x plain");

  // One 6-second segment of the source at its own 1080p, encrypted as ffmpeg does.
  const std::string segDir = tmp.file("seg");
  fs::create_directories(segDir);
  if (std::string e = makeClip(segDir + "/out.m3u8", {"-ss", "30", "-t", "6", "-i", movie, "-c", "copy", "-f", "hls",
                                                        "-hls_time", "6", "-hls_segment_filename", segDir + "/s%d.ts"});
      !e.empty()) {
    std::fprintf(stderr, "segment: %s\n", e.c_str());
    return 1;
  }
  const std::string key = randomBytes(16), enc = segDir + "/enc.ts";
  ProcSpec p;
  p.argv = {"openssl", "enc", "-aes-128-cbc", "-K", hexEncode(key), "-iv", ivHex(5), "-in", segDir + "/s0.ts",
            "-out", enc};
  runProcess(p);
  hlsSess h;
  h.encKey = key;
  constexpr int kRuns = 10;
  auto t0 = Steady::now();
  size_t n = 0;
  for (int i = 0; i < kRuns; ++i) n += readSeg(h, enc, 5).size();
  const double ours = secondsSince(t0) / kRuns;
  p.argv = {"openssl", "enc", "-d", "-aes-128-cbc", "-K", hexEncode(key), "-iv", ivHex(5), "-in", enc, "-out",
            segDir + "/dec.ts"};
  t0 = Steady::now();
  for (int i = 0; i < kRuns; ++i) runProcess(p);
  const double ref = secondsSince(t0) / kRuns;
  std::printf("segment decryption (%zu bytes): readSeg %.4f s, openssl %.4f s, ratio %.2f (goal <= 1.0)\n",
              n / kRuns, ours, ref, ours / ref);
  th::bench::goal(ours <= ref, "readSeg <= openssl enc -d");
  return th::bench::goalStatus();
}
