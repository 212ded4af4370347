// Remote access as a phone sees it: the real server with its peer node, a js phone (the js
// forward client) that claimed access at home, and through its local port, the node's forward
// and the loopback entry port, `GET /rapi/me` requests and a 64 MiB file download; the same
// requests to the server's own HTTP port on loopback in the same run (goal: tunnel/direct
// >= 0.5 for requests, >= 0.7 for the download). Then the phone's forward to our node against
// a js-only forward (the js forward client and server, the server's HTTP port as the target):
// goal ours/js >= 1.0. A phone that is one of our own nodes (our forward client) shows what
// the server side costs without the js peer's QUIC. The CPU seconds per second of the js phone
// and of the server through the tunnel show which side holds the tunnel back. Run it inside scripts/netns-run (pairing codes need the private address
// it adds). Arguments: MiB to download (64), requests (1000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "goal.h"
#include "server/state.h"
#include "support/bench.h"
#include "support/jspeer.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "veldacore/core/node.h"
#include "veldacore/core/pairing.h"
#include "veldacore/forward/registry.h"
#include "veldacore/forward/tcp.h"
#include "veldacore/p2p_fixture.h"

using namespace th;
using namespace th::test;
using namespace std::chrono;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::printf("p2p-remote: %s\n", what.c_str());
  std::exit(1);
}

// The owner's client on `base` (the device cookie, the page's header, at home when `home`).
std::unique_ptr<Client> ownerOn(const std::string& base, bool home, const std::string& cookie = "dOwner.s-owner") {
  auto c = std::make_unique<Client>(base);
  c->defaultHeaders = {{"X-TH", "1"}};
  if (home) c->defaultHeaders.push_back({"X-Dev-IP", "192.168.1.20"});
  c->setCookie("th", cookie);
  c->timeoutMs = 120000;
  return c;
}

// CPU seconds per wall second while `f` runs: of the js phone and of the server.
struct Load {
  double phone = 0, server = 0;
};
template <class F> Load loadOf(JsPeer& phone, pid_t server, F&& f) {
  double p0 = phone.result({{"op", "cpu"}}).get<double>(), s0 = cpuSeconds(server);
  auto t0 = steady_clock::now();
  f();
  double wall = secondsSince(t0);
  return {(phone.result({{"op", "cpu"}}).get<double>() - p0) / wall, (cpuSeconds(server) - s0) / wall};
}

double requests(Client& c, int n) {
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; i++) {
    Response r = c.get("/rapi/me");
    if (r.status != 200 || r.body.find("\"paired\":true") == std::string::npos)
      fail("request " + std::to_string(i) + " got " + std::to_string(r.status) + " " + r.body.substr(0, 200));
  }
  return n / secondsSince(t0);
}

// MiB/s of one download of the file, counted as it arrives.
double download(Client& c, const std::string& path, size_t mib) {
  size_t got = 0;
  RequestOpts o;
  o.onData = [&](std::string_view part) { got += part.size(); };
  auto t0 = steady_clock::now();
  Response r = c.get("/rapi/download?path=" + http::queryEscape(path), o);
  double sec = secondsSince(t0);
  if (r.status != 200 || got != mib << 20)
    fail("the download gave " + std::to_string(r.status) + " and " + std::to_string(got) + " bytes");
  return double(mib) / sec;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 64;
  int n = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (!JsPeer::available()) fail("node or the js-libp2p packages are missing");
  if (!std::getenv("TH_IN_NETNS") || !addPrivateAddress()) fail("run it inside scripts/netns-run");

  TempDir tmp;
  const std::string data = tmp.path() + "/data", base = tmp.path() + "/base", root = base + "/owner";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(root);
  const std::string file = root + "/big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, 'q');
    for (size_t i = 0; i < mib; i++) out.write(chunk.data(), chunk.size());
  }
  Json st = {{"base", base},
             {"owner", {{"root", root}}},
             {"lanDirect", true},
             {"lanMig", true},
             {"lang", "en"},
             {"devices", Json::array({{{"id", "dOwner"}, {"name", "Owner"}, {"role", "admin"},
                                       {"hash", hashSecret("s-owner")}, {"canUpload", true}},
                                      {{"id", "dTwo"}, {"name", "Owner's tablet"}, {"role", "admin"},
                                       {"hash", hashSecret("s-two")}}})}};
  std::ofstream(data + "/state.json") << st.dump();
  ServerProc::Options so;
  so.dataDir = data;
  so.env = {{"TARNHOLD_DEV", "1"}, {"TARNHOLD_LAN_IP", "192.168.1.9"}, {"TARNHOLD_DEV_LAN", "192.168.1.9"}};
  ServerProc srv(so);
  if (!srv.waitFor("點對點連線：已啟動（", 30000)) fail("the node did not start: " + srv.output());

  auto home = ownerOn(srv.base(), true);
  const std::string pin = Json{{"code", "135792"}}.dump();
  home->postJSON("/rapi/pin/set", pin);
  Json info = parseJson(home->get("/rapi/p2p/info").body);
  if (info.value("state", "") != "ready") fail("the node is not ready: " + info.dump());
  const std::string serverAddr = velda::ParsePairingCode(info["code"].get<std::string>()).Addrs.at(0);

  JsPeer phone("forward-client", {serverAddr, "tarnhold"});
  Response claim = home->postJSON("/rapi/p2p/claim", Json{{"code", phone.hello()["code"]}}.dump());
  if (claim.status != 200) fail("the claim gave " + claim.body);
  auto tunnel = ownerOn("http://127.0.0.1:" + std::to_string(phone.hello()["port"].get<int>()), false);
  auto direct = ownerOn(srv.base(), false);

  // The js-only forward to the same server: js forward client, js forward server, HTTP port.
  JsPeer jsServer("forward-server", {"127.0.0.1:" + std::to_string(srv.port())});
  JsPeer jsClient("forward-client", {jsServer.hello()["addrs"][0].get<std::string>(), "tarnhold"});
  auto jsOnly = ownerOn("http://127.0.0.1:" + std::to_string(jsClient.hello()["port"].get<int>()), false);

  // A phone that is our own node, forwarding a local port to "tarnhold".
  auto bg = Context::background();
  TempDir phoneDir;
  auto own = velda::NewNode(bg, phoneDir.path(), {}, {"0.0.0.0", 0, nullptr, false});
  own->Pair(bg, info["code"].get<std::string>());
  const int ownPort = velda::tcpListener::listen("127.0.0.1:0")->port();
  std::ofstream(phoneDir.file("application.json"))
      << Json{{"version", 1},
              {"services", nullptr},
              {"forwards", Json::array({{{"id", "home"}, {"protocol", "tcp"},
                                         {"listen", "127.0.0.1:" + std::to_string(ownPort)},
                                         {"peer_id", info["peer"]}, {"service_id", "tarnhold"}}})}}
             .dump();
  auto ownForwards = velda::NewManager(bg, own, phoneDir.path());
  claim = ownerOn(srv.base(), true, "dTwo.s-two")->postJSON("/rapi/p2p/claim", Json{{"code", own->Code()}}.dump());
  if (claim.status != 200) fail("our phone's claim gave " + claim.body);
  auto ownTunnel = ownerOn("http://127.0.0.1:" + std::to_string(ownPort), false);

  // Warm-up: each path once.
  for (Client* c : {tunnel.get(), direct.get(), jsOnly.get(), ownTunnel.get()}) {
    requests(*c, 20);
    download(*c, file, mib);
  }

  double rDirect = 0, rTunnel = 0;
  Load lDirect = loadOf(phone, srv.pid(), [&] { rDirect = requests(*direct, n); });
  Load lRequests = loadOf(phone, srv.pid(), [&] { rTunnel = requests(*tunnel, n); });
  double rJs = requests(*jsOnly, n), rOwn = requests(*ownTunnel, n);
  // Downloads in alternating rounds, the best of three each (and the tunnel's load in its best).
  double dDirect = 0, dTunnel = 0, dJs = 0, dOwn = 0;
  Load lDownload;
  for (int round = 0; round < 3; round++) {
    dDirect = std::max(dDirect, download(*direct, file, mib));
    double d = 0;
    Load l = loadOf(phone, srv.pid(), [&] { d = download(*tunnel, file, mib); });
    if (d > dTunnel) dTunnel = d, lDownload = l;
    dJs = std::max(dJs, download(*jsOnly, file, mib));
    dOwn = std::max(dOwn, download(*ownTunnel, file, mib));
  }

  std::printf("p2p-remote: %d GET /rapi/me on one connection: tunnel %.0f/s, direct %.0f/s; tunnel/direct %.2f "
              "(goal >= 0.5)\n",
              n, rTunnel, rDirect, rTunnel / rDirect);
  std::printf("p2p-remote: a %zu MiB download: tunnel %.0f MiB/s, direct %.0f MiB/s; tunnel/direct %.2f (goal >= 0.7)\n",
              mib, dTunnel, dDirect, dTunnel / dDirect);
  std::printf("p2p-remote: the phone's forward to our node against a js-only forward: requests %.0f/s vs %.0f/s "
              "(%.2f), download %.0f vs %.0f MiB/s (%.2f) (goal >= 1.0)\n",
              rTunnel, rJs, rTunnel / rJs, dTunnel, dJs, dTunnel / dJs);
  std::printf("p2p-remote: with our own node as the phone: requests %.0f/s (%.2f of direct), download %.0f MiB/s "
              "(%.2f of direct)\n",
              rOwn, rOwn / rDirect, dOwn, dOwn / dDirect);
  // Where the tunnel's time goes: the js phone's event loop runs on one core, so a phone near
  // 1.0 (or above, with its QUIC threads) is the bound, whatever the server does.
  std::printf("p2p-remote: CPU seconds per second through the tunnel: requests js phone %.2f, server %.2f (direct: "
              "server %.2f); download js phone %.2f, server %.2f\n",
              lRequests.phone, lRequests.server, lDirect.server, lDownload.phone, lDownload.server);
  // The requests go one after another, so the CPU each takes on its way is a floor under its time.
  std::printf("p2p-remote: CPU per request through the tunnel: js phone %.0f us, server %.0f us (direct: server %.0f us)\n",
              lRequests.phone / rTunnel * 1e6, lRequests.server / rTunnel * 1e6, lDirect.server / rDirect * 1e6);
  th::bench::goal(rTunnel >= 0.5 * rDirect, "tunnel requests against direct");
  th::bench::goal(dTunnel >= 0.7 * dDirect, "tunnel download against direct");
  th::bench::goal(rTunnel >= rJs, "tunnel requests against the js-only forward");
  th::bench::goal(dTunnel >= dJs, "tunnel download against the js-only forward");
  ownForwards->Close();
  own->Close();
  return th::bench::goalStatus();
}
