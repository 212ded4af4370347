/*
 * Speaks the Tuya local protocol, version 3.3, over TCP to read and set a device's data points. A
 * request's JSON is encrypted with the device key, given a version header for most commands and
 * wrapped in a frame with length and checksum; replies are unwrapped in the reverse order, and the
 * return code and version header may be absent. tuyaSet and each query attempt dial a connection
 * of their own. Sockets are non-blocking, so waiting happens in poll against a deadline, and
 * failures are thrown as TuyaError.
 */
#include "smarthome/tuya.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/text.h"
#include "server/log.h"

namespace th {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The length is given because the text contains zero bytes: "3.3" and 12 zeros make 15.
constexpr std::string_view kVersionHeader("3.3\0\0\0\0\0\0\0\0\0\0\0\0", 15);

// Most significant byte first: 0x000055AA goes out as 00 00 55 AA.
void putU32(std::string& b, uint32_t v) {
  b.push_back(char(v >> 24));
  b.push_back(char(v >> 16));
  b.push_back(char(v >> 8));
  b.push_back(char(v));
}
uint32_t getU32(const char* p) {
  // Read as unsigned, since a byte such as 0xAA would be negative as a signed char and spoil the
  // bits above it.
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3];
}

int leftMs(TuyaDeadline d) {
  auto l = std::chrono::duration_cast<milliseconds>(d - Steady::now()).count();
  // Never negative, because poll takes a negative timeout as no limit; the cap keeps the value
  // within int.
  return l < 0 ? 0 : (int)std::min<int64_t>(l, 1 << 30);
}

// Each 16-byte block by itself, no padding; nothing when the key or data do not fit.
std::optional<std::string> ecbBlocks(bool enc, std::string_view key, std::string_view data) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                             : key.size() == 32 ? EVP_aes_256_ecb()
                                                : nullptr;
  if (!cipher || data.size() % 16 != 0 || data.size() > (size_t)INT32_MAX) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!c || !EVP_CipherInit_ex(c.get(), cipher, nullptr, (const unsigned char*)key.data(), nullptr, enc ? 1 : 0))
    return std::nullopt;
  // aesECB adds and removes the padding itself, so OpenSSL must neither add a block nor hold one
  // back.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  std::string out(data.size(), '\0');
  int n = 0, m = 0;
  if (!EVP_CipherUpdate(c.get(), (unsigned char*)out.data(), &n, (const unsigned char*)data.data(), (int)data.size()))
    return std::nullopt;
  if (!EVP_CipherFinal_ex(c.get(), (unsigned char*)out.data() + n, &m)) return std::nullopt;
  out.resize((size_t)(n + m));
  return out;
}

}  // namespace

std::string tuyaLogText(const std::optional<Json>& obj, size_t n) {
  std::string s = obj ? dumpJson(*obj) : "null";
  if (s.size() <= n) return s;
  // n counts bytes. Steps back to the start of a character: with n 200 and a three-byte character
  // starting at byte 199, the cut is at 199.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return s.substr(0, end) + "⋯";
}

// Replaces invalid UTF-8, where a plain dump would throw.
std::string tuyaJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string aesECB(std::string_view key, std::string_view data, bool encipher) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    throw TuyaError("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (encipher) {
    std::string padded(data);
    // There is always padding: 20 bytes gain 12, and 16 bytes gain a whole block of 16. Decryption
    // relies on it, since the last byte says how many to remove.
    size_t n = 16 - data.size() % 16;
    padded.append(n, char(n));
    auto out = ecbBlocks(true, key, padded);
    if (!out) throw TuyaError("aes failed");
    return *out;
  }
  if (data.empty() || data.size() % 16 != 0) throw TuyaError("bad block");
  auto out = ecbBlocks(false, key, data);
  if (!out) throw TuyaError("bad block");
  unsigned n = static_cast<unsigned char>(out->back());
  if (n == 0 || n > 16 || n > out->size()) throw TuyaError("bad padding");
  out->resize(out->size() - n);
  return *out;
}

std::string tuyaFrame(uint32_t seq, uint32_t cmd, std::string_view payload) {
  std::string b;
  b.reserve(24 + payload.size());
  putU32(b, 0x000055AA);
  putU32(b, seq);
  putU32(b, cmd);
  // Counts what follows the 16-byte header: the payload, 4 bytes of checksum and 4 of end mark. A
  // 20-byte payload gives 28, and 44 bytes for the whole frame.
  putU32(b, uint32_t(payload.size() + 8));
  b.append(payload);
  // Covers the header and the payload, so it must be computed before anything more is appended.
  putU32(b, (uint32_t)crc32(0L, reinterpret_cast<const Bytef*>(b.data()), (uInt)b.size()));
  putU32(b, 0x0000AA55);
  return b;
}

// A null body gives an empty payload. Commands 9 and 10 go out without the version header.
std::string tuyaSendPayload(std::string_view key, uint32_t cmd, const Json* body) {
  if (!body) return "";
  std::string ct = aesECB(key, tuyaJson(*body), true);
  if (cmd == 9 || cmd == 10) return ct;
  return std::string(kVersionHeader) + ct;
}

TuyaReply tuyaDecodePayload(std::string_view key, std::string_view p) {
  TuyaReply r;
  // A return code is recognised by its size: below 256 the first three bytes are zero, which
  // neither "3.3" nor JSON text can begin with.
  if (p.size() >= 4 && getU32(p.data()) < 256) {
    r.rc = getU32(p.data());
    r.hasRC = true;
    p.remove_prefix(4);
  }
  if (p.size() >= 3 && p.substr(0, 3) == "3.3") {
    // A header cut short leaves nothing to read.
    if (p.size() < 15) return r;
    p.remove_prefix(15);
  }
  if (p.empty()) return r;
  std::string text;
  try {
    text = aesECB(key, p, false);
  } catch (const TuyaError&) {
    // Some replies come unencrypted. They count only if they are valid JSON; otherwise obj stays
    // empty while a return code already read is kept.
    if (!jsonDepthOK(p) || !Json::accept(p)) return r;
    text = std::string(p);
  }
  Json obj;
  try {
    obj = parseJson(text);
  } catch (const std::exception&) {
  }
  // Anything but an object, such as a plain error text or a JSON array, is wrapped as {"raw":
  // text}, so obj is always an object when it is set.
  if (!obj.is_object()) {
    Json raw = Json::object();
    raw["raw"] = validUtf8(text);
    r.obj = raw;
    r.plainText = true;
  } else {
    r.obj = std::move(obj);
  }
  return r;
}

std::unique_ptr<tuyaConn> tuyaDial(const std::string& ip, const std::string& id, const std::string& key) {
  // A colon occurs only in IPv6 addresses. The form with brackets and port is used just for the
  // error texts.
  bool v6 = ip.find(':') != std::string::npos;
  std::string addr = v6 ? "[" + ip + "]:" + std::to_string(kTuyaPort) : ip + ":" + std::to_string(kTuyaPort);
  sockaddr_storage ss{};
  socklen_t sl = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(kTuyaPort);
    if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) throw TuyaError("dial tcp " + addr + ": bad address");
    sl = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(kTuyaPort);
    if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) throw TuyaError("dial tcp " + addr + ": bad address");
    sl = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw TuyaError("dial tcp " + addr + ": " + std::strerror(errno));
  // Closes the socket and throws, so it never returns to its caller.
  auto fail = [&](const std::string& why, bool timeout = false) {
    ::close(fd);
    throw TuyaError("dial tcp " + addr + ": " + why, timeout);
  };
  if (::connect(fd, (sockaddr*)&ss, sl) != 0) {
    if (errno != EINPROGRESS) fail(std::string("connect: ") + std::strerror(errno));
    // Set once before the loop, so interrupted waits do not extend the 4 s.
    TuyaDeadline until = Steady::now() + milliseconds(4000);
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, leftMs(until));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) fail("i/o timeout", true);
      break;
    }
    // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err) fail(std::string("connect: ") + std::strerror(err));
  }
  return std::make_unique<tuyaConn>(fd, id, key);
}

void tuyaConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close do nothing, rather than close a descriptor number that may have been
  // reused.
  fd_ = -1;
}

void tuyaConn::send(uint32_t cmd, const Json* body) {
  std::string payload = tuyaSendPayload(key, cmd, body);
  seq++;
  std::string frame = tuyaFrame(seq, cmd, payload);
  TuyaDeadline until = Steady::now() + milliseconds(4000);
  size_t off = 0;
  while (off < frame.size()) {
    // May take only part of the frame, hence the offset. MSG_NOSIGNAL turns a closed connection
    // into an error instead of a signal that would end the process.
    ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, leftMs(until)) == 0) throw TuyaError("write tcp: i/o timeout", true);
      continue;
    }
    throw TuyaError(std::string("write tcp: ") + std::strerror(errno));
  }
}

// Returns only with all n bytes. After a timeout the bytes already taken are gone, so the
// connection no longer stands at the start of a frame.
void tuyaConn::readFull(char* buf, size_t n, TuyaDeadline deadline) {
  size_t got = 0;
  while (got < n) {
    // Tried before the deadline is looked at, so data that has already arrived is still read when
    // the time is up.
    ssize_t r = ::recv(fd_, buf + got, n - got, 0);
    if (r > 0) {
      got += (size_t)r;
      continue;
    }
    if (r == 0) throw TuyaError("EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw TuyaError(std::string("read tcp: ") + std::strerror(errno));
    int left = leftMs(deadline);
    pollfd p{fd_, POLLIN, 0};
    if (left == 0 || ::poll(&p, 1, left) == 0) throw TuyaError("read tcp: i/o timeout", true);
  }
}

TuyaReply tuyaConn::read(TuyaDeadline deadline) {
  char head[16];
  readFull(head, sizeof head, deadline);
  if (getU32(head) != 0x000055AA) throw TuyaError("bad prefix");
  uint32_t cmd = getU32(head + 8), len = getU32(head + 12);
  // At least the checksum and end mark must follow; the upper limit bounds the buffer allocated
  // from a length the peer chose.
  if (len < 8 || len > 65536) throw TuyaError("bad length");
  std::string body(len, '\0');
  readFull(body.data(), len, deadline);
  TuyaReply r = tuyaDecodePayload(key, std::string_view(body).substr(0, len - 8));
  r.cmd = cmd;
  return r;
}

// The time as a string, so "t" is sent as JSON text and not as a number.
std::string tuyaNow() { return std::to_string(now()); }

Json tuyaQuery1(const std::string& ip, const std::string& id, const std::string& key, bool named) {
  auto c = tuyaDial(ip, id, key);
  Json body = Json::object();
  if (!named) {
    body["gwId"] = id;
    body["devId"] = id;
    body["uid"] = id;
    body["t"] = tuyaNow();
    c->send(10, &body);
  } else {
    body["devId"] = id;
    body["uid"] = id;
    body["t"] = tuyaNow();
    Json dps = Json::object();
    // Null values name the data points being asked for.
    for (auto k : {"1", "2", "3", "4", "7", "10", "13", "101", "201", "202"}) dps[k] = nullptr;
    body["dps"] = dps;
    c->send(13, &body);
  }
  // One limit for all frames together: unrelated frames are skipped without extending it, and the
  // timeout thrown by read ends the loop.
  TuyaDeadline until = Steady::now() + milliseconds(5000);
  for (;;) {
    TuyaReply r = c->read(until);
    if (!r.obj) continue;
    auto dps = r.obj->find("dps");
    if (dps != r.obj->end() && dps->is_object() && (r.cmd == 8 || r.cmd == 10 || r.cmd == 13)) return *dps;
    auto raw = r.obj->find("raw");
    // The device's own text becomes the error message, which tuyaQuery searches.
    if (raw != r.obj->end() && raw->is_string()) throw TuyaError(raw->get<std::string>());
  }
}

Json tuyaQuery(const std::string& ip, const std::string& id, const std::string& key) {
  try {
    return tuyaQuery1(ip, id, key, false);
  } catch (const TuyaError& e) {
    // The device's own spelling, so it must stay as it is. Only this refusal leads to the second
    // form, which names its data points; other errors go to the caller.
    if (std::string(e.what()).find("data unvalid") == std::string::npos) throw;
  }
  return tuyaQuery1(ip, id, key, true);
}

void tuyaSet(const std::string& ip, const std::string& id, const std::string& key, const Json& dps) {
  auto c = tuyaDial(ip, id, key);
  Json body = Json::object();
  body["devId"] = id;
  body["uid"] = id;
  body["t"] = tuyaNow();
  body["dps"] = dps;
  c->send(7, &body);
  TuyaReply r;
  std::string err = "<nil>";
  try {
    // No answer within 2 s is not a failure: the error is only logged. Errors from dialling or
    // sending do reach the caller.
    r = c->read(Steady::now() + milliseconds(2000));
  } catch (const TuyaError& e) {
    err = e.what();
  }
  logf("Tuya 送出（%s）：回應 cmd=%d %s %v", ip, r.cmd, tuyaLogText(r.obj, 200), err);
  // A device that refuses says so with a return code or a plain text; hubs answer sends
  // they carried out with nothing or an empty acknowledgement.
  if (r.hasRC && r.rc != 0) throw TuyaError("device refused (return code " + std::to_string(r.rc) + ")");
  // plainText is set only together with obj, so the access is valid.
  if (r.plainText) throw TuyaError((*r.obj)["raw"].get<std::string>());
}

}  // namespace th
