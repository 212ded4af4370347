#include "remote/web.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/clock.h"
#include "base/json.h"
#include "base/libp2p/dialopts.h"
#include "base/libp2p/relay.h"
#include "remote/p2p.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"
#include "veldacore/core/node.h"

namespace th {

using namespace std::chrono_literals;

namespace {

// The built-in web relay: none. The project runs no public relay, and a made-up default would
// dial a stranger; TARNHOLD_P2P_WEB_QUIC and TARNHOLD_P2P_WEB_WSS name one.
constexpr const char* kDefaultWebQUIC = "";
constexpr const char* kDefaultWebWSS = "";
constexpr auto kRenewBelow = 600s;
constexpr auto kPassLimit = 20s;
constexpr auto kPassEvery = 30s;
constexpr auto kICELimit = 10s;
constexpr size_t kICEMax = 16384;

std::mutex webMu;  // the web-relay values below; never held across a network call
bool reserved = false;
std::string webBase;
std::string lastErr;

std::atomic<int64_t> nextPass{0};

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

void setReserved(bool on) {
  std::lock_guard l(webMu);
  reserved = on;
}

}  // namespace

P2PWebRelays p2pWebRelays() {
  return {envOr("TARNHOLD_P2P_WEB_QUIC", kDefaultWebQUIC), envOr("TARNHOLD_P2P_WEB_WSS", kDefaultWebWSS)};
}

std::string p2pWebAddr(const libp2p::HostPtr& host) {
  if (!host) return "";
  std::string base;
  {
    std::lock_guard l(webMu);
    if (!reserved) return "";
    base = webBase;
  }
  return base + "/p2p-circuit/webrtc/p2p/" + host->ID().toString();
}

std::string p2pWebAddr() {
  velda::NodePtr node = p2pNode();
  return p2pWebAddr(node ? node->Host : nullptr);
}

bool p2pWebIsReserved() {
  std::lock_guard l(webMu);
  return reserved;
}

std::string p2pWebErr() {
  std::lock_guard l(webMu);
  return lastErr;
}

std::optional<std::vector<webrtc::IceServer>> p2pParseICE(std::string_view bytes) {
  Json j;
  try {
    j = parseJson(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_array()) return std::nullopt;
  std::vector<webrtc::IceServer> out;
  for (auto& e : j) {
    if (!e.is_object()) return std::nullopt;
    webrtc::IceServer s;
    auto urls = e.find("urls");
    if (urls == e.end() || !urls->is_array()) return std::nullopt;
    for (auto& u : *urls) {
      if (!u.is_string()) return std::nullopt;
      s.urls.push_back(u.get<std::string>());
    }
    for (auto [key, into] : {std::pair{"username", &s.username}, std::pair{"credential", &s.credential}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *into = it->get<std::string>();
    }
    if (auto ct = e.find("credentialType"); ct != e.end() && !ct->is_string()) return std::nullopt;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::vector<webrtc::IceServer>> p2pWebICE(const Ctx& ctx, const libp2p::HostPtr& host,
                                                      const libp2p::PeerId& relay) {
  libp2p::NetStreamPtr s;
  try {
    s = host->NewStream(libp2p::WithAllowLimitedConn(ctx, "ice"), relay, {kWebICEProtocol});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<std::vector<webrtc::IceServer>> out;
  try {
    auto dctx = Context::withTimeout(ctx, kICELimit);
    std::string body;
    char chunk[4096];
    while (body.size() < kICEMax) {
      size_t n = s->read(dctx, chunk, std::min(sizeof(chunk), kICEMax - body.size()));
      if (n == 0) break;
      body.append(chunk, n);
    }
    out = p2pParseICE(body);
  } catch (const std::exception&) {
    out.reset();
  }
  // Closed either way: what the relay did not send is not waited for.
  try {
    if (out) s->closeWrite();
    else s->reset(0);
  } catch (const std::exception&) {
  }
  return out;
}

void p2pWebPasses(const Ctx& ctx, const std::string& base, const P2PWebOps& ops) {
  {
    std::lock_guard l(webMu);
    webBase = base;
  }
  struct Clear {
    ~Clear() { setReserved(false); nextPass = 0; }
  } clear;
  bool lastFailed = false;
  int64_t expires = 0;
  while (!ctx->done()) {
    const int64_t now = clock().nowNanos();
    const bool due = !ops.connected() || !expires || expires - now <= (kRenewBelow / 1ns);
    if (due) {
      std::string err;
      int64_t got = 0;
      try {
        auto pctx = Context::withTimeout(ctx, kPassLimit);
        got = ops.reserve(pctx);
        if (auto list = ops.ice(pctx)) ops.setICE(std::move(*list));
      } catch (const std::exception& e) {
        err = e.what();
        if (err.empty()) err = "unknown error";
      }
      if (ctx->done()) break;
      const bool wasHeld = p2pWebIsReserved();
      {
        std::lock_guard l(webMu);
        lastErr = err;
      }
      if (!err.empty()) {
        setReserved(false);
        if (!lastFailed) logf("瀏覽器連線：中繼站連不上（%v），背景重試", err);
        expires = 0;
      } else {
        if (lastFailed || !wasHeld) logLine("瀏覽器連線：已在中繼站登記");
        expires = got;
        setReserved(true);
      }
      lastFailed = !err.empty();
    }
    const int64_t until = clock().nowNanos() + kPassEvery / 1ns;
    nextPass = until;
    while (!ctx->done() && clock().nowNanos() < until) ctx->waitDone(waitSlice(until, 20ms));
    nextPass = 0;
  }
}

int64_t p2pWebNextNanos() { return nextPass; }

void p2pWebWatch(const velda::WebTransportPtr& transport) {
  transport->OnState = [](const libp2p::PeerId& p, const std::string& state) {
    logf("瀏覽器連線：%s 連上（%s）", p2pShort(p.toString()), state);
  };
}

void p2pWebLoop(const Ctx& ctx, const libp2p::HostPtr& host, const velda::WebTransportPtr& transport) {
  const P2PWebRelays relays = p2pWebRelays();
  velda::RelayAddr relay;
  try {
    if (relays.quic.empty()) throw std::runtime_error("沒有設定");
    relay = velda::parseRelayAddr(host->ID(), relays.quic);
  } catch (const std::exception& e) {
    logf("瀏覽器連線：中繼站位址不對（%v）", e.what());
    return;
  }
  P2PWebOps ops;
  ops.connected = [&] { return host->Network().connectedness(relay.id) == libp2p::Connectedness::Connected; };
  ops.reserve = [&](const Ctx& c) {
    host->Connect(c, {relay.id, relay.addrs});
    libp2p::Reservation r = libp2p::Reserve(c, host, {relay.id, relay.addrs});
    return r.expiration > INT64_MAX / 1'000'000'000 ? INT64_MAX : r.expiration * 1'000'000'000;
  };
  ops.ice = [&](const Ctx& c) { return p2pWebICE(c, host, relay.id); };
  ops.setICE = [&](std::vector<webrtc::IceServer> list) { transport->SetICEServers(std::move(list)); };
  p2pWebPasses(ctx, relays.wss, ops);
}

void p2pWebSet(bool on) {
  if (on) return;
  logf("瀏覽器連線：%s", "關閉");
  chans().p2pWake.wake();
}

namespace {

void webRoute(http::ResponseWriter& w, http::Request& r, const Device&) {
  if (r.method != "POST") throw E("badMethod", "", 405);
  Json body;
  try {
    body = readBody(r);
  } catch (const std::exception&) {
  }
  if (body.is_object() && body.value("on", Json()) == Json(true)) throw E("badAction");
  p2pWebSet(false);
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace

void registerWebRoutes() { apiRoute("/rapi/admin/p2p/web", webRoute); }


}  // namespace th
