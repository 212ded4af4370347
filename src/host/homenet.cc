#include "host/homenet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "host/gateway.h"
#include "household/netrole.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/listen.h"
#include "server/log.h"
#include "server/state.h"
#include "server/timescale.h"

namespace th {
namespace {

std::mutex netMu;
std::string netID;    // guarded by netMu
int64_t netAt = 0;    // nanoseconds on the replaceable clock; guarded by netMu
bool netHave = false;  // guarded by netMu

std::mutex homeMu;
int lastHome = -1;  // guarded by homeMu: -1 not known yet, 0 away, 1 home

void forgetNetID() {
  std::lock_guard l(netMu);
  netHave = false;
}

// One zero byte to the discard port, so that the kernel asks the gateway for its address.
void nudge(const std::string& ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char zero = 0;
    (void)::send(fd, &zero, 1, MSG_NOSIGNAL);
  }
  ::close(fd);
}

bool holds(const std::vector<std::string>& nets, const std::string& id) {
  return std::find(nets.begin(), nets.end(), id) != nets.end();
}

std::string routerOf(const std::string& id) { return hasPrefix(id, "mac:") ? id.substr(4) : id; }

}  // namespace

std::string currentNetID() {
  std::lock_guard l(netMu);
  int64_t t = clock().nowNanos();
  if (netHave && t - netAt < scaledNanos(20'000'000'000)) return netID;
  netAt = t;
  netHave = true;
  netID.clear();
  std::string ip = gatewayIP();
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return netID;
  std::string mac = gatewayMAC(ip);
  if (mac.empty()) {
    // No neighbour entry yet: make the kernel look it up, then read the table again. Real
    // time: the answer comes from the network, not from the replaceable clock.
    nudge(ip);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    mac = gatewayMAC(ip);
  }
  if (!mac.empty()) netID = "mac:" + mac;
  return netID;
}

bool atHomeNet() {
  if (dockerMode()) return true;
  if (settings().listenMode == "all") return true;
  if (LoadState()->HomeAny) return true;
  std::string id = currentNetID();
  if (id.empty()) return false;
  {
    auto s = LoadState();
    if (!s->HomeNets.empty()) return holds(s->HomeNets, id);
  }
  bool added = false, home = true;
  try {
    mutate([&](State& s) {
      if (s.HomeNets.empty()) {
        s.HomeNets = {id};
        added = true;
      } else {
        home = holds(s.HomeNets, id);  // another task filled it meanwhile
      }
    });
  } catch (const std::exception&) {
    // The save failed (and was logged): still the first network seen, tried again next pass.
    return true;
  }
  if (added) logf("記住家裡的網路（路由器 %s）", routerOf(id));
  return home;
}

void noteHome(bool atHome) {
  std::lock_guard l(homeMu);
  int now = atHome ? 1 : 0;
  if (now == lastHome) return;
  if (lastHome != -1)
    logf(atHome ? "回到家裡的網路：恢復家中網路直連" : "不在家裡的網路：暫停家中網路直連，只能透過 Tarnlume 連入");
  lastHome = now;
}

Json homeNetStatus() {
  std::string id = currentNetID();
  auto s = LoadState();
  return Json{{"homeAny", s->HomeAny},
              {"homeCount", s->HomeNets.size()},
              {"atHome", !id.empty() && holds(s->HomeNets, id)},
              {"hasGateway", !id.empty()},
              {"router", routerOf(id)}};
}

void homeNetAction(const Json& body) {
  std::string act = jstr(body, "act");
  if (act != "add" && act != "only" && act != "any") throw E("badAction");
  std::string id;
  if (act != "any") {
    forgetNetID();
    id = currentNetID();
    if (id.empty()) throw E("noGateway");
  }
  bool on = jbool(body, "on");
  mutate([&](State& s) {
    if (act == "add") {
      if (!holds(s.HomeNets, id)) s.HomeNets.push_back(id);
    } else if (act == "only") {
      s.HomeNets = {id};
    } else {
      s.HomeAny = on;
    }
  });
  lanNetsResetForTest();
  syncLanListeners();
}

void homeNetResetForTest() {
  forgetNetID();
  std::lock_guard l(homeMu);
  lastHome = -1;
}

}  // namespace th
