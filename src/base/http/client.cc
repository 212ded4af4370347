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
#include <stdexcept>

#include "base/http/stream.h"

namespace th::http {

namespace beast = boost::beast;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string lowerErr(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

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

// Connects within the deadline; returns the socket or throws with the dial error.
int dial(const Url& u, SteadyClock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string where = "dial tcp " + u.hostPort + ": ";
  if (int rc = getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res); rc != 0) {
    throw std::runtime_error(where + "lookup " + u.host + ": " + gai_strerror(rc));
  }
  int lastErr = ECONNREFUSED;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      freeaddrinfo(res);
      return fd;
    }
    if (errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      if (left > 0 && ::poll(&p, 1, int(left)) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          freeaddrinfo(res);
          return fd;
        }
        lastErr = err;
      } else {
        ::close(fd);
        freeaddrinfo(res);
        throw std::runtime_error(where + "i/o timeout");
      }
    } else {
      lastErr = errno;
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  throw std::runtime_error(where + "connect: " + lowerErr(lastErr));
}

}  // namespace

ClientResponse fetch(const std::string& method, const std::string& url, const std::string& body, const Headers& headers,
                     int timeoutMs) {
  std::string verb = method.empty() ? "Get" : std::string(1, method[0]) + [&] {
    std::string s = method.substr(1);
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  std::string prefix = verb + " \"" + url + "\": ";
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  try {
    Url u = parseUrl(url);
    std::unique_ptr<Stream> s = makePlainStream(dial(u, deadline));
    std::string req = method + " " + u.path + " HTTP/1.1\r\nHost: " + u.hostPort + "\r\n";
    for (auto& [k, v] : headers.all()) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "Connection: close\r\n\r\n" + body;
    if (!s->write(req)) throw std::runtime_error("write: broken pipe");
    beast::http::response_parser<beast::http::string_body> p;
    p.body_limit(64 << 20);
    if (method == "HEAD") p.skip(true);
    std::string buf;
    size_t pos = 0;
    char tmp[16384];
    while (!p.is_done()) {
      if (pos < buf.size()) {
        beast::error_code ec;
        pos += p.put(boost::asio::const_buffer(buf.data() + pos, buf.size() - pos), ec);
        if (ec && ec != beast::http::error::need_more) throw std::runtime_error(ec.message());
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
        p.put_eof(ec);
        if (ec || !p.is_done()) throw std::runtime_error("unexpected EOF");
        break;
      }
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

}  // namespace th::http
