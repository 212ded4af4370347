#include "remote/qvproxy.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/clock.h"
#include "base/http/proxy.h"
#include "base/http/server.h"
#include "household/netrole.h"
#include "qvproxy/fakeplayer.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/timescale.h"
#include "support/apicall.h"
#include "support/env.h"
#include "support/netns.h"
#include "support/tempdir.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- settings and configuration

TEST(QVSettings, PortUpstreamAndManagementBase) {
  test::DataDirFixture data;
  const int base = settings().port + 1;
  struct {
    const char* value;
    int want;
  } ports[] = {{"70000", base}, {"0", base}, {"word", base}, {"", base}, {"-5", base}, {"8999", 8999}, {"65535", 65535}};
  for (auto& c : ports) {
    test::EnvVar v("TARNHOLD_QV_PORT", c.value);
    EXPECT_EQ(qvPort(), c.want) << c.value;
  }
  {
    test::EnvVar u("TARNHOLD_QV_URL", nullptr);
    EXPECT_EQ(qvUpstream(), "https://127.0.0.1:18443");
  }
  test::EnvVar u("TARNHOLD_QV_URL", "https://10.0.3.4:9443//");
  EXPECT_EQ(qvUpstream(), "https://10.0.3.4:9443");
  test::EnvVar m("TARNHOLD_QV_MGMT", "http://10.0.3.4:18082/");
  EXPECT_EQ(qvMgmt(), "http://10.0.3.4:18082");
}

TEST(QVConfig, MgmtBlockRules) {
  struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"quoted, indented", "mgmt:\n  http_port: \"18090\"\n", "18090"},
      {"single quotes and blanks", "mgmt:\n    http_port:   '18091'  \n", "18091"},
      {"at the block's indentation", "mgmt:\nhttp_port: '18090'\n", ""},
      {"after the block closed", "mgmt:\n  a: 1\nweb:\n  http_port: 18092\n", ""},
      {"CR-LF endings", "mgmt:\r\n  http_port: 18093\r\n", "18093"},
      {"tab-indented block", "root:\n\tmgmt:\n\t\thttp_port: 18094\n", "18094"},
      {"comments and blanks inside", "mgmt:\n\n  # http_port: 1\n  http_port: 18095\n", "18095"},
      {"out of range, then a good one", "mgmt:\n  http_port: 70000\n  http_port: 0\n  http_port: 18096\n", "18096"},
      {"not a number", "mgmt:\n  http_port: auto\n", ""},
      {"deeper lines belong to it", "mgmt:\n  tls:\n    x: 1\n  http_port: 18097\n", "18097"},
      {"mgmt with a value is no block", "mgmt: {}\n  http_port: 18098\n", ""},
      {"nothing", "", ""},
  };
  for (auto& c : cases) EXPECT_EQ(yamlMgmtPort(c.text), c.want) << c.name;
}

TEST(QVConfig, SearchOrderLimitsAndCache) {
  test::DataDirFixture data;
  test::TempDir pd;
  TestClock clk(1'800'000'000);
  setClock(&clk);
  qvResetForTest();
  test::EnvVar mg("TARNHOLD_QV_MGMT", nullptr);
  test::EnvVar env("ProgramData", pd.path().c_str());
  const std::string top = pd.path() + "/Tarnlume", run = top + "/run";
  fs::create_directories(run + "/dir.yaml");  // a folder is never read
  std::ofstream(top + "/a.YML") << "mgmt:\n  http_port: \"18090\"\n";
  // Past 1 MiB by one byte: not read, whatever it says.
  const std::string head = "mgmt:\n  http_port: 18111\n#";
  std::ofstream(run + "/big.yaml") << head << std::string(1048577 - head.size(), '#');
  ASSERT_EQ(fs::file_size(run + "/big.yaml"), 1048577u);
  std::ofstream(run + "/notes.txt") << "mgmt:\n  http_port: 18112\n";
  EXPECT_EQ(qvMgmt(), "http://127.0.0.1:18090");

  // The run folder wins, once the cached answer is 30 s old.
  std::ofstream(run + "/b.yaml") << "mgmt:\n  http_port: 18100\n";
  EXPECT_EQ(qvMgmt(), "http://127.0.0.1:18090");
  clk.advance(std::chrono::seconds(31));
  EXPECT_EQ(qvMgmt(), "http://127.0.0.1:18100");

  fs::remove_all(top);
  clk.advance(std::chrono::seconds(31));
  EXPECT_EQ(qvMgmt(), "http://127.0.0.1:18081");
  {
    test::EnvVar docker("TARNHOLD_DOCKER", "1");
    fs::create_directories(run);
    std::ofstream(run + "/b.yaml") << "mgmt:\n  http_port: 18100\n";
    clk.advance(std::chrono::seconds(31));
    EXPECT_EQ(qvMgmtPortFromConfig(), "");  // container mode never looks
  }
  setClock(nullptr);
  qvResetForTest();
}

// ---------------------------------------------------------------- certificate

std::unique_ptr<X509, void (*)(X509*)> loadCert(const std::string& path) {
  std::ifstream f(path);
  std::string pem((std::istreambuf_iterator<char>(f)), {});
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return {x, X509_free};
}

TEST(QVCertPair, MadeOnceLoadedAfterwardsReplacedWhenCut) {
  test::DataDirFixture data;
  const std::string crt = data.file("qv-proxy.crt"), key = data.file("qv-proxy.key");
  // A key left behind world-readable must not stay so once the pair is made again.
  std::ofstream(key) << "half a key";
  fs::permissions(key, fs::perms(0644));
  QVCert c = qvCert();
  ASSERT_TRUE(c.config) << c.err;
  for (auto& p : {crt, key}) EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0600)) << p;
  std::string keyText = data.readFile("qv-proxy.key");
  EXPECT_NE(keyText.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);

  auto x = loadCert(crt);
  ASSERT_TRUE(x);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Tarnhold");
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(x.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 62);
  BN_free(serial);
  EXPECT_EQ(X509_get_ext_by_NID(x.get(), NID_basic_constraints, -1), -1);
  EXPECT_TRUE(X509_get_key_usage(x.get()) & KU_DIGITAL_SIGNATURE);
  EXPECT_TRUE(X509_get_extended_key_usage(x.get()) & XKU_SSL_SERVER);
  EXPECT_EQ(X509_check_host(x.get(), "tarnhold", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(x.get(), "localhost", 0, 0, nullptr), 1);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get()));
  EXPECT_GE(days, 3652);
  EXPECT_LE(days, 3654);

  // The next start loads the same pair.
  std::string certText = data.readFile("qv-proxy.crt");
  ASSERT_TRUE(qvCert().config);
  EXPECT_EQ(data.readFile("qv-proxy.crt"), certText);
  EXPECT_EQ(data.readFile("qv-proxy.key"), keyText);

  // A certificate cut short (a crash mid-write) is replaced by a new pair.
  std::ofstream(crt, std::ios::trunc) << certText.substr(0, 100);
  ASSERT_TRUE(qvCert().config);
  EXPECT_NE(data.readFile("qv-proxy.crt"), certText);
  EXPECT_NE(data.readFile("qv-proxy.key"), keyText);
}

// ---------------------------------------------------------------- rewrites

TEST(QVRewrite, CookiesForThePlayer) {
  struct {
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {{"th=dev.secret; thp=sess; a=1"}, "a=1"},
      {{"thp=x; thp=y"}, ""},
      {{"th=1", "a=1; b=\"two\"", "thp=2"}, "a=1; b=two"},
      {{"  th=1 ;thp=2;  a=1  "}, "a=1"},
      {{"th =1; thp\t=2; TH=3; Thp=4"}, "TH=3; Thp=4"},  // names are case-sensitive; bad names go
      {{"novalue; =x; a="}, "a="},
      {{""}, ""},
  };
  for (auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    for (auto& l : c.lines) h.emplace_back("Cookie", l);
    auto r = http::makeRequest("GET", "/", "", h);
    EXPECT_EQ(qvCookies(*r), c.want) << c.lines[0];
  }
}

TEST(QVRewrite, SetCookieLosesDomain) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"sid=1; Domain=127.0.0.1; Path=/", "sid=1; Path=/"},
      {"sid=1;domain=x;  DOMAIN = y ;Path=/", "sid=1;  DOMAIN = y ;Path=/"},  // "domain =" is no domain attribute
      {"sid=1; Path=/; Domain=.example", "sid=1; Path=/"},
      {"sid=1", "sid=1"},
  };
  for (auto& c : cases) EXPECT_EQ(qvDropDomain(c.in), c.want) << c.in;
}

// ---------------------------------------------------------------- tickets and sessions

// An upstream on loopback that answers every request with the Cookie header it got.
struct Upstream {
  std::atomic<int> hits{0};
  std::shared_ptr<http::Listener> l = http::Listener::open("127.0.0.1:0");
  http::Server srv{[this](http::ResponseWriter& w, http::Request& r) {
    hits++;
    w.header().set("Content-Type", "text/plain");
    w.write("cookie=" + r.header.get("Cookie"));
  }};
  Upstream() { srv.serve(l, nullptr); }
  ~Upstream() { l->close(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(l->port()); }
};

struct QVEntry : ::testing::Test {
  test::DataDirFixture data;
  TestClock clk{1'800'000'000};
  Upstream up;
  std::unique_ptr<http::ReverseProxy> proxy = qvMakeProxy(up.url());

  QVEntry() {
    setClock(&clk);
    qvResetForTest();
    mutate([](State& s) {
      s.Devices = {Device{.ID = "dAdm", .Name = "Owner", .Role = "admin"},
                   Device{.ID = "dGuest", .Name = "Amy", .Role = "guest", .User = "ua"}};
    });
  }
  ~QVEntry() override {
    qvResetForTest();
    setClock(nullptr);
  }
  http::Recorder call(const std::string& target, const std::string& ip = "127.0.0.1",
                      std::vector<std::pair<std::string, std::string>> h = {}) {
    auto r = http::makeRequest("GET", target, "", std::move(h), ip + ":40000");
    r->tls = true;
    r->host = "nas:8868";
    http::Recorder w;
    qvHandle(w, *r, *proxy);
    return w;
  }
  // Enters with a ticket and returns the session cookie ("" when refused).
  std::string enter(const std::string& ticket, const std::string& ip = "127.0.0.1") {
    http::Recorder w = call("/__th/enter?t=" + ticket, ip);
    if (w.code != 302) return "";
    EXPECT_EQ(w.sent.get("Location"), "/");
    std::string c = w.sent.get("Set-Cookie");
    EXPECT_NE(c.find("Max-Age=43200"), std::string::npos) << c;
    for (auto a : {"Path=/", "Secure", "HttpOnly", "SameSite=Lax"}) EXPECT_NE(c.find(a), std::string::npos) << c;
    EXPECT_EQ(c.rfind("thp=", 0), 0u) << c;
    return c.substr(4, c.find(';') - 4);
  }
  void expectRefused(const http::Recorder& w) {
    EXPECT_EQ(w.code, 403);
    EXPECT_EQ(w.sent.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(w.body.find("請從潭赫匯所開啟"), std::string::npos);
  }
};

TEST_F(QVEntry, TicketIsUsedOnceAndOnlyInTime) {
  std::string t = qvTicket("dAdm");
  EXPECT_EQ(t.size(), 32u);
  std::string s = enter(t);
  ASSERT_EQ(s.size(), 32u);
  expectRefused(call("/__th/enter?t=" + t));

  // After 61 s the ticket is refused, and gone: it does not come back in time.
  std::string late = qvTicket("dAdm");
  clk.advance(std::chrono::seconds(61));
  expectRefused(call("/__th/enter?t=" + late));
  clk.set(1'800'000'000);
  expectRefused(call("/__th/enter?t=" + late));

  // A guest-network client spends the ticket without getting in.
  std::string g = qvTicket("dAdm");
  expectRefused(call("/__th/enter?t=" + g, "10.100.255.7"));
  expectRefused(call("/__th/enter?t=" + g));
  // The owner's overlay range may enter; a guest device's ticket never.
  EXPECT_FALSE(enter(qvTicket("dAdm"), "10.100.0.7").empty());
  expectRefused(call("/__th/enter?t=" + qvTicket("dGuest")));
  expectRefused(call("/__th/enter?t=" + qvTicket("dNobody")));
  EXPECT_EQ(up.hits, 0);
}

TEST_F(QVEntry, BadTicketsAreRefused) {
  std::string t = qvTicket("dAdm");
  for (const std::string& target : std::vector<std::string>{"/__th/enter", "/__th/enter?t=", "/__th/enter?t=" + std::string(10240, 'A'),
        "/__th/enter?x=" + t, "/__th/enter?T=" + t})
    expectRefused(call(target));
  // Of two values the first counts.
  expectRefused(call("/__th/enter?t=nope&t=" + t));
  // None of that spent the ticket.
  EXPECT_FALSE(enter(t).empty());
  std::string t2 = qvTicket("dAdm");
  EXPECT_FALSE(enter(t2 + "&t=nope").empty());
}

TEST_F(QVEntry, SessionsForwardUntilTheDeviceOrTimeSaysNo) {
  std::string s = enter(qvTicket("dAdm"));
  ASSERT_FALSE(s.empty());
  http::Recorder ok = call("/page", "127.0.0.1", {{"Cookie", "th=dAdm.secret; thp=" + s + "; a=1"}});
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.body, "cookie=a=1");

  // No cookie, an unknown one, a 4 KiB one, several where the first is wrong: never forwarded.
  int before = up.hits;
  expectRefused(call("/page"));
  expectRefused(call("/page", "127.0.0.1", {{"Cookie", "thp=" + std::string(4096, 'x')}}));
  expectRefused(call("/page", "127.0.0.1", {{"Cookie", "thp=wrong; thp=" + s}}));
  expectRefused(call("/page", "127.0.0.1", {{"Cookie", "th=" + s}}));
  // The same session from the guest overlay is refused, and still good at home.
  expectRefused(call("/page", "10.100.255.9", {{"Cookie", "thp=" + s}}));
  EXPECT_EQ(up.hits, before);
  EXPECT_EQ(call("/page", "127.0.0.1", {{"Cookie", "thp=" + s}}).code, 200);

  // 12 hours from entry, not extended by use.
  clk.advance(std::chrono::hours(12) - std::chrono::seconds(1));
  EXPECT_EQ(call("/page", "127.0.0.1", {{"Cookie", "thp=" + s}}).code, 200);
  clk.advance(std::chrono::seconds(2));
  expectRefused(call("/page", "127.0.0.1", {{"Cookie", "thp=" + s}}));

  // The device losing its admin role, or removed, ends its session on the next request.
  std::string s2 = enter(qvTicket("dAdm"));
  std::string s3 = enter(qvTicket("dAdm"));
  mutate([](State& st) { st.Devices[0].Role = "guest"; });
  expectRefused(call("/page", "127.0.0.1", {{"Cookie", "thp=" + s2}}));
  mutate([](State& st) { st.Devices[0].Role = "admin"; });
  EXPECT_EQ(call("/page", "127.0.0.1", {{"Cookie", "thp=" + s2}}).code, 200);
  mutate([](State& st) { st.Devices.erase(st.Devices.begin()); });
  expectRefused(call("/page", "127.0.0.1", {{"Cookie", "thp=" + s3}}));
}

TEST_F(QVEntry, PlainHTTPIsNotServed) {
  auto r = http::makeRequest("GET", "/__th/enter?t=" + qvTicket("dAdm"));
  http::Recorder w;
  qvHandle(w, *r, *proxy);
  EXPECT_EQ(w.code, 400);
}

TEST_F(QVEntry, UpstreamDownGivesThePlayerPage) {
  std::string s = enter(qvTicket("dAdm"));
  up.l->close();
  auto down = qvMakeProxy("http://127.0.0.1:1");
  auto r = http::makeRequest("GET", "/x", "", {{"Cookie", "thp=" + s}}, "127.0.0.1:40000");
  r->tls = true;
  http::Recorder w;
  qvHandle(w, *r, *down);
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.sent.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("Tarnlume 沒有在執行"), std::string::npos);
  EXPECT_NE(w.body.find("Open this from Tarnhold › Admin › Open Tarnlume."), std::string::npos);
}

// ---------------------------------------------------------------- routes and the login bridge

// The player beside the server (its web interface on 127.0.0.1:18443, its management API on
// 127.0.0.1:18081) and the routes as an admin device calls them; the management time limits
// run at a twentieth.
struct QVRoutes : ::testing::Test {
  test::DataDirFixture data;
  test::TempDir tmp;
  test::EnvVar dev{"TARNHOLD_DEV", "1"};
  test::EnvVar scale{"TARNHOLD_TIME_SCALE", "0.05"};
  test::EnvVar noUrl{"TARNHOLD_QV_URL", nullptr}, noMgmt{"TARNHOLD_QV_MGMT", nullptr}, noPd{"ProgramData", nullptr};
  Device adm{.ID = "dAdm", .Name = "Owner", .Role = "admin"};
  QVRoutes() {
    reloadTimeScale();
    registerRoutes();
    qvResetForTest();
    mutate([&](State& s) { s.Devices = {adm}; });
  }
  ~QVRoutes() override {
    ::unsetenv("TARNHOLD_TIME_SCALE");
    reloadTimeScale();
    qvResetForTest();
  }
  test::ApiReply call(const std::string& path, const Json& body = Json::object(), const std::string& host = "nas:8867",
                      const std::string& ip = "127.0.0.1") {
    http::Recorder w;
    auto r = http::makeRequest("POST", path, body.dump(), {{"X-TH", "1"}, {"Host", host}}, ip + ":40000");
    r->host = host;
    try {
      (*apiLookup(path))(w, *r, adm);
    } catch (const std::exception& e) {
      writeErr(w, e);
    }
    return {w.code, w.body.empty() ? Json() : parseJson(w.body)};
  }
  Json login(const std::string& user = "owner", const std::string& pw = "pw") {
    return call("/rapi/admin/tarnlume/login", {{"username", user}, {"password", pw}}).body;
  }
};

TEST_F(QVRoutes, PlayerDown) {
  Json st = call("/rapi/admin/tarnlume").body;
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["auth"], (Json{{"state", "unknown"}}));
  EXPECT_EQ(st["port"], settings().port + 1);
  EXPECT_EQ(st["drop"], "");
  EXPECT_EQ(st["lanOff"], false);
  EXPECT_EQ(login(), (Json{{"ok", false}, {"uncertain", true}}));
  EXPECT_EQ(call("/rapi/admin/tarnlume/logout").body, (Json{{"ok", false}, {"uncertain", true}}));
  EXPECT_EQ(call("/rapi/admin/tarnlume/open").error(), "E:badAction:");
  test::EnvVar docker("TARNHOLD_DOCKER", "1");
  EXPECT_EQ(call("/rapi/admin/tarnlume/open").error(), "E:qvNotRunning:");
}

TEST_F(QVRoutes, OpenGivesATicketLinkForTheRequestHost) {
  test::FakePlayer player(tmp.path());
  test::EnvVar docker("TARNHOLD_DOCKER", "1");
  test::EnvVar port("TARNHOLD_QV_PORT", "9443");
  struct {
    std::string host, want;
  } cases[] = {
      {"nas.local:8867", "https://nas.local:9443/__th/enter?t="},
      {"192.168.1.5", "https://192.168.1.5:9443/__th/enter?t="},
      {"[fe80::1]:8867", "https://[fe80::1]:9443/__th/enter?t="},
      {"[::1]", "https://[::1]:9443/__th/enter?t="},
      {"fe80::2", "https://[fe80::2]:9443/__th/enter?t="},
  };
  std::set<std::string> tickets;
  for (auto& c : cases) {
    std::string url = call("/rapi/admin/tarnlume/open", Json::object(), c.host).body.value("url", "");
    ASSERT_EQ(url.substr(0, c.want.size()), c.want) << c.host;
    tickets.insert(url.substr(c.want.size()));
    EXPECT_EQ(url.size() - c.want.size(), 32u);
  }
  EXPECT_EQ(tickets.size(), std::size(cases));
  // A Host the front door would have refused still gets an answer here, never a crash.
  for (const char* host : {"", ":", "[", "]:1:2", "a b<c>:x:"})
    EXPECT_EQ(call("/rapi/admin/tarnlume/open", Json::object(), host).status, 200) << host << " "
        << call("/rapi/admin/tarnlume/open", Json::object(), host).body.dump();
}

TEST_F(QVRoutes, SignInStateAndLoginBridge) {
  test::FakePlayer player(tmp.path());
  struct {
    const char* mode;
    Json want;
  } states[] = {
      {"in", {{"state", "signed_in"}, {"username", "owner"}}},
      {"in_noname", {{"state", "signed_in_unknown"}}},
      {"out", {{"state", "signed_out"}}},
      {"garbage", {{"state", "unknown"}}},
      {"hang", {{"state", "unknown"}}},
  };
  for (auto& s : states) {
    player.set({{"status", s.mode}});
    Json st = call("/rapi/admin/tarnlume").body;
    EXPECT_EQ(st["running"], true) << s.mode;
    EXPECT_EQ(st["auth"], s.want) << s.mode;
  }

  EXPECT_EQ(call("/rapi/admin/tarnlume/login", {{"username", "  "}, {"password", "pw"}}).error(), "E:qvNeedLogin:");
  EXPECT_EQ(call("/rapi/admin/tarnlume/login", {{"username", "owner"}}).error(), "E:qvNeedLogin:");
  player.calls(200);
  EXPECT_EQ(login(" owner\t", "s3cret"), (Json{{"ok", true}, {"username", "owner"}}));
  std::vector<Json> calls = player.calls(2000);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["api"], "/api/v1/auth/login");
  EXPECT_EQ(parseJson(calls.back()["body"].get<std::string>()), (Json{{"password", "s3cret"}, {"username", "owner"}}));
  std::string log = data.readFile("tarnhold.log");
  EXPECT_NE(log.find("Tarnlume 已送出登入（owner）"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);

  struct {
    const char* mode;
    Json want;
  } logins[] = {
      {"1003", {{"ok", false}, {"msg", "err_code 1003"}}},
      {"objcode", {{"ok", false}, {"msg", "err_code {\"a\":1}"}}},
      {"garbage", {{"ok", false}, {"msg", "HTTP 500"}}},
      {"deep", {{"ok", false}, {"msg", "HTTP 400"}}},
      {"big", {{"ok", false}, {"msg", ""}}},  // cut at 64 KiB, so it does not decode
      {"hang", {{"ok", false}, {"uncertain", true}}},
  };
  for (auto& l : logins) {
    player.set({{"login", l.mode}});
    EXPECT_EQ(login(), l.want) << l.mode;
  }
  EXPECT_NE(data.readFile("tarnhold.log").find("Tarnlume 登入失敗（401）"), std::string::npos);

  EXPECT_EQ(call("/rapi/admin/tarnlume/logout").body, (Json{{"ok", true}}));
  player.set({{"logout", "ask"}});
  EXPECT_EQ(call("/rapi/admin/tarnlume/logout").body, (Json{{"ok", false}, {"ask", true}}));
  player.set({{"logout", "hang"}});
  EXPECT_EQ(call("/rapi/admin/tarnlume/logout").body, (Json{{"ok", false}, {"uncertain", true}}));
}

TEST_F(QVRoutes, LogoutOnlyFromHomeWhileTheLanIsOn) {
  test::FakePlayer player(tmp.path());
  EXPECT_EQ(call("/rapi/admin/tarnlume/logout", {}, "nas", std::string(kTunnelIP)).body, (Json{{"ok", true}}));
  EXPECT_EQ(call("/rapi/admin/tarnlume/logout", {}, "nas", "10.100.0.4").error(), "E:qvLogoutRemote:");
  mutate([](State& s) { s.LanOff = true; });
  EXPECT_EQ(call("/rapi/admin/tarnlume/logout").error(), "E:qvLogoutLanOff:");
  EXPECT_EQ(call("/rapi/admin/tarnlume").body["lanOff"], true);
}

// The management API elsewhere: a password never goes there over plain http. And the player's
// web interface there must show a certificate that checks out.
TEST_F(QVRoutes, RemoteManagementAPINeedsVerifiedTLS) {
  std::string why;
  if (!test::isolatedNetns(&why, {"ip"})) GTEST_SKIP() << why;
  test::shellRun("ip link add qv0 type veth peer name qv0p && ip link set qv0 up && ip link set qv0p up && "
                 "ip addr add 203.0.113.9/24 dev qv0");
  test::FakePlayer player(tmp.path(), {"--mgmt", "203.0.113.9:18081", "--web", "203.0.113.9:18443", "--self-signed"});
  {
    test::EnvVar m("TARNHOLD_QV_MGMT", "http://203.0.113.9:18081");
    Json r = login();
    EXPECT_EQ(r["ok"], false);
    EXPECT_FALSE(r.value("msg", "").empty());
    EXPECT_FALSE(r.contains("uncertain"));
    EXPECT_TRUE(player.calls(500).empty());
    // What carries no password still goes there.
    EXPECT_EQ(call("/rapi/admin/tarnlume").body["auth"]["state"], "signed_in");
    EXPECT_EQ(call("/rapi/admin/tarnlume/logout").body, (Json{{"ok", true}}));
    for (const Json& c : player.calls(500)) EXPECT_NE(c["api"], "/api/v1/auth/login");
  }
  // The player's self-signed certificate at a public address is refused before anything is sent.
  auto proxy = qvMakeProxy("https://203.0.113.9:18443");
  auto r = http::makeRequest("GET", "/echo");
  http::Recorder w;
  proxy->serve(w, *r);
  EXPECT_EQ(w.code, 502);
  test::shellRun("ip link del qv0");
}

}  // namespace
