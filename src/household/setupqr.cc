/*
 * Builds the setup QR link and checks the key that comes back from it. One key and its expiry live
 * in memory under qrMu: setupQRNew reuses or renews them, setupQRValid tests against them and
 * setupQRClear ends them, as does a restart.
 */
#include <mutex>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/http/http.h"
#include "base/text.h"
#include "household/appapi.h"
#include "household/firstrun.h"
#include "household/netrole.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/listen.h"
#include "server/state.h"

namespace th {

namespace {

constexpr int64_t kQRLife = 600;
constexpr int64_t kQRRenew = 120;

// Guards the setup QR key and its expiry.
std::mutex qrMu;
std::string qrKey;     // guarded by qrMu
int64_t qrUntil = 0;   // guarded by qrMu

}  // namespace

Json setupQRNew() {
  std::string lan = lanIP();
  if (lan.empty()) throw E("noAddr_lan");
  std::string key;
  int64_t until = 0;
  {
    std::lock_guard lk(qrMu);
    int64_t t = now();
    // A key made at 1000 runs until 1600. At 1480 it has 120 seconds left and is reused; at 1481 a
    // new one replaces it, and links with the old key stop working.
    if (qrKey.empty() || qrUntil - t < kQRRenew) {
      qrKey = newSecret(32);
      qrUntil = t + kQRLife;
    }
    key = qrKey;
    until = qrUntil;
  }
  int port = settings().port;
  // Keys in byte order, as a form encoder writes them.
  std::vector<std::pair<std::string, std::string>> q;
  if (std::string fp = tlsSetup().fingerprint; !fp.empty()) q.emplace_back("fp", fp);
  q.emplace_back("id", serverID());
  q.emplace_back("k", key);
  if (std::string mdns = mdnsHost(); !mdns.empty()) q.emplace_back("n", sprintf("http://%s:%d/", mdns, port));
  q.emplace_back("u", sprintf("http://%s:%d/", lan, port));
  std::string enc;
  for (auto& [k, v] : q) enc += (enc.empty() ? "" : "&") + http::queryEscape(k) + "=" + http::queryEscape(v);
  return Json{{"qr", "tarnhold://setup?" + enc}, {"expires", until}};
}

bool setupQRValid(const std::string& key) {
  if (key.empty()) return false;
  std::lock_guard lk(qrMu);
  return !qrKey.empty() && now() < qrUntil && ctEqual(key, qrKey);
}

void setupQRClear() {
  std::lock_guard lk(qrMu);
  // The empty key is enough: setupQRValid refuses it and setupQRNew makes a new one whatever
  // qrUntil says.
  qrKey.clear();
}

}  // namespace th
