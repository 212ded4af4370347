#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "household/backup.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"
#include "support/timescale.h"

// Phone backup against an unlucky or hostile phone: names with NUL, silent connections,
// a storage base on another file system, early replies to large pieces, two phones
// finishing one photo at once, many connections, and stalled upload slots.
namespace th::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kShot = 1718000000;
constexpr int64_t kMiB = 1 << 20;

std::string pattern(int64_t n, char seed) {
  std::string s(size_t(n), '\0');
  for (int64_t i = 0; i < n; i++) s[size_t(i)] = char(seed + (i * 7 + i / 4096) % 61);
  return s;
}

Json pinRec(const std::string& pin) {
  std::string salt = "0123456789abcdef";
  return {{"salt", bytesToB64(salt)}, {"hash", bytesToB64(pbkdf2Sha256(pin, salt, 1000, 32))}, {"iter", 1000},
          {"set", 1}, {"digits", true}};
}

// A raw request: the headers of a backup POST, with Content-Length `len`.
std::string backupHead(const std::string& query, int64_t len, const std::string& cookie = "dMei.s-dMei") {
  return "POST /rapi/app/backup?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-TH: 1\r\nCookie: th=" + cookie +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
}

class BackupFaultsE2E : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.path() + "/data";
  std::string base = std::getenv("TH_BK_BASE") ? std::getenv("TH_BK_BASE") : tmp.path() + "/base";
  std::string mei = base + "/mei";
  std::unique_ptr<ServerProc> srv;

  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(mei);
    Json dev = [](const std::string& id) {
      return Json{{"id", id},   {"name", "n-" + id}, {"role", "guest"},   {"hash", hashSecret("s-" + id)},
                  {"user", "u1"}, {"folder", ""},      {"canUpload", true}};
    }("dMei");
    dev["folder"] = mei;
    Json dev2 = dev;
    dev2["id"] = "dMei2";
    dev2["hash"] = hashSecret("s-dMei2");
    Json st = {{"base", base},
               {"users", Json::array({{{"id", "u1"}, {"name", "Mei"}, {"folder", mei}, {"canUpload", true}}})},
               {"lanDirect", false},
               {"lanMig", true},
               {"lang", "en"},
               {"pins", {{"u1", pinRec("975318")}}},
               {"devices", Json::array({dev, dev2})}};
    std::ofstream(data + "/state.json") << st.dump();
    ServerProc::Options o;
    o.dataDir = data;
    srv = std::make_unique<ServerProc>(o);
  }

  std::unique_ptr<Client> phone(const std::string& id = "dMei") {
    auto c = std::make_unique<Client>(srv->base());
    c->setCookie("th", id + ".s-" + id);
    c->defaultHeaders = {{"X-TH", "1"}};
    c->timeoutMs = 120000;
    EXPECT_EQ(c->post("/rapi/pin/unlock", R"({"code":"975318"})", RequestOpts{{}, "application/json"}).status, 200);
    return c;
  }
  Json send(Client& c, const std::string& query, const std::string& bytes) {
    Response r = c.post("/rapi/app/backup?" + query, bytes, RequestOpts{{}, "application/octet-stream"});
    Json j = r.body.empty() ? Json() : parseJson(r.body);
    if (j.is_object()) j["_status"] = r.status;
    return j;
  }
  std::string chunkQ(const std::string& id, const std::string& name, int64_t total, int64_t cs, int64_t idx) {
    return "id=" + id + "&name=" + name + "&total=" + std::to_string(total) + "&cs=" + std::to_string(cs) +
           "&n=" + std::to_string((total + cs - 1) / cs) + "&idx=" + std::to_string(idx) + "&time=" + std::to_string(kShot);
  }
  std::string offQ(const std::string& id, const std::string& name, int64_t total, int64_t off) {
    return "id=" + id + "&name=" + name + "&total=" + std::to_string(total) + "&offset=" + std::to_string(off) +
           "&time=" + std::to_string(kShot);
  }
  std::string monthDir() { return mei + "/Photos/iPhone Backup/" + bkMonth(kShot); }
  std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(".upload-", 0) == 0) out.push_back(e.path());
    return out;
  }
};

TEST_F(BackupFaultsE2E, ControlCharactersInNamesAreRefusedAtOnce) {
  auto c = phone();
  for (std::string q : {"name=%00", "name=x.jpg%00.php", "name=a.jpg&dest=shared&album=Trip%00x", "name=a%0A.jpg"}) {
    auto t0 = Clock::now();
    Json r = send(*c, "id=upload-nul1&total=3&offset=0&time=1&" + q, "abc");
    EXPECT_EQ(r.value("error", ""), "E:badName:") << q;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 10) << q;
  }
  Json ok = send(*c, offQ("upload-nul1", "x.jpg", 3, 0), "abc");
  EXPECT_EQ(ok.value("path", ""), monthDir() + "/x.jpg") << ok;
}

TEST_F(BackupFaultsE2E, ASilentPieceDoesNotBlockTheResume) {
  const std::string video = pattern(3 * kMiB, 'a');
  auto c = phone();
  RawConn silent("127.0.0.1", srv->port());
  ASSERT_TRUE(silent.send(backupHead(offQ("upload-quiet", "MOV.mov", 3 * kMiB, 0), 2 * kMiB) + video.substr(0, kMiB)));
  // The phone asks where to go on (a piece at a later offset) while the first connection is silent.
  int64_t have = -1;
  for (int i = 0; i < 200 && have != kMiB; i++) {
    Json gap = send(*c, offQ("upload-quiet", "MOV.mov", 3 * kMiB, 2 * kMiB), video.substr(2 * kMiB));
    ASSERT_EQ(gap["_status"], 409) << gap;
    have = gap.value("have", int64_t(-1));
    if (have != kMiB) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(have, kMiB);
  Json done = send(*c, offQ("upload-quiet", "MOV.mov", 3 * kMiB, kMiB), video.substr(kMiB));
  ASSERT_EQ(done.value("path", ""), monthDir() + "/MOV.mov") << done;
  EXPECT_EQ(readFile(monthDir() + "/MOV.mov"), video);
}

TEST_F(BackupFaultsE2E, ALargePieceAtAnOldOffsetGetsItsReply) {
  auto c = phone();
  ASSERT_EQ(send(*c, offQ("upload-old1", "BIG.mov", 40 * kMiB, 0), "0123456789").value("ok", false), true);
  RawConn raw("127.0.0.1", srv->port());
  const std::string piece = pattern(16 * kMiB, 'k');
  // The whole piece goes out before anything is read, as a phone's upload task does.
  ASSERT_TRUE(raw.send(backupHead(offQ("upload-old1", "BIG.mov", 40 * kMiB, 5), 16 * kMiB) + piece));
  std::string reply = raw.recv(30000, "}");
  EXPECT_NE(reply.find("HTTP/1.1 409"), std::string::npos) << reply.substr(0, 200);
  EXPECT_NE(reply.find(R"("have":10)"), std::string::npos) << reply.substr(0, 400);
}

TEST_F(BackupFaultsE2E, TwoPhonesFinishingOnePhotoStoreItOnce) {
  auto a = phone("dMei"), b = phone("dMei2");
  for (int i = 0; i < 50; i++) {
    const std::string name = "RACE_" + std::to_string(i) + ".jpg", photo = pattern(20000 + i, 'r');
    Json ra, rb;
    std::thread ta([&] { ra = send(*a, chunkQ("upload-ra" + std::to_string(i), name, int64_t(photo.size()), kMiB, 0), photo); });
    std::thread tb([&] { rb = send(*b, chunkQ("upload-rb" + std::to_string(i), name, int64_t(photo.size()), kMiB, 0), photo); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra.value("skipped", false) + rb.value("skipped", false), 1) << name << ra << rb;
  }
  int files = 0;
  for (auto& e : fs::directory_iterator(monthDir())) {
    EXPECT_EQ(e.path().filename().string().find("-2"), std::string::npos) << e.path();
    files++;
  }
  EXPECT_EQ(files, 50);
}

TEST_F(BackupFaultsE2E, ManyConnectionsShareFourChunkBuffers) {
  const int64_t cs = 16 * kMiB;
  const std::string chunk = pattern(cs, 'm');
  std::vector<std::thread> phones;
  std::atomic<int> ok{0};
  for (int p = 0; p < 16; p++)
    phones.emplace_back([&, p] {
      auto c = phone();
      for (int k = 0; k < 2; k++) {
        Json r = send(*c, chunkQ("upload-mem" + std::to_string(p), "M" + std::to_string(p) + ".mov", 4 * cs, cs, k), chunk);
        if (r.value("ok", false)) ok++;
      }
    });
  for (auto& t : phones) t.join();
  EXPECT_EQ(ok.load(), 32);
  long peak = peakRssKiB(srv->pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 80 * 1024) << peak << " KiB";
}

TEST_F(BackupFaultsE2E, StalledSlotsAreTakenBackInOrder) {
  // The 60 s inactivity limit at a tenth: 6 s. The ninth upload waits out one round of
  // stalled slots, never two.
  srv.reset();
  ServerProc::Options o;
  o.dataDir = data;
  o.env = timeScaled(0.1);
  srv = std::make_unique<ServerProc>(o);
  const int64_t cs = 4 * kMiB;
  auto c = phone();
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int p = 0; p < 8; p++) {
    stalled.push_back(std::make_unique<RawConn>("127.0.0.1", srv->port()));
    // A stall within what the server's socket buffer holds: bytes still queued on the
    // phone's side would reach the server as fresh ones once it reads.
    ASSERT_TRUE(stalled.back()->send(backupHead(chunkQ("upload-st" + std::to_string(p), "S.mov", 2 * cs, cs, 0), cs) +
                                     std::string(size_t(32 * 1024), 's')));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the ninth comes last
  auto t0 = Clock::now();
  Json r = send(*c, chunkQ("upload-ninth", "N.jpg", 1000, kMiB, 0), std::string(1000, 'n'));
  double waited = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(r.value("path", ""), monthDir() + "/N.jpg") << r;
  EXPECT_LT(waited, 11.5);
  for (auto& s : stalled) {
    std::string reply = s->recv(60000, "}");
    EXPECT_NE(reply.find("E:uploadGap:"), std::string::npos) << reply.substr(0, 200);
    EXPECT_TRUE(s->waitClosed(20000));
  }
}

// The storage base on a file system of its own (a small tmpfs): the finish copies, and a
// copy that fails or was cut off by a kill leaves nothing behind.
TEST_F(BackupFaultsE2E, AFinishOnAnotherFileSystem) {
  if (!std::getenv("TH_BK_BASE")) {
    // Runs itself again with the base on a fresh tmpfs of a private mount namespace.
    const std::string dir = tmp.path() + "/tmpfs-base";
    const char* src = std::getenv("TH_SRC");
    ASSERT_TRUE(src);
    std::string cmd = "TH_BK_BASE=" + dir + " " + std::string(src) + "/scripts/mntns-run --tmpfs " + dir +
                      "=24M -- /proc/" + std::to_string(::getpid()) +
                      "/exe --gtest_filter=BackupFaultsE2E.AFinishOnAnotherFileSystem > " + tmp.path() + "/inner.log 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << readFile(tmp.path() + "/inner.log");
    return;
  }
  const std::string photo = pattern(8 * kMiB, 'f');
  auto c = phone();
  for (int k = 0; k < 7; k++)
    ASSERT_EQ(send(*c, chunkQ("upload-disk1", "D.mov", 8 * kMiB, kMiB, k), photo.substr(size_t(k * kMiB), kMiB))
                  .value("ok", false),
              true);
  // A full disk: the finish fails, nothing is left in the month folder, and the chunks stay.
  {
    std::ofstream filler(base + "/filler", std::ios::binary);
    filler << std::string(size_t(20 * kMiB), 'z');
  }
  Json fail = send(*c, chunkQ("upload-disk1", "D.mov", 8 * kMiB, kMiB, 7), photo.substr(7 * kMiB));
  EXPECT_EQ(fail["_status"], 500) << fail;
  EXPECT_TRUE(leftovers(monthDir()).empty());
  fs::remove(base + "/filler");
  // A copy cut off by a kill leaves a temporary file: the next start removes it.
  std::ofstream(monthDir() + "/.upload-AbCd1234.tmp") << "partial";
  ::kill(srv->pid(), SIGKILL);
  srv->waitExit(20000);
  srv->start();
  for (int i = 0; i < 200 && !leftovers(monthDir()).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(leftovers(monthDir()).empty());
  c = phone();  // a new process: unlocked again
  // The retry of the unanswered chunk finishes the file: the others are not sent again.
  Json done = send(*c, chunkQ("upload-disk1", "D.mov", 8 * kMiB, kMiB, 7), photo.substr(7 * kMiB));
  ASSERT_EQ(done.value("path", ""), monthDir() + "/D.mov") << done;
  EXPECT_EQ(readFile(monthDir() + "/D.mov"), photo);
}

}  // namespace
}  // namespace th::test
