/*
 * Sends single requests through handle(), the front door, and inspects the recorded reply. The
 * tests cover what happens around the routes: the host check, the header required for writes, the
 * address and role limits, the path prefix set by a proxy, compression and the common headers.
 * Each request is built in memory with a chosen peer address, so no socket is opened. The log file
 * in the fixture's data directory is the second thing checked, since some refusals must be written
 * there just once however often they recur.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "base/codec.h"
#include "base/http/http.h"
#include "base/json.h"
#include "server/embedded.h"
#include "server/frontdoor.h"
#include "server/version.h"
#include "support/env.h"
#include "support/tempdir.h"

using namespace th;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Every test starts from the same seeded state. call() builds a request and returns the whole
// reply, err() reads the "error" field of a JSON body, and logCount() counts a text in the log.
struct FrontDoor : ::testing::Test {
  test::DataDirFixture data;
  void SetUp() override {
    data.seedState(R"({"lanMig":true,"lang":"en","lanDirect":false})");
    nfResetForTest();
  }

  // One request through the front door. The Host defaults to an IPv4 literal.
  http::Recorder call(const std::string& method, const std::string& target, Headers h = {},
                      const std::string& peer = "127.0.0.1:40000") {
    bool hasHost = false;
    // A Host passed by the test wins, even an empty one: the HostCheck case with "" really sends
    // an empty Host and not the default.
    for (auto& [k, v] : h) hasHost |= k == "Host";
    if (!hasHost) h.push_back({"Host", "127.0.0.1:8867"});
    auto r = http::makeRequest(method, target, "", h, peer);
    http::Recorder w;
    handle(w, *r);
    return w;
  }
  static std::string err(const http::Recorder& w) { return jstr(parseJson(w.body), "error"); }
  size_t logCount(const std::string& text) {
    std::string log = data.readFile("tarnhold.log");
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) n++;
    return n;
  }
};

TEST_F(FrontDoor, HealthForAnyMethodHostAndClient) {
  test::EnvVar dev("TARNHOLD_DEV", "1");
  for (const char* m : {"GET", "POST", "DELETE", "HEAD"}) {
    // Both the host and the client address are ones that other paths refuse, so a 200 shows that
    // /health is answered ahead of those checks.
    auto w = call(m, "/health", {{"Host", "evil.example"}, {"X-Dev-IP", "8.8.8.8"}}, "8.8.8.8:1");
    EXPECT_EQ(w.code, 200) << m;
    EXPECT_EQ(w.body, "ok");
    EXPECT_EQ(w.sent.get("X-Tarnhold-Version"), Version());
    EXPECT_EQ(w.sent.get("X-Tarnhold"), "nas");
  }
}

TEST_F(FrontDoor, CommonHeadersOnEveryReply) {
  for (const char* path : {"/", "/nope", "/rapi/me", "/icon.png", "/setup"}) {
    // The second host is refused by the host check, so the common headers have to be set before
    // that check can answer.
    for (const char* host : {"127.0.0.1", "evil.example"}) {
      auto w = call("GET", path, {{"Host", host}});
      EXPECT_EQ(w.sent.get("X-Tarnhold"), "nas") << path << host;
      EXPECT_EQ(w.sent.get("X-Content-Type-Options"), "nosniff") << path << host;
      EXPECT_EQ(w.sent.get("Referrer-Policy"), "no-referrer") << path << host;
    }
  }
}

TEST_F(FrontDoor, HostCheck) {
  struct Case {
    const char* host;
    const char* peer;
    Headers extra;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8867", "10.100.0.7:1", {}, true},
      {"192.168.1.5", "10.100.0.7:1", {}, true},
      {"evil.example", "127.0.0.1:1", {}, false},
      {"[::1]:8867", "127.0.0.1:1", {}, true},
      {"[::1]", "10.100.0.7:1", {}, true},
      {"[::1]:88x", "127.0.0.1:1", {}, false},
      {"[::1].evil.example", "127.0.0.1:1", {}, false},
      {"localhost:8867", "127.0.0.1:1", {}, true},
      {"LocalHost", "[::1]:1", {}, true},
      {"localhost:8867", "10.100.0.7:1", {}, false},
      {"localhost:8867", "127.0.0.1:1", {{"X-Forwarded-For", "10.100.0.7"}}, false},  // not a local request
      {"localhost:abc", "127.0.0.1:1", {}, false},
      {"localhost.example.net", "127.0.0.1:1", {}, false},
      {"app.localhost", "127.0.0.1:1", {}, false},
      {"app.localhost:8867", "198.18.0.1:1", {}, true},
      {"", "127.0.0.1:1", {}, false},
  };
  for (const Case& c : cases) {
    Headers h = c.extra;
    h.push_back({"Host", c.host});
    // /icon.png is served even to a client without a role, so a 403 here can only be about the
    // host.
    auto w = call("GET", "/icon.png", h, c.peer);
    EXPECT_EQ(w.code, c.ok ? 200 : 403) << c.host << " from " << c.peer;
    if (!c.ok) {
      EXPECT_EQ(err(w), "bad host") << c.host;
    }
  }
}

TEST_F(FrontDoor, MachineNameOnTheLocalNetwork) {
  // The Host is compared with the machine name regardless of letter case, after dropping a port.
  // The machine name may come bare, with ".local" or with a trailing dot as well.
  EXPECT_TRUE(mdnsNameMatches("NAS-Box.local:8867", "nas-box"));
  EXPECT_TRUE(mdnsNameMatches("nas-box.local", "NAS-BOX.local."));
  EXPECT_TRUE(mdnsNameMatches("nas-box.local", "nas-box.local"));
  EXPECT_FALSE(mdnsNameMatches("other.local", "nas-box"));
  EXPECT_FALSE(mdnsNameMatches("nas-box.lan", "nas-box"));
  // An unknown machine name is empty and must not turn the bare suffix ".local" into a match.
  EXPECT_FALSE(mdnsNameMatches(".local", ""));
  EXPECT_FALSE(mdnsNameMatches("[fe80::1]:80", "nas-box"));
}

TEST_F(FrontDoor, WritesNeedTheHeader) {
  // The path does not exist, yet the answer is 403 and not 404: a write without X-TH is refused
  // before the route is looked up.
  auto w = call("POST", "/does/not/exist");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(err(w), "bad request");
  // The header's value counts too; anything like "yes" is treated as if it were absent.
  EXPECT_EQ(err(call("PUT", "/rapi/me", {{"X-TH", "yes"}})), "bad request");
  EXPECT_EQ(call("POST", "/does/not/exist", {{"X-TH", "1"}}).code, 404);
  EXPECT_EQ(call("GET", "/does/not/exist").code, 404);
}

TEST_F(FrontDoor, SetupRedirectsAndLocalRoutesStayLocal) {
  for (const char* peer : {"127.0.0.1:1", "10.100.0.7:1"}) {
    auto w = call("GET", "/setup", {}, peer);
    EXPECT_EQ(w.code, 302);
    EXPECT_EQ(w.sent.get("Location"), "/");
  }
  // The prefix is taken off to find the route and put back in Location; without it the browser
  // would be sent outside the proxied path.
  auto w = call("GET", "/tarnhold/setup", {{"X-TH-Prefix", "/tarnhold"}});
  EXPECT_EQ(w.code, 302);
  EXPECT_EQ(w.sent.get("Location"), "/tarnhold/");

  w = call("GET", "/local/status", {}, "10.100.0.7:1");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(err(w), "local only");
  // This path answers in plain text with a newline, where /local/status answers in JSON.
  w = call("GET", "/vaultin/abc", {}, "10.100.0.7:1");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.body, "local only\n");

  // Outside container mode the web admin is not here.
  w = call("POST", "/admin/logout", {{"X-TH", "1"}}, "10.100.0.7:1");
  // The request carries X-TH, so the 404 comes from the missing route and not from the write
  // check.
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(err(w), "not found: /admin/logout");
}

TEST_F(FrontDoor, ContainerModeAdminAndSetup) {
  test::EnvVar docker("TARNHOLD_DOCKER", "1");
  auto w = call("GET", "/admin/status", {}, "10.100.255.3:1");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(err(w), "lan only");
  EXPECT_EQ(err(call("GET", "/admin/status", {}, "198.18.0.1:1")), "lan only");
  // Only the absence of "lan only" is asserted: the request got past the address check, and what
  // the route then answers is not this test's concern.
  EXPECT_NE(err(call("GET", "/admin/status", {}, "192.168.1.20:1")), "lan only");

  w = call("GET", "/setup", {}, "192.168.1.20:1");
  EXPECT_EQ(w.code, 302);
  EXPECT_EQ(w.sent.get("Location"), "/");
  // In container mode /setup looks at the client's address. Outside it, the test above gets a
  // redirect even for a 10.100.x.x peer.
  w = call("GET", "/setup", {}, "10.100.255.3:1");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(err(w), "local only");
}

TEST_F(FrontDoor, PrefixFromAProxyOnThisMachineOnly) {
  // call() uses a loopback peer by default, which is what makes the prefix header count here.
  auto w = call("GET", "/tarnhold", {{"X-TH-Prefix", "/tarnhold"}});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, prefixRewrite(embedded::mainPage()));
  EXPECT_NE(w.body.find("\"/tarnhold/qrcode.js\""), std::string::npos);
  // With a prefix the host is not checked.
  EXPECT_EQ(call("GET", "/tarnhold/icon.png", {{"X-TH-Prefix", "/tarnhold"}, {"Host", "nas.example"}}).code, 200);

  // From another machine the header is ignored, so the prefix stays part of the path and the route
  // is unknown. The next request shows the other half: the page comes back without rewritten
  // paths.
  w = call("GET", "/tarnhold/", {{"X-TH-Prefix", "/tarnhold"}}, "10.100.0.7:1");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(err(w), "not found: /tarnhold/");
  w = call("GET", "/", {{"X-TH-Prefix", "/tarnhold"}}, "10.100.0.7:1");
  EXPECT_EQ(w.body, embedded::mainPage());
  // The prefix must end at a path boundary. "/tarnholder" starts with the same letters but is left
  // whole.
  EXPECT_EQ(err(call("GET", "/tarnholder", {{"X-TH-Prefix", "/tarnhold"}})), "not found: /tarnholder");

  // dsmPrefix() both returns the prefix and changes the request: "/tarnhold/a%20b?x=1" ends up
  // with the path "/a b" and the query "x=1".
  auto r = http::makeRequest("GET", "/tarnhold/a%20b?x=1", "", {{"X-TH-Prefix", "/tarnhold"}});
  EXPECT_EQ(dsmPrefix(*r), "/tarnhold");
  EXPECT_EQ(r->path, "/a b");
  EXPECT_EQ(r->rawQuery, "x=1");
}

TEST_F(FrontDoor, PrefixRewriteScansOnce) {
  // A path is rewritten only directly after an opening quote of any of the three kinds. "/rapi" is
  // matched as a mere beginning, so '/rapix changes too, while "/app/x" and href="/x" are not
  // known roots and stay. A lone "/" is changed after href= and inside xu().
  EXPECT_EQ(prefixRewrite("a('/rapi/x') `/rapi/${y}` \"/rapi\" \"/icon.png\" \"/qrcode.js\" '/health' "
                          "href=\"/\" xu('/') href=\"/x\" '/rapix \"/app/texts.js\" \"/app/x\""),
            "a('/tarnhold/rapi/x') `/tarnhold/rapi/${y}` \"/tarnhold/rapi\" \"/tarnhold/icon.png\" "
            "\"/tarnhold/qrcode.js\" '/tarnhold/health' href=\"/tarnhold/\" xu('/tarnhold/') href=\"/x\" "
            "'/tarnhold/rapix \"/tarnhold/app/texts.js\" \"/app/x\"");
  // Text that already has the prefix is left alone, because its quote is followed by /tarnhold and
  // not by a known root.
  EXPECT_EQ(prefixRewrite("'/tarnhold/rapi"), "'/tarnhold/rapi");
  EXPECT_EQ(prefixRewrite(""), "");
}

TEST_F(FrontDoor, MainPageShape) {
  std::string page(embedded::mainPage());
  std::regex plain("<script>");
  EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), plain), std::sregex_iterator()), 2);  // the head's script and the application's
  size_t q = page.find("\"/qrcode.js\"");
  ASSERT_NE(q, std::string::npos);
  // The quoted path is 12 characters long, so the search resumes right after the first hit and
  // proves there is no second one.
  EXPECT_EQ(page.find("/qrcode.js", q + 12), std::string::npos);
  // A marker left in the page would mean that a piece was not put in its place.
  EXPECT_EQ(page.find("<!-- include:"), std::string::npos);

  auto w = call("GET", "/remote.html", {}, "10.100.0.7:1");
  EXPECT_EQ(w.sent.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.sent.get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.body, page);
  // A PNG file starts with one non-text byte followed by the letters "PNG", hence the offset of 1.
  EXPECT_EQ(embedded::iconPNG().substr(1, 3), "PNG");
  EXPECT_NE(embedded::qrcodeJS().find("Licensed under the MIT license"), std::string::npos);
}

TEST_F(FrontDoor, PageIsGzippedForClientsThatTakeIt) {
  // The page is tried with and without the prefix because the two bodies differ: the compressed
  // form must be made from the rewritten page, not from the original.
  struct {
    Headers h;
    std::string want;
  } cases[] = {{{}, std::string(embedded::mainPage())},
               {{{"X-TH-Prefix", "/tarnhold"}}, prefixRewrite(embedded::mainPage())}};
  for (auto& c : cases) {
    Headers hz = c.h;
    hz.push_back({"Accept-Encoding", "gzip, deflate, br"});
    auto z = call("GET", c.h.empty() ? "/" : "/tarnhold", hz);
    EXPECT_EQ(z.code, 200);
    EXPECT_EQ(z.sent.get("Content-Encoding"), "gzip");
    EXPECT_EQ(z.sent.get("Vary"), "Accept-Encoding");
    // The length has to be that of the compressed bytes; the length of the page would leave the
    // client waiting for more.
    EXPECT_EQ(z.sent.get("Content-Length"), std::to_string(z.body.size()));
    EXPECT_LT(z.body.size(), c.want.size() / 2);
    EXPECT_EQ(gzipDecode(z.body), c.want);
    auto plain = call("GET", c.h.empty() ? "/" : "/tarnhold", c.h);
    EXPECT_FALSE(plain.sent.has("Content-Encoding"));
    // Vary is needed on the uncompressed reply as well. Otherwise a shared cache could keep one
    // form and hand it to clients that asked for the other.
    EXPECT_EQ(plain.sent.get("Vary"), "Accept-Encoding");
    EXPECT_EQ(plain.body, c.want);
  }
  // Minifying keeps every root path of the scripts reachable under the prefix.
  std::string pre = prefixRewrite(embedded::mainPage());
  for (const char* root : {"\"/rapi", "'/rapi", "`/rapi", "\"/health", "'/health", "xu(\"/\")", "xu('/')"})
    EXPECT_EQ(pre.find(root), std::string::npos) << root;
}

// The string tables and the views come as scripts of their own, which the page asks for by paths
// the prefix rewrite reaches; they are served like the page: gzipped for clients that take it and
// rewritten behind the prefix.
TEST_F(FrontDoor, ScriptsOfTheirOwn) {
  std::string page(embedded::mainPage());
  size_t at = page.find("\"/app/texts.js\"");
  ASSERT_NE(at, std::string::npos);
  // The string table is requested from the head, whereas the position of the views script is left
  // open.
  EXPECT_LT(at, page.find("</head>"));
  EXPECT_NE(page.find("\"/app/views.js\""), std::string::npos);
  std::string pre = prefixRewrite(page);
  for (const char* s : {"\"/tarnhold/app/texts.js\"", "\"/tarnhold/app/views.js\""})
    EXPECT_NE(pre.find(s), std::string::npos) << s;

  struct {
    const char* path;
    std::string_view body;
    const char* holds;
  } cases[] = {{"/app/texts.js", embedded::textsJS(), "thTexts"}, {"/app/views.js", embedded::viewsJS(), "thReq"}};
  for (auto& c : cases) {
    auto plain = call("GET", c.path);
    EXPECT_EQ(plain.code, 200) << c.path;
    EXPECT_EQ(plain.sent.get("Content-Type"), "application/javascript; charset=utf-8");
    EXPECT_EQ(plain.sent.get("Cache-Control"), "no-cache");
    EXPECT_FALSE(plain.sent.has("Content-Encoding"));
    EXPECT_EQ(plain.body, c.body);
    EXPECT_NE(plain.body.find(c.holds), std::string::npos) << c.path;
    // Both headers at once fix the order of work: rewrite first, compress second. Decoding must
    // therefore give the rewritten script.
    auto z = call("GET", std::string("/tarnhold") + c.path, {{"X-TH-Prefix", "/tarnhold"}, {"Accept-Encoding", "gzip"}});
    EXPECT_EQ(z.code, 200) << c.path;
    EXPECT_EQ(z.sent.get("Content-Encoding"), "gzip");
    EXPECT_EQ(z.sent.get("Vary"), "Accept-Encoding");
    EXPECT_EQ(gzipDecode(z.body), prefixRewrite(c.body)) << c.path;
  }
  // The views' requests reach the server behind the prefix too.
  EXPECT_NE(embedded::viewsJS().find("\"/rapi"), std::string::npos);
  EXPECT_EQ(prefixRewrite(embedded::viewsJS()).find("\"/rapi"), std::string::npos);
  // Like the page, they are not for a client without a role.
  test::EnvVar dev("TARNHOLD_DEV", "1");
  // Unlike /icon.png and /qrcode.js, which the page for refused clients may use, the views answer
  // such a client with an error.
  EXPECT_EQ(err(call("GET", "/app/views.js", {{"X-Dev-IP", "203.0.113.9"}})), "E:notTarnlume:");
}

TEST_F(FrontDoor, SplitPage) {
  // This variant of the page holds no inline scripts: each one is replaced by a reference to
  // /ext/s0.js or /ext/s1.js, numbered in page order.
  auto w = call("GET", "/ext.html");
  // The head's script and the application's.
  for (const char* ref : {"<script src=\"/ext/s0.js\"></script>", "<script src=\"/ext/s1.js\"></script>",
                          "<script src=\"/qrcode.js\" defer></script>"})
    EXPECT_NE(w.body.find(ref), std::string::npos) << ref;
  EXPECT_EQ(w.body.find("<script>"), std::string::npos);
  // The prefix header does not cause any rewriting in this variant.
  EXPECT_EQ(call("GET", "/ext.html", {{"X-TH-Prefix", "/tarnhold"}}).body.find("/tarnhold/"), std::string::npos);

  std::string first = call("GET", "/ext/s0.js").body;
  EXPECT_NE(first.find("thZoom"), std::string::npos);
  // The part after "s" is read as a whole number and the ".js" ending is optional, so "00", "+0"
  // and "-0" all name script 0.
  for (const char* p : {"/ext/s0", "/ext/s00.js", "/ext/s+0.js", "/ext/s-0.js"}) {
    auto x = call("GET", p);
    EXPECT_EQ(x.code, 200) << p;
    EXPECT_EQ(x.body, first) << p;
    EXPECT_EQ(x.sent.get("Content-Type"), "application/javascript; charset=utf-8");
  }
  EXPECT_NE(call("GET", "/ext/s1.js").body.find("/rapi/me"), std::string::npos);
  // With two scripts the valid numbers are 0 and 1. The rest covers one past the end, no number, a
  // negative one, letters and a number too large to hold.
  for (const char* p : {"/ext/s2.js", "/ext/s.js", "/ext/s-1.js", "/ext/sx.js", "/ext/s99999999999999999999.js"}) {
    auto x = call("GET", p);
    EXPECT_EQ(x.code, 404) << p;
    EXPECT_EQ(w.sent.get("X-Tarnhold"), "nas");
    EXPECT_EQ(x.body, R"({"error":"not found"})") << p;
  }
}

TEST_F(FrontDoor, ClientWithoutARole) {
  test::EnvVar dev("TARNHOLD_DEV", "1");
  Headers h = {{"X-Dev-IP", "8.8.8.8"}};
  // A browser opening the root gets a readable page with status 200 that shows its address, while
  // the API path below gets a JSON error with 403.
  auto w = call("GET", "/", h);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.sent.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("8.8.8.8"), std::string::npos);
  EXPECT_NE(w.body.find("/icon.png"), std::string::npos);

  w = call("GET", "/rapi/me", h);
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(err(w), "E:notTarnlume:");
  // Accepting text/html is enough to get the page instead of the JSON error, whatever the path.
  h.push_back({"Accept", "text/html,application/xhtml+xml"});
  EXPECT_EQ(call("GET", "/anything", h).code, 200);
  EXPECT_EQ(call("GET", "/icon.png", {{"X-Dev-IP", "8.8.8.8"}}).sent.get("Content-Type"), "image/png");
  EXPECT_EQ(call("GET", "/qrcode.js", {{"X-Dev-IP", "8.8.8.8"}}).code, 200);
  // A forged address in the page is shown escaped.
  EXPECT_EQ(call("GET", "/", {{"X-Dev-IP", "<b>x</b>"}}).body.find("<b>x</b>"), std::string::npos);
  EXPECT_EQ(logCount("擋下連線：8.8.8.8"), 1u);
}

TEST_F(FrontDoor, UnknownAddressIsLoggedOncePerMethodAndPath) {
  // The reply must stay the same on every repeat; only the log entry is held back. The POST after
  // the loop has the same path but gets a line of its own, since the method is part of what is
  // remembered.
  for (int i = 0; i < 1000; i++) {
    auto w = call("GET", "/missing/page");
    ASSERT_EQ(w.code, 404);
    ASSERT_EQ(err(w), "not found: /missing/page");
  }
  call("POST", "/missing/page", {{"X-TH", "1"}});
  EXPECT_EQ(logCount("找不到這個網址：GET /missing/page"), 1u);
  EXPECT_EQ(logCount("找不到這個網址：POST /missing/page"), 1u);
}

// A writer that fails the first time the status is sent, as a broken handler would.
struct FailingOnce : http::Recorder {
  bool failed = false;
  void writeHeader(int status) override {
    if (!failed) {
      // Set before the throw, so that the second call, made for the error reply, goes through to
      // the recorder.
      failed = true;
      throw std::runtime_error("boom");
    }
    Recorder::writeHeader(status);
  }
};

TEST_F(FrontDoor, UnexpectedFailureAnswersInternal) {
  auto r = http::makeRequest("GET", "/icon.png", "", {{"Host", "127.0.0.1"}});
  FailingOnce w;
  handle(w, *r);
  EXPECT_EQ(w.code, 500);
  // The client learns only "internal"; the text of the exception goes to the log.
  EXPECT_EQ(w.body, R"({"error":"internal"})");
  EXPECT_EQ(w.sent.get("Content-Length"), "");  // not the icon's length
  EXPECT_EQ(logCount("內部錯誤：boom"), 1u);
  // The failure must not stick: the next request for the same path is served normally.
  EXPECT_EQ(call("GET", "/icon.png").code, 200);
}

}  // namespace
