/*
 * Seals and opens signed envelopes and the two record kinds inside them. Opening works from the
 * outside in: the signature is checked under the expected domain, then the payload type, then the
 * record's fields, and last that the signing key belongs to the peer the record names. Sealing
 * serialises the record first and signs it afterwards. Both directions build the signed bytes with
 * signedPart, so a change to it invalidates envelopes sealed before.
 */
#include "base/libp2p/envelope.h"

#include "base/codec.h"
#include "base/libp2p/error.h"
#include "base/libp2p/protobuf.h"

namespace th::libp2p {
namespace {

// Each part is preceded by its length, so bytes cannot move between neighbours under the same
// signature: "ab", "c" gives 2 ab 1 c, while "a", "bc" gives 1 a 2 bc. For a peer record the
// result starts with 18, the length of its domain, and the type follows with length 2.
std::string signedPart(std::string_view domain, std::string_view type, std::string_view payload) {
  std::string out;
  for (auto s : {domain, type, payload}) {
    uvarintAppend(out, s.size());
    out.append(s);
  }
  return out;
}

constexpr size_t kMaxRecordAddrs = 256;

}  // namespace

Envelope openEnvelope(std::string_view bytes, std::string_view domain) {
  pb::Reader r(bytes, "envelope");
  pb::Field f;
  std::optional<PublicKey> key;
  std::string type, payload, sig;
  bool haveType = false, haveSig = false;
  while (r.next(f)) {
    // Unknown fields and other wire types are skipped, and a repeated field replaces the earlier
    // one. The payload is the one part that may be absent; it then counts as empty and is verified
    // as such.
    if (f.wire != 2) continue;
    switch (f.number) {
      case 1: key = PublicKey::unmarshal(f.bytes); break;
      case 2: type = f.bytes, haveType = true; break;
      case 3: payload = f.bytes; break;
      case 5: sig = f.bytes, haveSig = true; break;
    }
  }
  if (!key) throw Error("envelope: no public key");
  if (!haveType) throw Error("envelope: no payload type");
  if (!haveSig) throw Error("envelope: no signature");
  if (!key->verify(signedPart(domain, type, payload), sig)) throw Error("envelope: signature does not verify");
  return {*key, type, payload, sig};
}

std::string sealEnvelope(const PrivateKey& key, std::string_view domain, std::string_view payloadType,
                         std::string_view payload) {
  std::string out;
  pb::putBytes(out, 1, key.publicKey().marshal());
  pb::putBytes(out, 2, payloadType);
  pb::putBytes(out, 3, payload);
  pb::putBytes(out, 5, key.sign(signedPart(domain, payloadType, payload)));
  return out;
}

SignedPeerRecord openPeerRecord(std::string_view bytes) {
  Envelope e = openEnvelope(bytes, kPeerRecordDomain);
  if (e.payloadType != kPeerRecordType) throw Error("peer record: wrong payload type");
  pb::Reader r(e.payload, "peer record");
  pb::Field f;
  SignedPeerRecord rec;
  bool haveId = false;
  while (r.next(f)) {
    if (f.number == 1 && f.wire == 2) {
      rec.peer = PeerId::fromBytes(f.bytes);
      haveId = true;
    } else if (f.number == 2 && f.wire == 0) {
      rec.seq = f.varint;
    } else if (f.number == 3 && f.wire == 2) {
      // Each address sits in a message of its own. Once 256 are held, further ones are skipped
      // unparsed; before that, one unreadable address fails the whole record.
      pb::Reader ar(f.bytes, "peer record address");
      pb::Field af;
      while (ar.next(af))
        if (af.number == 1 && af.wire == 2 && rec.addrs.size() < kMaxRecordAddrs)
          rec.addrs.push_back(Multiaddr::fromBytes(af.bytes));
    }
  }
  if (!haveId) throw Error("peer record: no peer id");
  // The envelope check proves just that the enclosed key signed. This ties that key to the named
  // peer; without it a peer could sign a record about another.
  if (!rec.peer.matches(e.key)) throw Error("peer record: signed by another peer's key");
  return rec;
}

std::string sealPeerRecord(const PrivateKey& key, uint64_t seq, const std::vector<Multiaddr>& addrs) {
  std::string rec;
  pb::putBytes(rec, 1, PeerId::fromPublicKey(key.publicKey()).bytes());
  pb::putVarint(rec, 2, seq);
  for (auto& a : addrs) {
    std::string info;
    pb::putBytes(info, 1, a.bytes());
    pb::putBytes(rec, 3, info);
  }
  return sealEnvelope(key, kPeerRecordDomain, kPeerRecordType, rec);
}

Voucher openVoucher(std::string_view bytes) {
  Envelope e = openEnvelope(bytes, kVoucherDomain);
  if (e.payloadType != kVoucherType) throw Error("voucher: wrong payload type");
  pb::Reader r(e.payload, "voucher");
  pb::Field f;
  Voucher v;
  bool relay = false, peer = false;
  while (r.next(f)) {
    if (f.number == 1 && f.wire == 2) v.relay = PeerId::fromBytes(f.bytes), relay = true;
    if (f.number == 2 && f.wire == 2) v.peer = PeerId::fromBytes(f.bytes), peer = true;
    if (f.number == 3 && f.wire == 0) v.expiration = f.varint;
  }
  if (!relay || !peer) throw Error("voucher: relay or peer missing");
  if (!v.relay.matches(e.key)) throw Error("voucher: not signed by its relay");
  return v;
}

std::string sealVoucher(const PrivateKey& relayKey, const PeerId& peer, uint64_t expiration) {
  std::string v;
  // The relay's id is derived from the signing key, which is what openVoucher compares later.
  pb::putBytes(v, 1, PeerId::fromPublicKey(relayKey.publicKey()).bytes());
  pb::putBytes(v, 2, peer.bytes());
  pb::putVarint(v, 3, expiration);
  return sealEnvelope(relayKey, kVoucherDomain, kVoucherType, v);
}

}  // namespace th::libp2p
