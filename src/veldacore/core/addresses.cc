#include "veldacore/core/addresses.h"

#include "base/clock.h"
#include "base/context.h"
#include "base/text.h"
#include "veldacore/core/connection_protection.h"
#include "veldacore/core/errors.h"
#include "veldacore/core/node.h"

namespace velda {

using namespace th::libp2p;
using namespace std::chrono_literals;

namespace {

constexpr auto kRefreshTimeout = 7s;
constexpr auto kReplyDeadline = 6s;
constexpr auto kServeWriteDeadline = 5s;
constexpr auto kLearntAddrTTL = 10min;

}  // namespace

// ---- the reply ----

void AddressReplyReader::feed(std::string_view more) {
  buf_.append(more.substr(0, room()));
  for (; scanned_ < buf_.size() && !end_; scanned_++) {
    char c = buf_[scanned_];
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      started_ = true;
      if (c != '{' && c != '[') {
        // A scalar: the decoder has the last word once the stream ends.
        scanned_ = buf_.size();
        return;
      }
    }
    if (inString_) {
      if (escape_) escape_ = false;
      else if (c == '\\') escape_ = true;
      else if (c == '"') inString_ = false;
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      depth_++;
    } else if ((c == '}' || c == ']') && depth_ > 0) {
      if (--depth_ == 0) end_ = scanned_ + 1;
    }
  }
}

PeerRecord decodeAddressReply(std::string_view bytes) {
  try {
    return decodePeerRecordJson(bytes, true, true);
  } catch (const std::exception& e) {
    throw Error(std::string("read peer addresses: ") + e.what());
  }
}

PeerRecord checkAddressReply(const PeerRecord& reply, const std::string& peerID) {
  if (reply.PeerID != peerID) throw Error("address response has unexpected peer ID");
  try {
    return ValidatePeerRecord(reply);
  } catch (const std::exception& e) {
    throw Error(std::string("invalid address response: ") + e.what());
  }
}

std::vector<Multiaddr> replyTransportAddrs(const PeerRecord& validated, const PeerId& id) {
  std::vector<Multiaddr> out;
  for (auto& text : validated.Addrs) {
    try {
      auto [transport, addrId] = Multiaddr::parse(text).splitPeerId();
      if (addrId && *addrId == id && !transport.empty()) out.push_back(transport);
    } catch (const std::exception&) {
    }
  }
  return out;
}

// ---- the node's side ----

void Node::RefreshPeerAddresses(const th::Ctx& ctx, const std::string& peerID) {
  // 1.-2. Paired, and an id.
  if (!Peers->Get(peerID)) throw Error(th::sprintf("peer %s is not paired", peerID));
  PeerId id;
  try {
    id = PeerId::parse(peerID);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  // 3.-4. Connected, and a stream.
  Dial(ctx, peerID);
  NetStreamPtr s = OpenPeerStream(ctx, peerID, kConnectivityProtocol);
  struct Closer {
    const NetStreamPtr& s;
    ~Closer() { closeStream(s); }
  } closer{s};
  // 5.-6. One JSON value within the limit and the deadline.
  th::Ctx rctx = th::Context::withTimeout(ctx, kReplyDeadline);
  AddressReplyReader reader;
  try {
    char chunk[4096];
    while (!reader.complete() && reader.room() > 0) {
      size_t n = s->read(rctx, chunk, std::min(sizeof(chunk), reader.room()));
      if (n == 0) break;
      reader.feed(std::string_view(chunk, n));
    }
  } catch (const std::exception& e) {
    throw Error(std::string("read peer addresses: ") + e.what());
  }
  PeerRecord reply = decodeAddressReply(reader.bytes());
  // 7.-8. Its own valid record.
  PeerRecord valid = checkAddressReply(reply, peerID);
  // 9. Still paired.
  if (!Peers->Get(peerID)) throw Error("peer unpaired while refreshing addresses");
  // 10. Its addresses for a while.
  for (auto& a : replyTransportAddrs(valid, id)) Host->peerstore().addAddr(id, a, kLearntAddrTTL);
}

void Node::handlePeerAddress(const NetStreamPtr& s) {
  // Nothing for unpaired peers, not even a look at what they sent.
  if (!Peers->Get(s->conn()->remotePeer().toString())) {
    resetStream(s);
    closeStream(s);
    return;
  }
  PeerRecord own;
  try {
    own = PairingInfo();
  } catch (const std::exception&) {
    resetStream(s);
    closeStream(s);
    return;
  }
  try {
    s->write(th::Context::withTimeout(th::Context::background(), kServeWriteDeadline),
             th::dumpJson(peerRecordJson(own)) + "\n");
  } catch (const std::exception&) {
  }
  closeStream(s);
}

void Node::refreshConnectedPeers(const th::Ctx& ctx) {
  for (auto& r : Peers->List()) {
    if (ctx->done()) return;
    auto id = tryDecode(r.PeerID);
    if (!id || Host->Network().connectedness(*id) != Connectedness::Connected) continue;
    try {
      RefreshPeerAddresses(th::Context::withTimeout(ctx, kRefreshTimeout), r.PeerID);
    } catch (const std::exception&) {
      // The next pass tries again.
    }
  }
}

void Node::refreshAddressLoop() {
  const int64_t every = std::chrono::nanoseconds(kAddressRefreshEvery).count();
  int64_t due = refreshDue_;  // set by NewNode: one period after the start
  // Until the next pass on the replaceable clock (read in short slices while a test's clock
  // stands in).
  while (!life_->waitDone(th::waitSlice(due))) {
    int64_t now = th::clock().nowNanos();
    if (now < due) continue;
    while (due <= now) due += every;  // missed ticks are dropped
    refreshConnectedPeers(life_);
    refreshDue_ = due;
  }
}

}  // namespace velda
