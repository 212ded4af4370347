#pragma once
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

}  // namespace th::http
