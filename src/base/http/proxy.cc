/*
 * Forwards a request to one upstream and streams the reply back. serve builds the request head,
 * takes an idle connection from Impl's pool or dials a new one, and sends the head and then the
 * body. It then feeds the reply bytes to a RespParser, whose callbacks write the headers and body
 * pieces straight to the client's ResponseWriter. Only a connection whose reply ended cleanly goes
 * back to the pool, which is shared between calls under a mutex. Once the reply's headers have
 * gone out, a failure can only be shown by cutting the client's connection.
 */
#include "base/http/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <cctype>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "base/http/respparse.h"
#include "base/http/server.h"
#include "base/http/stream.h"

namespace th::http {

namespace beast = boost::beast;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool digitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Headers that belong to one connection and are never passed on, as well as those the
// Connection header names.
void dropHopHeaders(Headers& h) {
  // values returns a copy, so deleting from h inside the loop is fine even when a token names
  // Connection itself. "close, X-A" deletes the headers close and X-A.
  for (const std::string& v : h.values("Connection")) {
    size_t i = 0;
    while (i <= v.size()) {
      size_t c = v.find(',', i);
      if (c == std::string::npos) c = v.size();
      std::string_view tok = std::string_view(v).substr(i, c - i);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) h.del(tok);
      i = c + 1;
    }
  }
  for (const char* n : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                        "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
    h.del(n);
}

// The remote address without its port.
std::string hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t e = addr.find(']');
    return std::string(addr.substr(1, e == std::string_view::npos ? addr.npos : e - 1));
  }
  size_t c = addr.rfind(':');
  if (c != std::string_view::npos && addr.find(':') == c) return std::string(addr.substr(0, c));
  return std::string(addr);
}

// Returns "" when the socket's peer cannot be read.
std::string peerIPOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return hostOf(sockaddrText(&ss, len));
}

// Joins the upstream's path and the request's, with exactly one slash between them.
std::string joinPath(const std::string& a, std::string_view b) {
  // "/api/" with "/x" and "/api" with "x" both give "/api/x"; an empty upstream path leaves the
  // request's path as it is.
  if (a.empty()) return std::string(b);
  bool as = a.back() == '/', bs = !b.empty() && b.front() == '/';
  if (as && bs) return a + std::string(b.substr(1));
  if (!as && !bs) return a + "/" + std::string(b);
  return a + std::string(b);
}

struct Idle {
  std::unique_ptr<Stream> s;
  SteadyClock::time_point since;
};

}  // namespace

ProxyURL parseProxyURL(const std::string& url) {
  ProxyURL u;
  size_t sep = url.find("://");
  if (sep == std::string::npos) throw std::invalid_argument("parse \"" + url + "\": missing protocol scheme");
  u.scheme = lower(url.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https")
    throw std::invalid_argument("parse \"" + url + "\": unsupported protocol scheme \"" + u.scheme + "\"");
  std::string rest = url.substr(sep + 3);
  if (size_t h = rest.find('#'); h != std::string::npos) rest.resize(h);
  size_t end = rest.find_first_of("/?");
  u.hostPort = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  if (size_t q = tail.find('?'); q != std::string::npos) {
    u.rawQuery = tail.substr(q + 1);
    tail.resize(q);
  }
  u.path = tail;
  // Looks at the authority alone, so an '@' in the path or query is accepted.
  if (u.hostPort.find('@') != std::string::npos)
    throw std::invalid_argument("parse \"" + url + "\": user information is not supported");
  std::string port;
  if (!u.hostPort.empty() && u.hostPort[0] == '[') {
    size_t e = u.hostPort.find(']');
    if (e == std::string::npos) throw std::invalid_argument("parse \"" + url + "\": missing ']' in host");
    u.host = u.hostPort.substr(1, e - 1);
    std::string after = u.hostPort.substr(e + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw std::invalid_argument("parse \"" + url + "\": invalid port \"" + after + "\"");
      port = after.substr(1);
    }
  } else {
    // The first colon ends the host, so IPv6 needs brackets: a bare "::1" leaves the host empty
    // and is refused below.
    size_t c = u.hostPort.find(':');
    u.host = u.hostPort.substr(0, c);
    if (c != std::string::npos) port = u.hostPort.substr(c + 1);
  }
  if (u.host.empty()) throw std::invalid_argument("parse \"" + url + "\": missing host");
  // The checks for digits and length come before std::stoi, so it cannot throw or overflow here.
  // An empty port, as in "h:", passes and gets the scheme's default.
  if (!port.empty() && (!digitsOnly(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535))
    throw std::invalid_argument("parse \"" + url + "\": invalid port \":" + port + "\" after host");
  u.port = port.empty() ? (u.scheme == "https" ? "443" : "80") : port;
  return u;
}

struct ReverseProxy::Impl {
  ProxyOptions opt;
  ProxyURL url;
  // Stays null for an http upstream, where dial returns before using it.
  SSL_CTX* ctx = nullptr;
  std::mutex mu;  // guards idle
  std::deque<Idle> idle;

  ~Impl() {
    idle.clear();
    if (ctx) SSL_CTX_free(ctx);
  }

  // Takes the most recently returned connection first, since give adds at the back. Entries that
  // fail the test are dropped along the way, and null means the caller has to dial.
  std::unique_ptr<Stream> take() {
    std::lock_guard l(mu);
    auto now = SteadyClock::now();
    while (!idle.empty()) {
      Idle i = std::move(idle.back());
      idle.pop_back();
      // A connection the upstream closed (or wrote to unasked) reads as ready: not reusable.
      if (now - i.since < std::chrono::seconds(60) && !i.s->waitReadable(now)) return std::move(i.s);
    }
    return nullptr;
  }
  void give(std::unique_ptr<Stream> s) {
    std::lock_guard l(mu);
    if (idle.size() >= opt.maxIdle) idle.pop_front();
    idle.push_back({std::move(s), SteadyClock::now()});
  }

  std::unique_ptr<Stream> dial() {
    // One deadline covers both the TCP connect and the TLS handshake.
    auto deadline = SteadyClock::now() + opt.dialTimeout;
    int fd = dialTcp(url.host, url.port, deadline);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (url.scheme != "https") return makePlainStream(fd);
    // Verification is on unless skipVerify is set and returns true for the address actually
    // connected to, which is why this waits until the socket is connected.
    bool verify = !(opt.skipVerify && opt.skipVerify(peerIPOf(fd)));
    std::string err;
    auto s = makeTlsClientStream(fd, ctx, url.host, verify, deadline, &err);
    if (!s) throw std::runtime_error(err);
    return s;
  }
};

ReverseProxy::ReverseProxy(ProxyOptions o) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(o);
  // Reads the URL from impl_->opt because o has just been moved from. A bad URL makes the
  // constructor throw.
  impl_->url = parseProxyURL(impl_->opt.upstream);
  if (impl_->url.scheme == "https") impl_->ctx = newClientTlsContext(impl_->opt.caFile);
}

ReverseProxy::~ReverseProxy() = default;

const ProxyURL& ReverseProxy::target() const { return impl_->url; }

void ReverseProxy::serve(ResponseWriter& w, Request& r) {
  Impl& m = *impl_;
  const ProxyOptions& opt = m.opt;

  std::string_view rt = r.target;
  if (rt.rfind("http://", 0) == 0 || rt.rfind("https://", 0) == 0) {
    size_t slash = rt.find('/', rt.find("://") + 3);
    rt = slash == std::string_view::npos ? std::string_view("/") : rt.substr(slash);
  }
  // Uses the raw target rather than r.path, so escapes such as "%20" reach the upstream unchanged.
  std::string_view rpath = rt.substr(0, rt.find('?'));
  std::string target = joinPath(m.url.path, rpath.empty() ? std::string_view("/") : rpath);
  std::string query = m.url.rawQuery;
  // The upstream's own query comes first: "k=1" and "x=2" give "k=1&x=2".
  if (!r.rawQuery.empty()) query = query.empty() ? r.rawQuery : query + "&" + r.rawQuery;
  if (!query.empty()) target += "?" + query;

  // A length of -1 without Transfer-Encoding means that there is no body, not one of unknown size.
  bool chunkedIn = r.contentLength < 0 && r.header.has("Transfer-Encoding");
  bool hasBody = r.contentLength > 0 || chunkedIn;
  Headers out = r.header;
  dropHopHeaders(out);
  // The body follows the head without waiting for a 100 reply, so Expect must not be passed on.
  // Content-Length is set again below to match how the body is really sent.
  out.del("Expect");
  out.del("Content-Length");
  out.set("Host", r.host);
  std::string client = hostOf(r.remoteAddr);
  if (!client.empty()) {
    std::string prior = out.get("X-Forwarded-For");
    out.set("X-Forwarded-For", prior.empty() ? client : prior + ", " + client);
  }
  // Runs before the framing header is set, so the value written below replaces one that rewrite
  // put under the same name.
  if (opt.rewrite) opt.rewrite(r, out);
  if (chunkedIn) {
    out.set("Transfer-Encoding", "chunked");
  } else if (hasBody || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    // A POST, PUT or PATCH without a body still announces "Content-Length: 0"; max turns an
    // unknown length of -1 into 0.
    out.set("Content-Length", std::to_string(std::max<int64_t>(r.contentLength, 0)));
  }
  std::string head = r.method + " " + target + " HTTP/1.1\r\n";
  for (auto& [k, v] : out.all()) {
    // Line breaks become spaces so that a value cannot end its own line and start another header.
    std::string val = v;
    for (char& c : val)
      if (c == '\r' || c == '\n') c = ' ';
    head += k + ": " + val + "\r\n";
  }
  head += "\r\n";

  bool headerSent = false;
  auto fail = [&](const std::string& err) {
    // The status can no longer be changed, so the exception makes the server close the connection
    // and the client sees a cut reply instead of one that looks complete.
    if (headerSent) throw ClientGone();
    if (opt.onError) {
      opt.onError(w, r, err);
    } else {
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(502);
      w.write("Bad Gateway\n");
    }
  };

  for (int attempt = 0; attempt < 2; attempt++) {
    std::unique_ptr<Stream> s = m.take();
    bool pooled = bool(s);
    try {
      if (!s) s = m.dial();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    // A kept connection that turns out closed is tried once more on a new one, when no part of
    // the request's body has been read yet.
    bool retryable = pooled && !hasBody;
    if (!s->write(head)) {
      if (retryable) continue;
      return fail("write: broken pipe");
    }
    if (hasBody) {
      char buf[65536];
      bool ok = true;
      while (true) {
        size_t n = 0;
        try {
          n = r.body->read(buf, sizeof buf);
        } catch (const std::exception&) {
          // The head is already sent, so returning drops this connection rather than pooling it
          // with half a request on it.
          return fail("reading the request body failed");
        }
        if (n == 0) break;
        if (chunkedIn) {
          char sz[32];
          // Each piece becomes one chunk with its size in hex: 65536 bytes are preceded by
          // "10000". An empty piece never gets here, as a chunk of size 0 would end the body.
          int k = std::snprintf(sz, sizeof sz, "%zx\r\n", n);
          ok = s->write(std::string_view(sz, size_t(k))) && s->write(std::string_view(buf, n)) && s->write("\r\n");
        } else {
          ok = s->write(std::string_view(buf, n));
        }
        if (!ok) break;
      }
      if (ok && chunkedIn) ok = s->write("0\r\n\r\n");
      if (!ok) return fail("write: broken pipe");
    }

    bool clientLeft = false;
    // Makes a parser wired to the client's writer. The callbacks use raw because p is a local that
    // is gone after the return, while the parser it points to stays in place on the heap.
    auto fresh = [&] {
      auto p = std::make_unique<RespParser>();
      p->eager(true);
      p->header_limit(1 << 20);
      p->body_limit(std::numeric_limits<std::uint64_t>::max());
      // A reply to HEAD may announce a length but carries no body; without this the parser would
      // wait for bytes that never come.
      if (r.method == "HEAD") p->skip(true);
      RespParser* raw = p.get();
      p->onHeader = [&, raw] {
        // Works on a copy, leaving the parser's own headers untouched. Dropping Transfer-Encoding
        // lets the ResponseWriter choose the framing towards the client.
        Headers h = raw->headers;
        dropHopHeaders(h);
        if (opt.modifyResponse) opt.modifyResponse(raw->status, h);
        w.header() = h;
        w.writeHeader(raw->status);
        headerSent = true;
      };
      p->onBody = [&](std::string_view piece) {
        try {
          w.write(piece);
        } catch (const ClientGone&) {
          // Recorded and turned into a false return so that the exception does not pass through
          // the parser; the loop below throws ClientGone again once put returns.
          clientLeft = true;
          return false;
        }
        return true;
      };
      return p;
    };
    std::unique_ptr<RespParser> pp = fresh();

    std::string buf;
    size_t pos = 0;
    bool gotAny = false;
    // Counted from the end of the request body, so a slow upload does not use it up. It is fixed
    // once, so headers that trickle in do not extend it.
    auto headerDeadline = SteadyClock::now() + opt.headerTimeout;
    std::vector<char> tmp(65536);
    while (!pp->is_done()) {
      if (pos < buf.size()) {
        beast::error_code ec;
        pos += pp->put(boost::asio::const_buffer(buf.data() + pos, buf.size() - pos), ec);
        if (clientLeft) throw ClientGone();
        // The bytes left over are an incomplete element. They move to the front of buf, and the
        // next read is appended behind them.
        if (ec == beast::http::error::need_more) {
          buf.erase(0, pos);
          pos = 0;
        } else if (ec) {
          return fail("malformed reply: " + ec.message());
        } else if (pp->is_done() && pp->status >= 100 && pp->status < 200) {
          // An interim reply: the real one follows on the same connection.
          pp = fresh();
        } else {
          continue;
        }
      }
      if (pos == buf.size()) {
        buf.clear();
        pos = 0;
      }
      // During the body each read waits at most a second, which gives the code below a regular
      // chance to notice that the client has left.
      Deadline dl = pp->is_header_done() ? Deadline(SteadyClock::now() + std::chrono::seconds(1)) : Deadline(headerDeadline);
      ssize_t n = s->read(tmp.data(), tmp.size(), dl);
      if (n <= 0) {
        if (pp->is_header_done() && SteadyClock::now() >= *dl) {
          // The body has no time limit; only a client that went away ends the wait.
          if (w.clientGone()) throw ClientGone();
          continue;
        }
        if (!pp->is_header_done() && SteadyClock::now() >= headerDeadline) return fail("timeout awaiting response headers");
        if (!gotAny && retryable) break;
        if (!pp->got_some()) return fail("EOF");
        beast::error_code ec;
        // A body without a length ends when the upstream closes, so end of input may complete the
        // reply; otherwise it was cut short.
        pp->put_eof(ec);
        if (ec || !pp->is_done()) return fail("unexpected EOF");
        break;
      }
      gotAny = true;
      buf.append(tmp.data(), size_t(n));
    }
    if (!gotAny && retryable && !pp->is_done()) continue;
    // A body that ran until the close leaves nothing to reuse. Any other connection not handed
    // back here is dropped with s.
    if (pp->is_done() && pp->keep_alive() && !pp->need_eof()) m.give(std::move(s));
    return;
  }
  // Reached only when both attempts drew a kept connection and neither brought a byte of reply.
  fail("upstream closed the connection");
}

}  // namespace th::http
