#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "veldacore/webrtcp2p/stream.h"

// A peer's bytes on a data channel, read by a stream: the first byte chooses how the bytes are
// cut into channel messages and how big the reader's buffer is. Reads hand out no more than
// the input carried, the states only move forward, and the stream ends cleanly.
namespace {

class FuzzChannel : public th::webrtc::DataChannel, public th::webrtc::ChannelStream {
 public:
  FuzzChannel(std::string_view in, size_t cut) : in_(in), cut_(cut) {}
  const std::string& label() const override { return label_; }
  uint16_t id() const override { return 1; }
  std::shared_ptr<th::webrtc::ChannelStream> detach() override { return {}; }
  uint64_t bufferedAmount() const override { return 0; }
  void setBufferedAmountLowThreshold(uint64_t) override {}
  void onBufferedAmountLow(std::function<void()>) override {}
  void onClose(std::function<void()>) override {}
  void close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  size_t read(char* buf, size_t n) override {
    std::lock_guard l(mu_);
    if (closed_) throw th::webrtc::Error("webrtc: data channel closed");
    size_t take = std::min({n, cut_ - at_ % cut_, in_.size() - at_});
    std::memcpy(buf, in_.data() + at_, take);
    at_ += take;
    return take;
  }
  void write(std::string_view) override {}
  void setReadDeadline(int64_t) override {}
  bool waitClosed() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return closed_; });
  }

 private:
  std::string label_;
  std::string_view in_;
  size_t cut_, at_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = size_t(data[0] & 0x0f) * 1000 + 1, bufSize = size_t(data[0] >> 4) * 7 + 1;
  auto ch = std::make_shared<FuzzChannel>(in, cut);
  auto s = velda::stream::newStream(ch, ch, {});
  std::vector<char> buf(bufSize);
  size_t total = 0;
  uint8_t rs = 0, ss = 0;
  for (;;) {
    auto r = s->Read(buf.data(), buf.size());
    if (r.n > buf.size()) std::abort();
    total += r.n;
    if (total > in.size()) std::abort();
    uint8_t nrs = s->receiveState(), nss = s->sendState();
    if (nrs < rs || nrs > 2 || nss > 3 || (nss < ss && nss != 2)) std::abort();
    rs = nrs;
    ss = nss;
    if (r.eof || r.err) {
      if (r.eof && rs != 1) std::abort();
      break;
    }
  }
  s->Reset();
  // The control reader reads the rest to the end and closes the channel.
  if (!ch->waitClosed()) std::abort();
  return 0;
}
