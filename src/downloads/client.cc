/*
 * Fetches one address with libcurl, hop by hop, on the calling thread. For each hop get resolves
 * the host, keeps the addresses the guard allows, pins them into curl and drives the transfer in a
 * polling loop. curl calls openSocket, onHeader and onBody from inside that loop; the last two
 * leave their verdict in a Req (redirect, closed, err), which get reads after the loop to choose
 * between another hop, a return and a throw. Idle handles with their open connections wait in Impl
 * under its mutex, and each running call has a handle to itself.
 */
#include "downloads/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "base/clock.h"
#include "base/text.h"
#include "downloads/guard.h"
#include "server/errors.h"
#include "server/timescale.h"
#include "server/version.h"

namespace th {
namespace {

constexpr long kConnectSecs = 15;         // connect and TLS handshake
constexpr long kKeepAliveSecs = 30;
constexpr int64_t kHeaderNanos = 30'000'000'000;  // response headers
// Nine redirects are followed, so one get sends at most ten requests; a redirect in the tenth
// answer throws.
constexpr int kMaxRedirects = 9;
// Used twice, for the idle handles of a client and for the connection cache of each handle, so 2 x
// 2 = 4 idle connections can stay open.
constexpr size_t kIdlePerClient = 2;

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part and frees curl's own string. A part that is absent and a lookup that failed both
// give an empty string, so callers cannot tell the two apart.
std::string urlPart(CURLU* u, CURLUPart p, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, p, &s, flags) != CURLUE_OK || !s) return "";
  std::string out = s;
  curl_free(s);
  return out;
}

// curl_global_init has to come before the first handle, and call_once keeps two threads making
// their first DlConn together from both running it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One resolved hop: the addresses the guard lets through, in the resolver's order.
struct Hop {
  std::string host, port;  // host without brackets
  std::vector<sockaddr_storage> allowed;
  bool ownerJob = false;
};

// Compares the family and the address bytes only: port and IPv6 scope play no part, and two
// addresses of any other family never match.
bool sameAddr(const sockaddr* a, const sockaddr_storage& b) {
  if (a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(a);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

// IPv6 goes into square brackets because the text ends up in a CURLOPT_RESOLVE entry, where a
// colon separates the fields.
std::string addrText(const sockaddr_storage& s) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, buf, sizeof buf);
  return s.ss_family == AF_INET6 ? "[" + std::string(buf) + "]" : buf;
}

// Resolves the host once for this hop: dlNoHost when it does not resolve, dlBlocked when the
// guard refuses every address.
Hop resolveHop(const std::string& host, const std::string& port, bool ownerJob) {
  Hop hop{host, port, {}, ownerJob};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list an address once for each type; duplicates that
  // still come are dropped below.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) throw E("dlNoHost", host);
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (dlBlocked(a->ai_addr, ownerJob)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    bool dup = false;
    for (auto& o : hop.allowed) dup = dup || sameAddr(a->ai_addr, o);
    if (!dup) hop.allowed.push_back(s);
  }
  freeaddrinfo(res);
  if (hop.allowed.empty()) throw E("dlBlocked");
  return hop;
}

// The last check before any socket is made: only an address this hop resolved and the
// guard allowed. Whatever else curl would try is refused.
curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  auto* hop = static_cast<Hop*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || !hop) return CURL_SOCKET_BAD;
  const sockaddr* sa = &a->addr;
  // Asks the guard again about the very address curl is about to use, then requires it to be in
  // this hop's list, so an address from another source fails even if the guard would allow it.
  if (dlBlocked(sa, hop->ownerJob)) return CURL_SOCKET_BAD;
  bool known = false;
  for (auto& s : hop->allowed) known = known || sameAddr(sa, s);
  if (!known) return CURL_SOCKET_BAD;
  // SOCK_CLOEXEC keeps the connection from being inherited by programs this process starts.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// The state of one request while curl runs it.
struct Req {
  const DlClient::HeadFn* onHead = nullptr;
  const DlClient::DataFn* onData = nullptr;
  DlHead head;
  bool headDone = false;     // the final response's headers were handed over
  bool redirect = false;     // a redirect answer; Location in head
  bool closed = false;       // the caller closed the response or stopped reading
  std::exception_ptr err;    // thrown by a caller's function
  DlStall stall;
  int64_t stallAt = 0;       // replaceable-clock nanoseconds; 0: no timer
};

// Other 3xx answers, such as 304, count as final and reach the caller's head function.
bool isRedirect(int st) { return st == 301 || st == 302 || st == 303 || st == 307 || st == 308; }

// Called once per header line, with a blank line ending each block. Any return other than len
// makes curl abort with a write error, so get tells a redirect, a close and an exception apart by
// the flags in Req and not by curl's code.
size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* r = static_cast<Req*>(user);
  size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new block, so the fields of an earlier 1xx answer are forgotten. In
  // "HTTP/1.1 206 Partial Content" the first space is at index 8 and the three characters after it
  // give 206; a line without a space gives 0.
  if (hasPrefix(line, "HTTP/")) {
    r->head.hdrs.clear();
    r->head.length = -1;
    auto sp = line.find(' ');
    r->head.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (!line.empty()) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      r->head.hdrs[toLowerAscii(line.substr(0, colon))] = trimSpace(line.substr(colon + 1));
    return len;
  }
  // End of a header block.
  if (r->head.status >= 100 && r->head.status < 200) return len;
  // A redirect status without a Location cannot be followed and is handed over below as the final
  // response.
  if (isRedirect(r->head.status) && !r->head.get("location").empty()) {
    r->redirect = true;
    return 0;
  }
  std::string cl = r->head.get("content-length");
  // At most 18 digits stay below 10^18, which fits int64_t, so stoll cannot overflow; a longer or
  // non-numeric value leaves the length at -1.
  if (!cl.empty() && cl.size() <= 18 && cl.find_first_not_of("0123456789") == std::string::npos)
    r->head.length = std::stoll(cl);
  // An exception must not unwind through curl's C code, so it is kept in err and rethrown by get
  // once the handle has left the multi.
  try {
    if (!(*r->onHead)(r->head)) {
      r->closed = true;
      return 0;
    }
  } catch (...) {
    r->err = std::current_exception();
    return 0;
  }
  r->headDone = true;
  if (r->stall.limitNanos > 0) r->stallAt = clock().nowNanos() + r->stall.limitNanos;
  return len;
}

size_t onBody(char* p, size_t size, size_t n, void* user) {
  auto* r = static_cast<Req*>(user);
  size_t len = size * n;
  if (!r->headDone) return len;  // a body of an answer we do not read
  if (len == 0) return 0;
  // Moved on before the caller's function runs, so the time spent in that function counts towards
  // the limit.
  if (r->stall.limitNanos > 0) r->stallAt = clock().nowNanos() + r->stall.limitNanos;
  try {
    if (!(*r->onData)(p, len)) {
      r->closed = true;
      return 0;
    }
  } catch (...) {
    r->err = std::current_exception();
    return 0;
  }
  return len;
}

}  // namespace

// A transfer handle with its own connection cache.
struct DlConn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  DlConn() {
    globalInit();
    multi = curl_multi_init();
    easy = curl_easy_init();
    // The destructor does not run for a constructor that throws, so whichever handle was made is
    // freed here.
    if (!multi || !easy) {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
      throw std::runtime_error("http client: cannot start");
    }
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kIdlePerClient));
  }
  // The easy handle goes first, while the multi that holds its connections still exists; get has
  // already detached it by then.
  ~DlConn() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

struct DlClient::Impl {
  bool ownerJob = false;
  std::mutex mu;
  std::vector<std::unique_ptr<DlConn>> idle;  // at most kIdlePerClient

  // Takes the handle returned last, whose connections have been idle for the shortest time. The
  // lock is released before a new DlConn is made, so other threads do not wait for that.
  std::unique_ptr<DlConn> take() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    return std::make_unique<DlConn>();
  }
  // With two handles already waiting, this one is destroyed and its connections close with it.
  void give(std::unique_ptr<DlConn> c) {
    std::lock_guard<std::mutex> l(mu);
    if (idle.size() < kIdlePerClient) idle.push_back(std::move(c));
  }
};

DlClient::DlClient(bool ownerJob) : impl_(std::make_unique<Impl>()) { impl_->ownerJob = ownerJob; }
DlClient::~DlClient() = default;

std::string dlCAFile() {
  const char* env = std::getenv("SSL_CERT_FILE");
  return env && *env ? env : "";
}

std::string DlClient::logAddr(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    // Not an address we could parse: only what cannot carry a secret.
    return "(address)";
  }
  std::string out = urlPart(u.get(), CURLUPART_SCHEME) + "://" + urlPart(u.get(), CURLUPART_HOST);
  // Asked for without CURLU_DEFAULT_PORT, so a port appears only when the address spelled one out.
  std::string port = urlPart(u.get(), CURLUPART_PORT);
  if (!port.empty()) out += ":" + port;
  out += urlPart(u.get(), CURLUPART_PATH);
  if (!urlPart(u.get(), CURLUPART_QUERY).empty()) out += "?…";
  return out;
}

void DlClient::get(const DlCtx& ctx, const std::string& startURL, const std::vector<std::string>& headers,
                   const HeadFn& onHead, const DataFn& onData, DlStall stall, long bufBytes) {
  std::string url = startURL;
  const std::string ua = "User-Agent: Tarnhold/" + trimSpace(Version());
  const std::string ca = dlCAFile();
  // One round is one hop. Only a redirect starts another round; each other outcome returns or
  // throws, and nothing but url carries over.
  for (int redirects = 0;; ++redirects) {
    if (ctx.cancelled()) throw dlCancelled();
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) throw std::runtime_error("bad address");
    std::string host = urlPart(u.get(), CURLUPART_HOST);
    // The default port is filled in because the resolve entry needs a number: an https address
    // without a port gives 443.
    std::string port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // curl reports an IPv6 literal in brackets while getaddrinfo wants it bare; the resolve entry
    // below puts them back.
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // an IPv6 zone
    Hop hop = resolveHop(host, port, impl_->ownerJob);

    // The resolver's answer for this hop, so curl connects to nothing it looked up itself.
    std::string resolve = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // The entry reads host:443:first,second, with the addresses in the resolver's order.
    resolve += ":" + port + ":";
    for (size_t i = 0; i < hop.allowed.size(); i++) resolve += (i ? "," : "") + addrText(hop.allowed[i]);
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> res(curl_slist_append(nullptr, resolve.c_str()),
                                                           curl_slist_free_all);
    curl_slist* hl = curl_slist_append(nullptr, ua.c_str());
    for (auto& h : headers) hl = curl_slist_append(hl, h.c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> hold(hl, curl_slist_free_all);

    Req r;
    r.onHead = &onHead;
    r.onData = &onData;
    r.stall = stall;
    r.head.url = url;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Declared after hop, r and the lists, so a handle that is not given back is destroyed before
    // the data its options point to.
    std::unique_ptr<DlConn> conn = impl_->take();
    CURL* h = conn->easy;
    // Drops the options of the previous transfer, which pointed into that call's locals, but keeps
    // the open connections.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(h, CURLOPT_RESOLVE, res.get());
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl must not follow redirects itself: the next host would not have passed through
    // resolveHop.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSecs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSecs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSecs);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    // Keeps curl from using signals for its timeouts, since those act on the whole process and not
    // just this thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, bufBytes);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    curl_multi_add_handle(conn->multi, h);
    // Counts from the start of the transfer, so connecting is included: after a 14 second connect,
    // 16 seconds remain for the headers.
    const int64_t headBy = clock().nowNanos() + kHeaderNanos;
    CURLcode rc = CURLE_OK;
    bool cancelled = false, headLate = false;
    while (true) {
      int running = 0;
      curl_multi_perform(conn->multi, &running);
      int left = 0;
      bool finished = false;
      while (CURLMsg* m = curl_multi_info_read(conn->multi, &left))
        if (m->msg == CURLMSG_DONE) {
          rc = m->data.result;
          finished = true;
        }
      if (finished || !running) break;
      if (ctx.cancelled()) {
        cancelled = true;
        break;
      }
      int64_t t = clock().nowNanos();
      if (!r.headDone && !r.redirect && t > headBy) {
        headLate = true;
        break;
      }
      // Only sets a flag. The loop sees it when stall.ctx is ctx itself or one of its parents.
      if (r.stallAt && t > r.stallAt && r.stall.ctx) r.stall.ctx->cancel();  // checked above next round
      // Waits at most 100 ms, which bounds how late a cancel, a late header or a stall is noticed
      // on a quiet connection.
      curl_multi_poll(conn->multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(conn->multi, h);
    // Only a transfer that ended cleanly leaves a connection worth keeping.
    if (!cancelled && !headLate && rc == CURLE_OK && !r.closed && !r.redirect && !r.err) impl_->give(std::move(conn));

    // The flags are looked at before rc, because a callback that set one also aborted the transfer
    // and left an error in rc.
    if (r.err) std::rethrow_exception(r.err);
    if (r.redirect) {
      std::string loc = r.head.get("location");
      std::unique_ptr<CURLU, UrlFree> next(curl_url());
      // Setting Location on top of the current address resolves relative forms: "/b" replaces the
      // path and query and keeps scheme and host.
      curl_url_set(next.get(), CURLUPART_URL, url.c_str(), 0);
      // Unknown schemes pass the parser here and are turned away by the scheme check that follows.
      if (curl_url_set(next.get(), CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw std::runtime_error("bad redirect");
      std::string s = urlPart(next.get(), CURLUPART_SCHEME);
      if (s != "http" && s != "https") throw std::runtime_error("bad redirect");
      if (redirects >= kMaxRedirects) throw std::runtime_error("too many redirects");
      url = urlPart(next.get(), CURLUPART_URL);
      continue;
    }
    // A cancel that arrives after a complete transfer does not undo it, and a caller that closed
    // the response itself gets a normal return.
    if (cancelled || (ctx.cancelled() && rc != CURLE_OK && !r.closed)) throw dlCancelled();
    if (headLate) throw std::runtime_error("timeout awaiting response headers");
    if (r.closed) return;
    if (rc != CURLE_OK) throw std::runtime_error(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    if (!r.headDone) throw std::runtime_error("no response");
    return;
  }
}

}  // namespace th
