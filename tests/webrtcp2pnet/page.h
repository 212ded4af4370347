/*
 * Lets a test make WebRTC connections to a browser page that it steers from its own process.
 * PageProcess starts the script and a thread that turns incoming lines into queued events, which
 * next and take hand out under one mutex while send writes commands. answerPage runs one offer and
 * answer exchange over that queue and wraps the connected peer in an AnsweredPage. The PageProcess
 * must outlive the AnsweredPage objects made with it, because their candidate callback holds a
 * reference to the page.
 */
#pragma once
// A node script driving headless Chromium in side B of a veth pair, talking JSON lines with the
// test over one TCP connection on the link: commands go out, events come back in order.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/libp2p/keys.h"
#include "base/libp2p/peerid.h"
#include "base/spawn.h"
#include "base/webrtc/peer.h"
#include "support/jspeer.h"
#include "support/netns.h"
#include "veldacore/webrtcp2p/connection.h"

namespace th::test {

class PageProcess {
 public:
  using json = nlohmann::json;
  PageProcess(const VethPair& net, const std::string& script) {
    // A socket stays in the network namespace it was created in, so the listener is made inside A,
    // while getsockname and accept4 can run outside.
    net.in(VethPair::A, [&] {
      lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, VethPair::addr(VethPair::A).c_str(), &a.sin_addr);
      if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 1) != 0)
        throw std::runtime_error("listen failed");
    });
    // The bind left the port at 0, so the kernel picked one; it is read back to go on the script's
    // command line.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    logPath_ = "/tmp/th-page-" + std::to_string(getpid()) + ".log";
    int err = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string why;
    SpawnSpec spec;
    spec.argv = {"ip", "netns", "exec", net.name(VethPair::B), "node", sourceDir() + "/" + script,
                 VethPair::addr(VethPair::A), std::to_string(ntohs(a.sin_port))};
    spec.errFd = err;
    child_ = Child::start(spec, &why);
    ::close(err);
    if (!child_) throw std::runtime_error("cannot start the page: " + why);
    fd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    reader_ = std::thread([this] { readLines(); });
    // The script's start gets 60 s instead of the usual 30, and no caller sees the object before
    // "ready" has come.
    next("ready", std::chrono::seconds(60));
  }
  ~PageProcess() {
    // The shutdown ends the reader's blocking read, so the join can finish. The descriptor is
    // closed only after that, or the thread could read from a reused number.
    shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
    ::close(lfd_);
    if (child_) {
      child_->killGroup();
      child_->wait();
    }
  }
  void send(const json& j) {
    std::string s = j.dump() + "\n";
    // The ICE callback and the test may send at once; the lock keeps each line whole. It is
    // separate from mu_, so a blocked write does not stop events from being queued.
    std::lock_guard l(wmu_);
    if (::write(fd_, s.data(), s.size()) != ssize_t(s.size())) throw std::runtime_error("page gone");
  }
  // The next event named `ev`; events of other names stay queued.
  json next(const std::string& ev, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    // One deadline for the whole call: wake-ups for events of other names do not extend it.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        // The scan runs oldest first, so a wanted event queued ahead of an error is still
        // returned. The error is not erased, and later calls that reach it throw again.
        if ((*it)["ev"] == "error") throw std::runtime_error("page: " + (*it)["text"].get<std::string>() + log());
        if ((*it)["ev"] == ev) {
          json j = *it;
          events_.erase(it);
          return j;
        }
      }
      // Checked after the scan, so events that arrived before the connection ended can still be
      // taken.
      if (gone_) throw std::runtime_error("page ended" + log());
      if (cv_.wait_until(l, until) == std::cv_status::timeout) throw std::runtime_error("no " + ev + " from the page");
    }
  }
  // Takes every queued event named `ev`.
  std::vector<json> take(const std::string& ev) {
    // Does not wait, and the result may be empty. Other events keep their order, and a queued
    // "error" stays for next to throw.
    std::lock_guard l(mu_);
    std::vector<json> out;
    for (auto it = events_.begin(); it != events_.end();) {
      if ((*it)["ev"] == ev) {
        out.push_back(*it);
        it = events_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  std::string log() const {
    std::ifstream f(logPath_);
    return "\n" + std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  void readLines() {
    std::string buf;
    char tmp[65536];
    for (;;) {
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, size_t(n));
      size_t i;
      // One read may hold several lines or part of one: after "A\nB\nC", A and B are queued and C
      // waits in buf for its newline.
      while ((i = buf.find('\n')) != std::string::npos) {
        auto j = json::parse(buf.substr(0, i), nullptr, false);
        buf.erase(0, i + 1);
        std::lock_guard l(mu_);
        events_.push_back(j);
        cv_.notify_all();
      }
    }
    std::lock_guard l(mu_);
    // Set under mu_ and then notified, so a waiter in next fails at once instead of sitting out
    // its limit.
    gone_ = true;
    cv_.notify_all();
  }
  int lfd_ = -1, fd_ = -1;
  std::string logPath_;
  std::shared_ptr<Child> child_;
  std::thread reader_;
  std::mutex mu_, wmu_;
  std::condition_variable cv_;
  std::deque<json> events_;
  bool gone_ = false;
};

// A browser connection answered on side A as the answer of the browser transport does: the
// channels the browser opens go to the accept queue (beyond 256 they are closed), the connected
// peer connection is wrapped as the peer stack's connection, and the identifier parity follows
// our DTLS role.
struct AnsweredPage {
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<velda::AcceptQueue> queue = std::make_shared<velda::AcceptQueue>(256);
  std::shared_ptr<velda::ClosedSignal> closed = std::make_shared<velda::ClosedSignal>();
  std::mutex mu;
  // A history, not the current state: has(Connected) stays true after the connection has moved on.
  std::vector<webrtc::PeerState> states;
  bool dtlsClient = false;
  velda::ConnectionPtr conn;
  bool has(webrtc::PeerState s) {
    std::lock_guard l(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

// Blocks until the connection is up, and throws if it fails or 30 s pass.
inline std::unique_ptr<AnsweredPage> answerPage(const VethPair& net, PageProcess& page) {
  using namespace std::chrono_literals;
  using json = nlohmann::json;
  auto a = std::make_unique<AnsweredPage>();
  // The callbacks keep this raw pointer; it stays valid after the return, since moving a
  // unique_ptr leaves the object in place.
  AnsweredPage* ap = a.get();
  // Drops candidates left over from an earlier connection, which would otherwise be added to this
  // one.
  page.take("cand");
  page.send({{"op", "offer"}});
  std::string offer = page.next("offer")["sdp"];
  net.in(VethPair::A, [&] {
    webrtc::Settings st;
    st.detachDataChannels = true;
    st.sctpMaxReceiveBuffer = 2 << 20;
    st.iceDisconnectedTimeout = 20s;
    st.iceFailedTimeout = 30s;
    ap->pc = webrtc::PeerConnection::create(st, {});
    ap->pc->onConnectionStateChange([ap](webrtc::PeerState s) {
      std::lock_guard l(ap->mu);
      ap->states.push_back(s);
      if (s == webrtc::PeerState::Closed || s == webrtc::PeerState::Failed) ap->closed->fire();
    });
    // Held weakly, so the callback does not keep the queue alive. With 300 channels opened and
    // none accepted, 256 are queued and 44 closed.
    std::weak_ptr<velda::AcceptQueue> wq = ap->queue;
    ap->pc->onDataChannel([wq](std::shared_ptr<webrtc::DataChannel> ch) {
      auto q = wq.lock();
      if (!q || !q->tryPush({ch->detach(), ch})) ch->close();
    });
    ap->pc->onIceCandidate([&page](std::optional<webrtc::IceCandidateInit> c) {
      if (c) page.send({{"op", "cand"}, {"c", json::parse(webrtc::candidateJSON(*c))}});
    });
    ap->pc->setRemoteDescription(offer);
    std::string ans = ap->pc->createAnswer();
    ap->dtlsClient = ans.find("a=setup:active") != std::string::npos;
    // Sent before setLocalDescription, which starts the gathering, so the page has our answer
    // before our first candidate.
    page.send({{"op", "answer"}, {"sdp", ans}});
    ap->pc->setLocalDescription(ans);
  });
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!ap->has(webrtc::PeerState::Connected) && !ap->has(webrtc::PeerState::Failed) &&
         std::chrono::steady_clock::now() < until) {
    // The page's candidates are fed in while we wait, as the connection may depend on them. A null
    // one only marks their end, and one that is refused does not stop the rest.
    for (auto& c : page.take("cand")) {
      if (c["c"].is_null()) continue;
      if (auto init = webrtc::parseCandidateJSON(c["c"].dump())) {
        try {
          ap->pc->addIceCandidate(*init);
        } catch (const webrtc::Error&) {
        }
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!ap->has(webrtc::PeerState::Connected)) throw std::runtime_error("not connected" + page.log());
  auto local = libp2p::PrivateKey::generateEd25519(), remote = libp2p::PrivateKey::generateEd25519();
  ap->conn = velda::connection::newConnection(
      libp2p::Direction::Inbound, ap->pc, nullptr, nullptr, libp2p::PeerId::fromPublicKey(local.publicKey()),
      libp2p::Multiaddr::parse("/webrtc"), libp2p::PeerId::fromPublicKey(remote.publicKey()), remote.publicKey(),
      libp2p::Multiaddr::parse("/ip4/" + VethPair::addr(VethPair::B) + "/udp/9/webrtc"), ap->queue, ap->closed);
  // The DTLS client opens even identifiers (0, 2, 4), the server odd ones (1, 3, 5), so the two
  // sides never pick the same one.
  ap->conn->setNextStreamID(ap->dtlsClient ? 0 : 1);
  return a;
}

}  // namespace th::test
