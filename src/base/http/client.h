#pragma once
#include <functional>
#include <chrono>
#include <string>

#include "base/http/http.h"

// A small HTTP/1.1 client for talking to a server on this machine (the command-line
// helpers and health checks). Plain http:// only; one connection per request.
namespace th::http {

struct ClientResponse {
  int status = 0;
  Headers header;
  std::string body;
};

// Sends one request and reads the whole reply within `timeoutMs` (connect included).
// Throws std::runtime_error with a message like `Get "http://127.0.0.1:8867/health": dial
// tcp 127.0.0.1:8867: connect: connection refused` on any transport error or time-out.
ClientResponse fetch(const std::string& method, const std::string& url, const std::string& body = "",
                     const Headers& headers = {}, int timeoutMs = 5000);

// How far a one-shot request trusts the address its connection reached.
enum class PeerTrust {
  Refuse,  // send nothing
  Verify,  // https: the certificate must chain to the trust store and name the host
  Trust,   // https: the certificate is not checked
};

struct FetchRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Headers header;
  std::string body;
  std::chrono::milliseconds timeout{5000};  // connect included
  size_t maxBody = 1 << 20;  // reply bytes read; the rest is left unread
  // Asked once the connection stands, with whether it is https and the peer address. Null:
  // Verify for https, plain http sent.
  std::function<PeerTrust(bool https, const std::string& peerIP)> trust;
};
struct FetchReply {
  int status = 0;
  Headers header;
  std::string body;  // at most maxBody bytes
  bool truncated = false;
};
// Sends one request on a connection of its own. Throws std::runtime_error on a transport
// error, a certificate that fails the check, a time-out, or a peer the trust rule refuses
// ("refused: <reason>").
FetchReply fetchOnce(const FetchRequest& req);

}  // namespace th::http
