#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/libp2p/conn.h"
#include "veldacore/core/node.h"

// The connection reporter: tells the makers' relay which paired peers the node reaches
// directly and which only through a relay, when that picture or the relay connection
// changes, and again now and then.
namespace velda {

inline constexpr const char* kConnectionReportProtocol = "/velda-core/connection-report/1.0.0";

// One paired peer of a report: "peer_id" as stored, "transport" "direct" or "relay".
struct PeerConnectionReportItem {
  std::string PeerID;
  std::string Transport;
  bool operator==(const PeerConnectionReportItem&) const = default;
};
// The body of a report: {"peers":[…]}.
struct ConnectionReportPayload {
  std::vector<PeerConnectionReportItem> Peers;
};
// The compact JSON of a report followed by a newline ("peers" is [] when empty).
std::string encodeConnectionReport(const ConnectionReportPayload& p);

struct connectionReporter : std::enable_shared_from_this<connectionReporter> {
  Node* node = nullptr;
  th::Ctx ctx;
  std::function<void()> stop;  // runs once
  RelayAddr relay;
  th::WakeChan wake;
  std::mutex mu;
  std::string lastSentSig;              // guarded by mu
  th::libp2p::ConnPtr lastRelayConn;    // guarded by mu
  int64_t lastSentAt = 0;               // guarded by mu; Unix nanoseconds, 0 before the first
  std::atomic<int64_t> nextTick{0};     // when the next periodic report is due

  // The peer is in the node's peer store.
  bool isPaired(const th::libp2p::PeerId& id);
  // The paired peers with a usable connection, by id, and their signature.
  std::pair<std::vector<PeerConnectionReportItem>, std::string> snapshot();
  // Sends a report when the picture or the relay connection changed, or when `periodic`
  // and the last one is 30 s old.
  void reportIfNeeded(bool periodic);
  // The task: a periodic report at once and every 30 s, changes 200 ms after a wake-up.
  void run();
};

}  // namespace velda
