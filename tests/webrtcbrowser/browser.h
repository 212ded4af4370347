#pragma once
// The pieces the browser-page suite and its benchmark share: the js relay with a websockets
// listener in side A of a veth pair, the js-libp2p pages in Chromium in side B, and our host
// with the browser transport in side A.
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/libp2p/keys.h"
#include "support/jspeer.h"
#include "support/netns.h"
#include "support/wait.h"
#include "veldacore/core/host.h"
#include "veldacore/webrtcp2p/transport.h"
#include "webrtcp2pnet/page.h"

namespace th::test {

inline const std::string kBrowserEcho = "/velda-test/echo/1.0.0";
inline const std::string kBrowserDownload = "/velda-test/download/1.0.0";

// The page bundle, built beside the suite (build/tests), found from a program there or in a
// sibling folder of it (build/bench).
inline std::string browserBundlePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? size_t(n) : 0);
  std::string dir = self.substr(0, self.rfind('/') + 1);
  return pathExists(dir + "libp2p_page.js") ? dir + "libp2p_page.js" : dir + "../tests/libp2p_page.js";
}

// Echoes a stream until its end.
inline void browserEcho(const Ctx& ctx, const libp2p::NetStreamPtr& s) {
  char buf[16384];
  try {
    for (;;) {
      size_t n = s->read(ctx, buf, sizeof buf);
      if (n == 0) break;
      s->write(ctx, std::string_view(buf, n));
    }
    s->closeWrite();
  } catch (const std::exception&) {
    s->reset(0);
  }
}

// The download protocol: the asker writes the byte count as text and closes its side; the
// answer is that many bytes.
inline void browserDownload(const Ctx& ctx, const libp2p::NetStreamPtr& s) {
  try {
    std::string text;
    char buf[64];
    for (size_t n; text.size() < 32 && (n = s->read(ctx, buf, sizeof buf)) > 0;) text.append(buf, n);
    size_t left = std::stoull(text);
    std::string chunk(65536, '\7');
    while (left > 0) {
      size_t n = std::min(left, chunk.size());
      s->write(ctx, std::string_view(chunk.data(), n));
      left -= n;
    }
    s->closeWrite();
  } catch (const std::exception&) {
    s->reset(0);
  }
}

// The relay (side A, QUIC and websockets on A's address) and Chromium with its pages (side B).
class BrowserSetup {
 public:
  using json = nlohmann::json;
  explicit BrowserSetup(VethPair& net) : net_(net) {
    ::setenv("TH_LIBP2P_PAGE", browserBundlePath().c_str(), 1);
    page_ = std::make_unique<PageProcess>(net, "tests/support/libp2p_browser.js");
    const std::string ip = VethPair::addr(VethPair::A);
    net.in(VethPair::A, [&] {
      relay_ = std::make_unique<JsPeer>("relay", std::vector<std::string>{"none", "/ip4/" + ip + "/udp/0/quic-v1", "20000",
                                                                          "/ip4/" + ip + "/tcp/0/ws"});
    });
  }
  // True when the pieces are here; the reason when not.
  static bool available(std::string* why) {
    if (!VethPair::available(why)) return false;
    if (std::string m = JsPeer::missing(); !m.empty()) {
      *why = m;
      return false;
    }
    if (!pathExists(browserBundlePath())) {
      *why = "the page bundle " + browserBundlePath() + " was not built (the npm packages are missing)";
      return false;
    }
    return true;
  }

  PageProcess& page() { return *page_; }
  JsPeer& relay() { return *relay_; }

  // One page command and its reply; throws with the page's error.
  json call(json c, std::chrono::seconds limit = std::chrono::seconds(60)) {
    c["id"] = ++id_;
    page_->send(c);
    auto r = page_->next("reply", limit);
    if (r.contains("error")) throw std::runtime_error(c["op"].get<std::string>() + ": " + r["error"].get<std::string>() + page_->log());
    return r;
  }
  // The relay's address with `part` ("/quic-v1", "/ws"), ending in "/p2p/<relay id>".
  std::string relayAddr(const std::string& part) {
    auto addrs = relay_->call({{"op", "addrs"}})["addrs"];
    for (auto& a : addrs) {
      std::string s = a.get<std::string>();
      if (s.find(part) != std::string::npos) return s;
    }
    throw std::runtime_error("the relay has no " + part + " address: " + addrs.dump());
  }

 private:
  VethPair& net_;
  std::unique_ptr<PageProcess> page_;
  std::unique_ptr<JsPeer> relay_;
  int id_ = 0;
};

// Our host on side A (made on a thread of that side) with the browser transport, the echo and
// download protocols, and every state text kept.
struct OurBrowserHost {
  std::shared_ptr<velda::Transport> t = std::make_shared<velda::Transport>();
  libp2p::HostPtr host;
  std::mutex mu;
  std::vector<std::string> states;
  std::vector<std::chrono::steady_clock::time_point> stateAt;  // when each state text came

  // `reserveOn`: the relay's QUIC address to reserve on, or "" for none.
  explicit OurBrowserHost(const std::string& reserveOn) {
    t->OnState = [this](const libp2p::PeerId&, const std::string& s) {
      std::lock_guard l(mu);
      states.push_back(s);
      stateAt.push_back(std::chrono::steady_clock::now());
    };
    velda::HostOptions opts;
    opts.ListenIP = VethPair::addr(VethPair::A);
    opts.ExtraTransport = t;
    host = velda::NewHost(within(), libp2p::PrivateKey::generateEd25519(), opts);
    t->Attach(host);
    host->SetStreamHandler(kBrowserEcho, browserEcho);
    host->SetStreamHandler(kBrowserDownload, browserDownload);
    if (reserveOn.empty()) return;
    size_t p2p = reserveOn.find("/p2p/");
    host->Reserve(within(), {libp2p::PeerId::parse(reserveOn.substr(p2p + 5)),
                             {libp2p::Multiaddr::parse(reserveOn.substr(0, p2p))}});
  }
  ~OurBrowserHost() {
    if (host) host->Close();
  }
  std::vector<std::string> got() {
    std::lock_guard l(mu);
    return states;
  }
  // What the page dials: the relay's websockets address with our circuit WebRTC part.
  std::string dialAddr(const std::string& relayWs) const {
    return relayWs + "/p2p-circuit/webrtc/p2p/" + host->ID().toString();
  }
};

}  // namespace th::test
