/*
 * Listens for the UDP broadcasts of Tuya devices and turns each datagram into a beacon record.
 * tuyaBeacons binds one socket per port, reads each in its own thread and hands what arrives to
 * tuyaParseBeacon, which tries plain JSON first and deciphers with tuyaBeaconKey otherwise. The
 * key is derived from tuyaSettings on first use and cached, so a changed beacon text takes effect
 * only after tuyaBeaconKeyResetForTest. The reading threads share one map under a mutex of its
 * own.
 */
#include "smarthome/tuya_beacon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "server/config.h"
#include "smarthome/tuya.h"

namespace th {
namespace {

using Steady = std::chrono::steady_clock;

std::mutex keyMu;  // guards beaconKey
std::string beaconKey;

std::mutex beaconMu;  // the beacon lock: one listen at a time

bool isIP(const std::string& s) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

std::string senderText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

TuyaSettings& tuyaSettings() {
  static TuyaSettings s = [] {
    TuyaSettings t;
    // Developer mode may point the key fetch at other endpoints: base URLs separated by commas.
    const char* bases = std::getenv("TARNHOLD_TUYA_CLOUD");
    // Blank pieces are dropped, so "a, ,b" gives two bases. The variable is read once, when the
    // settings are first used.
    if (devMode() && bases && *bases) {
      t.cloudBases.clear();
      for (auto& b : splitString(bases, ","))
        if (std::string v = trimSpace(b); !v.empty()) t.cloudBases.push_back(v);
    }
    return t;
  }();
  return s;
}

const std::string& tuyaBeaconKey() {
  std::lock_guard l(keyMu);
  if (beaconKey.empty()) beaconKey = md5(tuyaSettings().beaconText);
  return beaconKey;
}

void tuyaBeaconKeyResetForTest() {
  std::lock_guard l(keyMu);
  beaconKey.clear();
}

std::string tuyaText(const Json* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_float()) return textOf(v->get<double>());
  if (v->is_number() || v->is_boolean()) return v->dump();
  return tuyaJson(*v);
}

std::optional<tuyaBeacon> tuyaParseBeacon(std::string_view d, std::string_view sender) {
  // A header of 20 bytes and a trailer of 8 frame the body, so 28 is the least length; a datagram
  // of 190 bytes leaves 162 for the body.
  if (d.size() < 28 || d.substr(0, 4) != std::string_view("\0\0\x55\xAA", 4)) return std::nullopt;
  Json obj;
  bool have = false;
  std::string_view area = d.substr(20, d.size() - 28);
  size_t brace = area.find('{');
  if (brace != std::string_view::npos) {
    std::string_view text = area.substr(brace);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (jsonDepthOK(text)) {
      try {
        obj = parseJson(text);
        have = true;
      } catch (const std::exception&) {
      }
    }
  }
  if (!have) {
    // Without readable JSON the body is taken as enciphered and cut to whole 16-byte AES blocks,
    // 162 bytes to 160.
    size_t n = (d.size() - 28) / 16 * 16;
    try {
      obj = parseJson(aesECB(tuyaBeaconKey(), d.substr(20, n), false));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!obj.is_object()) return std::nullopt;
  auto field = [&](const char* k) {
    auto it = obj.find(k);
    return tuyaText(it == obj.end() ? nullptr : &*it);
  };
  tuyaBeacon b{field("gwId"), field("ip"), field("version"), field("productKey")};
  // A missing or malformed address, "<nil>" included, gives way to the one the datagram came from.
  if (!isIP(b.IP)) b.IP = std::string(sender);
  if (b.ID.empty() || b.ID == "<nil>") return std::nullopt;
  return b;
}

std::vector<tuyaBeacon> tuyaBeacons(std::chrono::milliseconds listen) {
  std::lock_guard lock(beaconMu);
  std::vector<int> socks;
  for (int port : {6666, 6667}) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    // A port that cannot be bound is passed over, and the other one is still heard.
    if (::bind(fd, (sockaddr*)&a, sizeof a) != 0) {
      ::close(fd);
      continue;
    }
    socks.push_back(fd);
  }
  std::mutex mu;  // guards heard
  std::map<std::string, tuyaBeacon> heard;
  auto until = Steady::now() + listen;
  std::vector<std::thread> tasks;
  for (int fd : socks)
    tasks.emplace_back([&, fd] {
      char buf[4096];
      for (;;) {
        // Recomputed each round, so steady traffic cannot stretch the listen beyond its deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
        if (n < 0) continue;
        auto b = tuyaParseBeacon(std::string_view(buf, (size_t)n), senderText(from));
        if (!b) continue;
        std::lock_guard l(mu);
        // A device that repeats itself overwrites its entry, whichever port it was heard on.
        heard[b->ID] = *b;
      }
      ::close(fd);
    });
  for (auto& t : tasks) t.join();
  std::vector<tuyaBeacon> out;
  for (auto& [id, b] : heard) out.push_back(b);
  // The map yields ids in order and the stable sort keeps that order among equal addresses. The
  // comparison is of text, so a last part of 10 sorts before 9.
  std::stable_sort(out.begin(), out.end(), [](const tuyaBeacon& a, const tuyaBeacon& b) { return a.IP < b.IP; });
  return out;
}

}  // namespace th
