/*
 * Times building and decoding of Tuya frames in process, then has a Python script do the same and
 * print its two times, which are parsed from its output. Both goals compare ours over Python, so
 * lower is better. The key, the body and the count stand in the C++ code and again in the script,
 * and must be changed together.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/process.h"
#include "goal.h"
#include "smarthome/tuya.h"

// 100,000 command-7 frames built and 100,000 replies decoded by our frame code, against the
// same work in Python (tests/support/tuya_frames.py) in the same run; prints ours/Python.
int main() {
  using namespace th;
  using Clock = std::chrono::steady_clock;
  const int n = 100000;
  const std::string key = "0123456789abcdef";
  Json body = {{"devId", "bf1234567890abcdef"}, {"uid", "bf1234567890abcdef"}, {"t", "1700000000"},
               {"dps", {{"201", R"({"control":"send_ir","head":"","key1":"1ABCDEFGH","type":0,"delay":300})"}}}};
  // Four zero bytes stand before the payload, and the script skips the same four with [4:].
  std::string reply = tuyaFrame(1, 8, std::string(4, '\0') + tuyaSendPayload(key, 8, &body));
  // Adds up result sizes so that the compiler cannot drop the timed work; a sum of zero at the end
  // makes the run fail.
  size_t sink = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) sink += tuyaFrame(uint32_t(i), 7, tuyaSendPayload(key, 7, &body)).size();
  double build = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    // Cuts 16 bytes from the front and 8 from the end, the same slice as rep[16:-8] in the script.
    // The view avoids copying the reply.
    auto r = tuyaDecodePayload(key, std::string_view(reply).substr(16, reply.size() - 24));
    sink += r.obj ? r.obj->size() : 0;
  }
  double read = std::chrono::duration<double>(Clock::now() - t0).count();

  // TH_SRC, when set, takes the place of the source folder fixed at build time.
  const char* src = std::getenv("TH_SRC");
  std::string py = "import sys,time,json\nsys.path.insert(0,'" + std::string(src ? src : TH_SOURCE_DIR) +
                   "/tests/support')\n" + R"(import tuya_frames as tf
key=b"0123456789abcdef"; n=100000
body={"devId":"bf1234567890abcdef","uid":"bf1234567890abcdef","t":"1700000000","dps":{"201":'{"control":"send_ir","head":"","key1":"1ABCDEFGH","type":0,"delay":300}'}}
t=time.perf_counter()
for i in range(n): tf.request(key,i,7,body)
b=time.perf_counter()-t
rep=tf.reply(key,1,8,body)
t=time.perf_counter()
for i in range(n):
    p=rep[16:-8][4:]
    if p[:3]==b"3.3": p=p[15:]
    json.loads(tf.ecb(key,p,False))
r=time.perf_counter()-t
print(b,r))";
  ProcSpec spec;
  spec.argv = {"python3", "-c", py};
  spec.captureOut = spec.captureErr = true;
  spec.timeout = std::chrono::seconds(600);
  ProcResult pr = runProcess(spec);
  double pb = 0, prd = 0;
  // The script prints the build time first and the read time second; both must parse, or there is
  // nothing to compare with.
  if (!pr.ok() || std::sscanf(pr.out.c_str(), "%lf %lf", &pb, &prd) != 2) {
    std::printf("tuya: python reference failed: %s %s\n", pr.error.c_str(), pr.err.c_str());
    return 1;
  }
  std::printf("tuya build 7 (%d frames): ours %.3f s, python %.3f s, ours/python %.2f (goal <= 0.50)\n", n, build, pb,
              build / pb);
  bench::goal(build / pb <= 0.5, "building command-7 frames at most half the Python time");
  std::printf("tuya read reply (%d frames): ours %.3f s, python %.3f s, ours/python %.2f (goal <= 0.50)\n", n, read,
              prd, read / prd);
  bench::goal(read / prd <= 0.5, "reading replies at most half the Python time");
  if (sink == 0) return 1;
  return bench::goalStatus();
}
