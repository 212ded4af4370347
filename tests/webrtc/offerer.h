#pragma once
// The offering end of the WebRTC stack's tests: a script (headless Chromium through node, or
// aiortc) in side B of a veth pair that makes offers, opens channels that echo and reports what
// it sees, spoken to in JSON lines over its standard input and output; and our answering side A.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/webrtc/peer.h"
#include "support/netns.h"

namespace th::test {

class Offerer {
 public:
  using json = nlohmann::json;
  // Runs argv in side B's namespace and waits for its "ready" line.
  Offerer(const VethPair& net, const std::string& tag, std::vector<std::string> argv) {
    errPath_ = "/tmp/th-webrtc-" + tag + "-" + std::to_string(getpid()) + ".log";
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in[2], out[2];
    if (err < 0 || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("offerer: no pipe");
    argv.insert(argv.begin(), {"ip", "netns", "exec", net.name(VethPair::B)});
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("offerer: fork");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execvp(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(err);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { readLines(); });
    next("ready", std::chrono::seconds(60));
  }
  ~Offerer() {
    ::close(in_);  // the script ends at the end of its input
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    ::close(out_);
  }
  Offerer(const Offerer&) = delete;
  Offerer& operator=(const Offerer&) = delete;

  void send(const json& j) {
    std::string s = j.dump() + "\n";
    std::lock_guard l(wmu_);
    if (::write(in_, s.data(), s.size()) != ssize_t(s.size())) throw std::runtime_error("offerer gone");
  }
  // The next event named `ev`; events of other names stay queued.
  json next(const std::string& ev, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it)["ev"] == "error") throw std::runtime_error("offerer: " + (*it)["text"].get<std::string>() + log());
        if ((*it)["ev"] == ev) {
          json j = *it;
          events_.erase(it);
          return j;
        }
      }
      if (gone_) throw std::runtime_error("offerer ended" + log());
      if (cv_.wait_until(l, until) == std::cv_status::timeout) throw std::runtime_error("no " + ev + " from the offerer");
    }
  }
  // Takes every queued event named `ev`.
  std::vector<json> take(const std::string& ev) {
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
    std::ifstream f(errPath_);
    return "\n" + std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  void readLines() {
    std::string buf;
    char tmp[65536];
    for (;;) {
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(tmp, size_t(n));
      size_t i;
      while ((i = buf.find('\n')) != std::string::npos) {
        auto j = json::parse(buf.substr(0, i), nullptr, false);
        buf.erase(0, i + 1);
        std::lock_guard l(mu_);
        events_.push_back(j);
        cv_.notify_all();
      }
    }
    std::lock_guard l(mu_);
    gone_ = true;
    cv_.notify_all();
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string errPath_;
  std::thread reader_;
  std::mutex mu_, wmu_;
  std::condition_variable cv_;
  std::deque<json> events_;
  bool gone_ = false;
};

// The settings the browser transport answers with.
inline webrtc::Settings browserSettings() {
  using namespace std::chrono_literals;
  webrtc::Settings s;
  s.detachDataChannels = true;
  s.sctpMaxReceiveBuffer = 2 << 20;
  s.iceDisconnectedTimeout = 20s;
  s.iceFailedTimeout = 30s;
  s.iceKeepaliveInterval = 2s;
  return s;
}

// One answered connection with what its callbacks saw.
struct Answered {
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<webrtc::PeerState> states;
  std::map<std::string, std::shared_ptr<webrtc::DataChannel>> channels;
  std::optional<std::chrono::steady_clock::time_point> firstChannelAt;
  std::atomic<bool> gatheringDone{false};
  bool peerGathered = false;

  bool has(webrtc::PeerState s) {
    std::lock_guard l(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  std::shared_ptr<webrtc::DataChannel> channel(const std::string& label) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return channels.count(label) > 0; });
    return channels.count(label) ? channels[label] : nullptr;
  }
};

// What the offer command asks of the offerer beyond its channels.
struct OfferOptions {
  std::function<void(std::string&)> editOffer;  // changes the offer before we see it
  nlohmann::json ice = nlohmann::json::array();  // the offerer's ICE servers
  bool relayOnly = false;
  std::shared_ptr<webrtc::NetLayer> net;
  webrtc::Settings settings = browserSettings();  // ours (its net is set from `net`)
};

// Has `peer` offer channels `labels` and answers on side A, our candidates going to the peer.
inline std::unique_ptr<Answered> answerOffer(const VethPair& net, Offerer& peer, std::vector<std::string> labels,
                                             const OfferOptions& o = {}) {
  using json = nlohmann::json;
  webrtc::Settings settings = o.settings;
  settings.net = o.net;
  auto owned = std::make_unique<Answered>();
  Answered* a = owned.get();
  peer.take("cand");
  peer.send({{"op", "offer"}, {"labels", labels}, {"ice", o.ice}, {"relay", o.relayOnly}});
  std::string offer = peer.next("offer")["sdp"];
  if (o.editOffer) o.editOffer(offer);
  net.in(VethPair::A, [&] {
    a->pc = webrtc::PeerConnection::create(settings, {});
    a->pc->onConnectionStateChange([a](webrtc::PeerState s) {
      std::lock_guard l(a->mu);
      a->states.push_back(s);
      a->cv.notify_all();
    });
    a->pc->onDataChannel([a](std::shared_ptr<webrtc::DataChannel> c) {
      std::lock_guard l(a->mu);
      if (!a->firstChannelAt) a->firstChannelAt = std::chrono::steady_clock::now();
      a->channels[c->label()] = c;
      a->cv.notify_all();
    });
    a->pc->onIceCandidate([a, &peer](std::optional<webrtc::IceCandidateInit> c) {
      if (!c) {
        a->gatheringDone = true;
        peer.send({{"op", "cand"}, {"c", nullptr}});
        return;
      }
      peer.send({{"op", "cand"}, {"c", json::parse(webrtc::candidateJSON(*c))}});
    });
    a->pc->setRemoteDescription(offer);
    std::string ans = a->pc->createAnswer();
    peer.send({{"op", "answer"}, {"sdp", ans}});
    a->pc->setLocalDescription(ans);
  });
  return owned;
}

// Moves the peer's trickled candidates to our side until `done` holds.
inline void trickleUntil(Offerer& peer, Answered& a, const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    for (auto& c : peer.take("cand")) {
      if (c["c"].is_null()) {
        a.peerGathered = true;
        continue;
      }
      if (auto init = webrtc::parseCandidateJSON(c["c"].dump())) {
        try {
          a.pc->addIceCandidate(*init);
        } catch (const webrtc::Error&) {
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = char(x >> 16);
  }
  return s;
}

// Writes `total` bytes in messages of `msg` bytes, holding the buffered amount near `limit`
// with the low-water callback, while another thread reads the echo back. `lows` counts the
// callback's calls.
inline void echoThrough(webrtc::DataChannel& ch, webrtc::ChannelStream& s, size_t total, size_t msg, size_t limit,
                        uint64_t* maxBuffered, int* lows = nullptr) {
  std::string data = pattern(total, 7);
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> lowCalls{0};
  ch.setBufferedAmountLowThreshold(limit / 2);
  ch.onBufferedAmountLow([&] {
    lowCalls++;
    std::lock_guard l(mu);
    cv.notify_all();
  });
  std::string got, readErr;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> buf(100000);
    try {
      while (got.size() < total && !stop) {
        // A stall fails, a slow machine does not: each read may wait 30 s for the next bytes.
        s.setReadDeadline(th::clock().nowNanos() + int64_t(30e9));
        size_t n = s.read(buf.data(), buf.size());
        if (n == 0) break;
        got.append(buf.data(), n);
      }
    } catch (const std::exception& e) {
      readErr = e.what();
    }
  });
  *maxBuffered = 0;
  std::string writeErr;
  try {
    for (size_t off = 0; off < total; off += msg) {
      {
        std::unique_lock l(mu);
        cv.wait_for(l, std::chrono::seconds(30), [&] { return ch.bufferedAmount() < limit; });
      }
      s.write(std::string_view(data).substr(off, msg));
      *maxBuffered = std::max(*maxBuffered, ch.bufferedAmount());
    }
  } catch (const std::exception& e) {
    writeErr = e.what();
    stop = true;
    s.setReadDeadline(th::clock().nowNanos() - 1);  // the reader waits no longer
  }
  reader.join();
  ch.onBufferedAmountLow(nullptr);
  if (lows) *lows = lowCalls.load();
  ASSERT_EQ(writeErr, "");
  ASSERT_EQ(got.size(), total) << readErr;
  EXPECT_TRUE(got == data) << "echo differs";
}

}  // namespace th::test
