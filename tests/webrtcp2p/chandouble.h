#pragma once
// An in-process data channel whose buffered amount the test sets: it records what the stream
// writes, and delivers what the test sends as the peer.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/codec.h"
#include "base/webrtc/peer.h"
#include "veldacore/webrtcp2p/stream.h"

namespace th::test {

class ChannelDouble : public webrtc::DataChannel, public webrtc::ChannelStream {
 public:
  explicit ChannelDouble(uint16_t id = 0, bool growBuffered = false) : id_(id), grow_(growBuffered) {}

  // DataChannel
  const std::string& label() const override { return label_; }
  uint16_t id() const override { return id_; }
  std::shared_ptr<webrtc::ChannelStream> detach() override { return {}; }
  uint64_t bufferedAmount() const override {
    std::lock_guard l(mu_);
    return buffered_;
  }
  void setBufferedAmountLowThreshold(uint64_t n) override {
    std::lock_guard l(mu_);
    threshold_ = n;
  }
  void onBufferedAmountLow(std::function<void()> f) override {
    std::lock_guard l(mu_);
    onLow_ = std::move(f);
  }
  void onClose(std::function<void()>) override {}
  void close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // ChannelStream
  size_t read(char* buf, size_t n) override {
    std::unique_lock l(mu_);
    for (;;) {
      if (closed_) throw webrtc::Error("webrtc: data channel closed");
      if (!in_.empty()) {
        size_t take = std::min(n, in_.front().size());
        memcpy(buf, in_.front().data(), take);
        in_.front().erase(0, take);
        if (in_.front().empty()) in_.pop_front();
        return take;
      }
      if (ended_) return 0;
      if (deadline_ != 0 && deadline_ <= clock().nowNanos()) throw webrtc::Error("i/o timeout");
      cv_.wait_for(l, std::chrono::milliseconds(5));
    }
  }
  void write(std::string_view data) override {
    std::lock_guard l(mu_);
    if (closed_ || ended_) throw webrtc::Error("webrtc: data channel closed");
    out_.emplace_back(data);
    if (grow_) buffered_ += data.size();
    cv_.notify_all();
  }
  void setReadDeadline(int64_t ns) override {
    std::lock_guard l(mu_);
    deadline_ = ns;
    cv_.notify_all();
  }

  // The test's side.
  void setBuffered(uint64_t n, bool fireLow = false) {
    std::function<void()> f;
    {
      std::lock_guard l(mu_);
      buffered_ = n;
      if (fireLow && n <= threshold_) f = onLow_;
    }
    if (f) f();
  }
  uint64_t threshold() {
    std::lock_guard l(mu_);
    return threshold_;
  }
  bool hasLowCallback() {
    std::lock_guard l(mu_);
    return bool(onLow_);
  }
  // Sends raw bytes as one channel message.
  void deliverRaw(std::string bytes) {
    std::lock_guard l(mu_);
    in_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  // Sends a stream message as the peer would: prefix and message as two channel messages.
  void deliver(const velda::StreamMessage& m) {
    std::string body = velda::encodeMessage(m);
    deliverRaw(uvarintEncode(body.size()));
    deliverRaw(body);
  }
  void end() {
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  // Every channel write so far.
  std::vector<std::string> writes() {
    std::lock_guard l(mu_);
    return out_;
  }
  // The writes as stream messages, each checked to be a prefix and then its message.
  std::vector<velda::StreamMessage> messages() {
    auto w = writes();
    std::vector<velda::StreamMessage> out;
    for (size_t i = 0; i + 1 < w.size(); i += 2) {
      auto v = uvarintRead(w[i]);
      if (!v.ok() || v.len != w[i].size() || v.value != w[i + 1].size()) throw std::runtime_error("bad framing");
      out.push_back(velda::decodeMessage(w[i + 1]));
    }
    return out;  // a last prefix alone: its message is being written
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string label_;
  uint16_t id_;
  bool grow_;
  uint64_t buffered_ = 0, threshold_ = 0;
  std::function<void()> onLow_;
  std::deque<std::string> in_;
  std::vector<std::string> out_;
  bool ended_ = false, closed_ = false;
  int64_t deadline_ = 0;
};

}  // namespace th::test
