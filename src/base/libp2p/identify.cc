/*
 * Writes and reads the identify message as protobuf fields. Both decoders pass bodies through
 * merge() and compare the signed record with the public key only at the end, because the two may
 * arrive in either order or in different bodies. A single-valued field seen again replaces the
 * earlier value, while addresses and protocols accumulate up to their caps.
 */
#include "base/libp2p/identify.h"

#include "base/libp2p/error.h"
#include "base/libp2p/protobuf.h"

namespace th::libp2p {

std::string IdentifyMessage::encode(const std::string& signedRecordEnvelope) const {
  std::string out;
  if (publicKey) pb::putBytes(out, 1, publicKey->marshal());
  for (auto& a : listenAddrs) pb::putBytes(out, 2, a.bytes());
  for (auto& p : protocols) pb::putBytes(out, 3, p);
  if (observedAddr) pb::putBytes(out, 4, observedAddr->bytes());
  if (protocolVersion) pb::putBytes(out, 5, *protocolVersion);
  if (agentVersion) pb::putBytes(out, 6, *agentVersion);
  if (!signedRecordEnvelope.empty()) pb::putBytes(out, 8, signedRecordEnvelope);
  return out;
}

namespace {

void merge(IdentifyMessage& m, std::string_view body) {
  pb::Reader r(body, "identify");
  pb::Field f;
  while (r.next(f)) {
    // Every known field is length-delimited, so other wire types are skipped, as are unknown field
    // numbers.
    if (f.wire != 2) continue;
    switch (f.number) {
      case 1:
        try {
          m.publicKey = PublicKey::unmarshal(f.bytes);
        } catch (const Error& e) {
          throw Error(std::string("identify: ") + e.what());
        }
        break;
      case 2:
        // Set even if the address proves unreadable or exceeds the cap: it records that the list
        // was sent, which a push handler needs to know.
        m.hasListenAddrs = true;
        if (m.listenAddrs.size() < kMaxIdentifyAddrs) {
          // A bad address costs only itself, whereas a bad key or signed record rejects the whole
          // message.
          try {
            m.listenAddrs.push_back(Multiaddr::fromBytes(f.bytes));
          } catch (const Error&) {
          }
        }
        break;
      case 3:
        m.hasProtocols = true;
        if (m.protocols.size() < kMaxIdentifyProtocols) m.protocols.emplace_back(f.bytes);
        break;
      case 4:
        try {
          m.observedAddr = Multiaddr::fromBytes(f.bytes);
        } catch (const Error&) {
        }
        break;
      case 5: m.protocolVersion = std::string(f.bytes); break;
      case 6: m.agentVersion = std::string(f.bytes); break;
      case 8:
        try {
          m.signedRecord = openPeerRecord(f.bytes);
        } catch (const Error& e) {
          throw Error(std::string("identify: signed peer record: ") + e.what());
        }
        break;
    }
  }
}

}  // namespace

IdentifyMessage decodeIdentify(std::string_view body) {
  IdentifyMessage m;
  merge(m, body);
  if (m.signedRecord && m.publicKey && !m.signedRecord->peer.matches(*m.publicKey))
    throw Error("identify: signed peer record of another peer");
  return m;
}

IdentifyMessage decodeIdentifyStream(std::string_view bytes) {
  if (bytes.size() > kMaxIdentifySize) throw Error("identify: message over the limit");
  IdentifyMessage m;
  while (!bytes.empty()) {
    pb::Delimited d = pb::splitDelimited(bytes, kMaxIdentifySize, "identify");
    // Nothing consumed means the prefix or body is incomplete. Throwing here also guarantees that
    // each pass shortens the input.
    if (d.used == 0) throw Error("identify: message cut short");
    merge(m, d.body);
    bytes.remove_prefix(d.used);
  }
  if (m.signedRecord && m.publicKey && !m.signedRecord->peer.matches(*m.publicKey))
    throw Error("identify: signed peer record of another peer");
  return m;
}

}  // namespace th::libp2p
