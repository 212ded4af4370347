/*
 * Runs a download job from its wait for a slot to the finished file or the recorded error. dlRun
 * takes the slot, hands jobs with a Kind to socialRun and drives the rest through Stream, which
 * either copies one response body into the partial file or probes with a one-byte range and passes
 * the job to dlSegmented. Both ways end in dlDone, which has dlFinish move the file to its
 * destination; what is thrown instead reaches dlFail. Stream::run catches dlRestart and begins
 * again from byte 0. Progress lives in the job and the partial file, and a resume needs the two to
 * agree.
 */
#include "downloads/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "downloads/names.h"
#include "downloads/owner.h"
#include "downloads/socialrun.h"
#include "files/paths.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/timescale.h"
#include "storage/smbpath.h"
#include "storage/vfs.h"

namespace th {
namespace {

namespace fs = std::filesystem;

constexpr long kStreamBuf = 256 * 1024, kSegBuf = 128 * 1024;
// Counts the restarts after the first attempt, so once() runs at most three times.
constexpr int kMaxRestarts = 2;
// A body of unknown length is checked for room again after this many bytes.
constexpr int64_t kUnknownLenCheck = 64 << 20;

// The transfer must start again from byte 0: the site no longer serves the same bytes.
struct dlRestart : std::runtime_error {
  dlRestart() : std::runtime_error("restart") {}
};

bool isCancel(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const dlCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The speed window of one attempt, kept under dlMu (countW).
struct SpeedWindow {
  int64_t bytes = 0;
  int64_t start = 0;  // replaceable-clock nanoseconds
};

// With dlMu held: the bytes go to Got and to the window; after more than a second the
// window's rate becomes Speed.
void countLocked(DLJob& j, SpeedWindow& w, int64_t n) {
  j.Got += n;
  w.bytes += n;
  int64_t t = clock().nowNanos();
  if (w.start == 0) w.start = t;
  int64_t span = t - w.start;
  if (span > 1'000'000'000) {
    // For example, 3,000,000 bytes in 1.5 seconds give 2,000,000 bytes per second; the next window
    // then starts empty.
    j.Speed = static_cast<int64_t>(static_cast<double>(w.bytes) / (static_cast<double>(span) / 1e9));
    w.start = t;
    w.bytes = 0;
  }
}

// The strong ETag, else Last-Modified; "" when the site gives neither.
std::string validatorOf(const DlHead& h) {
  std::string etag = h.get("etag");
  // A weak ETag does not promise identical bytes, so it cannot vouch for joining old data to new.
  if (!etag.empty() && !hasPrefix(etag, "W/")) return etag;
  return h.get("last-modified");
}

// "bytes S-E/T": S, or -1 when the value has no such start.
int64_t rangeStart(const std::string& cr) {
  std::string_view v = cr;
  if (!hasPrefix(v, "bytes ")) return -1;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 18) return -1;
  std::string_view n = v.substr(0, dash);
  if (n.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  return std::stoll(std::string(n));
}

// Whether every byte of the file is in place (a range is complete when s + g is beyond e).
bool segDone(const DLSeg& s) { return s.S + s.G > s.E; }

int64_t fileSize(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// With an offset it uses pwrite, which leaves the file position alone, so the segment workers can
// share one descriptor; without one it writes at the current position. Short writes are continued,
// and a result of 0 counts as failure so the loop cannot spin.
void writeAll(int fd, const char* p, size_t n, int64_t off = -1) {
  while (n > 0) {
    ssize_t w = off < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw E("noAccess");
    p += w;
    n -= static_cast<size_t>(w);
    if (off >= 0) off += w;
  }
}

// The file name for a response: guessName, and an extension from Content-Type when it has
// none (not for plain text).
std::string nameFor(const DlHead& h) {
  std::string name = guessName(h.url, h.get("content-disposition"));
  if (hasExt(name)) return name;
  std::string ct = h.get("content-type");
  if (hasPrefix(toLowerAscii(ct), "text/plain")) return name;
  std::string ext = extForType(trimSpace(ct.substr(0, ct.find(';'))));
  return ext.empty() ? name : fitName(name + ext);
}

// One single-stream attempt (steps after the slot): returns when the job is done, throws what
// ends it otherwise.
class Stream {
 public:
  Stream(DlCtx& ctx, const DLJobPtr& job, DlClient& client, const std::string& part)
      : ctx_(ctx), job_(job), client_(client), part_(part) {}

  void run() {
    for (int restarts = 0;; restarts++) {
      try {
        once();
        return;
      } catch (const dlRestart&) {
        if (restarts >= kMaxRestarts) throw E("dlHTTP", "range");
        std::lock_guard<std::mutex> l(dlMu());
        job_->Segs.clear();
        job_->Validator.clear();
        job_->Got = 0;
      }
      // The partial data is of another file: start it again from nothing.
      if (::truncate(part_.c_str(), 0) != 0 && errno != ENOENT) throw E("noAccess");
    }
  }

 private:
  // Body: the first response was already the file. Segmented: the probe was answered with a range
  // and dlSegmented takes over. Again: ranges work but the file is small or of unknown length, so
  // a second, plain request fetches it.
  enum class Next { Body, Segmented, Again };

  void once() {
    std::error_code ec;
    fs::create_directories(fs::path(part_).parent_path(), ec);
    bool segsEmpty;
    int64_t threads;
    std::string url, validator;
    int64_t knownSize;
    {
      std::lock_guard<std::mutex> l(dlMu());
      segsEmpty = job_->Segs.empty();
      threads = dlPrefsLocked(job_->Owner).Threads;
      url = job_->URL;
      validator = job_->Validator;
      knownSize = job_->Size;
    }
    // A segmented partial file has its full length from the start, so its size says nothing about
    // progress; only Segs does.
    have_ = segsEmpty ? std::max<int64_t>(0, fileSize(part_)) : 0;
    knownSize_ = knownSize;
    std::vector<std::string> hdrs;
    // One byte is enough to learn whether ranges work and how long the file is, before any ranges
    // are handed out.
    if (!segsEmpty) hdrs.push_back("Range: bytes=0-0");
    else if (have_ > 0) hdrs.push_back("Range: bytes=" + std::to_string(have_) + "-");
    else if (threads > 1) hdrs.push_back("Range: bytes=0-0");
    const bool resumed = !segsEmpty || have_ > 0;
    // With If-Range a changed file comes back whole with status 200, not as a 206 whose bytes
    // would not match the old ones.
    if (resumed && !validator.empty()) hdrs.push_back("If-Range: " + validator);

    Next next = Next::Body;
    int64_t total = -1;
    DlHead first;
    auto onHead = [&](const DlHead& h) {
      if (h.status == 206 && (!segsEmpty || (threads > 1 && have_ == 0))) {
        total = contentRangeTotal(h.get("content-range"));
        first = h;
        if (!segsEmpty) {
          // A resumed segmented transfer continues only the same file at the same length.
          if (total != knownSize) throw dlRestart();
          next = Next::Segmented;
        } else {
          next = total >= kDlSegmentMin ? Next::Segmented : Next::Again;
        }
        return false;
      }
      // The whole file is coming instead of the probed byte, so the old ranges are dropped and
      // begin() truncates the partial file.
      if (h.status == 200 && !segsEmpty) {
        std::lock_guard<std::mutex> l(dlMu());
        job_->Segs.clear();
      }
      return begin(h);
    };
    fetch(url, hdrs, onHead);
    if (next == Next::Segmented) {
      {
        std::lock_guard<std::mutex> l(dlMu());
        std::string v = validatorOf(first);
        if (segsEmpty || !v.empty()) job_->Validator = v;
      }
      dlSegmented(ctx_, job_, client_, part_, nameFor(first), total, threads);
      return;
    }
    if (next == Next::Again) {
      headSeen_ = false;
      fetch(url, {}, [&](const DlHead& h) { return begin(h); });
    }
    if (fd_ < 0 && !headSeen_) throw E("dlNet", "no response");
    // Some file systems report a failed write only at close, so its result counts; fd_ is reset
    // before the throw so the descriptor is not closed twice.
    if (fd_ >= 0 && ::close(fd_) != 0) {
      fd_ = -1;
      throw std::runtime_error("close: " + std::string(strerror(errno)));
    }
    fd_ = -1;
    int64_t size;
    {
      std::lock_guard<std::mutex> l(dlMu());
      size = job_->Size;
    }
    // Shorter or longer than announced: not the file the site serves.
    if (size > 0 && fileSize(part_) != size) throw E("dlShort");
    dlDone(job_, part_, name_);
  }

  // One request of the stream: an error before the response is a request error (dlNetErr),
  // one after it ends the copy as it stands.
  void fetch(const std::string& url, const std::vector<std::string>& hdrs, const DlClient::HeadFn& onHead) {
    try {
      client_.get(ctx_, url, hdrs, onHead, [&](const char* p, size_t n) { return data(p, n); },
                  DlStall{&ctx_, scaledNanos(kDlStallNanos)}, kStreamBuf);
    } catch (const dlRestart&) {
      closeFile();
      throw;
    } catch (const apiErr&) {
      closeFile();
      throw;
    } catch (...) {
      closeFile();
      if (!headSeen_) std::rethrow_exception(dlNetErr(std::current_exception()));
      throw;
    }
  }

  // The response whose body is the file's data: how it continues the partial file, the
  // job's fields, the room and the open file.
  bool begin(const DlHead& h) {
    headSeen_ = true;
    bool append;
    bool empty = false;
    if (h.status == 206 && have_ > 0) {
      int64_t t = contentRangeTotal(h.get("content-range"));
      // Holding 1,000 bytes of a 5,000-byte file, an answer such as "bytes 1000-4999/5000" may be
      // appended; another start or total would leave a gap, an overlap or a mixture.
      if (rangeStart(h.get("content-range")) != have_ || (knownSize_ > 0 && t != knownSize_)) throw dlRestart();
      append = true;
    } else if (h.status == 200) {
      append = false;
      have_ = 0;
    } else if (h.status == 416 && have_ > 0) {
      // Complete already, but only when the site says so for this very length.
      if (contentRangeTotal(h.get("content-range")) != have_) throw dlRestart();
      append = true;
      empty = true;
    } else {
      throw E("dlHTTP", std::to_string(h.status));
    }
    name_ = nameFor(h);
    int64_t need;
    {
      std::lock_guard<std::mutex> l(dlMu());
      job_->Name = name_;
      int64_t len = empty ? 0 : h.length;
      // On a 206 the length covers only the rest: 1,000 on disk plus 4,000 announced make 5,000.
      // Without a length the size is -1.
      job_->Size = len < 0 ? -1 : have_ + len;
      job_->Got = have_;
      job_->Threads = 1;
      job_->Resume = h.get("accept-ranges") == "bytes" || h.status == 206;
      // The validator of a continued file stays; a 200 brings a new file and so replaces it.
      if (h.status == 200 || job_->Validator.empty()) job_->Validator = validatorOf(h);
      unknownLen_ = job_->Size < 0;
      // Negative when the length is unknown, which dlSpaceOK lets pass; data() then checks the
      // room as bytes arrive.
      need = job_->Size - have_;
      dlSaveLocked();
    }
    if (!dlSpaceOK(*job_, need)) throw E("diskFull");
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd_ < 0) throw E("noAccess");
    return !empty;
  }

  bool data(const char* p, size_t n) {
    if (fd_ < 0) return false;
    writeAll(fd_, p, n);
    {
      std::lock_guard<std::mutex> l(dlMu());
      countLocked(*job_, win_, static_cast<int64_t>(n));
    }
    if (unknownLen_) {
      sinceCheck_ += static_cast<int64_t>(n);
      if (sinceCheck_ >= kUnknownLenCheck) {
        sinceCheck_ = 0;
        // A body without a length can go on for ever: stop before the disk is full.
        if (!dlSpaceOK(*job_, 1)) throw E("diskFull");
      }
    }
    return true;
  }

  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  DlCtx& ctx_;
  const DLJobPtr& job_;
  DlClient& client_;
  const std::string& part_;
  int64_t have_ = 0, knownSize_ = -1;
  bool headSeen_ = false, unknownLen_ = false;
  int64_t sinceCheck_ = 0;
  int fd_ = -1;
  std::string name_;
  SpeedWindow win_;
};

}  // namespace

std::exception_ptr dlNetErr(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const dlCancelled&) {
    // Kept as it is, because isCancel and dlFail recognise a cancellation by its type.
    return e;
  } catch (const apiErr&) {
    return e;
  } catch (const std::exception& x) {
    std::string t = x.what();
    if (t.find("dlBlocked") != std::string::npos) return std::make_exception_ptr(E("dlBlocked"));
    return std::make_exception_ptr(E("dlNet", t));
  } catch (...) {
    return std::make_exception_ptr(E("dlNet", "unknown error"));
  }
}

bool dlSpaceOK(const DLJob& job, int64_t need) {
  if (need <= 0) return true;
  // For a share the room is measured in the local temporary directory, not at the destination.
  std::string dir = hasPrefix(job.Dest, "smb://") ? settings().dataDir + "/dl/tmp" : job.Dest;
  struct statvfs st {};
  // Room that cannot be measured does not stop a download; a really full disk then shows up as a
  // failed write.
  if (::statvfs(dir.c_str(), &st) != 0) return true;
  const long double free = static_cast<long double>(st.f_bavail) * st.f_bsize;
  if (free <= 0) return true;
  return free >= static_cast<long double>(need) + kDlSpaceReserve;
}

// Settles a job whose attempt ended by an exception. A requested pause or cancel takes precedence
// over the error, since stopping the transfer is itself what makes it throw.
void dlFail(const DLJobPtr& job, std::exception_ptr err) {
  std::lock_guard<std::mutex> l(dlMu());
  job->Speed = 0;
  job->cancel = nullptr;
  if (job->stop == "pause") {
    job->Status = "paused";
    dlSaveLocked();
    return;
  }
  if (job->stop == "cancel") return;
  std::string text;
  try {
    std::rethrow_exception(err);
  } catch (const dlCancelled&) {
    text = E("dlStall").what();  // cancelled by nobody: a stall timer fired
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  job->Status = "error";
  job->Err = text;
  logf("下載失敗：%s：%s", DlClient::logAddr(job->URL), text);
  dlSaveLocked();
}

std::string dlFinish(const DLJob& job, const std::string& part, const std::string& name) {
  if (hasPrefix(job.Dest, "smb://")) {
    std::optional<Device> dev = deviceByID(job.DevID);
    if (!dev) throw E("smbGone");
    smbRef ref = parseSMBPath(*dev, job.Dest);
    vfs dir = smbV(ref);
    std::string free = dir.freeName(name);
    vfs dst = dir.child(free);
    copyTree(localV(part), dst);
    std::error_code ec;
    // Reached only when copyTree did not throw, so a failed copy leaves the partial file in place.
    fs::remove(part, ec);
    return ref.child(free).vpath();
  }
  std::optional<std::string> final = moveToUnique(part, job.Dest, name);
  if (!final) throw E("noAccess");
  fixDownloadOwner(job.Dest, *final);
  return *final;
}

void dlDone(const DLJobPtr& job, const std::string& part, const std::string& name) {
  DLJob copy;
  {
    std::lock_guard<std::mutex> l(dlMu());
    copy.URL = job->URL;
    copy.Dest = job->Dest;
    copy.DevID = job->DevID;
    copy.ID = job->ID;
  }
  // Called before anything is marked done: if it throws, the job is still running and the caller's
  // handler records the error.
  std::string final = dlFinish(copy, part, name);
  std::lock_guard<std::mutex> l(dlMu());
  job->Status = "done";
  job->Path = final;
  job->Finished = now();
  job->Speed = 0;
  job->cancel = nullptr;
  job->Segs.clear();
  job->Validator.clear();
  if (job->Size == -1) job->Size = job->Got;
  dlSaveLocked();
  logf("下載完成：%s → %s", DlClient::logAddr(job->URL), final);
}

// Fetches the file as byte ranges in parallel, one worker thread per unfinished range, all writing
// into one file of the final length. Progress per range is kept in Segs, so a later call with Segs
// filled goes on where each range stopped.
void dlSegmented(DlCtx& ctx, const DLJobPtr& job, DlClient& client, const std::string& part, const std::string& name,
                 int64_t total, int64_t threads) {
  std::string url, validator;
  int64_t size, got;
  {
    std::lock_guard<std::mutex> l(dlMu());
    if (job->Segs.empty()) {
      if (total < 1) throw E("dlHTTP", "range");
      const int64_t n = std::max<int64_t>(1, std::min(threads, total));
      const int64_t each = total / n;
      // The last range takes the remainder: 10 bytes over 4 threads give 0-1, 2-3, 4-5 and 6-9.
      for (int64_t i = 0; i < n; i++) job->Segs.push_back({i * each, i == n - 1 ? total - 1 : (i + 1) * each - 1, 0});
      job->Got = 0;
    }
    if (total > 0) job->Size = total;
    job->Name = name;
    job->Resume = true;
    job->Threads = static_cast<int64_t>(job->Segs.size());
    job->Got = 0;
    for (auto& s : job->Segs) job->Got += s.G;
    dlSaveLocked();
    url = job->URL;
    validator = job->Validator;
    size = job->Size;
    got = job->Got;
  }
  if (!dlSpaceOK(*job, size - got)) throw E("diskFull");
  // No O_TRUNC: a resumed file still holds the bytes its ranges count.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw E("noAccess");
  struct stat st {};
  // st keeps the length from before ftruncate, which the check after this one relies on.
  if (::fstat(fd, &st) != 0 || (st.st_size != size && ::ftruncate(fd, size) != 0)) {
    ::close(fd);
    throw E("noAccess");
  }
  if (st.st_size != size) {
    // The recorded ranges describe a file that is no longer there: none of it counts.
    std::lock_guard<std::mutex> l(dlMu());
    for (auto& s : job->Segs) s.G = 0;
    job->Got = 0;
  }

  // Workers run under a context of their own, so one failure can stop the others without
  // cancelling the job's context.
  DlCtx child(&ctx);
  std::mutex errMu;
  std::exception_ptr firstErr;
  auto record = [&](std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> l(errMu);
      if (!firstErr) firstErr = e;
    }
    child.cancel();
  };
  SpeedWindow win;
  std::vector<std::thread> workers;
  std::vector<size_t> open;
  {
    std::lock_guard<std::mutex> l(dlMu());
    for (size_t i = 0; i < job->Segs.size(); i++)
      if (!segDone(job->Segs[i])) open.push_back(i);
  }
  for (size_t i : open) {
    // i is copied because the loop moves on; the other captures are references, valid because all
    // workers are joined before the function returns.
    workers.emplace_back([&, i] {
      int64_t off, end;
      {
        std::lock_guard<std::mutex> l(dlMu());
        off = job->Segs[i].S + job->Segs[i].G;
        end = job->Segs[i].E;
      }
      std::vector<std::string> hdrs{"Range: bytes=" + std::to_string(off) + "-" + std::to_string(end)};
      if (!validator.empty()) hdrs.push_back("If-Range: " + validator);
      bool headSeen = false;
      try {
        client.get(
            child, url, hdrs,
            [&](const DlHead& h) {
              headSeen = true;
              if (h.status == 206) {
                std::string cr = h.get("content-range");
                if (rangeStart(cr) != off || contentRangeTotal(cr) != size) throw dlRestart();
                return true;
              }
              // The site no longer has the file the ranges were taken from.
              if (h.status == 200 && !validator.empty()) throw dlRestart();
              throw E("dlHTTP", std::to_string(h.status));
            },
            [&](const char* p, size_t n) {
              // Clipped to the range: at offset 7 with end 9, a 10-byte chunk yields 3 bytes, so a
              // neighbour's bytes are not overwritten.
              int64_t take = std::min<int64_t>(static_cast<int64_t>(n), end + 1 - off);
              if (take <= 0) return false;
              writeAll(fd, p, static_cast<size_t>(take), off);
              {
                std::lock_guard<std::mutex> l(dlMu());
                job->Segs[i].G += take;
                countLocked(*job, win, take);
              }
              off += take;
              return off <= end;  // extra data from the site is not read
            },
            DlStall{&child, scaledNanos(kDlStallNanos)}, kSegBuf);
        // A body may end early without an exception; unchecked, the gap would stay as zero bytes
        // in a file of the right length.
        if (off <= end) throw E("dlShort");
      } catch (...) {
        if (!headSeen) record(dlNetErr(std::current_exception()));
        else record(std::current_exception());
      }
    });
  }
  // The saver: the list every 5 seconds until the transfer ends.
  std::mutex saverMu;
  std::condition_variable saverCv;
  bool finished = false;
  std::thread saver([&] {
    std::unique_lock<std::mutex> l(saverMu);
    // wait_for returns false on a timeout, which saves the list, and true once finished is set.
    while (!saverCv.wait_for(l, scaled(std::chrono::seconds(5)), [&] { return finished; })) {
      std::lock_guard<std::mutex> dl(dlMu());
      dlSaveLocked();
    }
  });
  // Workers and saver take dlMu themselves, so it must not be held across these joins.
  for (auto& w : workers) w.join();
  {
    std::lock_guard<std::mutex> l(saverMu);
    finished = true;
  }
  saverCv.notify_all();
  saver.join();
  int rc = ::close(fd);
  child.cancel();
  if (!firstErr && rc != 0) firstErr = std::make_exception_ptr(std::runtime_error("close: " + std::string(strerror(errno))));
  if (firstErr) {
    bool stopped;
    {
      std::lock_guard<std::mutex> l(dlMu());
      stopped = !job->stop.empty();
    }
    // Cancelled without a pause or cancel request means that a stall timer fired.
    if (!stopped && isCancel(firstErr)) throw E("dlStall");
    std::rethrow_exception(firstErr);
  }
  dlDone(job, part, name);
}

void dlRun(std::shared_ptr<DLJob> job, bool ownerJob) {
  auto ctx = std::make_shared<DlCtx>();
  std::string part;
  {
    std::unique_lock<std::mutex> l(dlMu());
    // Each wake-up reads status and preferences again, since a job may leave the queue or a limit
    // may change while it waits.
    while (job->Status == "queued") {
      const DLPrefs p = dlPrefsLocked(job->Owner);
      if (dlRunningLocked()[job->Owner] < p.Concurrent && dlRunningAllLocked() < kDlMaxRunning) break;
      dlCond().wait(l);
    }
    if (job->Status != "queued") return;
    // Both counts rise under the same lock as the test above, so two runners cannot take one slot.
    dlRunningLocked()[job->Owner]++;
    dlRunningAllLocked()++;
    job->Status = "running";
    // Called with dlMu held: it only sets a flag the transfer polls.
    job->cancel = [ctx] { ctx->cancel(); };
    part = partPath(*job);
  }
  // Gives the slot back on every way out from here, exceptions included. It is created only after
  // the counts were raised, so a job that left the queue early returns nothing.
  struct Release {
    std::shared_ptr<DlCtx> ctx;
    std::string owner;
    ~Release() {
      ctx->cancel();
      {
        std::lock_guard<std::mutex> l(dlMu());
        auto& m = dlRunningLocked();
        if (--m[owner] <= 0) m.erase(owner);
        dlRunningAllLocked()--;
      }
      // Everyone is woken, because a single chosen waiter might belong to a person still at the
      // limit.
      dlCond().notify_all();
    }
  } release{ctx, job->Owner};

  if (!job->Kind.empty()) {
    socialRun(*ctx, job);
    return;
  }
  try {
    DlClient client(ownerJob);
    Stream s(*ctx, job, client, part);
    s.run();
  } catch (...) {
    dlFail(job, std::current_exception());
  }
}

}  // namespace th
