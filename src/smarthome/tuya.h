#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"

// The Tuya local protocol 3.3: AES-128-ECB enciphered JSON in framed messages over TCP 6668.
// Every operation opens its own connection and closes it before it returns.
namespace th {

inline constexpr int kTuyaPort = 6668;

// A protocol or connection failure; `timeout` marks a deadline that passed.
struct TuyaError : std::runtime_error {
  bool timeout = false;
  explicit TuyaError(const std::string& m, bool t = false) : std::runtime_error(m), timeout(t) {}
};

// AES in ECB mode with PKCS#7 padding; the key length picks AES-128, -192 or -256. Throws
// TuyaError "bad block" or "bad padding" when deciphering fails.
std::string aesECB(std::string_view key, std::string_view data, bool encipher);

// One whole frame: prefix, seq, command, length, payload, CRC-32, suffix.
std::string tuyaFrame(uint32_t seq, uint32_t cmd, std::string_view payload);
// The payload of a sent frame: the enciphered body, behind the "3.3" header for every
// command but 9 and 10; empty without a body.
std::string tuyaSendPayload(std::string_view key, uint32_t cmd, const Json* body);

// What one received payload decodes to.
struct TuyaReply {
  uint32_t cmd = 0;
  std::optional<Json> obj;  // none for a frame without an object
  uint32_t rc = 0;          // the return code word, when the payload had one
  bool hasRC = false;
  bool plainText = false;   // obj is {"raw": text}: the payload was no JSON object
};
// Decodes the payload of a received frame (without its CRC and suffix).
TuyaReply tuyaDecodePayload(std::string_view key, std::string_view payload);

using TuyaDeadline = std::chrono::steady_clock::time_point;

class tuyaConn {
 public:
  tuyaConn(int fd, std::string id, std::string key) : fd_(fd), id(std::move(id)), key(std::move(key)) {}
  ~tuyaConn() { Close(); }
  tuyaConn(const tuyaConn&) = delete;
  tuyaConn& operator=(const tuyaConn&) = delete;

  // Builds and writes one frame within 4 s; seq goes up by one first.
  void send(uint32_t cmd, const Json* body);
  // Reads one frame by the deadline and decodes it; throws TuyaError ("bad prefix", "bad
  // length", the connection's error, a time-out).
  TuyaReply read(TuyaDeadline deadline);
  void Close();

  uint32_t seq = 0;

 private:
  int fd_;
  std::string id, key;
  void readFull(char* buf, size_t n, TuyaDeadline deadline);
};

// Connects to <ip>:6668 ("[<ip>]:6668" for IPv6) within 4 s; throws TuyaError.
std::unique_ptr<tuyaConn> tuyaDial(const std::string& ip, const std::string& id, const std::string& key);

// The current Unix time in whole seconds as decimal text.
std::string tuyaNow();

// The DP object of a device: one query (command 10, or 13 with the named DPs).
Json tuyaQuery1(const std::string& ip, const std::string& id, const std::string& key, bool named);
// Command 10, asked again with 13 on a new connection when the device answers "data unvalid".
Json tuyaQuery(const std::string& ip, const std::string& id, const std::string& key);
// Writes DPs (command 7) and reads one reply within 2 s. Throws when the connection cannot
// be opened or written, and when the one reply refuses: a non-zero return code or a plain
// text answer. No reply, and an acknowledgement without payload, are success.
void tuyaSet(const std::string& ip, const std::string& id, const std::string& key, const Json& dps);

// A reply object as log lines show it: its JSON ("null" for none), cut to its first `n`
// bytes (at a character boundary) followed by "⋯".
std::string tuyaLogText(const std::optional<Json>& obj, size_t n);

// JSON as the protocol sends it: compact, nothing escaped beyond what JSON needs.
std::string tuyaJson(const Json& j);

}  // namespace th
