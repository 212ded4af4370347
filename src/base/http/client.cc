/*
 * Sends single HTTP/1.1 requests over a connection of their own and collects the reply. Both calls
 * dial, write the whole request with "Connection: close", then feed what they read to a Beast
 * parser until it is done, the peer closes or the deadline passes. One deadline, taken before
 * dialling, covers every step. fetch speaks plain http and fails on an oversized body, while
 * fetchOnce also speaks https, asks a trust rule about the peer first and cuts the body short
 * instead.
 */
#include "base/http/client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/http/proxy.h"
#include "base/http/respparse.h"
#include "base/http/server.h"
#include "base/http/stream.h"

namespace th::http {

namespace beast = boost::beast;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Url {
  std::string host, port, hostPort, path;
};

Url parseUrl(const std::string& url) {
  Url u;
  std::string rest = url;
  if (rest.rfind("http://", 0) != 0) throw std::runtime_error("unsupported protocol scheme");
  rest = rest.substr(7);
  auto slash = rest.find('/');
  u.hostPort = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string hp = u.hostPort;
  if (!hp.empty() && hp[0] == '[') {
    auto e = hp.find(']');
    u.host = hp.substr(1, e - 1);
    u.port = e + 1 < hp.size() && hp[e + 1] == ':' ? hp.substr(e + 2) : "80";
  } else {
    auto c = hp.rfind(':');
    u.host = hp.substr(0, c);
    u.port = c == std::string::npos ? "80" : hp.substr(c + 1);
  }
  return u;
}

}  // namespace

ClientResponse fetch(const std::string& method, const std::string& url, const std::string& body, const Headers& headers,
                     int timeoutMs) {
  std::string verb = method.empty() ? "Get" : std::string(1, method[0]) + [&] {
    std::string s = method.substr(1);
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  // Put in front of every error thrown inside the try, so that a failed dial and a bad reply both
  // name the request.
  std::string prefix = verb + " \"" + url + "\": ";
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  try {
    Url u = parseUrl(url);
    std::unique_ptr<Stream> s = makePlainStream(dialTcp(u.host, u.port, deadline));
    std::string req = method + " " + u.path + " HTTP/1.1\r\nHost: " + u.hostPort + "\r\n";
    for (auto& [k, v] : headers.all()) req += k + ": " + v + "\r\n";
    // A POST or PUT states its length even when the body is empty, so the server need not guess
    // whether one follows.
    if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req.reserve(req.size() + 21 + body.size());
    req += "Connection: close\r\n\r\n";
    req += body;
    if (!s->write(req)) throw std::runtime_error("write: broken pipe");
    beast::http::response_parser<beast::http::string_body> p;
    p.body_limit(64 << 20);
    // A reply to HEAD may announce a length but carries no body; without skip the parser would
    // wait for one.
    if (method == "HEAD") p.skip(true);
    std::string buf;
    size_t pos = 0;
    char tmp[16384];
    while (!p.is_done()) {
      if (pos < buf.size()) {
        beast::error_code ec;
        pos += p.put(boost::asio::const_buffer(buf.data() + pos, buf.size() - pos), ec);
        if (ec && ec != beast::http::error::need_more) throw std::runtime_error(ec.message());
        // The parser can stop after the header with body bytes still in buf, so it is fed again
        // before the next read, which might otherwise block for data already here.
        if (!ec && !p.is_done()) continue;
        if (p.is_done()) break;
      }
      ssize_t n = s->read(tmp, sizeof tmp, deadline);
      if (n <= 0) {
        if (SteadyClock::now() >= deadline) throw std::runtime_error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
        // A connection that ends before a byte of the reply is no reply (the parser would
        // otherwise read it as an empty "200 OK").
        if (!p.got_some()) throw std::runtime_error("EOF");
        beast::error_code ec;
        // A body without a stated length ends when the connection does, and put_eof completes it.
        // A body cut short of its stated length is an error instead.
        p.put_eof(ec);
        if (ec || !p.is_done()) throw std::runtime_error("unexpected EOF");
        break;
      }
      // Drops what the parser has consumed and keeps an unfinished tail, which must be offered
      // again together with the new bytes.
      buf.erase(0, pos);
      pos = 0;
      buf.append(tmp, size_t(n));
    }
    ClientResponse r;
    auto& msg = p.get();
    r.status = int(msg.result_int());
    for (auto& f : msg) {
      r.header.add(std::string_view(f.name_string().data(), f.name_string().size()),
                   std::string_view(f.value().data(), f.value().size()));
    }
    r.body = std::move(msg.body());
    return r;
  } catch (const std::exception& e) {
    throw std::runtime_error(prefix + e.what());
  }
}

// The TLS context is made on the first call and shared by later ones.
FetchReply fetchOnce(const FetchRequest& req) {
  static SSL_CTX* ctx = newClientTlsContext("");
  ProxyURL u;
  try {
    u = parseProxyURL(req.url);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(e.what());
  }
  auto deadline = SteadyClock::now() + req.timeout;
  int fd = dialTcp(u.host, u.port, deadline);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string peer;
  // Asks the socket for the address really reached, not the name in the URL, and strips port and
  // brackets. If that fails, the trust rule gets an empty text.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    peer = sockaddrText(&ss, len);
    peer = peer.front() == '[' ? peer.substr(1, peer.find(']') - 1) : peer.substr(0, peer.rfind(':'));
  }
  bool https = u.scheme == "https";
  PeerTrust t = req.trust ? req.trust(https, peer) : PeerTrust::Verify;
  // Decided before the TLS handshake and before any request byte is sent. No stream owns the
  // descriptor yet, so it is closed by hand.
  if (t == PeerTrust::Refuse) {
    ::close(fd);
    throw std::runtime_error("refused: " + peer);
  }
  std::unique_ptr<Stream> s;
  if (https) {
    std::string err;
    s = makeTlsClientStream(fd, ctx, u.host, t == PeerTrust::Verify, deadline, &err);
    if (!s) throw std::runtime_error(err);
  } else {
    s = makePlainStream(fd);
  }
  std::string target = (u.path.empty() ? "/" : u.path) + (u.rawQuery.empty() ? "" : "?" + u.rawQuery);
  std::string head = req.method + " " + target + " HTTP/1.1\r\nHost: " + u.hostPort + "\r\n";
  for (auto& [k, v] : req.header.all()) head += k + ": " + v + "\r\n";
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT")
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!s->write(head + req.body)) throw std::runtime_error("write: broken pipe");

  FetchReply out;
  RespParser p;
  // Eager mode lets one put go on from the header into the body.
  p.eager(true);
  p.header_limit(1 << 20);
  // The parser's own limit would turn a long body into an error; onBody does the bounding here.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (req.method == "HEAD") p.skip(true);
  // With maxBody 10 and 8 bytes held, a piece of 5 adds 2, sets truncated and returns false. A
  // piece that exactly fills the room is not a truncation. The body never exceeds maxBody, so room
  // cannot wrap.
  p.onBody = [&](std::string_view piece) {
    size_t room = req.maxBody - out.body.size();
    out.body.append(piece.substr(0, room));
    if (piece.size() > room) {
      out.truncated = true;
      return false;
    }
    return true;
  };
  std::string buf;
  char tmp[16384];
  while (!p.is_done()) {
    if (!buf.empty()) {
      beast::error_code ec;
      size_t used = p.put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
      // Tested before ec, so that a deliberate stop returns the cut reply and is not reported as
      // malformed.
      if (p.stopped) break;
      buf.erase(0, used);
      // A 1xx reply counts as complete to the parser though the real one would still follow, so it
      // is refused and not returned as the result.
      if (p.is_done() && p.status >= 100 && p.status < 200) throw std::runtime_error("unexpected interim reply");
      if (ec && ec != beast::http::error::need_more) throw std::runtime_error("malformed reply: " + ec.message());
      if (!ec && !p.is_done() && !buf.empty()) continue;
      if (p.is_done()) break;
    }
    ssize_t n = s->read(tmp, sizeof tmp, deadline);
    if (n <= 0) {
      if (SteadyClock::now() >= deadline) throw std::runtime_error("context deadline exceeded");
      if (!p.got_some()) throw std::runtime_error("EOF");
      beast::error_code ec;
      p.put_eof(ec);
      if (ec || !p.is_done()) throw std::runtime_error("unexpected EOF");
      break;
    }
    buf.append(tmp, size_t(n));
  }
  out.status = p.status;
  out.header = p.headers;
  return out;
}

}  // namespace th::http
