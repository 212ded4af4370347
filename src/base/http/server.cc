/*
 * Runs an HTTP/1.x server with one thread per connection. A detached accept loop checks each
 * socket against the total and per-address caps, then starts a small thread that waits for the
 * first byte, chooses TLS or plain text and loops over requests. Each round parses the headers,
 * calls the handler with a body reader and a response writer over the same connection object, and
 * finishes the response. Input buffer and parser are shared by header and body reading, so a body
 * must be read to its end before the next request can be parsed on that connection.
 */
#include "base/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/smallthread.h"
#include "base/http/serve.h"
#include "base/http/stream.h"

namespace th::http {

namespace beast = boost::beast;
using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------- TLS settings

class TlsConfig {
 public:
  // Owned by this object, so the early returns in makeTlsConfig need no cleanup of their own.
  SSL_CTX* ctx = nullptr;
  ~TlsConfig() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

std::string opensslError() {
  unsigned long e = ERR_get_error();
  // Only the oldest queued error is reported; the rest are cleared so that they do not show up in
  // a later, unrelated failure on this thread.
  ERR_clear_error();
  if (!e) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Picks http/1.1 if the client offers it. The list is in wire form, a length byte 8 before the 8
// characters, and sizeof minus 1 leaves out the final NUL. Without a common protocol the handshake
// goes on with no ALPN answer.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  static const unsigned char kProtos[] = "\x08http/1.1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kProtos, sizeof kProtos - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Returns null with the reason in err on failure. The key is loaded after the certificate, so that
// a mismatch between the two is noticed here rather than at the first handshake.
std::shared_ptr<TlsConfig> makeTlsConfig(const std::string& certPem, const std::string& keyPem, std::string* err) {
  auto cfg = std::make_shared<TlsConfig>();
  cfg->ctx = SSL_CTX_new(TLS_server_method());
  if (!cfg->ctx) {
    *err = opensslError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(cfg->ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(cfg->ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(cfg->ctx, selectAlpn, nullptr);
  // The BIO reads certPem in place without copying, so it must be freed while the string is still
  // alive.
  BIO* cb = BIO_new_mem_buf(certPem.data(), int(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!cert) {
    *err = "tls: failed to find any PEM data in certificate input";
    ERR_clear_error();
    return nullptr;
  }
  int ok = SSL_CTX_use_certificate(cfg->ctx, cert);
  // The context took its own reference to the certificate, so this one is given up whether or not
  // the call succeeded.
  X509_free(cert);
  if (ok != 1) {
    *err = opensslError();
    return nullptr;
  }
  BIO* kb = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!key) {
    *err = "tls: failed to find any PEM data in key input";
    ERR_clear_error();
    return nullptr;
  }
  ok = SSL_CTX_use_PrivateKey(cfg->ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(cfg->ctx) != 1) {
    ERR_clear_error();
    *err = "tls: private key does not match public key";
    return nullptr;
  }
  return cfg;
}

SSL_CTX* tlsContext(const TlsConfig& c) { return c.ctx; }

// ---------------------------------------------------------------- addresses and listeners

std::string sockaddrText(const void* sa, unsigned len) {
  char buf[INET6_ADDRSTRLEN + 1] = {};
  auto* g = static_cast<const sockaddr*>(sa);
  if (g->sa_family == AF_INET) {
    auto* a = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (g->sa_family == AF_INET6) {
    auto* a = static_cast<const sockaddr_in6*>(sa);
    int port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const char*>(&a->sin6_addr) + 12, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (a->sin6_scope_id) {
      char ifname[IF_NAMESIZE] = {};
      // The zone is needed to tell link-local addresses apart; its number is used when the
      // interface has no name any more.
      host += "%" + std::string(if_indextoname(a->sin6_scope_id, ifname) ? ifname : std::to_string(a->sin6_scope_id));
    }
    return "[" + host + "]:" + std::to_string(port);
  }
  return "";
}

namespace {

std::string sysText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

[[noreturn]] void listenFail(const std::string& addr, const char* op, int e) {
  throw std::runtime_error("listen tcp " + addr + ": " + op + ": " + sysText(e));
}

}  // namespace

Listener::~Listener() {
  // This is the real close of the descriptor; close() below only shuts the socket down.
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<Listener> Listener::open(const std::string& addr) {
  // The last colon is the separator, since IPv6 hosts contain colons themselves: "[::1]:8080"
  // gives host "::1" and port 8080.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  int port = std::atoi(addr.c_str() + colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  sockaddr_storage ss{};
  socklen_t slen = 0;
  int family;
  bool dual = false;
  // An empty host, as in ":8080", asks for IPv4 and IPv6 on one socket, while "::" means IPv6
  // only.
  if (host.empty() || host == "::") {
    family = AF_INET6;
    dual = host.empty();
  } else if (host.find(':') != std::string::npos) {
    family = AF_INET6;
  } else {
    family = AF_INET;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A system without IPv6 still gets a listener for an empty host, on all IPv4 addresses.
  if (fd < 0 && dual) {
    family = AF_INET;
    host = "0.0.0.0";
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) listenFail(addr, "socket", errno);
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port));
    // For "" and "::" the zeroed address already means every interface, so there is nothing to
    // convert.
    if (!dual && host != "::" && inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
      ::close(fd);
      listenFail(addr, "lookup", EINVAL);
    }
    // Set explicitly both ways, because the system's default can differ, and before bind, after
    // which it can no longer be changed.
    int v6only = dual ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    slen = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      ::close(fd);
      listenFail(addr, "lookup", EINVAL);
    }
    slen = sizeof(sockaddr_in);
  }
  int one = 1;
  // Lets a restarted server bind while connections of the earlier run are still in TIME_WAIT. It
  // has an effect only before bind.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), slen) != 0) {
    // errno is saved first, as close may overwrite it.
    int e = errno;
    ::close(fd);
    listenFail(addr, "bind", e);
  }
  if (::listen(fd, 4096) != 0) {
    int e = errno;
    ::close(fd);
    listenFail(addr, "listen", e);
  }
  std::shared_ptr<Listener> l(new Listener());
  // From here on the Listener owns the descriptor.
  l->fd_ = fd;
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // Asks the socket for its address, because port 0 lets the system choose one and only now is the
  // real number known.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  l->addr_ = sockaddrText(&bound, blen);
  if (bound.ss_family == AF_INET6 && dual) l->addr_ = "[::]:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port));
  l->port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return l;
}

void Listener::close() {
  int fd = fd_.load();
  // Shutdown wakes a blocked accept4, and closed_ is already set by then, so the loop sees why it
  // woke. The descriptor stays open until the last shared_ptr is gone; closing it here could let
  // its number be reused while the accept loop still holds it. Repeated calls do nothing.
  if (fd >= 0 && !closed_.exchange(true)) ::shutdown(fd, SHUT_RDWR);
}

// ---------------------------------------------------------------- request parsing

namespace {

// Copies what Beast parses out of the connection's input buffer, since that buffer moves and
// grows. Body callbacks accept every byte and append it to pending, which Conn::readBody empties
// before it parses more, so a body is held piece by piece and not whole.
class ReqParser : public beast::http::basic_parser<true> {
 public:
  std::string method, target;
  // Major times ten plus minor: 11 for HTTP/1.1, 10 for HTTP/1.0.
  int version = 11;
  Headers headers;
  std::string pending;  // body bytes parsed but not yet read

  void on_request_impl(beast::http::verb, beast::string_view m, beast::string_view t, int v,
                       beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    pending.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    pending.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

bool bodyAllowedFor(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// A line break inside a value would end the header line early and turn the remainder into a header
// or body of its own, so both characters become spaces.
std::string cleanValue(std::string_view v) {
  std::string s(v);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------- one connection

namespace {
class Conn;
}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions opt;
  // Connection threads now running. It is apart from total, which already counts a connection
  // between its admission and the start of its thread.
  std::atomic<int> active{0};
  // Weak, because a strong pointer to itself would keep the object alive for good. The accept loop
  // turns it into a strong one for each connection thread.
  std::weak_ptr<Impl> self_;

  std::mutex capMu;  // guards the connection counts
  std::unordered_map<std::string, int> perAddr;
  int total = 0;
  SteadyClock::time_point lastRefuseLog{};

  void acceptLoop(std::shared_ptr<Listener> l, std::shared_ptr<TlsConfig> tls);
  void serveConn(int fd, std::string peer, std::string local, std::shared_ptr<TlsConfig> tls);
  bool drainBody(Conn& c);
  void lingerClose(Conn& c);
  bool admit(const std::string& key);
  void release(const std::string& key);
};

namespace {

class Conn;

class ConnBody : public BodyReader {
 public:
  explicit ConnBody(Conn& c) : c_(c) {}
  size_t read(char* buf, size_t n) override;
  size_t buffered() const override;
  void abort() override;

 private:
  Conn& c_;
};

// Builds one response in stages: writeHeader fixes status and headers, commit sends them, finish
// ends the body. The first 4096 bytes of body are held back, so that a short response can still
// get a Content-Length and a sniffed type; a longer one of unknown length is chunked, or ended by
// closing for HTTP/1.0.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& c, bool head, int version) : c_(c), head_(head), version_(version) {}
  Headers& header() override { return hdr_; }
  void writeHeader(int status) override;
  void write(std::string_view data) override;
  void flush() override;
  bool wroteHeader() const override { return status_ != 0; }
  int status() const override { return status_; }
  void sendFile(int fd, int64_t offset, int64_t len) override;
  bool clientGone() override;

  // Ends the response; false when the connection must be closed afterwards.
  bool finish();
  bool committed() const { return committed_; }
  bool closeAfter = false;

 private:
  void commit(bool final);
  void sendBody(std::string_view data);
  void sendRaw(std::string_view data);

  Conn& c_;
  bool head_;
  int version_;
  // The handler edits hdr_; sentHdr_ is the copy taken by writeHeader, so later edits do not reach
  // the client.
  Headers hdr_, sentHdr_;
  int status_ = 0;
  bool committed_ = false, chunked_ = false, bodyAllowed_ = true;
  // declared_ is the handler's Content-Length, or -1 without one. written_ counts body bytes
  // accepted, buffered ones among them.
  int64_t declared_ = -1, written_ = 0;
  std::string buf_;
};

// The state of one connection, used by its own thread. The unread input is inbuf from inpos to
// inlen; the string's size is only its capacity for reading and says nothing about the data. The
// options are held by reference, so Impl must outlive this object.
class Conn {
 public:
  Conn(std::unique_ptr<Stream> s, const ServerOptions& o) : stream(std::move(s)), opt(o) {}

  // Reads more input into inbuf; false on end, error or deadline.
  bool fill(std::optional<SteadyClock::time_point> deadline) {
    if (inpos > 0 && inpos == inlen) {
      inlen = inpos = 0;
    } else if (inpos > 65536) {
      // A long run of consumed bytes is squeezed out so that the buffer does not keep growing;
      // below 65536 the move is put off as not worth it.
      std::memmove(inbuf.data(), inbuf.data() + inpos, inlen - inpos);
      inlen -= inpos;
      inpos = 0;
    }
    // The buffer only grows (without clearing bytes it is about to overwrite each time).
    if (inbuf.size() < inlen + 32768) inbuf.resize(inlen + 32768);
    ssize_t n = stream->read(inbuf.data() + inlen, 32768, deadline);
    if (n > 0) inlen += size_t(n);
    return n > 0;
  }
  size_t avail() const { return inlen - inpos; }
  void dropBuffer() {
    inbuf.clear();
    inbuf.shrink_to_fit();
    inlen = inpos = 0;
  }
  SteadyClock::time_point stallDeadline() const {
    // Computed anew for each read, so it limits one silence of the client and not the length of
    // the whole upload.
    return SteadyClock::now() + std::chrono::milliseconds(opt.stallTimeoutMs);
  }

  // Reads body bytes through the parser; 0 at the end of the body.
  size_t readBody(char* buf, size_t n) {
    // The go-ahead is sent on the first read of the body, not earlier, so a handler that refuses
    // without reading spares the client the upload. Once the final headers are out it must not be
    // sent, as it would land inside the response.
    if (expectContinue && !continueSent && writer && !writer->committed()) {
      continueSent = true;
      if (!stream->write("HTTP/1.1 100 Continue\r\n\r\n")) throw ClientGone();
    }
    // One round may yield no body bytes, for instance when it only consumed a chunk header, so
    // parsing goes on until something is pending or the message is done.
    while (parser->pending.size() == pendPos) {
      parser->pending.clear();
      pendPos = 0;
      if (parser->is_done()) return 0;
      if (avail() == 0 && !fill(stallDeadline())) {
        // Marks the input as unusable: serveConn then closes without draining, since where the
        // next request begins is unknown.
        bodyBroken = true;
        throw std::runtime_error("unexpected EOF");
      }
      beast::error_code ec;
      size_t used = parser->put(boost::asio::const_buffer(inbuf.data() + inpos, avail()), ec);
      inpos += used;
      // The parser needs a longer run than the buffer holds. Its unconsumed bytes stay in inbuf
      // and are offered again together with the new ones.
      if (ec == beast::http::error::need_more) {
        if (!fill(stallDeadline())) {
          bodyBroken = true;
          throw std::runtime_error("unexpected EOF");
        }
        continue;
      }
      if (ec) {
        bodyBroken = true;
        throw std::runtime_error("http: bad request body: " + ec.message());
      }
    }
    size_t k = std::min(n, parser->pending.size() - pendPos);
    std::memcpy(buf, parser->pending.data() + pendPos, k);
    pendPos += k;
    return k;
  }

  std::unique_ptr<Stream> stream;
  const ServerOptions& opt;
  std::string inbuf;
  size_t inpos = 0, inlen = 0;
  std::unique_ptr<ReqParser> parser;
  size_t pendPos = 0;
  bool expectContinue = false, continueSent = false, bodyBroken = false;
  ConnWriter* writer = nullptr;
};

size_t ConnBody::read(char* buf, size_t n) { return c_.readBody(buf, n); }
size_t ConnBody::buffered() const {
  int queued = 0;
  if (::ioctl(c_.stream->fd(), FIONREAD, &queued) != 0) queued = 0;
  // An estimate of what has arrived: bytes queued in the kernel, unparsed input and parsed body
  // not yet read. Chunk framing and, over TLS, encryption are counted along with the content.
  return c_.avail() + (c_.parser->pending.size() - c_.pendPos) + size_t(std::max(queued, 0));
}
// Ends reading only, so that a read waiting for body bytes returns while a response can still be
// written.
void ConnBody::abort() { ::shutdown(c_.stream->fd(), SHUT_RD); }

void ConnWriter::writeHeader(int status) {
  // The first status wins. Nothing is sent yet; commit does that.
  if (status_ != 0) return;
  status_ = status;
  sentHdr_ = hdr_;
  bodyAllowed_ = bodyAllowedFor(status) && !head_;
  std::string cl = sentHdr_.get("Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    // A value with trailing text, such as "12x", or a negative one is dropped, and the length is
    // treated as unknown.
    if (end && *end == 0 && v >= 0) {
      declared_ = v;
    } else {
      sentHdr_.del("Content-Length");
    }
  }
}

void ConnWriter::sendRaw(std::string_view data) {
  if (!c_.stream->write(data)) {
    // Part of the data may be out already, so the connection cannot carry another response.
    closeAfter = true;
    throw ClientGone();
  }
}

// Sends the status line, headers and whatever body is buffered. final means that the body is
// complete, which is what allows its length to be stated.
void ConnWriter::commit(bool final) {
  if (committed_) return;
  committed_ = true;
  Headers& h = sentHdr_;
  bool statusBody = bodyAllowedFor(status_);
  if (statusBody && !h.has("Content-Type") && !buf_.empty() && !h.has("Transfer-Encoding")) {
    h.set("Content-Type", detectContentType(buf_));
  }
  if (declared_ < 0 && statusBody) {
    if (final) {
      // For HEAD, written_ is the length the handler would have sent; if it wrote nothing, no
      // length is claimed.
      if (!head_ || written_ > 0) h.set("Content-Length", std::to_string(written_));
    } else if (!head_) {
      if (version_ >= 11) {
        chunked_ = true;
        h.set("Transfer-Encoding", "chunked");
      } else {
        // HTTP/1.0 has no chunked coding, so the end of the connection marks the end of the body.
        closeAfter = true;
      }
    }
  }
  // These statuses end at the blank line; framing headers could make a client wait for a body that
  // never comes.
  if (!statusBody) {
    h.del("Content-Length");
    h.del("Transfer-Encoding");
  }
  if (!h.has("Date")) h.set("Date", httpDate(std::time(nullptr)));
  std::string conn = h.get("Connection");
  if (!conn.empty() && (conn == "close" || conn == "Close")) closeAfter = true;
  if (closeAfter && conn.empty()) h.set("Connection", "close");
  if (!closeAfter && version_ < 11 && conn.empty()) h.set("Connection", "keep-alive");
  std::string out;
  out.reserve(256 + buf_.size());
  out += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status_) + " " + statusText(status_) + "\r\n";
  for (auto& [k, v] : h.all()) {
    out += k;
    out += ": ";
    out += cleanValue(v);
    out += "\r\n";
  }
  out += "\r\n";
  // Headers and buffered body leave in one write. An empty buffer must not become a chunk, because
  // a chunk of size zero ends the body.
  if (!buf_.empty() && bodyAllowed_) {
    if (chunked_) {
      char sz[32];
      // Chunk sizes are hexadecimal: 4096 bytes are announced as "1000".
      std::snprintf(sz, sizeof sz, "%zx\r\n", buf_.size());
      out += sz;
      out += buf_;
      out += "\r\n";
    } else {
      out += buf_;
    }
  }
  // Emptied before the send, which may throw.
  buf_.clear();
  sendRaw(out);
}

void ConnWriter::sendBody(std::string_view data) {
  if (data.empty()) return;
  if (chunked_) {
    char sz[32];
    int n = std::snprintf(sz, sizeof sz, "%zx\r\n", data.size());
    // Small chunks are copied into one string to save writes; from 16384 bytes on, three writes
    // cost less than the copy.
    if (data.size() < 16384) {
      std::string out(sz, size_t(n));
      out += data;
      out += "\r\n";
      sendRaw(out);
    } else {
      sendRaw(std::string_view(sz, size_t(n)));
      sendRaw(data);
      sendRaw("\r\n");
    }
  } else {
    sendRaw(data);
  }
}

void ConnWriter::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed_) {
    // The body of a HEAD response is counted but not sent, so that commit can state its length.
    if (head_) written_ += int64_t(data.size());
    return;
  }
  if (declared_ >= 0) {
    // Bytes beyond the declared length would be read as the start of the next response. With 10
    // declared and 8 written, 5 more are cut to 2.
    int64_t room = declared_ - written_;
    if (room <= 0) return;
    if (int64_t(data.size()) > room) data = data.substr(0, size_t(room));
  }
  written_ += int64_t(data.size());
  if (!committed_ && buf_.size() + data.size() <= 4096) {
    buf_.append(data);
    return;
  }
  // The buffered bytes go out with the headers first, then the new data, which keeps the body in
  // order.
  commit(false);
  sendBody(data);
}

void ConnWriter::flush() {
  if (status_ == 0) writeHeader(200);
  // Committing before the end gives up the computed Content-Length; afterwards each write goes
  // straight out.
  commit(false);
}

void ConnWriter::sendFile(int fd, int64_t offset, int64_t len) {
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed_) return;
  // The direct path sends raw file bytes, so it is out when they need chunk framing, when the
  // stream cannot do it, or when the framing is not decided yet because no length was declared.
  // The base class version takes over then.
  if (chunked_ || !c_.stream->canSendFile() || (declared_ < 0 && !committed_)) {
    ResponseWriter::sendFile(fd, offset, len);
    return;
  }
  if (declared_ >= 0) len = std::min(len, declared_ - written_);
  if (len <= 0) return;
  // The headers leave in the same segments as the file's first bytes.
  int on = 1, off = 0, sock = c_.stream->fd();
  setsockopt(sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  try {
    commit(false);
  } catch (...) {
    // The cork is taken off on failure too, or the socket would go on holding back small segments.
    setsockopt(sock, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    throw;
  }
  written_ += len;
  SendFileResult r = c_.stream->sendFile(fd, offset, len);
  setsockopt(sock, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  if (r != SendFileResult::Ok) {
    // Fewer bytes went out than announced, so closing is what shows the client that the body is
    // incomplete.
    closeAfter = true;
    if (r == SendFileResult::PeerGone) throw ClientGone();
    throw std::runtime_error("read file: short file");
  }
}

bool ConnWriter::clientGone() {
  // A poll without waiting. POLLRDHUP also fires when the client has shut only its sending side,
  // so such a client counts as gone.
  pollfd p{c_.stream->fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

bool ConnWriter::finish() {
  if (status_ == 0) writeHeader(200);
  if (!committed_) {
    // Nothing has been sent yet, so the whole body sits in the buffer and its exact length can go
    // into the headers.
    commit(true);
  } else if (chunked_) {
    sendRaw("0\r\n\r\n");
  }
  // A handler that wrote less than it declared leaves the client waiting for the rest; closing
  // ends that.
  if (declared_ >= 0 && bodyAllowed_ && written_ < declared_) closeAfter = true;
  return !closeAfter;
}

void setSocketOptions(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // A peer that vanished silently is given up after about 15 + 9 * 15 = 150 seconds without an
  // answer.
  int idle = 15, intvl = 15, cnt = 9;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  // The accept loop hands over a blocking socket; deadlines are kept by waiting for readiness, so
  // reads and writes themselves must not block.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes past ConnWriter, so it may be used only while no response has been committed. There is no
// Content-Length: the caller has to close the connection to end the body.
void sendPlainError(Stream& s, int status, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::to_string(status) + " " + std::string(text);
  s.write(out);
}

}  // namespace

// Runs a connection from its first byte to its end on the calling thread. The descriptor is closed
// by hand until a stream exists; from then on the stream owns it.
void Server::Impl::serveConn(int fd, std::string peer, std::string local, std::shared_ptr<TlsConfig> tls) {
  setSocketOptions(fd);
  auto start = SteadyClock::now();
  if (!waitReadable(fd, start + std::chrono::milliseconds(opt.firstByteTimeoutMs))) {
    ::close(fd);
    return;
  }
  unsigned char first = 0;
  // Peeking leaves the byte in the socket for whichever stream is chosen.
  if (::recv(fd, &first, 1, MSG_PEEK) != 1) {
    ::close(fd);
    return;
  }
  std::unique_ptr<Stream> stream;
  // 0x16 is the type of a TLS handshake record and cannot start an HTTP method, so one port serves
  // both. Without a TLS configuration everything is taken as plain text.
  if (first == 0x16 && tls) {
    auto t = makeTlsStream(fd, tls->ctx, SteadyClock::now() + std::chrono::milliseconds(opt.headerTimeoutMs));
    if (!t) return;  // the handshake failed; the stream closed the socket
    stream = std::move(t);
  } else {
    stream = makePlainStream(fd);
  }
  bool isTls = stream->isTls();
  stream->setWriteStallMs(opt.stallTimeoutMs);
  Conn c(std::move(stream), opt);
  bool firstRequest = true;
  while (true) {
    // Leftover input means the client has already sent its next request, so there is no idle wait.
    if (c.avail() == 0) {
      if (!firstRequest && !c.stream->waitReadable(SteadyClock::now())) {
        // Idle between requests: the buffer is given back while the connection waits.
        c.dropBuffer();
        if (!c.stream->waitReadable(SteadyClock::now() + std::chrono::milliseconds(opt.idleTimeoutMs))) return;
      }
    }
    // One deadline for the whole header section, not renewed by each read, so sending it byte by
    // byte gains no time.
    auto headerDeadline = SteadyClock::now() + std::chrono::milliseconds(opt.headerTimeoutMs);
    firstRequest = false;
    c.parser = std::make_unique<ReqParser>();
    // pendPos indexes the parser's pending string and must start over with each new parser.
    c.pendPos = 0;
    c.parser->header_limit(uint32_t(opt.maxHeaderBytes));
    // The server sets no limit on the body, which streams through; a handler that wants one has to
    // count for itself.
    c.parser->body_limit(boost::none);
    while (!c.parser->is_header_done()) {
      if (c.avail() == 0 && !c.fill(headerDeadline)) return;
      beast::error_code ec;
      size_t used = c.parser->put(boost::asio::const_buffer(c.inbuf.data() + c.inpos, c.avail()), ec);
      c.inpos += used;
      if (ec == beast::http::error::need_more) {
        if (!c.fill(headerDeadline)) return;
        continue;
      }
      if (ec) {
        if (ec == beast::http::error::header_limit) {
          sendPlainError(*c.stream, 431, "Request Header Fields Too Large");
        } else {
          sendPlainError(*c.stream, 400, "Bad Request");
        }
        return;
      }
    }
    ReqParser& p = *c.parser;

    if (p.version >= 11 && !p.headers.has("Host")) {
      sendPlainError(*c.stream, 400, "Bad Request: missing required Host header");
      return;
    }
    Request req;
    req.method = p.method;
    req.target = p.target;
    req.proto = p.version >= 11 ? "HTTP/1.1" : "HTTP/1.0";
    req.header = p.headers;
    req.remoteAddr = peer;
    req.tls = isTls;
    req.host = req.header.get("Host");
    std::string_view t = req.target;
    if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
      auto s = t.find("://") + 3;
      auto slash = t.find('/', s);
      if (req.host.empty()) req.host = std::string(t.substr(s, slash == std::string_view::npos ? t.npos : slash - s));
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    // Split before unescaping, so that an escaped "?" (%3F) stays part of the path.
    auto q = t.find('?');
    req.path = pathUnescape(t.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
    if (p.is_done() && p.pending.empty()) {
      req.contentLength = 0;
    } else if (auto cl = p.content_length()) {
      req.contentLength = int64_t(*cl);
    } else {
      // Chunked bodies are reported as -1, unknown, since their length shows only at the end.
      req.contentLength = p.chunked() ? -1 : 0;
    }
    std::string expect = req.header.get("Expect");
    c.expectContinue = p.version >= 11 && (expect == "100-continue" || expect == "100-Continue");
    c.continueSent = false;
    c.bodyBroken = false;
    req.body = std::make_unique<ConnBody>(c);

    ConnWriter w(c, req.method == "HEAD", p.version);
    c.writer = &w;
    // The client's own wish, by version and Connection header, settles reuse before the handler
    // runs.
    if (!p.keep_alive()) w.closeAfter = true;
    bool keep = true;
    try {
      handler(w, req);
      keep = w.finish();
    } catch (const ClientGone&) {
      keep = false;
    } catch (const std::exception&) {
      keep = false;
      // Once headers are out, a second status would land in the body; then only closing can signal
      // the failure.
      if (!w.committed()) {
        try {
          w.header() = Headers();
          sendPlainError(*c.stream, 500, "Internal Server Error");
        } catch (...) {
        }
      }
    }
    // The writer dies with this round, and without it readBody cannot send a late 100 Continue
    // while draining.
    c.writer = nullptr;
    if (c.bodyBroken) return;
    if (!c.parser->is_done()) {
      // The client waits for a go-ahead before it sends the body: it has its answer instead.
      if (c.expectContinue && !c.continueSent) return;
      // An early reply (a refusal, a 409 before the body) must reach a client that is still
      // sending: read the rest of a body of a sensible size, else let the client read the
      // reply before the connection ends.
      if (!keep || !drainBody(c)) return lingerClose(c);
    }
    if (!keep) return;
  }
}

bool Server::Impl::drainBody(Conn& c) {
  char sink[16384];
  int64_t drained = 0;
  try {
    // The bound is checked between reads of up to 16384 bytes, so slightly more than drainBytes
    // may be read.
    while (drained < opt.drainBytes) {
      size_t n = c.readBody(sink, sizeof sink);
      if (n == 0) return true;
      drained += int64_t(n);
    }
  } catch (...) {
    return false;
  }
  // The limit may have been reached just as the body ended, and then the connection can still be
  // reused.
  return c.parser->is_done();
}

void Server::Impl::lingerClose(Conn& c) {
  if (c.bodyBroken) return;
  // Closing with unread bytes would reset the connection and could destroy the reply in
  // the client's buffers: end our side, then read on for a bounded time.
  int fd = c.stream->fd();
  ::shutdown(fd, SHUT_WR);
  // A single deadline for the whole linger, so together with the byte limit a client that keeps
  // sending cannot hold the thread.
  auto until = SteadyClock::now() + std::chrono::milliseconds(opt.lingerMs);
  char sink[16384];
  int64_t read = 0;
  while (read < opt.drainBytes && waitReadable(fd, until)) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    if (n > 0) read += n;
  }
}

namespace {

// The client address without its port: connections are counted per address.
std::string addrKey(const std::string& peerText) {
  size_t c = peerText.rfind(':');
  return c == std::string::npos ? peerText : peerText.substr(0, c);
}

int connectionCap() {
  rlimit fl{};
  if (::getrlimit(RLIMIT_NOFILE, &fl) != 0 || fl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  // A quarter of the descriptors (at least 64) stays for files, logs and listeners.
  long long n = (long long)fl.rlim_cur;
  // A limit of 1024 reserves 256 and allows 768 connections; 100 reserves 64 and allows 36. The
  // result is never below 16, even if the limit is smaller than the reserve.
  long long reserve = std::max<long long>(64, n / 4);
  return int(std::clamp<long long>(n - reserve, 16, 1 << 20));
}

}  // namespace

// Counts the connection in when both caps allow it. Each true must be paired with one release of
// the same key.
bool Server::Impl::admit(const std::string& key) {
  std::lock_guard l(capMu);
  int cap = opt.maxConnections > 0 ? opt.maxConnections : connectionCap();
  int& mine = perAddr[key];
  if (total < cap && mine < opt.maxPerAddress) {
    mine++;
    total++;
    return true;
  }
  // The lookup above created an entry; when it is still zero it is removed, so that refused
  // addresses do not fill the map. mine must not be used after this.
  if (mine == 0) perAddr.erase(key);
  auto t = SteadyClock::now();
  // At most one message a minute, shared by both reasons. The callback runs with capMu held, so a
  // slow one holds up every admission and release.
  if (opt.log && (lastRefuseLog == SteadyClock::time_point{} || t - lastRefuseLog >= std::chrono::minutes(1))) {
    lastRefuseLog = t;
    opt.log(total >= cap ? "連線數已達上限（" + std::to_string(cap) + "），暫不接受新連線"
                         : "來自 " + key + " 的連線太多（" + std::to_string(opt.maxPerAddress) + "），暫不接受新連線");
  }
  return false;
}

void Server::Impl::release(const std::string& key) {
  std::lock_guard l(capMu);
  total--;
  auto it = perAddr.find(key);
  // The entry goes with its last connection, which keeps the map to addresses now connected.
  if (it != perAddr.end() && --it->second <= 0) perAddr.erase(it);
}

void Server::Impl::acceptLoop(std::shared_ptr<Listener> l, std::shared_ptr<TlsConfig> tls) {
  int backoffMs = 0;
  while (!l->closed()) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(l->fd_.load(), reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (l->closed()) return;
      // These concern one connection attempt or a signal and not the listener, so accepting goes
      // on at once.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EAGAIN) {
        // Out of descriptors or memory for now: wait and try again, as a busy server should.
        backoffMs = backoffMs ? std::min(backoffMs * 2, 1000) : 5;
        // The waits grow as 5, 10, 20 and so on up to 1000 milliseconds, and a successful accept
        // resets them.
        std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
        continue;
      }
      // Other errors end the loop, and with it this listener's service.
      return;
    }
    backoffMs = 0;
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
    std::string peerText = sockaddrText(&peer, plen);
    std::string localText = sockaddrText(&local, llen);
    std::string key = addrKey(peerText);
    if (!admit(key)) {
      ::close(fd);
      continue;
    }
    // The strong pointer lets a connection finish even after the Server object is gone.
    std::shared_ptr<Impl> self = self_.lock();
    // Everything is captured by value, as the thread outlives this round of the loop.
    bool started = spawnSmall([self, fd, peerText, localText, tls, key] {
      self->active++;
      self->serveConn(fd, peerText, localText, tls);
      self->active--;
      self->release(key);
    });
    // With no thread to own them, the descriptor and the counted place are given back here.
    if (!started) {
      ::close(fd);
      release(key);
    }
  }
}

Server::Server(Handler h, ServerOptions o) : impl_(std::make_shared<Impl>()) {
  // sendfile and TLS writes to a peer that has gone must fail with EPIPE, not end the process.
  static std::once_flag pipeOnce;
  std::call_once(pipeOnce, [] { ::signal(SIGPIPE, SIG_IGN); });
  impl_->handler = std::move(h);
  impl_->opt = o;
  // Must be set before serve, since the accept loop locks it for each connection.
  impl_->self_ = impl_;
}

void Server::serve(std::shared_ptr<Listener> l, std::shared_ptr<TlsConfig> tls) {
  std::shared_ptr<Impl> self = impl_;
  // Returns at once. The thread is detached and holds the Impl itself; closing the listener is
  // what ends it, while connections already accepted run on.
  std::thread([self, l, tls] { self->acceptLoop(l, tls); }).detach();
}

int Server::activeConnections() const { return impl_->active.load(); }

}  // namespace th::http
