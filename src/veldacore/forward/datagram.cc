/*
 * Frames UDP payloads as QUIC datagrams and sorts incoming ones back to their flows. Registering
 * the first flow on a connection creates a receiver, turns datagram acceptance on and starts a
 * detached reader thread; later flows add a queue to that receiver. dgramMu guards the table of
 * receivers and a receiver's mu guards its flows; where both are held, dgramMu is taken first.
 */
#include "veldacore/forward/datagram.h"

#include <sys/random.h>

#include <cerrno>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "veldacore/core/connection_protection.h"
#include "veldacore/forward/registry.h"

namespace velda {

namespace {

constexpr char kMagic[4] = {'V', 'C', 'U', 0x01};

}  // namespace

std::optional<forwardedDatagram> parseDatagram(std::string_view d) {
  // A bare 12-byte header is refused too, so an accepted payload has at least one byte.
  if (d.size() <= kDatagramHeader || d.substr(0, 4) != std::string_view(kMagic, 4)) return std::nullopt;
  uint64_t id = 0;
  for (size_t i = 4; i < kDatagramHeader; i++) id = id << 8 | uint8_t(d[i]);
  if (id == 0) return std::nullopt;
  return forwardedDatagram{id, d.substr(kDatagramHeader)};
}

th::libp2p::ConnPtr nativeDatagramConn(const th::libp2p::ConnPtr& c) {
  if (!isDirectConn(c) || c->MaxDatagramSize() <= kMinDatagramSize) return nullptr;
  return c;
}

uint64_t randomFlowID() {
  for (;;) {
    unsigned char b[8];
    size_t got = 0;
    while (got < sizeof(b)) {
      ssize_t k = ::getrandom(b + got, sizeof(b) - got, 0);
      if (k < 0) {
        if (errno == EINTR) continue;
        throw Error("random flow id: " + th::errnoText(errno));
      }
      got += size_t(k);
    }
    uint64_t id = 0;
    for (unsigned char x : b) id = id << 8 | x;
    if (id != 0) return id;
  }
}

void sendNativeDatagram(th::libp2p::DatagramCapableConn& c, uint64_t flowID, std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxUDPPayload) throw Error("invalid UDP payload length");
  const size_t max = c.MaxDatagramSize();
  // With a maximum of 1280, 1268 payload bytes pass and 1269 throw, as 12 + 1269 = 1281.
  if (kDatagramHeader + payload.size() > max)
    throw Error(th::sprintf("UDP payload exceeds QUIC datagram MTU: %d > %d", kDatagramHeader + payload.size(), max));
  std::string d;
  d.reserve(kDatagramHeader + payload.size());
  d.append(kMagic, 4);
  for (int shift = 56; shift >= 0; shift -= 8) d.push_back(char(flowID >> shift));
  d.append(payload);
  c.SendDatagram(d);
}

void datagramReceiver::readLoop(const th::Ctx& c, const std::function<void()>& onExit) {
  for (;;) {
    std::string d;
    try {
      d = conn->ReceiveDatagram(c);
    } catch (const std::exception&) {
      break;
    }
    auto p = parseDatagram(d);
    if (!p) continue;
    // Held across offer, so once withdraw has returned, nothing more reaches that flow's queue
    // from here.
    std::lock_guard lk(mu);
    auto it = flows.find(p->flowID);
    if (it != flows.end()) it->second->offer(std::string(p->payload));
  }
  // onExit takes the receiver out of the table before done ends, so a flow that registers again on
  // seeing done gets a new receiver.
  ctx->cancel();
  if (onExit) onExit();
  done->cancel();
}

datagramFlow Manager::registerDatagram(const th::libp2p::ConnPtr& c, uint64_t flowID) {
  auto dc = nativeDatagramConn(c);
  if (!dc || flowID == 0) throw Error("no direct QUIC datagram transport");
  auto queue = std::make_shared<packetQueue>(kDatagramQueue);
  std::shared_ptr<datagramReceiver> r;
  {
    std::lock_guard lk(dgramMu);
    if (ctx->done()) throw Error("use of closed network connection");
    // The receiver holds the connection, so its address cannot pass to another connection while
    // the entry exists.
    auto& slot = dgrams[c.get()];
    if (!slot) {
      slot = std::make_shared<datagramReceiver>();
      slot->conn = c;
      slot->ctx = th::Context::withCancel(ctx);
      // Not a child of the manager's context: it has to end after the reader has left the table,
      // not at the moment of cancelling.
      slot->done = th::Context::withCancel(th::Context::background());
      c->AcceptDatagrams(true);
      std::weak_ptr<Manager> weak = shared_from_this();
      std::thread([weak, r = slot] {
        r->readLoop(r->ctx, [&] {
          auto m = weak.lock();
          if (!m) return;
          // Acceptance is switched off under dgramMu, so this cannot undo the switch-on of a
          // successor registering on the same connection.
          std::lock_guard lk(m->dgramMu);
          auto it = m->dgrams.find(r->conn.get());
          if (it == m->dgrams.end() || it->second != r) return;
          m->dgrams.erase(it);
          r->conn->AcceptDatagrams(false);
        });
      }).detach();
    }
    r = slot;
    std::lock_guard fl(r->mu);
    if (!r->flows.emplace(flowID, queue).second) throw Error("duplicate UDP flow ID");
  }
  auto once = std::make_shared<std::once_flag>();
  auto withdraw = [r, flowID, queue, once] {
    std::call_once(*once, [&] {
      std::lock_guard lk(r->mu);
      auto it = r->flows.find(flowID);
      // The queue is compared as well, so a later flow under the same id stays.
      if (it != r->flows.end() && it->second == queue) r->flows.erase(it);
    });
  };
  return {dc, queue, r->done, withdraw};
}

size_t Manager::datagramReceivers() {
  std::lock_guard lk(dgramMu);
  return dgrams.size();
}

}  // namespace velda
