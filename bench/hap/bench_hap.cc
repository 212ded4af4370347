/*
 * Starts two bridge processes on one host of a test network and a driver process on another, then
 * has the driver pair with each bridge and report how long its requests took. run checks the
 * prerequisites and builds one Peer per bridge. measure then works in stages, each relying on what
 * the earlier ones left in the Peer: the pairing first, then the id of the characteristic to
 * write. The resulting ratios go through bench::goal, whose misses decide the exit status.
 */
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "goal.h"
#include "support/hapdriver.h"
#include "support/jspeer.h"
#include "support/smartnet.h"
#include "support/tempdir.h"

// One controller (hap-controller) against our test bridge and against hap-nodejs, each serving
// the same 40 outlets on the LAN of namespaces: the time of pair-setup, of pair-verify, of
// GET /accessories and of 200 writes of On; prints ours/hap-nodejs for each. hap-nodejs is a
// dependency of this benchmark only (bench/hap/package.json, installed by scripts/deps.sh).
namespace {

using namespace th;

// kPuts has to stay a multiple of kBatch: 200 / 20 gives 10 calls of 20 writes, and a remainder
// would be dropped.
constexpr int kOutlets = 40, kPuts = 200, kBatch = 20, kRepeats = 10;
// Neither bridge is given this code on its command line, so it must match the one each already
// uses, or pair-setup fails.
constexpr const char* kCode = "031-45-154";

// In milliseconds: pairSetup is a single sample, pairVerify and accessories are means over
// kRepeats, and puts is the total for kPuts writes.
struct Times {
  double pairSetup = 0, pairVerify = 0, accessories = 0, puts = 0;
};

// The "aid.iid" of the first outlet's On, read from the database.
std::string firstOn(const Json& db) {
  for (auto& a : db["accessories"]) {
    // Accessory 1 is the bridge itself in HAP, so the search starts at the outlets. An outlet with
    // aid 2 whose On has iid 10 gives "2.10".
    if (a["aid"] == 1) continue;
    for (auto& s : a["services"])
      for (auto& c : s["characteristics"])
        if (c["type"].get<std::string>().rfind("00000025-", 0) == 0)
          return std::to_string(a["aid"].get<int>()) + "." + std::to_string(c["iid"].get<int>());
  }
  throw std::runtime_error("no On characteristic in the database");
}

struct Peer {
  std::string name;
  int port = 0;
  Json pairing;
  std::string on;
  Times t;
};

Json use(test::HapDriver& d, Peer& p, bool persistent) {
  return d.call({{"op", "use"}, {"name", p.name}, {"address", test::SmartNet::kServerIP}, {"port", p.port},
                 {"pairing", p.pairing}, {"persistent", persistent}});
}
// The time is the one the driver reports, not one taken around the call here.
double ms(const Json& reply) { return reply["ms"].get<double>(); }

// Both bridges are measured in turns, request by request, so that neither gets a quieter
// machine than the other.
void measure(test::HapDriver& d, std::vector<Peer>& peers) {
  for (auto& p : peers) {
    Json r = d.call({{"op", "pair-setup"}, {"name", p.name}, {"address", test::SmartNet::kServerIP}, {"port", p.port},
                     {"code", kCode}});
    p.t.pairSetup = ms(r);
    p.pairing = r["pairing"];
    // Gives the driver the new pairing before pair-verify needs it; persistent stays off until the
    // verify times are taken.
    use(d, p, false);
  }
  // Each round adds a tenth of its time, so the field ends as the mean: ten replies of 5 ms add
  // 0.5 each and make 5.
  for (int i = 0; i < kRepeats; i++)
    for (auto& p : peers) p.t.pairVerify += ms(d.call({{"op", "pair-verify"}, {"name", p.name}})) / kRepeats;
  for (auto& p : peers) {
    use(d, p, true);
    // Left out of the times, because this first request also pays for the verification.
    Json db = d.call({{"op", "accessories"}, {"name", p.name}})["result"];  // verifies the connection
    size_t count = db["accessories"].size();
    // The bridge counts as an accessory too, so 40 outlets must show up as 41; otherwise the two
    // sides would be serving different databases.
    if (count != size_t(kOutlets + 1)) throw std::runtime_error(p.name + ": " + std::to_string(count) + " accessories");
    p.on = firstOn(db);
  }
  for (int i = 0; i < kRepeats; i++)
    for (auto& p : peers) p.t.accessories += ms(d.call({{"op", "accessories"}, {"name", p.name}})) / kRepeats;
  for (int i = 0; i < kPuts / kBatch; i++)
    for (auto& p : peers) p.t.puts += ms(d.call({{"op", "put-many"}, {"name", p.name}, {"id", p.on}, {"n", kBatch}}, 120000));
  for (auto& p : peers) d.call({{"op", "close"}, {"name", p.name}});
}

int run() {
  std::string why;
  // A missing prerequisite returns 0, so a machine that cannot run the comparison does not count
  // as a missed goal.
  if (!test::SmartNet::available(&why)) {
    std::printf("hap: skipped: %s\n", why.c_str());
    return 0;
  }
  if (std::string m = test::HapDriver::missing(); !m.empty()) {
    std::printf("hap: skipped: %s\n", m.c_str());
    return 0;
  }
  std::string ref = test::sourceDir() + "/bench/hap/hapnodejs_bridge.js";
  if (!pathExists(test::sourceDir() + "/bench/hap/node_modules/hap-nodejs/package.json")) {
    std::printf("hap: skipped: hap-nodejs is missing (scripts/deps.sh installs it)\n");
    return 0;
  }
  // The test bridge sits in the build folder, one above the benchmarks.
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back by "- 1" keep exe a
  // valid C string.
  if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  std::string self = exe;
  std::string bin = self.substr(0, self.rfind('/')) + "/../hap-test-bridge";

  // Locals are destroyed in reverse order, so the directory and the network outlive the process
  // objects declared after them.
  test::TempDir dir;
  test::SmartNet net;
  int phone = net.addHost("10.77.0.50");
  test::LineProc ours(net.cmd(test::SmartNet::kServer, {bin, "--store", dir.file("ours"), "--outlets",
                                                       std::to_string(kOutlets), "--no-advertise"}));
  mkdirAll(dir.file("ref"), 0700);
  test::LineProc theirs(net.cmd(test::SmartNet::kServer, {"node", ref, dir.file("ref"), std::to_string(kOutlets),
                                                         test::SmartNet::kServerIP}),
                        60000);
  test::HapDriver d(net.cmd(phone, {}));
  std::vector<Peer> peers(2);
  peers[0].name = "ours";
  peers[0].port = ours.hello()["port"];
  peers[1].name = "hap-nodejs";
  peers[1].port = theirs.hello()["port"];
  measure(d, peers);
  const Times &a = peers[0].t, &b = peers[1].t;

  auto line = [](const char* what, double x, double y) {
    // The goal tests the unrounded ratio, so 1.004 prints as 1.00 and is still a miss.
    std::printf("  %-26s ours %9.2f ms  hap-nodejs %9.2f ms  ours/hap-nodejs %.2f (goal <= 1.00)\n", what, x, y, x / y);
    bench::goal(x / y <= 1.0, what);
  };
  std::printf("hap (%d outlets; one controller, hap-controller 0.10.2):\n", kOutlets);
  line("pair-setup", a.pairSetup, b.pairSetup);
  line("pair-verify", a.pairVerify, b.pairVerify);
  line("GET /accessories", a.accessories, b.accessories);
  line("200 PUT round trips", a.puts, b.puts);
  std::fflush(stdout);
  return bench::goalStatus();
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::printf("hap: %s\n", e.what());
    return 1;
  }
}
