/*
 * Encodes and decodes control frames and length-prefixed UDP packets over two plain functions, a
 * byte reader and a byte writer, so the same code serves network streams and memory. Outgoing
 * frames pass through writeFull; incoming ones through readFull or packetReader's own buffer. Both
 * reading paths tell a clean end between frames from a cut inside one, and check a length before
 * reading the body it announces.
 */
#include "veldacore/forward/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace velda {

ByteReader streamReader(const th::libp2p::NetStreamPtr& s, const th::Ctx& ctx) {
  return [s, ctx](void* buf, size_t n) { return s->read(ctx, buf, n); };
}

ByteWriter streamWriter(const th::libp2p::NetStreamPtr& s, const th::Ctx& ctx) {
  return [s, ctx](const char* buf, size_t n) {
    s->write(ctx, std::string_view(buf, n));
    return n;
  };
}

ByteReader memoryReader(std::string_view data, size_t* pos, size_t chunk) {
  return [data, pos, chunk](void* buf, size_t n) {
    // Ten bytes with a chunk of 4 come out as 4, 4, 2 and then 0, the end mark. `*pos` must not
    // start beyond the data, since the subtraction is unsigned.
    size_t k = std::min({n, chunk, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

void writeFull(const ByteWriter& w, std::string_view a, std::string_view b) {
  for (std::string_view part : {a, b}) {
    while (!part.empty()) {
      size_t k = w(part.data(), part.size());
      // A writer that makes no progress would otherwise keep this loop running forever.
      if (k == 0) throw Error(ErrShortWrite);
      part.remove_prefix(std::min(k, part.size()));
    }
  }
}

void readFull(const ByteReader& r, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t k = r(static_cast<char*>(buf) + got, n - got);
    if (k == 0) throw Error(got == 0 ? ErrEndOfStream : ErrUnexpectedEnd);
    got += k;
  }
}

namespace {


// A body follows a header, so any end inside it is a cut.
void readBody(const ByteReader& r, char* buf, size_t n) {
  try {
    readFull(r, buf, n);
  } catch (const Error& e) {
    if (e.is(ErrEndOfStream)) throw Error(ErrUnexpectedEnd);
    throw;
  }
}

}  // namespace

void writeControl(const ByteWriter& w, controlFrame f) {
  f.Version = 1;
  std::string body = th::dumpJson(th::toJson(f));
  // Checked before the header goes out, so a refused frame leaves the stream untouched.
  if (body.size() > kMaxControlFrame) throw Error("control message too large");
  // Most significant byte first: a body of 300 bytes gives 00 00 01 2c.
  unsigned char hdr[4] = {(unsigned char)(body.size() >> 24), (unsigned char)(body.size() >> 16),
                          (unsigned char)(body.size() >> 8), (unsigned char)body.size()};
  writeFull(w, std::string_view(reinterpret_cast<char*>(hdr), 4), body);
}

controlFrame decodeControl(std::string_view json) {
  controlFrame f;
  try {
    th::Json j = th::parseJson(json);
    // The integers must fit their fields exactly: no sign wrapped, no fraction, no overflow.
    if (j.is_object()) {
      auto fits = [&](const char* key, auto max) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return;
        // The sign is tested on the signed value first: -1 read as uint64_t would be
        // 18446744073709551615, which is within the limit for flow_id.
        if (!it->is_number_integer() || (!it->is_number_unsigned() && it->template get<int64_t>() < 0) ||
            it->template get<uint64_t>() > uint64_t(max))
          throw th::JsonTypeError(std::string("json: cannot read ") + it->dump() + " as " + key);
      };
      fits("version", INT32_MAX);
      fits("flow_id", UINT64_MAX);
    }
    th::fromJson(j, f);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  auto modeOK = f.Mode.empty() || f.Mode == "datagram" || f.Mode == "framed";
  if (f.Version != 1 || f.ServiceID.size() > kMaxServiceIDField || f.Err.size() > kMaxErrorField || !modeOK)
    throw Error("invalid control frame version or fields");
  return f;
}

controlFrame readControl(const ByteReader& r) {
  unsigned char hdr[4];
  readFull(r, hdr, 4);
  uint32_t n = (uint32_t)hdr[0] << 24 | (uint32_t)hdr[1] << 16 | (uint32_t)hdr[2] << 8 | hdr[3];
  if (n == 0 || n > kMaxControlFrame) throw Error(fmt::format("invalid control frame size {}", n));
  std::string body(n, '\0');
  readBody(r, body.data(), n);
  return decodeControl(body);
}

void appendPacket(std::string& out, std::string_view payload) {
  // Thrown before `out` is touched, so packets already gathered there stay intact.
  if (payload.empty() || payload.size() > kMaxUDPPayload)
    throw Error(fmt::format("invalid UDP payload length {}", payload.size()));
  out.push_back(char(payload.size() >> 8));
  out.push_back(char(payload.size()));
  out.append(payload);
}

void writePacket(const ByteWriter& w, std::string_view payload) {
  // Header and payload in one write: two would make two frames all the way down the stream.
  std::string p;
  p.reserve(payload.size() + 2);
  appendPacket(p, payload);
  writeFull(w, p);
}

std::string_view readPacket(const ByteReader& r, char* buf, size_t n) {
  unsigned char hdr[2];
  readFull(r, hdr, 2);
  size_t len = (size_t)hdr[0] << 8 | hdr[1];
  // The body is still unread when this throws, so the stream no longer stands at a packet boundary
  // and cannot be read on as packets.
  if (len == 0 || len > kMaxUDPPayload || len > n) throw Error(fmt::format("invalid UDP packet length {}", len));
  readBody(r, buf, len);
  return std::string_view(buf, len);
}

namespace {
// Room for the longest packet with its header, and as much again for what follows it.
constexpr size_t kPacketReadBuffer = 2 * (kMaxUDPPayload + 2);
}  // namespace

// The buffer keeps this size for good; next() returns views into it, which a reallocation would
// break.
packetReader::packetReader(ByteReader r) : r_(std::move(r)), buf_(kPacketReadBuffer, '\0') {}

void packetReader::need(size_t k, bool atStart) {
  if (end_ - begin_ >= k) return;
  // The buffer holds 131018 bytes. With begin_ at 131000, a need of 300 would reach 131300, so the
  // rest moves down; from the front even the longest packet, 65509 bytes with its header, fits.
  if (begin_ + k > buf_.size()) {
    // Too little room left behind: the unread part moves to the front.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < k) {
    // Asks for all the free room, not just the missing bytes, which is how one read takes in
    // several packets. The room is never zero here, because begin_ + k fits and end_ is still
    // short of it.
    size_t got = r_(buf_.data() + end_, buf_.size() - end_);
    if (got == 0) throw Error(atStart && end_ == begin_ ? ErrEndOfStream : ErrUnexpectedEnd);
    end_ += got;
  }
}

std::string_view packetReader::next() {
  need(2, true);
  size_t len = size_t(uint8_t(buf_[begin_])) << 8 | uint8_t(buf_[begin_ + 1]);
  if (len == 0 || len > kMaxUDPPayload) throw Error(fmt::format("invalid UDP packet length {}", len));
  // This may move the unread bytes and change begin_, so the payload's position is worked out only
  // afterwards.
  need(2 + len, false);
  std::string_view p(buf_.data() + begin_ + 2, len);
  begin_ += 2 + len;
  // Starting again at the front saves a later move. The returned view stays good, since its bytes
  // are not overwritten before the next read.
  if (begin_ == end_) begin_ = end_ = 0;
  return p;
}

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// The braces fill the fields in declaration order, `text` landing in Err; reordering controlFrame
// would silently change these answers.
controlFrame errorAnswer(const char* text) { return controlFrame{1, "error", "", text, "", 0}; }

controlFrame okAnswer(const std::string& mode) { return controlFrame{1, "ok", "", "", mode, 0}; }

}  // namespace velda
