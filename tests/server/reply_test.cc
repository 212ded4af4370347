/*
 * Checks how errors and values turn into HTTP replies, and how request bodies turn into JSON, with
 * no server running. Handler helpers are called directly: http::makeRequest builds the request,
 * http::Recorder catches status, headers and body, and the tests compare these with exact values.
 * Errors go from code to status and text and then through writeErr; bodies go the other way, from
 * raw text to Json or to an API error.
 */
#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/errors.h"
#include "server/reply.h"
#include "support/apicall.h"
#include "support/tempdir.h"

using namespace th;

// A status given to the error itself wins over the one its code maps to: notPaired gives 401
// through E(), but 423 when built with 423. The text is "E:", code, ":" and detail, so the last
// colon stays when the detail is empty.
TEST(Errors, StatusByCodeAndOwnStatus) {
  struct {
    apiErr e;
    int status;
    const char* text;
  } cases[] = {
      {E("noShare"), 403, "E:noShare:"},  {E("tooMany"), 429, "E:tooMany:"},
      {E("busy"), 429, "E:busy:"},        {E("notPaired"), 401, "E:notPaired:"},
      {E("noPath"), 400, "E:noPath:"},    {E("userExists", "anna"), 400, "E:userExists:anna"},
      {apiErr("notPaired", "", 423), 423, "E:notPaired:"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(errStatus(c.e), c.status) << c.text;
    EXPECT_STREQ(c.e.what(), c.text);
  }
  EXPECT_EQ(errStatus(std::runtime_error("x")), 500);
}

TEST(Errors, FoundInsideNestedExceptions) {
  try {
    try {
      throw E("outside");
    } catch (...) {
      // The runtime_error is now the outer exception. Judged by that type alone it would give 500,
      // as in the test above; 403 needs the nested API error.
      std::throw_with_nested(std::runtime_error("wrapper"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(errStatus(e), 403);
  }
}

TEST(Reply, WriteErrForms) {
  test::DataDirFixture data;
  http::Recorder a;
  writeErr(a, E("noShare"));
  EXPECT_EQ(a.code, 403);
  EXPECT_EQ(a.body, R"({"error":"E:noShare:"})");
  EXPECT_EQ(a.sent.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.sent.get("Cache-Control"), "no-store");

  http::Recorder b;
  writeErr(b, std::runtime_error("disk gone"));
  EXPECT_EQ(b.code, 500);
  EXPECT_EQ(b.body, R"({"error":"disk gone"})");
  EXPECT_NE(data.readFile("tarnhold.log").find("錯誤：disk gone"), std::string::npos);
}

TEST(Reply, StatusKeyIsTakenOut) {
  http::Recorder w;
  writeJSON(w, Json{{"ok", true}, {"_status", 202}});
  EXPECT_EQ(w.code, 202);
  EXPECT_EQ(w.body, R"({"ok":true})");
}

TEST(Reply, GzipOnlyForLargeRepliesToClientsThatAcceptIt) {
  Json big = Json::array();
  while (dumpJson(big).size() < 40000) big.push_back("0123456789abcdef0123456789");
  // One string of 990 characters plus quotes and brackets makes 994 bytes, which must go out
  // uncompressed.
  Json small = Json::array({std::string(990, 'x')});
  auto run = [](const Json& v, const char* accept) {
    auto r = http::makeRequest("GET", "/rapi/x", "", {{"Accept-Encoding", accept}});
    http::Recorder w;
    writeJSONz(w, *r, v);
    return w;
  };
  auto z = run(big, "deflate, gzip;q=0.8, br");
  EXPECT_EQ(z.sent.get("Content-Encoding"), "gzip");
  EXPECT_EQ(z.sent.get("Vary"), "Accept-Encoding");
  // The body inflates back to the plain encoding.
  EXPECT_EQ(gzipDecode(z.body), dumpJson(big));

  auto plain = run(big, "br");
  EXPECT_FALSE(plain.sent.has("Content-Encoding"));
  EXPECT_FALSE(plain.sent.has("Vary"));
  auto tiny = run(small, "gzip");
  EXPECT_FALSE(tiny.sent.has("Content-Encoding"));
}

TEST(Reply, ReadBodyRefusesWhatDoesNotDecode) {
  // Worked depths: the refused case puts 65 arrays inside an object. The accepted one cuts one
  // bracket off each end of `deepest`, leaving 126 characters or 63 arrays, and the object around
  // them makes exactly 64 levels.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const std::string deepest = std::string(64, '[') + std::string(64, ']');
  struct {
    std::string body;
    std::string err;  // "" when it decodes to `want`
    Json want = Json();
  } cases[] = {
      {R"({"a":1,"b":"x"})", "", Json{{"a", 1}, {"b", "x"}}},
      {"", "", Json::object()},
      {" \r\n", "", Json::object()},
      {R"({"a":1} trailing)", "", Json{{"a", 1}}},
      {R"({"s":"[[[[{{{{"})", "", Json{{"s", "[[[[{{{{"}}},
      {"not json", "E:badAction:"},
      {R"({"on":true,,})", "E:badAction:"},
      {R"({"on":tr)", "E:badAction:"},
      {"[1,2]", "E:badAction:"},
      {R"({"a":)" + deep + "}", "E:badAction:"},
      {R"({"a":)" + deepest.substr(1, 126) + "}", "", Json{{"a", parseJson(deepest.substr(1, 126))}}},
      {R"({"a":")" + std::string(1 << 20, 'x') + R"("})", "E:tooBig:"},
  };
  for (auto& c : cases) {
    auto r = http::makeRequest("POST", "/rapi/x", c.body);
    std::string err;
    Json got;
    try {
      got = readBody(*r);
    } catch (const apiErr& e) {
      err = e.what();
      if (e.code == "tooBig") {
        EXPECT_EQ(errStatus(e), 413);
      }
    }
    EXPECT_EQ(err, c.err) << c.body.substr(0, 80);
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want) << c.body.substr(0, 80);
    }
  }
  // A route may name its own code for bad input.
  auto r = http::makeRequest("POST", "/rapi/x", "{");
  EXPECT_EQ(test::errOf([&] { readBody(*r, "badCode"); }), "E:badCode:");
  // The nesting limit holds for every decoder, before anything is built.
  EXPECT_THROW(parseJson(std::string(100000, '[') + std::string(100000, ']')), JsonTooDeep);
  EXPECT_NO_THROW(parseJson(deepest));
}

TEST(Reply, RequestMapReads) {
  // A value of another type reads as the empty value, not as an error or a conversion: the number
  // gives "" and the string gives false. The list reader drops the 1 and keeps "x".
  Json m = Json{{"s", "t"}, {"n", 2.0}, {"b", true}, {"l", Json::array({"x", 1})}};
  EXPECT_EQ(jstr(m, "s"), "t");
  EXPECT_EQ(jstr(m, "n"), "");
  EXPECT_EQ(jint(m, "n"), 2);
  EXPECT_TRUE(jbool(m, "b"));
  EXPECT_FALSE(jbool(m, "s"));
  EXPECT_EQ(jstrs(m, "l"), std::vector<std::string>{"x"});
}
