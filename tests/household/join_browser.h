#pragma once
#include <string>

#include "household/join.h"
#include "household/qrlogin.h"
#include "support/jar.h"

namespace th::test {

// A browser on the join screen: asks to join, asks for login codes and polls its status.
struct JoinBrowser : Jar {
  Json join(const Json& body, const std::string& role = "lan") {
    http::Recorder w;
    Json out = createJoin(w, *req("/rapi/join", body), ip, role);
    keep(w);
    return out;
  }
  Json code(const std::string& name = "Tablet") {
    http::Recorder w;
    Json out = joinQR(w, *req("/rapi/join/qr", {{"name", name}}), ip, "lan");
    keep(w);
    return out;
  }
  Json status() {
    http::Recorder w;
    Json out = checkJoin(w, *req("/rapi/join/status"));
    keep(w);
    return out;
  }
};

}  // namespace th::test
