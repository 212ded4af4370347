/*
 * Answers a video request with one ffmpeg run whose fragmented MP4 output is read from a pipe and
 * copied into the reply. One cancellable context ties the parts together: a newer stream of the
 * device, a vanished client or the end of streamFMP4 cancels it, and its hook kills the process
 * group. The first output bytes are awaited before status 200 is written, because an error can
 * only be reported until then. Local objects undo the setup in reverse order when the function
 * returns or throws.
 */
#include "media/fmp4.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/spawn.h"
#include "media/ffmpeg.h"
#include "media/hls.h"
#include "media/probe.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/log.h"

namespace th {

namespace {

struct Registration {
  uint64_t token;
  Ctx ctx;
};
std::mutex regMu;  // guards `registry` and `nextToken`
std::map<std::string, Registration> registry;
uint64_t nextToken = 1;

constexpr int kMaxStreams = 3;
constexpr int kPipeBuffer = 262144;
constexpr size_t kCopyBuffer = 131072;

// Holds the device's registration for the stream's life; removes it only while it is still
// this stream's own, so that a newer stream of the device keeps its entry.
class Registered {
 public:
  Registered(const std::string& dev, const Ctx& ctx) : dev_(dev) {
    std::lock_guard l(regMu);
    auto it = registry.find(dev);
    // The older stream is only told to end, not waited for, so it may still be unwinding while
    // this one starts.
    if (it != registry.end()) it->second.ctx->cancel();
    token_ = nextToken++;
    registry[dev] = {token_, ctx};
  }
  ~Registered() {
    std::lock_guard l(regMu);
    auto it = registry.find(dev_);
    if (it != registry.end() && it->second.token == token_) registry.erase(it);
  }

 private:
  std::string dev_;
  uint64_t token_ = 0;
};

class Slot {
 public:
  // Adds before it compares, so two requests cannot both take the last place. With 3 streams
  // running, fetch_add returns 3 and 3 + 1 <= 3 fails; the destructor takes the refused request's
  // count off again.
  Slot() { ok_ = streamCount().fetch_add(1) + 1 <= kMaxStreams; }
  ~Slot() { streamCount().fetch_sub(1); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The error stream, kept in memory until ffmpeg has ended.
int memoryFile() { return ::memfd_create("ffmpeg-err", MFD_CLOEXEC); }

std::string readAllFd(int fd) {
  // The rewind is needed because the child writes through the same open file, which leaves the
  // shared offset behind its text.
  std::string out;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

// Reads up to n bytes of the pipe, waking every 200 ms to ask whether to give up. 0 at the
// end of the output (or on an error, or when giving up).
size_t readSome(int fd, char* buf, size_t n, const std::function<bool()>& giveUp) {
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return 0;
    if (r > 0) {
      ssize_t k = ::read(fd, buf, n);
      if (k > 0) return size_t(k);
      if (k == 0 || (errno != EINTR && errno != EAGAIN)) return 0;
    }
    // Reached after a timeout or an interrupted call. While data keeps coming the function returns
    // above without asking, so the copy loop asks once per round itself.
    if (giveUp()) return 0;
  }
}

}  // namespace

std::atomic<int32_t>& streamCount() {
  static std::atomic<int32_t> n{0};
  return n;
}

double streamStart(const std::string& t) {
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The whole text must be a number: "12.5" gives 12.5, while "12s", "nan" and "1e400" (infinite)
  // give 0.
  if (t.empty() || !end || *end != 0 || !std::isfinite(v)) return 0;
  return std::max(0.0, v);
}

void streamFMP4(http::ResponseWriter& w, http::Request&, const std::string& dev, const std::string& input, bool copy,
                double start, const std::string& q) {
  const std::string ff = findFFmpeg();
  if (ff.empty()) throw E("needFfmpeg");
  Ctx ctx = Context::withCancel(Context::background());
  // Covers the exits before `reap` exists, such as a refused slot.
  struct CancelAtEnd {
    Ctx c;
    ~CancelAtEnd() { c->cancel(); }
  } cancelAtEnd{ctx};
  Registered reg(dev, ctx);
  Slot slot;
  if (!slot.ok()) throw E("busy");

  char ss[64];
  std::snprintf(ss, sizeof ss, "%.2f", start);
  std::vector<std::string> args = {ff, "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", ss};
  for (auto& a : ffInputAny(input)) args.push_back(a);
  args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-sn", "-dn"});
  if (copy) {
    args.insert(args.end(), {"-c:v", "copy"});
  } else {
    for (auto& a : encodeArgsQ(levelFor(q))) args.push_back(a);
    // A keyframe at least every 60 frames, since frag_keyframe below starts a fragment at each
    // one. With `copy` the source's own keyframes stay.
    args.insert(args.end(), {"-g", "60"});
  }
  // A pipe cannot be rewound to fill in an index, so empty_moov writes the header first and the
  // media follows in fragments.
  args.insert(args.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "128k", "-ar", "48000", "-f", "mp4", "-movflags",
                           "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "2000000", "pipe:1"});

  int errFd = memoryFile();
  if (errFd < 0) throw E("transcodeFail");
  SpawnSpec spec;
  spec.argv = std::move(args);
  spec.pipeOut = true;
  spec.pipeSize = kPipeBuffer;
  spec.errFd = errFd;
  std::string err;
  auto child = Child::start(spec, &err);
  if (!child) {
    ::close(errFd);
    throw E("transcodeFail");
  }
  uint64_t hook = ctx->onDone([child] { child->killGroup(); });
  // The order matters: cancelling kills a child that still runs, so that wait() can return, and
  // only then are the hook and the error file given up.
  struct Reap {
    std::shared_ptr<Child> c;
    Ctx ctx;
    uint64_t hook;
    int errFd;
    ~Reap() {
      ctx->cancel();
      c->wait();
      ctx->removeOnDone(hook);
      ::close(errFd);
    }
  } reap{child, ctx, hook, errFd};

  auto giveUp = [&] {
    if (!ctx->done() && w.clientGone()) ctx->cancel();
    return ctx->done();
  };
  std::vector<char> buf(kCopyBuffer);
  size_t have = 0;
  while (have < 8) {
    size_t n = readSome(child->outFd(), buf.data() + have, buf.size() - have, giveUp);
    if (n == 0) break;
    have += n;
  }
  if (have < 8) {
    // The child must have ended before its error text is read, or the last line could be missing.
    // A cancelled stream is not logged as a failure.
    child->wait();
    if (!ctx->done()) logf("轉檔失敗：%s", lastLine(readAllFd(errFd)));
    throw E("transcodeFail");
  }
  w.header().set("Content-Type", "video/mp4");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  try {
    w.write(std::string_view(buf.data(), have));
    w.flush();
    while (true) {
      if (giveUp()) break;
      size_t n = readSome(child->outFd(), buf.data(), buf.size(), giveUp);
      if (n == 0) break;
      w.write(std::string_view(buf.data(), n));
      w.flush();
    }
  } catch (const http::ClientGone&) {
    // The player went away: its ffmpeg is ended below.
  }
}

void registerStreamRoutes() {
  apiRoute("/rapi/vstream", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    const std::string p = videoSource(d, r);
    streamFMP4(w, r, d.ID, p, r.query("copy") == "1", streamStart(r.query("t")), r.query("q"));
  });
}

}  // namespace th
