/*
 * Checks how byte ranges are parsed and how content is served under range and conditional headers.
 * The serve helper builds a request for a fixed 20-byte text with a fixed modification time, runs
 * serveContent into a Recorder and returns it, so a test needs only to state headers and compare
 * status, body and sent headers. Tables cover the parser and the conditional rules, and the last
 * test covers the choice of content type.
 */
#include <gtest/gtest.h>

#include "base/http/serve.h"

namespace th::http {
namespace {

const std::string kBody = "0123456789abcdefghij";  // 20 bytes
const int64_t kMod = 1700000000;

// An Etag has to be on the writer before serveContent runs, since that is where the conditional
// checks find the tag to compare with. An empty etag leaves the header out.
Recorder serve(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET",
               std::string etag = "") {
  auto r = makeRequest(method, "/f.txt", "", std::move(headers));
  Recorder w;
  if (!etag.empty()) w.header().set("Etag", etag);
  // The callback writes the len bytes that start at off, so the body holds just the slices
  // serveContent asked for.
  serveContent(w, *r, "f.txt", kMod, int64_t(kBody.size()), kBody,
               [](ResponseWriter& out, int64_t off, int64_t len) { out.write(kBody.substr(size_t(off), size_t(len))); });
  return w;
}

// A wanted range is {start, length} for a size of 20. "bytes=5-" gives {5, 15}, "bytes=-3" starts
// at 20 - 3 = 17, and "bytes=15-99" is cut at the end to {15, 5}. A range outside the content is
// skipped if another one fits, and is an error if none does.
TEST(ParseRange, Table) {
  struct Case {
    std::string header;
    std::vector<ByteRange> want;
    std::string err;
  } cases[] = {
      {"", {}, ""},
      {"bytes=0-4", {{0, 5}}, ""},
      {"bytes=5-", {{5, 15}}, ""},
      {"bytes=-3", {{17, 3}}, ""},
      {"bytes=-50", {{0, 20}}, ""},
      {"bytes=15-99", {{15, 5}}, ""},
      {"bytes= 0-1 , 3-4", {{0, 2}, {3, 2}}, ""},
      {"bytes=0-1,,30-40", {{0, 2}}, ""},
      {"bytes=20-", {}, "invalid range: failed to overlap"},
      {"bytes=-0", {}, "invalid range: failed to overlap"},
      {"bytes=5-2", {}, "invalid range"},
      {"bytes=x-2", {}, "invalid range"},
      {"bytes=3", {}, "invalid range"},
      {"items=0-1", {}, "invalid range"},
      {"bytes=--1", {}, "invalid range"},
  };
  for (auto& c : cases) {
    RangeParse p = parseRange(c.header, 20);
    EXPECT_EQ(p.error, c.err) << c.header;
    EXPECT_EQ(p.ranges, c.want) << c.header;
  }
}

TEST(ServeContent, WholeSingleRangeAndHead) {
  Recorder whole = serve({});
  EXPECT_EQ(whole.code, 200);
  EXPECT_EQ(whole.body, kBody);
  EXPECT_EQ(whole.sent.get("Content-Length"), "20");
  EXPECT_EQ(whole.sent.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.sent.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(whole.sent.get("Content-Type"), "text/plain; charset=utf-8");

  Recorder one = serve({{"Range", "bytes=2-5"}});
  EXPECT_EQ(one.code, 206);
  EXPECT_EQ(one.body, "2345");
  EXPECT_EQ(one.sent.get("Content-Range"), "bytes 2-5/20");
  EXPECT_EQ(one.sent.get("Content-Length"), "4");

  // HEAD answers with the status and length that GET would give, but without a body.
  Recorder head = serve({{"Range", "bytes=2-5"}}, "HEAD");
  EXPECT_EQ(head.code, 206);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.sent.get("Content-Length"), "4");

  Recorder post = serve({{"Range", "bytes=2-5"}}, "POST");  // ranges only for GET and HEAD
  EXPECT_EQ(post.code, 200);
  EXPECT_EQ(post.body, kBody);
}

TEST(ServeContent, MultipleRangesAreMultipart) {
  // "-2" means the last two bytes, so the parts are 0-1 ("01") and 18-19 ("ij").
  Recorder w = serve({{"Range", "bytes=0-1,-2"}});
  EXPECT_EQ(w.code, 206);
  std::string ct = w.sent.get("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u) << ct;
  // The boundary is taken from the reply, and the expected body is then built around it.
  std::string b = ct.substr(ct.find('=') + 1);
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                     "\r\n--" + b + "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nij" +
                     "\r\n--" + b + "--\r\n";
  EXPECT_EQ(w.body, want);
  EXPECT_EQ(w.sent.get("Content-Length"), std::to_string(want.size()));
  // Ranges that add up to more than the content get the content once, whole.
  Recorder over = serve({{"Range", "bytes=0-15,5-19"}});
  EXPECT_EQ(over.code, 200);
  EXPECT_EQ(over.body, kBody);
}

TEST(ServeContent, UnsatisfiableRangeIs416) {
  Recorder w = serve({{"Range", "bytes=40-50"}});
  EXPECT_EQ(w.code, 416);
  // A well-formed range past the end tells the client the real size. The malformed "9-1" below
  // gets the same status without this header.
  EXPECT_EQ(w.sent.get("Content-Range"), "bytes */20");
  EXPECT_EQ(w.body, "invalid range: failed to overlap\n");
  Recorder bad = serve({{"Range", "bytes=9-1"}});
  EXPECT_EQ(bad.code, 416);
  EXPECT_FALSE(bad.sent.has("Content-Range"));
}

TEST(ServeContent, ConditionalRequests) {
  // Ten seconds either side of kMod, well clear of the one-second resolution of HTTP dates.
  std::string at = httpDate(kMod), before = httpDate(kMod - 10), after = httpDate(kMod + 10);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string etag;
    int code;
  } cases[] = {
      {{{"If-Modified-Since", at}}, "", 304},
      {{{"If-Modified-Since", after}}, "", 304},
      {{{"If-Modified-Since", before}}, "", 200},
      {{{"If-Modified-Since", "garbage"}}, "", 200},
      {{{"If-None-Match", "\"v1\""}}, "\"v1\"", 304},
      {{{"If-None-Match", "W/\"v1\""}}, "\"v1\"", 304},
      {{{"If-None-Match", "\"v2\""}, {"If-Modified-Since", at}}, "\"v1\"", 200},  // the tag decides
      {{{"If-Match", "\"v2\""}}, "\"v1\"", 412},
      {{{"If-Match", "*"}}, "\"v1\"", 200},
      {{{"If-Unmodified-Since", before}}, "", 412},
      {{{"If-Unmodified-Since", after}}, "", 200},
      {{{"Range", "bytes=0-0"}, {"If-Range", at}}, "", 206},
      {{{"Range", "bytes=0-0"}, {"If-Range", before}}, "", 200},
      {{{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, "\"v1\"", 206},
      {{{"Range", "bytes=0-0"}, {"If-Range", "\"v0\""}}, "\"v1\"", 200},
      {{{"Range", "bytes=0-0"}, {"If-Range", "W/\"v1\""}}, "W/\"v1\"", 200},  // weak tags never match for ranges
  };
  // An unreadable date is ignored, so "garbage" gives 200. If-None-Match compares weakly, which is
  // why W/"v1" matches "v1" there, but If-Range needs a strong match and otherwise falls back to
  // the whole content.
  for (auto& c : cases) {
    Recorder w = serve(c.headers, "GET", c.etag);
    EXPECT_EQ(w.code, c.code) << c.headers[0].first << ": " << c.headers[0].second;
    // A 304 has no body, and here must not announce a length either.
    if (w.code == 304) {
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.sent.has("Content-Length"));
    }
  }
}

TEST(ServeContent, TypeFromExtensionThenSniffing) {
  EXPECT_EQ(mimeByExt("a/B.JPG"), "image/jpeg");
  EXPECT_EQ(mimeByExt("movie.mp4"), "video/mp4");
  EXPECT_EQ(mimeByExt("noext"), "");
  EXPECT_EQ(detectContentType("<!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(detectContentType("\x89PNG\r\n\x1a\nxxxx"), "image/png");
  // The explicit length keeps the leading NUL byte, which would otherwise end the literal at once.
  EXPECT_EQ(detectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
  EXPECT_EQ(detectContentType("plain words"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace th::http
