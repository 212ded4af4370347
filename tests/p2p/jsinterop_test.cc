#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/libp2p/multiaddr.h"
#include "support/jspeer.h"
#include "support/tempdir.h"
#include "veldacore/core/identity.h"

// Our codecs against js-libp2p's own, through the js test peer.
using namespace th;
using namespace th::libp2p;
using th::test::JsPeer;

namespace {

class JsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_NEED_JS_PEER();
  }
};

std::string unhex(const Json& j) { return hexDecode(j.get<std::string>()).value(); }

// Multiaddr texts over every protocol we know, with both spellings of peer ids and relay
// circuits, from a fixed seed.
std::vector<std::string> generatedMultiaddrs(int n) {
  std::mt19937 rng(35);
  auto pick = [&](int k) { return (int)(rng() % (unsigned)k); };
  auto bytes = [&](size_t k) {
    std::string s(k, '\0');
    for (auto& c : s) c = (char)rng();
    return s;
  };
  std::vector<PeerId> ids;
  for (int i = 0; i < 4; i++) ids.push_back(PeerId::fromPublicKey(PrivateKey::ed25519FromSeed(bytes(32)).publicKey()));
  for (int i = 0; i < 2; i++) ids.push_back(PeerId::fromBytes("\x12\x20" + bytes(32)));
  auto peer = [&] {
    const PeerId& id = ids[pick((int)ids.size())];
    return "/p2p/" + (pick(2) ? id.toString() : id.toCid());
  };
  auto certhash = [&] { return "/certhash/" + multibaseBase64Url("\x12\x20" + bytes(32)); };
  auto port = [&] { return std::to_string(pick(3) == 0 ? pick(2) * 65535 : pick(65536)); };
  auto host = [&]() -> std::string {
    switch (pick(7)) {
      case 0: return "/ip4/" + std::to_string(pick(256)) + "." + std::to_string(pick(256)) + ".0." + std::to_string(pick(256));
      case 1: {
        std::string raw = bytes(16);
        for (int i = 0; i < 16; i++)
          if (pick(3) == 0) raw[i] = 0;
        return Multiaddr::fromBytes(uvarintEncode(proto::ip6) + raw).toString();
      }
      case 2: return "/ip6/fe80::" + std::to_string(pick(9999)) + "/ip6zone/eth" + std::to_string(pick(4));
      case 3: return "/dns/host" + std::to_string(pick(99)) + ".example.org";
      case 4: return "/dns4/relay.example";
      case 5: return "/dns6/v6.example";
      default: return "/ip4/127.0.0.1";
    }
  };
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    std::string m;
    if (pick(12) == 0) {
      m = "/dnsaddr/bootstrap.example";
    } else if (pick(2)) {
      m = host() + "/udp/" + port();
      switch (pick(5)) {
        case 0: m += "/quic"; break;
        case 1: m += "/quic-v1"; break;
        case 2: m += "/quic-v1/webtransport" + certhash() + (pick(2) ? certhash() : ""); break;
        case 3: m += "/webrtc-direct" + certhash(); break;
        default: m += "/quic-v1/webtransport"; break;
      }
    } else {
      m = host() + "/tcp/" + port();
      switch (pick(5)) {
        case 0: m += "/ws"; break;
        case 1: m += "/wss"; break;
        case 2: m += "/tls/sni/sni" + std::to_string(pick(9)) + ".example/ws"; break;
        case 3: m += "/noise"; break;
        default: m += "/tls"; break;
      }
    }
    if (pick(3)) m += peer();
    if (pick(3) == 0) m += "/p2p-circuit" + std::string(pick(2) ? "/webrtc" : "") + peer();
    if (pick(8) == 0) m += "/p2p-circuit";
    out.push_back(m);
  }
  return out;
}

}  // namespace

TEST_F(JsInterop, MultiaddrsAgreeBothWays) {
  JsPeer js("codec");
  auto texts = generatedMultiaddrs(200);
  std::set<std::string> seen;
  for (auto& t : texts) {
    auto m = Multiaddr::parse(t);
    for (auto& c : m.components()) seen.insert(c.name());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"ip4", "ip6", "ip6zone", "dns", "dns4", "dns6", "dnsaddr", "tcp", "udp", "quic",
                                         "quic-v1", "webtransport", "certhash", "webrtc", "webrtc-direct", "ws", "wss",
                                         "tls", "sni", "noise", "p2p", "p2p-circuit"}));

  // Text to bytes in both; js keeps a peer id's spelling in its text, so its text must read
  // back in ours to the same bytes, and the texts agree wherever the input spelled ids in base58.
  Json theirs = js.result({{"op", "maddrText"}, {"items", texts}});
  ASSERT_EQ(theirs.size(), texts.size());
  std::vector<std::string> ourBytes;
  for (size_t i = 0; i < texts.size(); i++) {
    auto m = Multiaddr::parse(texts[i]);
    ASSERT_FALSE(theirs[i].contains("error")) << texts[i] << ": " << theirs[i].dump();
    EXPECT_EQ(hexEncode(m.bytes()), theirs[i]["bytes"]) << texts[i];
    EXPECT_EQ(Multiaddr::parse(theirs[i]["text"].get<std::string>()), m) << texts[i];
    if (m.toString() == texts[i]) {
      EXPECT_EQ(theirs[i]["text"], texts[i]);
    }
    EXPECT_EQ(Multiaddr::fromBytes(unhex(theirs[i]["bytes"])), m) << texts[i];
    ourBytes.push_back(hexEncode(m.bytes()));
  }
  // Bytes to text in both: the same canonical text, the same bytes again.
  Json back = js.result({{"op", "maddrBytes"}, {"items", ourBytes}});
  int cids = 0;
  for (size_t i = 0; i < texts.size(); i++) {
    auto m = Multiaddr::fromBytes(unhex(ourBytes[i]));
    EXPECT_EQ(back[i]["text"], m.toString()) << texts[i];
    EXPECT_EQ(back[i]["bytes"], ourBytes[i]) << texts[i];
    cids += texts[i].find("/p2p/b") != std::string::npos;
  }
  EXPECT_GT(cids, 20);

  // The ones both refuse (a sample of the bad-input lists).
  std::vector<std::string> bad = {"/ip4/1.2.3", "/ip4/1.2.3.4/udp/65536", "/foo/1", "/ip4/1.2.3.4/udp",
                                  "/ip4/1.2.3.4/tcp/08", "/ip6/1::2::3"};
  Json refused = js.result({{"op", "maddrText"}, {"items", bad}});
  for (size_t i = 0; i < bad.size(); i++) {
    EXPECT_TRUE(refused[i].contains("error")) << bad[i];
    EXPECT_THROW(Multiaddr::parse(bad[i]), Error) << bad[i];
  }
}

TEST_F(JsInterop, KeysAndPeerIdsAgreeBothWays) {
  JsPeer js("codec");
  struct Kind {
    const char* type;
    int count;
    Json param;
  } kinds[] = {{"Ed25519", 4, nullptr}, {"secp256k1", 3, nullptr}, {"RSA", 1, 2048}};
  // Not ECDSA: js makes no peer id of such a key, and writes its public key in a structure of
  // its own rather than the SubjectPublicKeyInfo of the published test vector.
  for (auto& k : kinds) {
    Json made = js.result({{"op", "generate"}, {"type", k.type}, {"count", k.count}, {"param", k.param}, {"message", hexEncode("handshake")}}, 120000);
    for (auto& g : made) {
      auto pub = PublicKey::unmarshal(unhex(g["pub"]));
      EXPECT_EQ(hexEncode(pub.marshal()), g["pub"]);
      auto id = PeerId::fromPublicKey(pub);
      EXPECT_EQ(id.toString(), g["id"]) << k.type;
      EXPECT_EQ(id.toCid(), g["cid"]) << k.type;
      EXPECT_EQ(hexEncode(id.bytes()), g["bytes"]) << k.type;
      EXPECT_EQ(PeerId::parse(g["cid"].get<std::string>()), id);
      EXPECT_EQ(PeerId::parse(g["id"].get<std::string>()), id);
      if (std::string(k.type) == "Ed25519") {
        auto priv = PrivateKey::unmarshal(unhex(g["priv"]));
        EXPECT_EQ(priv.publicKey(), pub);
        EXPECT_EQ(hexEncode(priv.marshal()), g["priv"]);
      }
    }
    // Their signatures verify in ours, whatever the key type.
    for (auto& g : made) {
      EXPECT_TRUE(PublicKey::unmarshal(unhex(g["pub"])).verify("handshake", unhex(g["sig"]))) << k.type;
      EXPECT_FALSE(PublicKey::unmarshal(unhex(g["pub"])).verify("handshakE", unhex(g["sig"]))) << k.type;
    }
  }

  // Ours in theirs: ids of our keys, our private keys and our signatures.
  std::vector<std::string> pubs, privs;
  std::vector<PrivateKey> ours;
  for (int i = 0; i < 4; i++) {
    ours.push_back(PrivateKey::generateEd25519());
    pubs.push_back(hexEncode(ours.back().publicKey().marshal()));
    privs.push_back(hexEncode(ours.back().marshal()));
  }
  Json ids = js.result({{"op", "publicKey"}, {"items", pubs}});
  Json fromPriv = js.result({{"op", "privateKey"}, {"items", privs}, {"message", hexEncode("m")}});
  for (size_t i = 0; i < ours.size(); i++) {
    auto id = PeerId::fromPublicKey(ours[i].publicKey());
    EXPECT_EQ(ids[i]["id"], id.toString());
    EXPECT_EQ(fromPriv[i]["id"], id.toString());
    EXPECT_EQ(unhex(fromPriv[i]["sig"]), ours[i].sign("m"));  // Ed25519 signatures are deterministic
    EXPECT_TRUE(js.result({{"op", "verify"}, {"pub", pubs[i]}, {"message", hexEncode("x")}, {"sig", hexEncode(ours[i].sign("x"))}}));
  }
  Json texts = js.result({{"op", "peerId"}, {"items", {PeerId::fromPublicKey(ours[0].publicKey()).toCid(), "12D3KooWnope"}}});
  EXPECT_EQ(texts[0]["id"], PeerId::fromPublicKey(ours[0].publicKey()).toString());
  EXPECT_TRUE(texts[1].contains("error"));
}

TEST_F(JsInterop, NodeWithOurIdentityAndOurPairingCode) {
  th::test::TempDir t;
  auto key = velda::LoadOrCreateIdentity(t.path());
  auto id = PeerId::fromPublicKey(key.publicKey());
  JsPeer node("key-node", {hexEncode(key.marshal())});
  EXPECT_EQ(node.hello()["peerId"], id.toString());
  velda::PeerRecord rec{1, id.toString(), {}};
  for (auto& a : node.hello()["addrs"]) {
    auto m = Multiaddr::parse(a.get<std::string>());
    EXPECT_EQ(m.peerId(), id) << a;
    EXPECT_EQ(m.ip4(), "127.0.0.1");
    EXPECT_GT(m.udpPort().value_or(0), 0);
    rec.Addrs.push_back(a.get<std::string>());
  }
  ASSERT_FALSE(rec.Addrs.empty());
  rec.Addrs.push_back("/ip4/10.1.1.1/udp/1/quic-v1/p2p/" + id.toCid());

  JsPeer js("codec");
  Json decoded = js.result({{"op", "pairing"}, {"code", velda::PairingCode(rec)}});
  EXPECT_EQ(decoded, velda::peerRecordJson(velda::ValidatePeerRecord(rec)));
}

// Without the js packages a js test skips and names why; with CI set it fails instead, so a
// run where every js test skipped cannot pass. The case runs this binary again with a source
// folder that holds no node_modules.
TEST(JsPeerMissing, SkipsWithItsReasonAndFailsUnderCI) {
  if (std::getenv("TH_JS_MISSING_CHILD")) return;  // the run below, started from here
  test::TempDir empty;
  auto run = [&](const std::string& env) {
    std::string cmd = "TH_JS_MISSING_CHILD=1 TH_SRC=" + empty.path() + " " + env + " /proc/" +
                      std::to_string(::getpid()) + "/exe --gtest_filter=JsInterop.MultiaddrsAgreeBothWays 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::make_pair(-1, out);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    return std::make_pair(::pclose(p), out);
  };
  auto [rcSkip, skipped] = run("env -u CI");
  EXPECT_EQ(rcSkip, 0) << skipped;
  EXPECT_NE(skipped.find("[  SKIPPED ] 1 test"), std::string::npos) << skipped;
  EXPECT_NE(skipped.find("the js-libp2p packages are missing from " + empty.path()), std::string::npos) << skipped;
  auto [rcFail, failed] = run("CI=1");
  EXPECT_NE(rcFail, 0) << failed;
  EXPECT_NE(failed.find("the js peer is required when CI is set"), std::string::npos) << failed;
}
