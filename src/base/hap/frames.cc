/*
 * Encrypts and decrypts a session as a run of short numbered frames. Writer and reader each count
 * frames from 0 and build the nonce from the count, so the two ends stay in step only if frames
 * arrive complete and in the order they were sealed.
 */
#include "base/hap/frames.h"

#include "base/aead.h"
#include "base/crypto.h"

namespace th::hap {

std::string counterNonce(uint64_t n) {
  std::string s(12, '\0');
  for (int i = 0; i < 8; i++) s[4 + i] = char(n >> (8 * i));
  return s;
}

// The label may have at most 12 bytes, or the padding length would wrap.
std::string labelNonce(std::string_view label) { return std::string(12 - label.size(), '\0') + std::string(label); }

std::string FrameWriter::seal(std::string_view plain) {
  std::string out;
  size_t off = 0;
  while (off < plain.size()) {
    // 2,500 bytes become frames of 1,024, 1,024 and 452, each 18 bytes longer once sealed.
    size_t n = std::min(kMaxFrame, plain.size() - off);
    std::string len{char(n & 0xff), char(n >> 8)};
    out += len;
    out += chachaPolySeal(key_, counterNonce(count_++), plain.substr(off, n), len);
    off += n;
  }
  return out;
}

std::string FrameReader::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::string out;
  size_t p = 0;
  while (buf_.size() - p >= 2) {
    size_t n = (unsigned char)buf_[p] | size_t((unsigned char)buf_[p + 1]) << 8;
    // Checked before waiting for the rest, so an overlong frame is never buffered in full first.
    if (n > kMaxFrame) throw FrameError("session frame longer than 1024 bytes");
    if (buf_.size() - p < 2 + n + 16) break;
    auto plain = chachaPolyOpen(key_, counterNonce(count_), std::string_view(buf_).substr(p + 2, n + 16),
                                std::string_view(buf_).substr(p, 2));
    if (!plain) throw FrameError("session frame does not authenticate");
    count_++;
    out += *plain;
    p += 2 + n + 16;
  }
  buf_.erase(0, p);
  return out;
}

}  // namespace th::hap
