/*
 * Runs a HomeKit bridge that offers the household's bridgeable devices to controllers. hapRestart
 * stops the running bridge, takes the current device list, builds one accessory per device and
 * serves them in a background task. A controller's write goes from the characteristic to
 * smartPower; a change made elsewhere comes in through hapReflect, which updates the
 * characteristic. The running server, its cancel function, the setters and the last error are
 * shared under hapMu. A changed device list shows up only after another hapRestart.
 */
#include "smarthome/homekit.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/hap/server.h"
#include "base/text.h"
#include "household/appapi.h"
#include "household/netrole.h"
#include "server/config.h"
#include "server/log.h"
#include "server/timescale.h"
#include "server/version.h"
#include "smarthome/irremote.h"
#include "smarthome/smarthome.h"

namespace th {

std::mutex hapMu;

namespace {

constexpr int kFirstPort = 8868, kLastPort = 8887;

// All guarded by hapMu.
std::shared_ptr<hap::Server> hapServer;
std::function<void()> hapCancel;
// Closed by the serving task as its last step; stopLocked waits on it.
std::shared_ptr<Latch> hapDone;
// Device id to the function that shows a new on/off value. Each function shares ownership of its
// characteristic, so a copy stays usable after the bridge is gone.
std::map<std::string, std::function<void(bool)>> hapSetters;
std::string hapLastErr;

// The characteristic whose controller write this thread is running. Its setter then leaves
// the value alone: the server stores it and tells the other controllers once the write
// succeeded.
thread_local const hap::Characteristic* writing = nullptr;

// Restores the previous mark on leaving, also by exception, so nested writes keep the right one.
struct Writing {
  const hap::Characteristic* outer;
  explicit Writing(const hap::Characteristic* c) : outer(writing) { writing = c; }
  ~Writing() { writing = outer; }
};

bool canBind(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (fd >= 0) {
    int zero = 0;
    // With V6ONLY off the IPv6 socket covers IPv4 too, so a port taken on either side counts as
    // taken. Plain IPv4 is tried only when no IPv6 socket can be opened.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* s6 = (sockaddr_in6*)&ss;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(uint16_t(port));
    s6->sin6_addr = in6addr_any;
    len = sizeof *s6;
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    auto* s4 = (sockaddr_in*)&ss;
    s4->sin_family = AF_INET;
    s4->sin_port = htons(uint16_t(port));
    s4->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *s4;
  }
  // The same options as the bridge's own listener, so that what binds here binds there.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(fd, (sockaddr*)&ss, len) == 0;
  ::close(fd);
  return ok;
}

hap::Accessory::Kind kindOf(const SmartDev& d) {
  using K = hap::Accessory::Kind;
  // The type is tested before the kind, so an infrared fan is a Fan and other infrared devices are
  // Switches.
  if (d.Type == "fan") return K::Fan;
  if (d.Kind == "ir" || d.Type == "switch") return K::Switch;
  return K::Outlet;
}

// The bridge accessory and one per device, in order; fills `setters`.
std::vector<std::shared_ptr<hap::Accessory>> buildAccessories(const std::vector<SmartDev>& devs,
                                                              std::map<std::string, std::function<void(bool)>>& setters) {
  std::string fw = hapFirmware();
  std::vector<std::shared_ptr<hap::Accessory>> out;
  out.push_back(std::make_shared<hap::Accessory>(hap::Accessory::Kind::Bridge, 1,
                                                 hap::AccessoryInfo{"Tarnhold", "Tarnhold", "Bridge", serverID(), fw}));
  for (const SmartDev& d : devs) {
    // Accessory id 1 belongs to the bridge, so device ids move up by one: Aid 1 becomes 2. Aid
    // must be at least 1 and differ between devices.
    auto a = std::make_shared<hap::Accessory>(
        kindOf(d), d.Aid + 1,
        hap::AccessoryInfo{d.Name, d.Kind == "ir" ? "Tarnhold IR" : "DoHome", d.Model, d.ID, fw});
    auto on = a->on();
    on->set(d.On);
    // The characteristic owns its callback: a plain pointer keeps it from owning itself.
    const hap::Characteristic* self = on.get();
    on->onWrite([id = d.ID, self](const Json& v) {
      Writing mark(self);
      smartPower(id, v.get<bool>());
    });
    setters[d.ID] = [on](bool v) {
      // The mark is per thread: a change coming from another thread during a controller's write is
      // still set.
      if (writing != on.get()) on->set(v);
    };
    out.push_back(std::move(a));
  }
  return out;
}

// Records a serving failure unless the bridge was stopped meanwhile. A restart may hold
// hapMu while it waits for this task to end: the lock is only tried, never waited for.
void noteServeError(const Ctx& ctx, const std::string& err) {
  for (;;) {
    if (ctx->done()) return;
    std::unique_lock l(hapMu, std::try_to_lock);
    if (l.owns_lock()) {
      // Checked again because a stop may have come between the first check and getting the lock;
      // its error must not land on the next bridge.
      if (ctx->done()) return;
      hapLastErr = err;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  logf("HomeKit 橋接器停止：%v", err);
}

// Cancels the running bridge and waits for its task, at most 5 s. Needs hapMu.
void stopLocked() {
  // Cancel comes first, or the wait would run to its limit. If the task outlasts the wait, it
  // still owns the server through its own pointer, so the reset here does not destroy it. With no
  // bridge running this does nothing.
  if (hapCancel) hapCancel();
  if (hapDone) hapDone->waitFor(scaled(std::chrono::seconds(5)));
  hapServer.reset();
  hapCancel = nullptr;
  hapDone.reset();
}

}  // namespace

// Holds hapMu from stopping the old bridge to starting the new one, so two restarts cannot
// interleave. What can fail while preparing goes into locals first; on an exception the old bridge
// stays stopped, no setters are registered and hapLastErr tells why.
void hapRestart() {
  std::lock_guard l(hapMu);
  stopLocked();
  hapSetters.clear();
  // Any non-empty value turns the bridge off, even "0".
  const char* off = std::getenv("TARNHOLD_NO_HOMEKIT");
  if (dockerMode() || (off && *off)) return;

  std::string pin, setupId;
  std::vector<SmartDev> devs;
  std::unique_ptr<hap::Server> srv;
  std::map<std::string, std::function<void(bool)>> setters;
  int port = 0;
  try {
    smartMutate([&](SmartHome& h) {
      pin = h.Pin;
      setupId = h.SetupID;
      // Starting from empty keeps devices from doubling should the callback run more than once.
      devs.clear();
      for (const SmartDev& d : h.Devices)
        if (d.Bridge && smartBridgeable(d)) devs.push_back(d);
    });
    hap::ServerSettings set;
    set.storeDir = joinPath(settings().dataDir, "homekit");
    set.accessories = buildAccessories(devs, setters);
    set.setupCode = pin;
    set.setupId = setupId;
    set.logging = false;
    // Controllers and home hubs reach the bridge from the home LAN; nobody else may try to pair.
    set.admit = [](const std::string& peer) { return isLoopback(peer) || isLanIP(peer); };
    // Picked after the old bridge has stopped, so the port it gave up can be used again.
    port = hapFreePort();
    set.listen = sprintf(":%d", port);
    srv = std::make_unique<hap::Server>(std::move(set));
  } catch (const std::exception& e) {
    hapLastErr = e.what();
    logf("HomeKit 橋接器無法啟動：%v", hapLastErr);
    return;
  }
  std::shared_ptr<hap::Server> server = std::move(srv);
  Ctx ctx = Context::withCancel(Context::background());
  auto done = std::make_shared<Latch>();
  hapServer = server;
  hapCancel = [ctx] { ctx->cancel(); };
  hapDone = done;
  hapSetters = std::move(setters);
  hapLastErr.clear();
  // The task holds its own server, context and latch, so it never reads the globals that a later
  // restart replaces.
  goTask("homekit", [server, ctx, done] {
    try {
      server->serve(ctx);
    } catch (const std::exception& e) {
      noteServeError(ctx, e.what());
    }
    // Reached after a caught serving error too; otherwise the next stop would wait its full time.
    done->close();
  });
  logf("HomeKit 橋接器啟動：%d 個設備，連接埠 %d", devs.size(), port);
}

// The setter is copied under the lock and called after it is released, so hapMu is not held while
// the characteristic is updated. An id without an accessory is ignored.
void hapReflect(const std::string& id, bool on) {
  std::function<void(bool)> set;
  {
    std::lock_guard l(hapMu);
    auto it = hapSetters.find(id);
    if (it == hapSetters.end()) return;
    set = it->second;
  }
  set(on);
}

bool hapPaired() {
  std::lock_guard l(hapMu);
  return hapServer && hapServer->paired();
}

std::string hapLastError() {
  std::lock_guard l(hapMu);
  return hapLastErr;
}

std::string hapSetupURI(const std::string& code, const std::string& setupId) {
  uint64_t n = 0;
  auto r = std::from_chars(code.data(), code.data() + code.size(), n);
  // The code must be digits only; an empty, overflowing or dashed one such as "123-45-678" counts
  // as 0.
  if (code.empty() || r.ec != std::errc() || r.ptr != code.data() + code.size()) n = 0;
  uint64_t v = (n & 0x7FFFFFF) | 0x110000000ULL;
  std::string digits;
  // Writes v in base 36, highest digit first. Code 12345678 gives v = 4575748430, which is
  // "23OA632", and padding to nine characters makes it "0023OA632".
  for (; v > 0; v /= 36) digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36]);
  if (digits.size() < 9) digits.insert(0, 9 - digits.size(), '0');
  return "X-HM://" + digits + setupId;
}

int hapFreePort() {
  for (int p = kFirstPort; p <= kLastPort; p++)
    if (canBind(p)) return p;
  // With every port taken the first is returned anyway, leaving the failure to show when the
  // server tries to listen.
  return kFirstPort;
}

// Takes year, month and the text after the dash: "2026.11.09-370" becomes "2026.11.370". Without a
// dash the third part stays whole; with fewer than two dots the result is "1.0.0".
std::string hapFirmwareOf(std::string_view version) {
  std::string v = trimSpace(version);
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 2) {
    size_t dot = v.find('.', start);
    if (dot == std::string::npos) break;
    parts.push_back(v.substr(start, dot - start));
    start = dot + 1;
  }
  if (parts.size() < 2) return "1.0.0";
  std::string third = v.substr(start);
  if (size_t dash = third.find('-'); dash != std::string::npos) third = third.substr(dash + 1);
  std::string month = parts[1];
  // Drops leading zeros, so "09" becomes "9".
  month.erase(0, std::min(month.find_first_not_of('0'), month.size()));
  return parts[0] + "." + month + "." + third;
}

std::string hapFirmware() { return hapFirmwareOf(Version()); }

void hapStopForTest() {
  std::lock_guard l(hapMu);
  stopLocked();
  hapSetters.clear();
  hapLastErr.clear();
}

}  // namespace th
