// A small HomeKit bridge for the controller tests and the benchmark: the accessory server of
// src/base/hap with a few accessories, spoken to in JSON lines.
//
//   hap-test-bridge --store DIR [--listen HOST:PORT] [--code 031-45-154] [--setup-id 7OSX]
//                   [--extra] [--outlets N] [--no-advertise] [--log]
//
// Without --outlets it serves the bridge (aid 1), an outlet "Lamp" (aid 2), a switch "Heater"
// (aid 3) whose device is offline (every write fails) and a fan "Fan" (aid 4); --extra adds an
// outlet "Kettle" (aid 5). --outlets N serves N outlets (aids 2 to N+1) instead.
//
// Its first line: {"ready": true, "port": n, "config": c#, "id": pairing id, "setupHash": sh}.
// A write of a controller is reported as {"write": {"aid": a, "value": v}}. Requests on
// standard input: {"op": "set", "aid": a, "value": v} (a change made by the program: events go
// out), {"op": "state"} (replies {"paired": b, "pairings": n, "config": c#}), {"op": "quit"};
// the end of the input stops it too. It exits 0 after serving, 1 when the server fails.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/hap/server.h"
#include "base/json.h"

using namespace th;
using namespace th::hap;

namespace {

std::mutex outMu;

void say(const Json& j) {
  std::lock_guard l(outMu);
  std::cout << dumpJson(j) << "\n" << std::flush;
}

std::shared_ptr<Accessory> device(Accessory::Kind k, uint64_t aid, const std::string& name) {
  return std::make_shared<Accessory>(k, aid, AccessoryInfo{name, "DoHome", "plug", "dev" + std::to_string(aid), "1.0.0"});
}

}  // namespace

int main(int argc, char** argv) {
  ServerSettings s{.setupCode = "031-45-154", .setupId = "7OSX"};
  s.listen = ":0";
  bool extra = false;
  int outlets = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "hap-test-bridge: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--store")
      s.storeDir = next();
    else if (a == "--listen")
      s.listen = next();
    else if (a == "--code")
      s.setupCode = next();
    else if (a == "--setup-id")
      s.setupId = next();
    else if (a == "--extra")
      extra = true;
    else if (a == "--outlets")
      outlets = std::stoi(next());
    else if (a == "--no-advertise")
      s.advertise = false;
    else if (a == "--log")
      s.logging = true;
    else {
      fprintf(stderr, "hap-test-bridge: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (s.storeDir.empty()) {
    fprintf(stderr, "hap-test-bridge: --store is required\n");
    return 2;
  }

  s.accessories.push_back(std::make_shared<Accessory>(
      Accessory::Kind::Bridge, 1, AccessoryInfo{"Tarnhold", "Tarnhold", "Bridge", "test-bridge", "2026.11.370"}));
  if (outlets > 0) {
    for (int i = 0; i < outlets; i++)
      s.accessories.push_back(device(Accessory::Kind::Outlet, uint64_t(i + 2), "Outlet " + std::to_string(i + 1)));
  } else {
    s.accessories.push_back(device(Accessory::Kind::Outlet, 2, "Lamp"));
    s.accessories.push_back(device(Accessory::Kind::Switch, 3, "Heater"));
    s.accessories.push_back(device(Accessory::Kind::Fan, 4, "Fan"));
    if (extra) s.accessories.push_back(device(Accessory::Kind::Outlet, 5, "Kettle"));
  }
  std::map<uint64_t, std::shared_ptr<Accessory>> byAid;
  for (auto& a : s.accessories) {
    byAid[a->aid()] = a;
    auto on = a->on();
    if (!on) continue;
    uint64_t aid = a->aid();
    if (outlets == 0 && aid == 3)
      on->onWrite([](const Json&) { throw std::runtime_error("the device does not answer"); });
    else
      on->onWrite([aid](const Json& v) { say(Json{{"write", {{"aid", aid}, {"value", v}}}}); });
  }

  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>(s);
  } catch (const std::exception& e) {
    say(Json{{"error", e.what()}});
    return 1;
  }
  Ctx ctx = Context::withCancel(Context::background());
  std::thread task([&] {
    try {
      server->serve(ctx);
    } catch (const std::exception& e) {
      say(Json{{"error", e.what()}});
      _exit(1);
    }
  });
  while (server->port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  say(Json{{"ready", true},
             {"port", server->port()},
             {"config", server->configNumber()},
             {"id", server->pairingId()},
             {"setupHash", server->setupHash()}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json rq;
    try {
      rq = parseJson(line);
    } catch (const std::exception& e) {
      say(Json{{"error", std::string("bad request: ") + e.what()}});
      continue;
    }
    std::string op = rq.value("op", "");
    if (op == "quit") break;
    if (op == "state") {
      say(Json{{"paired", server->paired()},
               {"pairings", server->pairings().size()},
               {"config", server->configNumber()}});
    } else if (op == "set") {
      auto it = byAid.find(rq.value("aid", uint64_t(0)));
      if (it == byAid.end() || !it->second->on()) {
        say(Json{{"error", "no such accessory"}});
        continue;
      }
      it->second->on()->set(rq["value"]);
      say(Json{{"ok", true}});
    } else {
      say(Json{{"error", "unknown op " + op}});
    }
  }
  ctx->cancel();
  task.join();
  return 0;
}
