#include "remote/seams.h"

#include <mutex>

#include "base/http/http.h"
#include "host/seams.h"
#include "household/appapi.h"

namespace th {

void p2pWorker() { seamNote("p2pWorker"); }
void startHPProxy() { seamNote("startHPProxy"); }
void p2pRevoke(const std::string&) {}

namespace {
std::mutex p2pMu;  // the peer-to-peer lock; guards `ready` and `pairingCode`
P2PReady ready;
std::string pairingCode;
}  // namespace

P2PReady p2pReady() {
  std::lock_guard l(p2pMu);
  return ready;
}

void p2pSetReady(P2PReady r) {
  std::lock_guard l(p2pMu);
  ready = std::move(r);
}

std::string p2pPairingCode() {
  std::lock_guard l(p2pMu);
  return pairingCode;
}

void p2pSetPairingCode(std::string code) {
  std::lock_guard l(p2pMu);
  pairingCode = std::move(code);
}

std::string p2pInviteLink(const std::string& hostPort, const std::string& token) {
  const std::string code = p2pPairingCode();
  if (hostPort.empty() && code.empty()) return "";
  // Query members in sorted key order.
  std::string q = "i=" + http::queryEscape(token) + "&id=" + http::queryEscape(serverID());
  if (!code.empty()) q += "&oc=" + http::queryEscape(code);
  if (!hostPort.empty()) q += "&u=" + http::queryEscape("http://" + hostPort + "/");
  return "tarnhold://invite?" + q;
}

}  // namespace th
