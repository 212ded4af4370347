#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The download HTTP client: every connection goes through the address guard, redirects are
// followed here (each hop resolved and guarded again), no proxy, and the body is handed to
// the caller as it arrives. Made once per attempt.
namespace th {

// A cancellable context: cancelled when its own flag or its parent's is set.
class DlCtx {
 public:
  explicit DlCtx(const DlCtx* parent = nullptr) : parent_(parent) {}
  void cancel() { done_.store(true); }
  bool cancelled() const { return done_.load() || (parent_ && parent_->cancelled()); }

 private:
  std::atomic<bool> done_{false};
  const DlCtx* parent_;
};

// Thrown when a transfer stopped because its context was cancelled.
struct dlCancelled : std::runtime_error {
  dlCancelled() : std::runtime_error("context canceled") {}
};

struct DlHead {
  int status = 0;
  std::string url;                           // the address that answered (after redirects)
  std::map<std::string, std::string> hdrs;   // lower-case names; the last value of each
  int64_t length = -1;                       // Content-Length, -1 when not given
  std::string get(const std::string& lowerName) const {
    auto it = hdrs.find(lowerName);
    return it == hdrs.end() ? "" : it->second;
  }
};

// A stall timer: cancels `ctx` when no data came for the limit. Reset on every read with data.
struct DlStall {
  DlCtx* ctx = nullptr;
  int64_t limitNanos = 0;  // 0: no timer
};

class DlClient {
 public:
  // ownerJob: the guard lets private addresses through.
  explicit DlClient(bool ownerJob);
  ~DlClient();
  DlClient(const DlClient&) = delete;
  DlClient& operator=(const DlClient&) = delete;

  // What the caller decides once the headers of the final response are in: read the body
  // (true) or close the response (false).
  using HeadFn = std::function<bool(const DlHead&)>;
  // A piece of the body; false stops the transfer without an error.
  using DataFn = std::function<bool(const char*, size_t)>;

  // GET `url` with the extra headers. Throws apiErr for the guard's and the client's own
  // errors (dlNoHost, dlBlocked), dlCancelled when ctx was cancelled, and a plain error
  // with the transfer's text otherwise. The stall timer, when given, runs from the
  // response headers on. bufBytes is the read size asked of the transport.
  void get(const DlCtx& ctx, const std::string& url, const std::vector<std::string>& headers, const HeadFn& onHead,
           const DataFn& onData, DlStall stall = {}, long bufBytes = 256 * 1024);

  // The address's scheme, host, port and path, "?…" when it had a query; no user info.
  static std::string logAddr(const std::string& url);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The CA file every outside client of ours uses: $SSL_CERT_FILE when set, else empty (the
// system's store).
std::string dlCAFile();

}  // namespace th
