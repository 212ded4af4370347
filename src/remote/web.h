#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/libp2p/host.h"
#include "base/webrtc/peer.h"
#include "veldacore/webrtcp2p/transport.h"

// Browser access: the reservation on the web relay that browsers reach over secure
// websockets, the ICE servers the relay hands out, and the address browsers dial.
namespace th {

inline constexpr const char* kWebICEProtocol = "/threlay/ice/1.0.0";

struct P2PWebRelays {
  std::string quic;  // where the server connects and reserves; ends in "/p2p/<relay peer id>"
  std::string wss;   // what browsers reach; the first part of the dial address
};
// TARNHOLD_P2P_WEB_QUIC and TARNHOLD_P2P_WEB_WSS, each else the built-in default (none).
P2PWebRelays p2pWebRelays();

// "<web base>/p2p-circuit/webrtc/p2p/<own peer id>" while a reservation is held; else "".
std::string p2pWebAddr(const libp2p::HostPtr& host);
bool p2pWebIsReserved();

// The relay's ICE server list: a JSON array of RTCIceServer objects, at most 16384 bytes.
// None on any failure; unknown members are ignored.
std::optional<std::vector<webrtc::IceServer>> p2pWebICE(const Ctx& ctx, const libp2p::HostPtr& host,
                                                      const libp2p::PeerId& relay);
std::optional<std::vector<webrtc::IceServer>> p2pParseICE(std::string_view bytes);

// What one pass of the reservation loop does to the relay (replaceable in tests).
struct P2PWebOps {
  std::function<bool()> connected;                    // connected to the relay peer now
  std::function<int64_t(const Ctx&)> reserve;         // connect and reserve: the expiry in Unix nanoseconds; throws
  std::function<std::optional<std::vector<webrtc::IceServer>>(const Ctx&)> ice;
  std::function<void(std::vector<webrtc::IceServer>)> setICE;
};
// Logs how each browser is connected; set on the transport before it is attached, since the
// transport's tasks read the callback without a lock.
void p2pWebWatch(const velda::WebTransportPtr& transport);
// The reservation loop with the relay at the two addresses; ends with `ctx`, or at once after
// a log line when the QUIC address does not parse.
void p2pWebLoop(const Ctx& ctx, const libp2p::HostPtr& host, const velda::WebTransportPtr& transport);
// The loop's passes every 30 s on the replaceable clock until `ctx` ends; sets the web base
// first and clears the reserved flag at the end.
void p2pWebPasses(const Ctx& ctx, const std::string& webBase, const P2PWebOps& ops);
// While the loop waits: the clock time (Unix nanoseconds) of its next pass; else 0.
int64_t p2pWebNextNanos();

// The browser-access switch; only switching off exists: a log line and a node restart.
void p2pWebSet(bool on);
// Registers "/rapi/admin/p2p/web".
void registerWebRoutes();

}  // namespace th
