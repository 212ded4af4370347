/*
 * Speaks the circuit relay protocol from the client's side: reserving a slot at a relay,
 * connecting through one, and answering a connection the relay brings in. Each exchange is one
 * length-prefixed request and one STATUS answer on a stream the caller has already opened. The hop
 * and stop messages share the helpers for nested peers and limits. After a successful connect or
 * accept, the same stream carries the peers' own bytes, so the reading code must not take anything
 * past the message.
 */
#include "base/libp2p/relay.h"

#include "base/clock.h"
#include "base/codec.h"
#include "base/libp2p/error.h"
#include "base/libp2p/protobuf.h"

namespace th::libp2p {

std::string relayStatusName(uint32_t s) {
  switch (s) {
    case relaystatus::OK: return "OK";
    case relaystatus::RESERVATION_REFUSED: return "RESERVATION_REFUSED";
    case relaystatus::RESOURCE_LIMIT_EXCEEDED: return "RESOURCE_LIMIT_EXCEEDED";
    case relaystatus::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case relaystatus::CONNECTION_FAILED: return "CONNECTION_FAILED";
    case relaystatus::NO_RESERVATION: return "NO_RESERVATION";
    case relaystatus::MALFORMED_MESSAGE: return "MALFORMED_MESSAGE";
    case relaystatus::UNEXPECTED_MESSAGE: return "UNEXPECTED_MESSAGE";
  }
  // A number without a name here is still reported, as "status " and its value.
  return "status " + std::to_string(s);
}

namespace {

constexpr size_t kMaxAddrs = 64;

void putPeer(std::string& out, uint32_t field, const RelayPeerInfo& p) {
  // The nested message is built apart because its length has to be written ahead of it.
  std::string m;
  pb::putBytes(m, 1, p.id);
  for (auto& a : p.addrs) pb::putBytes(m, 2, a.bytes());
  pb::putBytes(out, field, m);
}

void putLimit(std::string& out, uint32_t field, const RelayLimit& l) {
  std::string m;
  // Zero fields are left out. A limit of two zeros still goes out as an empty message, so the
  // reader sees that a limit was present.
  if (l.duration) pb::putVarint(m, 1, l.duration);
  if (l.data) pb::putVarint(m, 2, l.data);
  pb::putBytes(out, field, m);
}

void addAddr(std::vector<Multiaddr>& to, std::string_view bytes, const char* what) {
  // Thrown outside the try, so the cap ends the whole decode instead of skipping an address.
  // Unreadable addresses are not counted, but once 64 are kept any further one throws.
  if (to.size() >= kMaxAddrs) throw Error(std::string(what) + ": too many addresses");
  try {
    to.push_back(Multiaddr::fromBytes(bytes));
  } catch (const Error&) {
    // An address we cannot read is left out, as a newer protocol may have written it.
  }
}

RelayPeerInfo decodePeer(std::string_view in) {
  RelayPeerInfo p;
  bool id = false;
  pb::Reader r(in, "relay peer");
  pb::Field f;
  while (r.next(f)) {
    // Only presence is checked here. Whether the bytes form a valid peer id is left to the caller,
    // as acceptStop does with PeerId::fromBytes.
    if (f.number == 1 && f.wire == 2) p.id = f.bytes, id = true;
    if (f.number == 2 && f.wire == 2) addAddr(p.addrs, f.bytes, "relay peer");
  }
  if (!id || p.id.empty()) throw Error("relay peer: missing id");
  return p;
}

RelayLimit decodeLimit(std::string_view in) {
  RelayLimit l;
  pb::Reader r(in, "relay limit");
  pb::Field f;
  while (r.next(f)) {
    // Clamped instead of cast: 0x100000000 seconds would otherwise be cut to 0.
    if (f.number == 1 && f.wire == 0) l.duration = uint32_t(std::min<uint64_t>(f.varint, 0xffffffffu));
    if (f.number == 2 && f.wire == 0) l.data = f.varint;
  }
  return l;
}

RelayReservationInfo decodeReservation(std::string_view in) {
  RelayReservationInfo v;
  pb::Reader r(in, "reservation");
  pb::Field f;
  while (r.next(f)) {
    if (f.number == 1 && f.wire == 0) v.expire = f.varint;
    if (f.number == 2 && f.wire == 2) addAddr(v.addrs, f.bytes, "reservation");
    if (f.number == 3 && f.wire == 2) v.voucher = f.bytes;
  }
  return v;
}

}  // namespace

std::string HopMessage::encode() const {
  std::string out;
  // The type is written even when it is zero, because decode refuses a message without one.
  pb::putVarint(out, 1, type);
  if (peer) putPeer(out, 2, *peer);
  if (reservation) {
    std::string m;
    pb::putVarint(m, 1, reservation->expire);
    for (auto& a : reservation->addrs) pb::putBytes(m, 2, a.bytes());
    if (!reservation->voucher.empty()) pb::putBytes(m, 3, reservation->voucher);
    pb::putBytes(out, 3, m);
  }
  if (limit) putLimit(out, 4, *limit);
  if (status) pb::putVarint(out, 5, *status);
  return out;
}

HopMessage HopMessage::decode(std::string_view body) {
  HopMessage m;
  bool typed = false;
  pb::Reader r(body, "hop message");
  pb::Field f;
  // Unknown field numbers, and known ones with another wire type, are ignored. A nested message
  // that appears twice replaces the first and is not merged with it.
  while (r.next(f)) {
    switch (f.number) {
      case 1:
        if (f.wire == 0) m.type = uint32_t(std::min<uint64_t>(f.varint, 0xffffffffu)), typed = true;
        break;
      case 2:
        if (f.wire == 2) m.peer = decodePeer(f.bytes);
        break;
      case 3:
        if (f.wire == 2) m.reservation = decodeReservation(f.bytes);
        break;
      case 4:
        if (f.wire == 2) m.limit = decodeLimit(f.bytes);
        break;
      case 5:
        if (f.wire == 0) m.status = uint32_t(std::min<uint64_t>(f.varint, 0xffffffffu));
        break;
    }
  }
  if (!typed) throw Error("hop message: no type");
  // The clamp above matters here: a huge type stays huge and is refused, where a plain cast could
  // wrap it into a known one. The test relies on STATUS being the highest type.
  if (m.type > STATUS) throw Error("hop message: unknown type " + std::to_string(m.type));
  return m;
}

std::string StopMessage::encode() const {
  std::string out;
  pb::putVarint(out, 1, type);
  if (peer) putPeer(out, 2, *peer);
  // There is no reservation in a stop message, so limit and status are fields 3 and 4, against 4
  // and 5 in a hop message.
  if (limit) putLimit(out, 3, *limit);
  if (status) pb::putVarint(out, 4, *status);
  return out;
}

StopMessage StopMessage::decode(std::string_view body) {
  StopMessage m;
  bool typed = false;
  pb::Reader r(body, "stop message");
  pb::Field f;
  while (r.next(f)) {
    switch (f.number) {
      case 1:
        if (f.wire == 0) m.type = uint32_t(std::min<uint64_t>(f.varint, 0xffffffffu)), typed = true;
        break;
      case 2:
        if (f.wire == 2) m.peer = decodePeer(f.bytes);
        break;
      case 3:
        if (f.wire == 2) m.limit = decodeLimit(f.bytes);
        break;
      case 4:
        if (f.wire == 0) m.status = uint32_t(std::min<uint64_t>(f.varint, 0xffffffffu));
        break;
    }
  }
  if (!typed) throw Error("stop message: no type");
  if (m.type > STATUS) throw Error("stop message: unknown type " + std::to_string(m.type));
  return m;
}

// The length is read one byte at a time, since a larger read could swallow bytes that follow the
// message and belong to whoever uses the stream next.
std::string readDelimitedMessage(const Ctx& ctx, quic::Stream& s, size_t limit) {
  std::string len;
  for (;;) {
    char c;
    if (s.read(ctx, &c, 1) == 0) throw Error("stream ended before the message");
    len += c;
    if (!(uint8_t(c) & 0x80)) break;
    // At most nine length bytes are taken: a ninth that still has its continuation bit set is
    // refused.
    if (len.size() >= 9) throw Error("bad message length");
  }
  Uvarint v = uvarintRead(len);
  if (!v.ok()) throw Error("bad message length");
  // Checked before the body is allocated, so the sender's number alone cannot claim more memory
  // than `limit`.
  if (v.value > limit) throw Error("message of " + std::to_string(v.value) + " bytes is over the limit");
  std::string body(size_t(v.value), '\0');
  size_t got = 0;
  while (got < body.size()) {
    // Asks for no more than what is left of this message. A body of length zero skips the loop.
    size_t k = s.read(ctx, body.data() + got, body.size() - got);
    if (k == 0) throw Error("stream ended inside the message");
    got += k;
  }
  return body;
}

Reservation reserveOnStream(const Ctx& ctx, quic::Stream& hop, const PeerId& relay, const PeerId& self) {
  HopMessage req;
  req.type = HopMessage::RESERVE;
  hop.write(ctx, pb::delimited(req.encode()));
  HopMessage resp = HopMessage::decode(readDelimitedMessage(ctx, hop, kMaxRelayMessage));
  if (resp.type != HopMessage::STATUS) throw Error("reservation failed: unexpected hop message type");
  // A status left out of the answer is treated as 0.
  if (resp.status.value_or(0) != relaystatus::OK)
    throw Error("reservation failed: " + relayStatusName(resp.status.value_or(0)));
  if (!resp.reservation) throw Error("reservation failed: the relay sent no reservation");
  Reservation out;
  // The wire value is unsigned. Without the clamp one above INT64_MAX would turn negative and look
  // expired.
  out.expiration = int64_t(std::min<uint64_t>(resp.reservation->expire, uint64_t(INT64_MAX)));
  if (out.expiration <= now()) throw Error("reservation failed: the reservation has already expired");
  for (auto& a : resp.reservation->addrs) {
    // The relay lists its own addresses; ours through it end in /p2p/<relay>/p2p-circuit.
    Multiaddr m = a;
    // An address without a peer id gets /p2p/<relay> and then /p2p-circuit; one that already names
    // this relay gets only /p2p-circuit. One naming another peer is skipped, and the reservation
    // still stands.
    if (!m.peerId()) m = m.encapsulate(Multiaddr::parse("/p2p/" + relay.toString()));
    else if (!(*m.peerId() == relay)) continue;
    out.addrs.push_back(m.encapsulate(Multiaddr::parse("/p2p-circuit")));
  }
  // The voucher is optional, but one that is sent must name both this relay and ourselves, or the
  // whole reservation fails.
  if (!resp.reservation->voucher.empty()) {
    Voucher v = openVoucher(resp.reservation->voucher);
    if (!(v.relay == relay)) throw Error("reservation failed: the voucher names another relay");
    if (!(v.peer == self)) throw Error("reservation failed: the voucher names another peer");
    out.voucher = v;
  }
  out.limit = resp.limit;
  return out;
}

// On return the next byte read from `hop` comes from the destination, as the answer was read to
// its exact end. The result is the limit the relay set on the connection, or nullopt when it sets
// none.
std::optional<RelayLimit> connectOnStream(const Ctx& ctx, quic::Stream& hop, const PeerId& dest) {
  HopMessage req;
  req.type = HopMessage::CONNECT;
  // Only the id goes out, with an empty address list.
  req.peer = RelayPeerInfo{dest.bytes(), {}};
  hop.write(ctx, pb::delimited(req.encode()));
  HopMessage resp = HopMessage::decode(readDelimitedMessage(ctx, hop, kMaxRelayMessage));
  if (resp.type != HopMessage::STATUS) throw Error("relay connect: unexpected hop message type");
  if (resp.status.value_or(0) != relaystatus::OK)
    throw Error("relay connect: " + relayStatusName(resp.status.value_or(0)));
  if (resp.limit && !resp.limit->limits()) return std::nullopt;
  return resp.limit;
}

StopRequest acceptStop(const Ctx& ctx, quic::Stream& stop) {
  auto answer = [&](uint32_t status) {
    StopMessage m;
    m.type = StopMessage::STATUS;
    m.status = status;
    stop.write(ctx, pb::delimited(m.encode()));
  };
  StopMessage req;
  try {
    req = StopMessage::decode(readDelimitedMessage(ctx, stop, kMaxRelayMessage));
  } catch (const Error& e) {
    // The failure may be that the stream ended, in which case answering can fail as well. That
    // second error is swallowed so the caller gets the first one.
    try {
      answer(relaystatus::MALFORMED_MESSAGE);
    } catch (const std::exception&) {
    }
    throw Error(std::string("relay stop: ") + e.what());
  }
  // In this and the next refusals the answer is sent before the throw, so the relay learns the
  // reason; if sending fails, that error reaches the caller instead.
  if (req.type != StopMessage::CONNECT) {
    answer(relaystatus::UNEXPECTED_MESSAGE);
    throw Error("relay stop: unexpected stop message type");
  }
  if (!req.peer) {
    answer(relaystatus::MALFORMED_MESSAGE);
    throw Error("relay stop: missing peer");
  }
  PeerId from;
  try {
    from = PeerId::fromBytes(req.peer->id);
  } catch (const Error&) {
    answer(relaystatus::MALFORMED_MESSAGE);
    throw Error("relay stop: bad peer id");
  }
  // Sent only after all checks have passed, because from here on the relay may pass the other
  // peer's bytes along.
  answer(relaystatus::OK);
  StopRequest out{from, std::nullopt};
  // A limit that restricts nothing is reported as none, as in connectOnStream.
  if (req.limit && req.limit->limits()) out.limit = req.limit;
  return out;
}

bool isRelayAddr(const Multiaddr& a) { return a.find(proto::p2pCircuit) != nullptr; }

// For /ip4/…/udp/…/quic-v1/p2p/R/p2p-circuit/p2p/D, circ is 4: R is part 3, relayAddr is parts 0
// to 2, and D is part 5. Without the last part the address is still valid and `dest` keeps its
// default.
std::optional<CircuitAddr> parseCircuitAddr(const Multiaddr& a) {
  auto& parts = a.components();
  size_t circ = parts.size();
  for (size_t i = 0; i < parts.size(); i++)
    if (parts[i].code == proto::p2pCircuit) {
      circ = i;
      break;
    }
  // The tests run in this order because circ - 1 would wrap around for a circuit in first place.
  if (circ == parts.size() || circ == 0 || parts[circ - 1].code != proto::p2p) return std::nullopt;
  CircuitAddr out;
  try {
    out.relay = PeerId::fromBytes(parts[circ - 1].value);
    out.relayAddr = Multiaddr::fromComponents(std::vector<Component>(parts.begin(), parts.begin() + (circ - 1)));
    if (circ + 1 < parts.size()) {
      // After the circuit exactly one /p2p part may follow, so an address through a second relay
      // is refused.
      if (parts[circ + 1].code != proto::p2p || circ + 2 != parts.size()) return std::nullopt;
      out.dest = PeerId::fromBytes(parts[circ + 1].value);
    }
  } catch (const Error&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace th::libp2p
