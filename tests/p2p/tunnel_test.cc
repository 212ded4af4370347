#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "household/netrole.h"
#include "remote/p2p.h"
#include "remote/seams.h"
#include "server/api.h"
#include "server/state.h"
#include "support/clips.h"
#include "support/tempdir.h"

// Requests as the entry port hands them to the web API: what a client that has not paired
// reaches through the tunnel, and the first video level of a phone reached through the relay.
namespace th {
std::vector<std::string> apiPaths();  // server/api.cc
}

using namespace th;

namespace {

// One request through the entry port's handler; the reply's error code, or "" for none.
struct Reply {
  int status = 0;
  std::string body;
  std::string error() const {
    if (body.empty() || body[0] != '{') return "";
    try {
      return parseJson(body).value("error", "");
    } catch (const std::exception&) {
      return "";
    }
  }
};

Reply viaTunnel(const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.push_back({"X-TH", "1"});
  headers.push_back({"Host", "127.0.0.1:8869"});
  if (method == "POST") headers.push_back({"Content-Type", "application/json"});
  auto r = http::makeRequest(method, target, body, headers, "127.0.0.1:53311");
  http::Recorder w;
  p2pHandler(w, *r);
  return {w.code, w.body};
}

std::string household() {
  return Json{{"lanDirect", true},
              {"lanMig", true},
              {"lang", "en"},
              {"devices", Json::array({{{"id", "dOwner"}, {"name", "Owner"}, {"role", "admin"},
                                        {"hash", hashSecret("s-owner")}}})}}
      .dump();
}

}  // namespace

// Every tunnelled request has role "lan", so a phone granted before its device exists is a
// home client without a device: it reaches the joining and claiming routes and nothing that
// holds household data.
TEST(Tunnel, AClientWithoutADeviceReachesOnlyTheJoiningRoutes) {
  test::DataDirFixture data;
  data.seedState(household());
  viaTunnel("GET", "/rapi/me");  // fills the route table
  std::set<std::string> paths;
  for (auto& p : apiPaths()) paths.insert(p);
  // Paths the router answers itself, and samples of the prefixes it hands on whole.
  for (const char* p : {"/rapi/me", "/rapi/join", "/rapi/join/status", "/rapi/join/qr", "/rapi/claim", "/rapi/hello",
                        "/rapi/app/claim", "/rapi/link/claim", "/rapi/pcbk/claim", "/rapi/firstrun",
                        "/rapi/firstrun/folders", "/rapi/firstrun/mkdir", "/rapi/firstrun/qr", "/rapi/firstrun/restore",
                        "/rapi/p2p/claim", "/rapi/p2p/info", "/rapi/admin/p2p", "/rapi/admin/p2p/remote",
                        "/rapi/pin/unlock", "/rapi/pin/set", "/rapi/mydev/list", "/rapi/mydev/code", "/rapi/twin",
                        "/rapi/policy", "/rapi/admin/policy", "/rapi/dl/prefs", "/rapi/app/albums", "/rapi/app/backup",
                        "/rapi/vault/status", "/rapi/vault/hls/x", "/rapi/boom/status", "/rapi/admin/smart/list",
                        "/rapi/pcbk/list"})
    paths.insert(p);
  ASSERT_GT(paths.size(), 60u);
  const std::vector<std::string> firstRun = {"/rapi/firstrun", "/rapi/firstrun/folders", "/rapi/firstrun/mkdir",
                                             "/rapi/firstrun/qr", "/rapi/firstrun/restore"};
  auto reachedNow = [&] {
    std::set<std::string> reached;
    for (auto& p : paths)
      for (const char* method : {"GET", "POST"}) {
        Reply r = viaTunnel(method, p, method == std::string("POST") ? R"({"name":"Mia","path":"/tmp","root":"/tmp"})" : "");
        EXPECT_NE(r.status, 500) << method << " " << p << " " << r.body;
        if (r.error() != "E:notPaired:" && r.error() != "E:badMethod:") reached.insert(p);
        // The set-up of this machine is never done through the tunnel.
        if (std::find(firstRun.begin(), firstRun.end(), p) != firstRun.end()) {
          EXPECT_FALSE(r.error().empty()) << method << " " << p << " " << r.body;
        }
      }
    return reached;
  };
  std::set<std::string> joining = {"/rapi/me",        "/rapi/join",       "/rapi/join/status",
                                   "/rapi/join/qr",   "/rapi/claim",      "/rapi/hello",
                                   "/rapi/app/claim", "/rapi/link/claim", "/rapi/pcbk/claim"};
  joining.insert(firstRun.begin(), firstRun.end());
  EXPECT_EQ(reachedNow(), joining);
  // What /rapi/me tells such a client: not paired, a home client, not this machine.
  Json me = parseJson(viaTunnel("GET", "/rapi/me").body);
  EXPECT_EQ(me["paired"], false);
  EXPECT_EQ(me["net"], "lan");
  EXPECT_EQ(me["local"], false);

  // Before the first run the same holds, and the set-up stays for this machine alone.
  data.seedState(R"({"lanDirect":true,"lang":"en"})");
  me = parseJson(viaTunnel("GET", "/rapi/me").body);
  EXPECT_EQ(me["firstRun"], true) << me.dump();
  EXPECT_EQ(me["local"], false) << me.dump();
  EXPECT_EQ(reachedNow(), joining);
  EXPECT_TRUE(LoadState()->Devices.empty());
}

namespace {

// The running node as a phone reached through the relay would show it.
class RelayedPhone : public P2PNode {
 public:
  std::vector<PeerStatus> Status() override {
    return {{"12D3KooWRelayedPhone", true, "relay", "/ip4/10.0.0.1/udp/4001/quic-v1/p2p-circuit"},
            {"12D3KooWDirectPhone", true, "direct QUIC", "/ip4/192.168.1.30/udp/50123/quic-v1"}};
  }
};

}  // namespace

// A tunnelled request of a phone the node reaches through the relay starts its video at the
// lowest level, a direct one at the middle.
TEST(Tunnel, ARelayedPhoneStartsAtTheLowestLevel) {
  test::DataDirFixture data;
  const std::string root = data.dir().path() + "/owner";
  std::filesystem::create_directories(root);
  const std::string clip = root + "/clip.mp4";
  ASSERT_EQ(test::makeH264(clip, 1280, 720, 0.5, 10, false), "");
  Json st = {{"base", data.dir().path()},
             {"owner", {{"root", root}}},
             {"lanDirect", true},
             {"lanMig", true},
             {"lang", "en"},
             {"devices", Json::array({{{"id", "dRelay"}, {"name", "Far"}, {"role", "admin"},
                                       {"hash", hashSecret("s-relay")}, {"p2pPeer", "12D3KooWRelayedPhone"}},
                                      {{"id", "dDirect"}, {"name", "Near"}, {"role", "admin"},
                                       {"hash", hashSecret("s-direct")}, {"p2pPeer", "12D3KooWDirectPhone"}}})}};
  data.seedState(st.dump());
  // The owner's PIN, set on one device and entered on the other.
  ASSERT_EQ(viaTunnel("POST", "/rapi/pin/set", R"({"code":"135792"})", {{"Cookie", "th=dRelay.s-relay"}}).body, R"({"ok":true})");
  ASSERT_EQ(viaTunnel("POST", "/rapi/pin/unlock", R"({"code":"135792"})", {{"Cookie", "th=dDirect.s-direct"}}).status, 200);
  p2pSetReady({std::make_shared<RelayedPhone>(), nullptr});
  auto firstLevel = [&](const std::string& cookie) {
    const std::string target = "/rapi/hls/master.m3u8?q=auto&path=" + http::queryEscape(clip);
    std::vector<std::pair<std::string, std::string>> h = {{"Cookie", "th=" + cookie}};
    Reply r = viaTunnel("GET", target, "", h);
    size_t at = r.body.find("&q=");
    return at == std::string::npos ? r.body : r.body.substr(at + 3, r.body.find('\n', at) - at - 3);
  };
  EXPECT_EQ(firstLevel("dRelay.s-relay"), "low");
  EXPECT_EQ(firstLevel("dDirect.s-direct"), "mid");
  p2pSetReady({});
  EXPECT_EQ(firstLevel("dRelay.s-relay"), "mid");
}
