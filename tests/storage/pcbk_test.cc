/*
 * Exercises the PC backup API over real HTTP while the server runs in the test process, so tests
 * can change its state, clock and free-space reading directly. SetUp seeds four devices and puts a
 * small handler in front of pcbkClaim, pcbkDevice and pcbkAPI. Requests are built in layers:
 * sendChunks cuts a file and fills an Up, send turns that into one upload request, and call adds
 * the key or device header. Tests then compare the JSON reply and look at the files under pcDir.
 * The clock and free-space hooks outlast a single test, so TearDown resets them.
 */
#include "storage/pcbk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/text.h"
#include "files/bkdirs.h"
#include "files/index.h"
#include "files/trash.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/reply.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/env.h"
#include "support/noise.h"
#include "support/tempdir.h"

// The PC backup receiver in-process behind the platform's HTTP server on loopback: pairing
// and claims, PC names and paths, the have-check and the chunked upload with its temporaries.
namespace th {
namespace {

namespace fs = std::filesystem;
using test::noise;

std::string slurp(const std::string& p) { return readFile(p).data; }
// Sets the modification time to an exact second, because both the have-check and the sweep of old
// temporaries go by it.
void put(const std::string& p, const std::string& data, int64_t mtime) {
  fs::create_directories(fs::path(p).parent_path());
  // The temporary stream closes here, so its last write cannot change the time set afterwards.
  std::ofstream(p, std::ios::binary) << data;
  const struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

// The parameters of one chunk: total is the file size, cs the chunk size, n the number of chunks,
// idx the chunk sent and m the file's time. Some tests fill it by position in the order p, id,
// total, cs, n, idx, m, so the fields must keep this order.
struct Up {
  std::string p = "docs/a.bin", id = "upload1";
  int64_t total = 0, cs = 0, n = 0, idx = 0, m = 1'700'000'000;
  // The path is escaped since it can hold slashes and other special characters, while id goes in
  // as it is.
  std::string query() const {
    return "/rapi/pcbk/up?p=" + http::queryEscape(p) + "&total=" + std::to_string(total) + "&m=" + std::to_string(m) +
           "&idx=" + std::to_string(idx) + "&n=" + std::to_string(n) + "&cs=" + std::to_string(cs) + "&id=" + id;
  }
};

class Pcbk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(owner);
    fs::create_directories(amy);
    Json dev = Json::array();
    // An empty pcName or secret leaves the field out entirely, which gives a device that is not
    // paired. Only the hash of the secret is stored; a request carries the device id, a dot and
    // the plain secret, as in dOwner.pc-own.
    auto add = [&](const char* id, const char* role, const char* user, const std::string& folder, bool up,
                   const char* pcName, const char* secret) {
      Json d = {{"id", id}, {"name", std::string(id) + " browser"}, {"role", role}, {"hash", "h"},
                {"user", user}, {"folder", folder}, {"canUpload", up}};
      if (*pcName) d["pcName"] = pcName;
      if (*secret) d["pcKey"] = hashSecret(secret);
      dev.push_back(d);
    };
    // Tests reach devices by position, 0 for dOwner, 1 for dOwner2 and 2 for dAmy, so the order is
    // fixed. The two owner devices belong to the same person. dOwner and dNo start out paired, and
    // dNo may not upload.
    add("dOwner", "admin", "", "", true, "Den", "pc-own");
    add("dOwner2", "admin", "", "", true, "", "");
    add("dAmy", "guest", "ua", amy, true, "", "");
    add("dNo", "guest", "ub", amy, false, "Nope", "pc-no");
    Json st = {{"base", base},
               {"owner", {{"root", owner}}},
               {"users", {{{"id", "ua"}, {"name", "Amy"}, {"folder", amy}, {"canUpload", true}}}},
               {"devices", dev},
               {"lang", "en"}};
    // The state has to be in place before the server takes requests, since each device lookup
    // reads it.
    data.seedState(st.dump());
    pcDir = pcbkDir(owner) + "/Den";

    // Port 0 lets the system pick a free port, which is read back into base_ below.
    listener = http::Listener::open("127.0.0.1:0");
    httpd = std::make_unique<http::Server>([](http::ResponseWriter& w, http::Request& r) {
      try {
        if (r.path == "/rapi/pcbk/claim") {
          // Claims are answered before any device is looked up: the PC has no key yet, and the
          // nonce is all it can show.
          auto reply = pcbkClaim(jstr(pcbkPairBody(r), "nonce"));
          if (!reply) throw E("badAction");
          return writeJSON(w, *reply);
        }
        std::optional<Device> d;
        // The mere presence of the key header marks the caller as a PC, even if the key is wrong.
        // Otherwise X-Dev names the device directly, in place of a browser login. pcbkAPI gets
        // this flag because some actions are open to only one of the two.
        const bool pc = r.header.has("X-TH-PcBk");
        if (pc) {
          d = pcbkDevice(r.header.get("X-TH-PcBk"));
        } else {
          for (const Device& x : LoadState()->Devices)
            if (x.ID == r.header.get("X-Dev")) d = x;
        }
        // A key that was replaced or switched off finds no device and ends here as E:pcbkKey with
        // status 401.
        if (!d) throw E("pcbkKey", "", 401);
        if (!pcbkAPI(w, r, r.path, *d, pc)) writeJSON(w, {{"error", "404"}}, 404);
      } catch (const std::exception& e) {
        writeErr(w, e);
      }
    });
    httpd->serve(listener, nullptr);
    base_ = "http://127.0.0.1:" + std::to_string(listener->port());
  }
  void TearDown() override {
    if (listener) listener->close();
    // Both hooks are global. The test clock is a local variable of the test that sets it, so its
    // pointer must not stay behind for the next test.
    setPcbkFreeSpace(nullptr);
    setClock(nullptr);
  }

  // An empty key or dev sends no header at all, which matters because the handler decides by
  // presence.
  test::Response call(const std::string& path, const std::string& body, const std::string& key,
                      const std::string& dev = "") {
    test::Client c(base_);
    test::RequestOpts o;
    if (!key.empty()) o.headers.push_back({"X-TH-PcBk", key});
    if (!dev.empty()) o.headers.push_back({"X-Dev", dev});
    o.contentType = "application/octet-stream";
    return c.post(path, body, o);
  }
  Json callJ(const std::string& path, const Json& body, const std::string& key, const std::string& dev = "") {
    test::Response r = call(path, body.dump(), key, dev);
    return parseJson(r.body);
  }
  // An empty body becomes an object holding the status, so a failed comparison still shows what
  // came back.
  Json send(const Up& u, const std::string& bytes, const std::string& key = "dOwner.pc-own") {
    test::Response r = call(u.query(), bytes, key);
    return r.body.empty() ? Json{{"status", r.status}} : parseJson(r.body);
  }
  // Sends chunks of `file` cut at cs in the order given.
  Json sendChunks(Up u, const std::string& file, int64_t cs, const std::vector<int64_t>& order) {
    // u is a copy, so the caller's Up keeps its own total, cs and n and can be used again with
    // another chunk size.
    u.total = int64_t(file.size());
    u.cs = cs;
    // Rounds up: 100 bytes by 40 gives 139 / 40 = 3 chunks. An empty file would give 0 and is
    // raised to one chunk.
    u.n = std::max<int64_t>(1, (u.total + cs - 1) / cs);
    Json last;
    for (int64_t i : order) {
      u.idx = i;
      // substr stops at the end of the file, so chunk 2 of 100 bytes by 40 starts at 80 and holds
      // 20 bytes. Only the reply to the last chunk sent is returned.
      last = send(u, file.substr(size_t(i * cs), size_t(cs)));
    }
    return last;
  }
  // Looks in this one folder, not below it, and the folder must exist. The dash that ends the
  // prefix keeps names such as .tarnhold-pcx-keep out of the result.
  std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(".tarnhold-pc-", 0) == 0) out.push_back(e.path().filename());
    return out;
  }

  test::DataDirFixture data;
  test::TempDir tmp;
  // Members are initialised in the order they are declared, so tmp has to come before base, and
  // base before owner and amy. pcDir is filled in SetUp.
  std::string base = tmp.path() + "/base", owner = base + "/owner", amy = base + "/a", pcDir;
  std::shared_ptr<http::Listener> listener;
  // Members are destroyed in reverse order, so the server goes before the listener and before the
  // data and temporary folders.
  std::unique_ptr<http::Server> httpd;
  std::string base_;
};

TEST(PcbkNames, SafeNamesAndDestinations) {
  // Characters that Windows forbids in file names are replaced by their full-width forms and not
  // dropped, so names stay readable and distinct.
  EXPECT_EQ(pcbkSafeName(R"(a<b>c:d|e?f*g\h"i)"), "a＜b＞c：d｜e？f＊g＼h＂i");
  // Trailing dots and spaces are cut in any mix, which leaves nothing of a name made only of dots.
  EXPECT_EQ(pcbkSafeName("notes. . "), "notes");
  EXPECT_EQ(pcbkSafeName("..."), "");
}

TEST_F(Pcbk, PathsMapInsideThePCsFolderOnly) {
  // A copy of dOwner, so the PcName set at the end of the test does not reach the stored state.
  Device d = LoadState()->Devices[0];
  struct Case {
    // Each folder level is made safe by itself, so "a:b/c. " maps to two levels. Dot-dot is
    // refused even where it could be resolved, and so are names beginning with .tarnhold-, the
    // prefix of the receiver's own temporaries. A single name may be 255 bytes long; 256 is
    // refused.
    std::string p, want;  // want "" = refused
  } cases[] = {
      {"docs/a.txt", pcDir + "/docs/a.txt"},
      {"a:b/c. ", pcDir + "/a：b/c"},
      {"/abs", ""},
      {"a//b", ""},
      {".", ""},
      {"..", ""},
      {"x/../../y", ""},
      {".tarnhold-x", ""},
      {"ok/.tarnhold-pc-1.part", ""},
      {std::string(256, 'n'), ""},
      {std::string(255, 'n'), pcDir + "/" + std::string(255, 'n')},
      {"..  ", ""},  // becomes empty once made safe
      {std::string(1001, 'a'), ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(pcbkDest(d, c.p), c.want) << c.p;
  d.PcName = "..";
  EXPECT_EQ(pcbkDest(d, "a"), "");  // a stored name that is no single folder maps nothing
}

TEST_F(Pcbk, PickedNamesPerPerson) {
  // Works on a copy of the state, so renaming the first device here affects only the calls below.
  State s = *LoadState();
  Device owner2 = s.Devices[1], amyDev = s.Devices[2];
  s.Devices[0].PcName = "Office";
  // The comparison ignores case, but the result keeps the spelling that was asked for, so "office"
  // becomes "office-2" beside "Office".
  EXPECT_EQ(pcbkPickName(s, owner2, "office"), "office-2");  // taken by the owner's other device
  EXPECT_EQ(pcbkPickName(s, amyDev, "Office"), "Office");     // another person
  EXPECT_EQ(pcbkPickName(s, s.Devices[0], "Office"), "Office");  // its own name is no conflict
  EXPECT_EQ(pcbkPickName(s, owner2, "a/b"), "a－b");
  // An empty name and one with a leading dot both fall back to the same default name.
  EXPECT_EQ(pcbkPickName(s, owner2, ""), "電腦");
  EXPECT_EQ(pcbkPickName(s, owner2, ".x"), "電腦");
  // Surrounding spaces go and the question mark takes its full-width form.
  EXPECT_EQ(pcbkPickName(s, owner2, "  pc?  "), "pc？");
  // The limit counts characters, not bytes: 70 letters are cut to 60.
  EXPECT_EQ(runeCount(pcbkPickName(s, owner2, std::string(70, 'z'))), 60u);
}

TEST_F(Pcbk, PairingParksTheReplyForOneClaimFor600Seconds) {
  const std::string nonce = "N0nce_0123456789abcdefgh";
  // A request with a nonce comes from the browser, and the exact comparison shows that its reply
  // leaves out the key. The key is parked under the nonce until the PC claims it.
  Json r = callJ("/rapi/pcbk/key", {{"name", "Office"}, {"nonce", nonce}}, "", "dOwner2");
  const std::string dirName = fs::path(pcbkDir(owner)).filename();
  EXPECT_EQ(r, (Json{{"ok", true}, {"name", "Office"}, {"dir", dirName + "/Office"}})) << r;
  // The PC sends neither key nor device header here, only the nonce.
  Json got = callJ("/rapi/pcbk/claim", {{"nonce", nonce}}, "");
  ASSERT_TRUE(got.contains("key")) << got;
  EXPECT_EQ(got["name"], "Office");
  EXPECT_EQ(got["account"], "dOwner2 browser");
  // The key begins with the device id and a dot, from which the device can be found again.
  EXPECT_EQ(got["key"].get<std::string>().rfind("dOwner2.", 0), 0u);
  // The first claim used up the parked reply, so the same nonce now gets the answer for one that
  // nobody has paired yet.
  EXPECT_EQ(callJ("/rapi/pcbk/claim", {{"nonce", nonce}}, ""), (Json{{"wait", true}}));
  EXPECT_EQ(callJ("/rapi/pcbk/status", {}, got["key"])["name"], "Office");

  // Expired after 600 s, whether claimed or not.
  TestClock clk(now());
  setClock(&clk);
  ASSERT_EQ(callJ("/rapi/pcbk/key", {{"nonce", nonce}}, "", "dAmy")["ok"], true);
  // One second past the limit. An expired nonce also gets the plain wait answer, so the caller
  // cannot tell it from an unknown one.
  clk.advance(std::chrono::seconds(601));
  EXPECT_EQ(callJ("/rapi/pcbk/claim", {{"nonce", nonce}}, ""), (Json{{"wait", true}}));
  // Malformed nonces are an error and not a wait, so a PC does not go on asking for something that
  // can never arrive.
  for (const char* bad : {"short", "has space in it 0123456789", ""})
    EXPECT_EQ(callJ("/rapi/pcbk/claim", {{"nonce", bad}}, "")["error"], "E:badAction:") << bad;
  EXPECT_EQ(callJ("/rapi/pcbk/key", {{"nonce", "bad!"}}, "", "dAmy")["error"], "E:badAction:");
  EXPECT_EQ(call("/rapi/pcbk/key", std::string(5000, ' '), "", "dAmy").status, 400);  // over 4096 bytes
}

TEST_F(Pcbk, PairingAgainReplacesTheKeyAndKeepsTheName) {
  // Without a nonce nothing is parked and the key comes back in the reply itself.
  Json k1 = callJ("/rapi/pcbk/key", {{"name", "Laptop"}}, "", "dAmy");
  ASSERT_TRUE(k1.contains("key")) << k1;
  EXPECT_EQ(k1["dir"], fs::path(pcbkDir(amy)).filename().string() + "/Laptop");
  EXPECT_EQ(k1["account"], "Amy");
  // The device already has a name that matches, so the stored spelling wins over the new one and
  // the existing folder stays in use.
  Json k2 = callJ("/rapi/pcbk/key", {{"name", "laptop"}}, "", "dAmy");  // the same name ignoring case
  EXPECT_EQ(k2["name"], "Laptop");
  // Each pairing replaces the stored key, so the earlier one stops working at once.
  EXPECT_EQ(callJ("/rapi/pcbk/status", {}, k1["key"])["error"], "E:pcbkKey:");
  EXPECT_EQ(callJ("/rapi/pcbk/status", {}, k2["key"])["name"], "Laptop");
  EXPECT_EQ(callJ("/rapi/pcbk/key", {}, "", "dNo")["error"], "E:noUpload:");
  // A PC's key cannot be used to create another key, and in the next check a browser cannot call
  // the PC's own status route.
  EXPECT_EQ(callJ("/rapi/pcbk/key", {}, k2["key"])["error"], "E:badAction:");
  EXPECT_EQ(callJ("/rapi/pcbk/status", {}, "", "dAmy")["error"], "E:badAction:");
  // Switching off drops the key but leaves the PC's name on the device, which the last check of
  // this test relies on.
  EXPECT_EQ(callJ("/rapi/pcbk/off", {}, k2["key"]), (Json{{"ok", true}}));
  EXPECT_EQ(callJ("/rapi/pcbk/status", {}, k2["key"])["error"], "E:pcbkKey:");
  EXPECT_EQ(callJ("/rapi/pcbk/key", {}, "", "dAmy")["name"], "Laptop");  // the folder is reused
}

TEST_F(Pcbk, PlusInTheNameBecomesASpaceWithItsFolder) {
  mutate([](State& s) { s.Devices[0].PcName = "My+PC"; });
  const std::string dir = pcbkDir(owner);
  put(dir + "/My+PC/old.txt", "o", 1'700'000'000);
  // The status call itself does the renaming, of the folder on disk as well as of the stored name,
  // so the two stay in step.
  EXPECT_EQ(callJ("/rapi/pcbk/status", {}, "dOwner.pc-own")["name"], "My PC");
  EXPECT_EQ(slurp(dir + "/My PC/old.txt"), "o");
  EXPECT_EQ(LoadState()->Devices[0].PcName, "My PC");

  // With a folder of the new name already there, nothing changes.
  mutate([](State& s) { s.Devices[0].PcName = "Big+PC"; });
  put(dir + "/Big+PC/x", "x", 1'700'000'000);
  // With both folders present a rename would have to mix two backups, so the stored name and the
  // folder keep their plus sign.
  fs::create_directories(dir + "/Big PC");
  EXPECT_EQ(callJ("/rapi/pcbk/status", {}, "dOwner.pc-own")["name"], "Big+PC");
  EXPECT_TRUE(pathExists(dir + "/Big+PC/x"));
}

TEST_F(Pcbk, HaveCheck) {
  const int64_t m = 1'700'000'000;
  // The times may differ by up to 2 seconds: same.txt at m + 2 counts as present, off3.txt at m +
  // 3 is needed again.
  put(pcDir + "/a/same.txt", "12345", m + 2);
  put(pcDir + "/a/off3.txt", "12345", m + 3);
  put(pcDir + "/a/big.jpg", "12345", m);
  // The reply refers to items by position. Item 0 is present and appears in neither list, 1 to 4
  // are needed, and 5 to 7 are bad for their path, negative size and a size one byte over 20 GiB.
  // mediaNew counts new.mp4 alone: big.jpg already exists, and new.txt is neither picture nor
  // video.
  Json items = Json::array({{{"p", "a/same.txt"}, {"s", 5}, {"m", m}},
                            {{"p", "a/off3.txt"}, {"s", 5}, {"m", m}},
                            {{"p", "a/big.jpg"}, {"s", 6}, {"m", m}},   // changed picture: needed, not new
                            {{"p", "new.mp4"}, {"s", 1}, {"m", m}},     // new video
                            {{"p", "new.txt"}, {"s", 1}, {"m", m}},
                            {{"p", "../x"}, {"s", 1}, {"m", m}},
                            {{"p", "neg"}, {"s", -1}, {"m", m}},
                            {{"p", "huge"}, {"s", 21'474'836'481}, {"m", m}}});
  Json r = callJ("/rapi/pcbk/check", {{"items", items}}, "dOwner.pc-own");
  EXPECT_EQ(r, (Json{{"need", {1, 2, 3, 4}}, {"bad", {5, 6, 7}}, {"mediaNew", 1}})) << r;

  // A bad path or size above only marks its own item, but a wrong type, a cut document or deep
  // nesting refuses the whole request.
  for (const std::string& body : {std::string(R"({"items":[{"p":1}]})"), std::string(R"({"items":{}})"),
                                  std::string(R"({"items":[{"s":1.5}]})"), std::string("[1]"),
                                  std::string(R"({"items":[)"), std::string(R"({"items":[)") + std::string(100, '[')})
    EXPECT_EQ(parseJson(call("/rapi/pcbk/check", body, "dOwner.pc-own").body)["error"], "E:badAction:") << body;
  Json many = Json::array();
  for (int i = 0; i < 5001; i++) many.push_back({{"p", "f"}, {"s", 1}, {"m", m}});
  EXPECT_EQ(callJ("/rapi/pcbk/check", {{"items", many}}, "dOwner.pc-own")["error"], "E:badAction:");
  // Dropping one entry brings the list from 5001 to the allowed 5000. All entries name the same
  // missing file and each is still reported, so duplicates are not merged.
  many.erase(many.begin());
  EXPECT_EQ(callJ("/rapi/pcbk/check", {{"items", many}}, "dOwner.pc-own")["need"].size(), 5000u);
  // One byte over 8 MiB; the body is refused for its size.
  EXPECT_EQ(call("/rapi/pcbk/check", std::string(8'388'609, ' '), "dOwner.pc-own").status, 400);
}

TEST_F(Pcbk, ChunkLimits) {
  struct Case {
    const char* what;
    std::string query;
    // The number of bytes really sent, which may differ on purpose from the length the query
    // implies.
    size_t len;
    std::string want;  // the reply's "error", or "ok"
  };
  // Takes the numbers as text so that a row can also pass an empty value or something like 1e2.
  auto q = [](const std::string& total, const std::string& cs, const std::string& n, const std::string& idx,
              const std::string& id = "upload1") {
    return "/rapi/pcbk/up?p=a.bin&m=1700000000&total=" + total + "&cs=" + cs + "&n=" + n + "&idx=" + idx +
           "&id=" + id;
  };
  // The three numbers must agree: 100 by 40 means exactly 3 chunks of 40, 40 and 20 bytes. The
  // rows over a limit keep the rest consistent, so only that limit can refuse them. For example,
  // 21474836481 bytes by 16 MiB are 1280 full chunks and one byte, which gives n 1281 and a last
  // chunk of length 1.
  const Case cases[] = {
      {"first of three", q("100", "40", "3", "0"), 40, "ok"},
      {"last of three", q("100", "40", "3", "2"), 20, "ok"},
      {"two chunks for 100 by 40", q("100", "40", "2", "0"), 40, "E:badAction:"},
      {"a last chunk of 40", q("100", "40", "3", "2"), 40, "E:badAction:"},
      {"cs 0", q("100", "0", "3", "0"), 40, "E:badAction:"},
      {"cs of 16 MiB", q("16777216", "16777216", "1", "0"), 16777216, "ok"},
      {"cs over 16 MiB", q("16777217", "16777217", "1", "0"), 16777217, "E:badAction:"},
      {"n over the limit", q("1048577", "1", "1048577", "0"), 1, "E:badAction:"},
      {"total over 20 GiB", q("21474836481", "16777216", "1281", "1280"), 1, "E:badAction:"},
      {"id of 5", q("100", "40", "3", "0", "abcde"), 40, "E:badAction:"},
      {"id with a slash", q("100", "40", "3", "0", "abc%2Fdef"), 40, "E:badAction:"},
      {"idx = n", q("100", "40", "3", "3"), 20, "E:badAction:"},
      {"negative idx", q("100", "40", "3", "-1"), 40, "E:badAction:"},
      {"not a number", q("1e2", "40", "3", "0"), 40, "E:badAction:"},
      {"missing value", q("100", "", "3", "0"), 40, "E:badAction:"},
      {"Content-Length not the chunk's", q("100", "40", "3", "1"), 39, "E:badAction:"},
      {"bad path", "/rapi/pcbk/up?p=..&m=1&total=1&cs=1&n=1&idx=0&id=upload1", 1, "E:badName:"},
  };
  for (const Case& c : cases) {
    Json r = parseJson(call(c.query, std::string(c.len, 'x'), "dOwner.pc-own").body);
    // Any reply without an error counts as ok, whether the file is finished or still waits for
    // chunks.
    EXPECT_EQ(r.contains("error") ? r["error"].get<std::string>() : "ok", c.want) << c.what << " " << r;
  }
  // The key is valid here and the layout correct, so the refusal comes from the missing upload
  // right alone.
  EXPECT_EQ(parseJson(call(q("1", "1", "1", "0"), "x", "dNo.pc-no").body)["error"], "E:noUpload:");
}

TEST_F(Pcbk, ChunksInAnyOrderFinishOnceAndReplaceIntoTheTrash) {
  const std::string file = noise(100, 1);
  Up u;
  // Takes away a kick that may already be pending, so the wait further down can only see the one
  // from the finished upload.
  chans().mirrorKick.wait(std::chrono::milliseconds(0));
  // The last chunk goes first. Chunk 1 is still missing, so the reply is a plain ok and the data
  // stays in temporaries that only their owner can read.
  EXPECT_EQ(sendChunks(u, file, 40, {2, 0}), (Json{{"ok", true}}));
  for (const std::string& t : temporaries(pcDir + "/docs"))
    EXPECT_EQ(fs::status(pcDir + "/docs/" + t).permissions(), fs::perms::owner_read | fs::perms::owner_write) << t;
  EXPECT_EQ(sendChunks(u, file, 40, {1}), (Json{{"done", true}, {"replaced", false}}));
  const std::string d = pcDir + "/docs/a.bin";
  EXPECT_EQ(slurp(d), file);
  struct stat st {};
  ::stat(d.c_str(), &st);
  // The finished file is opened to others with mode 0644, unlike its temporaries, and takes the
  // time sent by the PC.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_mtim.tv_sec, u.m);
  EXPECT_TRUE(temporaries(pcDir + "/docs").empty());
  EXPECT_TRUE(chans().mirrorKick.wait(std::chrono::seconds(30)));

  // The PC may repeat a chunk whose reply it lost. The finished file already matches in size and
  // time, so the chunk is skipped and no new temporary is begun.
  EXPECT_EQ(sendChunks(u, file, 40, {1}), (Json{{"done", true}, {"skipped", true}}));
  EXPECT_TRUE(temporaries(pcDir + "/docs").empty());

  const std::string changed = noise(70, 2);
  // A later time and another id make this a new version; its 70 bytes by 64 give chunks of 64 and
  // 6.
  u.m += 60;
  u.id = "upload2";
  EXPECT_EQ(sendChunks(u, changed, 64, {0, 1}), (Json{{"done", true}, {"replaced", true}}));
  EXPECT_EQ(slurp(d), changed);
  bool inTrash = false;
  // The old version is looked for by content, so the test does not depend on the name it gets in
  // the trash.
  for (auto& e : fs::recursive_directory_iterator(ownTrashDir(LoadState()->Devices[0])))
    if (e.is_regular_file() && slurp(e.path()) == file) inTrash = true;
  EXPECT_TRUE(inTrash);

  // An empty file is one chunk of length 0; a folder at the destination is refused.
  Up e;
  e.p = "empty.txt";
  // total 0 with cs 1 and n 1 is the accepted layout for an empty file.
  EXPECT_EQ(send(Up{e.p, "upload3", 0, 1, 1, 0, e.m}, ""), (Json{{"done", true}, {"replaced", false}}));
  EXPECT_EQ(fs::file_size(pcDir + "/empty.txt"), 0u);
  fs::create_directories(pcDir + "/taken/dir");
  EXPECT_EQ(send(Up{"taken/dir", "upload4", 1, 1, 1, 0, e.m}, "x")["error"], "E:badName:");
  EXPECT_TRUE(temporaries(pcDir + "/taken").empty());
}

TEST_F(Pcbk, ResumeWithAnotherLayoutStartsAfresh) {
  const std::string file = noise(100, 3);
  Up u;
  EXPECT_EQ(sendChunks(u, file, 50, {1}), (Json{{"ok", true}}));  // bytes 50..99 under cs 50
  // The PC resumes the same id with chunks of 40: chunk 1 of the old layout must not count.
  EXPECT_EQ(sendChunks(u, file, 40, {0, 2}), (Json{{"ok", true}}));
  // Under cs 40 chunk 1 is bytes 40 to 79. Had the old chunk 1, bytes 50 to 99, been counted, the
  // call before would have finished the file without bytes 40 to 49.
  EXPECT_EQ(sendChunks(u, file, 40, {1}), (Json{{"done", true}, {"replaced", false}}));
  EXPECT_EQ(slurp(pcDir + "/docs/a.bin"), file);

  // The file changed on the PC (another time) under the same id and layout.
  const std::string v2 = noise(100, 4);
  // The first part of the test left a finished file at this path, so the time moves well past the
  // 2 second tolerance to keep the chunks from being skipped.
  u.m += 100;
  u.id = "upload9";
  EXPECT_EQ(sendChunks(u, file, 40, {0, 1}), (Json{{"ok", true}}));
  Up v = u;
  v.m += 1;
  // Chunks 0 and 1 came with the earlier time. If they still counted, this chunk would complete a
  // file mixed from two versions; a plain ok shows that they were dropped.
  EXPECT_EQ(sendChunks(v, v2, 40, {2}), (Json{{"ok", true}}));
  EXPECT_EQ(sendChunks(v, v2, 40, {0, 1}), (Json{{"done", true}, {"replaced", true}}));
  EXPECT_EQ(slurp(pcDir + "/docs/a.bin"), v2);
}

TEST_F(Pcbk, FreeSpaceIsCheckedAtTheFirstChunkOnly) {
  // Static, so the lambda below can read it without a capture and each later assignment takes
  // effect at once.
  static int64_t freeBytes = 0;
  setPcbkFreeSpace([](const std::string&) { return freeBytes; });
  const std::string file = noise(100, 5);
  Up u;
  u.total = 100;
  u.cs = 40;
  u.n = 3;
  // The first chunk needs room for the whole file plus 209,715,200 bytes (200 MiB) in reserve.
  // This is one byte short, and the exact sum further down is enough.
  freeBytes = 100 + 209'715'200 - 1;
  EXPECT_EQ(send(u, file.substr(0, 40))["error"], "E:diskFull:");
  u.idx = 1;
  EXPECT_EQ(send(u, file.substr(40, 40)), (Json{{"ok", true}}));  // a resumed chunk is not refused
  u.idx = 0;
  freeBytes = 100 + 209'715'200;
  EXPECT_EQ(send(u, file.substr(0, 40)), (Json{{"ok", true}}));
  freeBytes = 0;  // unknown: no refusal
  u.idx = 2;
  EXPECT_EQ(send(u, file.substr(80)), (Json{{"done", true}, {"replaced", false}}));
}

// A body that ends before its Content-Length: uploadGap, and nothing is written.
TEST_F(Pcbk, ShortChunkBodyWritesNothing) {
  Up u;
  u.total = 100;
  u.cs = 40;
  u.n = 3;
  // A plain socket is used so that the announced length and the bytes sent can differ.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(listener->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Announces 40 bytes, the right size for chunk 0, but sends only 10.
  const std::string req = "POST " + u.query() +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-TH-PcBk: dOwner.pc-own\r\nContent-Length: 40\r\n\r\n0123456789";
  // After the send only the writing side is shut down: the server sees the body end early, while
  // its reply can still be read.
  ASSERT_EQ(::send(s, req.data(), req.size(), 0), ssize_t(req.size()));
  ::shutdown(s, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (ssize_t k; (k = ::recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(k));
  ::close(s);
  EXPECT_NE(reply.find("E:uploadGap:"), std::string::npos) << reply;
  // Not even the folder was created, so the body is read in full before the disk is touched.
  EXPECT_FALSE(pathExists(pcDir + "/docs"));
}

TEST_F(Pcbk, TwoLastChunksAtOncePutTheFileInPlaceOnce) {
  const std::string file = noise(300, 6);
  Up u;
  // With chunk 0 stored, the two threads send the two missing chunks, and whichever is recorded
  // second has to finish the file.
  ASSERT_EQ(sendChunks(u, file, 100, {0}), (Json{{"ok", true}}));
  Json r1, r2;
  std::thread t1([&] { r1 = sendChunks(u, file, 100, {1}); });
  std::thread t2([&] { r2 = sendChunks(u, file, 100, {2}); });
  t1.join();
  t2.join();
  const Json done = {{"done", true}, {"replaced", false}}, more = {{"ok", true}};
  // Exactly one reply may say done. Two would mean the file was put in place twice, none that both
  // chunks believed the other was missing.
  EXPECT_TRUE((r1 == done && r2 == more) || (r1 == more && r2 == done)) << r1 << r2;
  EXPECT_EQ(slurp(pcDir + "/docs/a.bin"), file);
  // A second placement would have moved the first copy to the trash, so the trash must be absent
  // or empty.
  EXPECT_FALSE(pathExists(ownTrashDir(LoadState()->Devices[0])) &&
               !fs::is_empty(ownTrashDir(LoadState()->Devices[0])));
}

TEST_F(Pcbk, StaleTemporariesGoWhenAnotherFileFinishes) {
  const int64_t t = now();
  const std::string dir = pcDir + "/docs";
  // The ages lie on both sides of the limit: 25 hours is removed, 23 hours stays, since that
  // upload may still be resumed. The .got.part file goes the same way as the data.
  put(dir + "/.tarnhold-pc-old25.part", "x", t - 25 * 3600);
  put(dir + "/.tarnhold-pc-old25.got.part", "x", t - 25 * 3600);
  put(dir + "/.tarnhold-pc-new23.part", "x", t - 23 * 3600);
  // Just as old but with a different prefix, so the sweep must leave it alone.
  put(dir + "/.tarnhold-pcx-keep", "x", t - 25 * 3600);
  ASSERT_EQ(sendChunks(Up{}, "hello", 5, {0})["done"], true);
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{".tarnhold-pc-new23.part"});
  EXPECT_TRUE(pathExists(dir + "/.tarnhold-pcx-keep"));
}

TEST_F(Pcbk, CaptionsForThePCsOwnFiles) {
  const int64_t m = 1'700'000'000;
  put(pcDir + "/pics/cat.jpg", "jpeg", m);
  put(pcDir + "/docs/memo.txt", "memo", m);
  put(pcDir + "/docs/plain.txt", "text", m);
  // Each item takes another path: a caption of 400 letters that is trimmed and cut to 300, a
  // refusal that still has tags, a refusal with nothing to store, and a file that does not exist.
  // The first two make up saved, the third is counted nowhere, and the last is listed as missing.
  Json r = callJ("/rapi/pcbk/aicap",
                 {{"by", "mac:Small-VL"},
                  {"items",
                   {{{"p", "pics/cat.jpg"}, {"caption", " " + std::string(400, 'c') + " "}, {"tags", "cat"}},
                    {{"p", "docs/memo.txt"}, {"caption", ""}, {"tags", "memo"}, {"refused", true}},
                    {{"p", "docs/plain.txt"}, {"caption", ""}, {"tags", ""}, {"refused", true}},
                    {{"p", "gone.jpg"}, {"caption", "x"}}}}},
                 "dOwner.pc-own");
  EXPECT_EQ(r, (Json{{"saved", 2}, {"kept", 0}, {"missing", {"gone.jpg"}}})) << r;
  // The index is loaded before the lock is taken; the shared lock is then held while its entries
  // are read.
  idxLoad();
  std::shared_lock l(idx().mu);
  auto entry = [&](const std::string& p) {
    auto it = idx().entries.find(p);
    return it == idx().entries.end() ? nullptr : it->second;
  };
  ASSERT_TRUE(entry(pcDir + "/pics/cat.jpg"));
  EXPECT_EQ(entry(pcDir + "/pics/cat.jpg")->Caption, std::string(300, 'c'));
  EXPECT_FALSE(entry(pcDir + "/pics/cat.jpg")->CapNo);
  ASSERT_TRUE(entry(pcDir + "/docs/memo.txt"));
  EXPECT_TRUE(entry(pcDir + "/docs/memo.txt")->CapNo);  // refused, with tags only
  EXPECT_FALSE(entry(pcDir + "/docs/plain.txt"));          // nothing to store: skipped
  // The log check no longer needs the index, so the lock is released first.
  l.unlock();
  EXPECT_NE(data.readFile("tarnhold.log").find("AI 描述：dOwner browser 的「Den」寫了 2 張說明（保留原本的 0 張、找不到 1 張）"),
            std::string::npos);
}

// In container mode a finished file and the folders made for it belong to the root's owner.
TEST_F(Pcbk, ContainerModeHandsTheFileToTheRootsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files over";
  // Gives the root folder an owner other than the user running the test, so files merely left with
  // their creator would be noticed.
  ASSERT_EQ(::chown(owner.c_str(), 4321, 4321), 0);
  test::EnvVar docker("TARNHOLD_DOCKER", "1");
  ASSERT_EQ(sendChunks(Up{}, "hello", 5, {0})["done"], true);
  struct stat st {};
  // Goes from the file up to the backup folder. SetUp creates none of these, so the upload made
  // each of them and has to hand over each one.
  for (const std::string& p : {pcDir + "/docs/a.bin", pcDir + "/docs", pcDir, pcbkDir(owner)}) {
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 4321u) << p;
  }
}

}  // namespace
}  // namespace th
