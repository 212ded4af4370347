/*
 * Tests the describing of photos by a model that runs on this machine: model choice, system check,
 * settings file, rounds of work and downloads. The hardware and support functions get their facts
 * as arguments. NasRound installs a fake llama-server and hooks, then calls nasAIRound itself; a
 * round returns the delay before the next one, and the tests read its effects from nasLiveGet, the
 * index, the settings and the log. NasDownload builds on it and serves model files from a local
 * nginx. The index, leases, device register and live state belong to the process, so the fixture
 * resets them before and after each test.
 */
#include "ai/nas.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <shared_mutex>

#include "ai/devreg.h"
#include "ai/lease.h"
#include "ai/scope.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "files/index.h"
#include "files/indexer.h"
#include "host/sysinfo.h"
#include "media/image.h"
#include "media/media_support.h"
#include "server/config.h"
#include "server/state.h"
#include "support/jumpclock.h"
#include "support/proc.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "vlm/nginx_site.h"

using namespace th;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr uint64_t GiB = 1ULL << 30;

// A ram of 0 leaves s.mem unset, which stands for a machine whose memory is unknown rather than
// one that has none.
nasHWInfo machine(uint64_t ram, const std::string& cpu, const std::string& arch = "amd64") {
  SysInfo s;
  if (ram) s.mem = MemInfo{ram, ram / 2};
  s.cpu.name = cpu;
  s.cpu.cores = 4;
  return nasHWFrom(s, 4, "linux", arch);
}

// "16b" and the empty ID are asked for as well, and must be refused whatever the memory.
std::vector<std::string> allowed(uint64_t ram) {
  std::vector<std::string> out;
  for (const char* id : {"2b", "4b", "8b", "16b", ""})
    if (nasModelAllowed(id, ram)) out.push_back(id);
  return out;
}

TEST(NasHardware, LevelsReasonsAndModelChoice) {
  using V = std::vector<std::string>;
  // The limits are tested to the byte. 6,174,015,488 bytes are 5.75 GiB: one byte less is "low"
  // with 2b as the automatic model, though 4b may still be chosen. At 15 GiB - 1 the model 8b is
  // still refused. Unknown memory counts as "weak", not "low", and arm64 is a weak processor
  // whatever its name says.
  struct Case {
    uint64_t ram;
    std::string cpu, arch, level, automatic;
    V why, allowed;
  } cases[] = {
      {4 * GiB, "Intel(R) Core(TM) i5-1235U", "amd64", "low", "2b", {"ram", "noGpu"}, {"2b"}},
      {0, "Intel(R) Core(TM) i5-1235U", "amd64", "weak", "4b", {"noGpu"}, {"2b", "4b"}},
      {16 * GiB, "Intel(R) Celeron(R) N5105 @ 2.00GHz", "amd64", "weak", "4b", {"weakCpu", "noGpu"},
       {"2b", "4b", "8b"}},
      {8 * GiB, "Cortex-A76", "arm64", "weak", "4b", {"weakCpu", "noGpu"}, {"2b", "4b"}},
      {8 * GiB, "AMD Ryzen 7 5800U", "arm64", "weak", "4b", {"weakCpu", "noGpu"}, {"2b", "4b"}},
      {6'174'015'487, "x", "amd64", "low", "2b", {"ram", "noGpu"}, {"2b", "4b"}},
      {6'174'015'488, "x", "amd64", "weak", "4b", {"noGpu"}, {"2b", "4b"}},
      {15 * GiB - 1, "x", "amd64", "weak", "4b", {"noGpu"}, {"2b", "4b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ram) + " " + c.cpu + " " + c.arch);
    nasHWInfo hw = machine(c.ram, c.cpu, c.arch);
    EXPECT_EQ(hw.Level, c.level);
    EXPECT_EQ(hw.Why, c.why);
    EXPECT_EQ(allowed(c.ram), c.allowed);
    EXPECT_EQ(nasModelFor({}, hw).ID, c.automatic);
  }
  // The admin's choice holds only where it is allowed; anything else is automatic.
  nasHWInfo big = machine(16 * GiB, "Intel(R) Celeron(R) N5105");
  EXPECT_EQ(nasModelFor({.Model = "8b"}, big).ID, "8b");
  EXPECT_EQ(nasModelFor({.Model = "8b"}, big).Tag, "qwen3-vl-8b");
  EXPECT_EQ(nasModelFor({.Model = "16b"}, big).ID, "4b");
  // 4 GiB allows nothing but 2b, so the choice of 8b falls back to the automatic model.
  EXPECT_EQ(nasModelFor({.Model = "8b"}, machine(4 * GiB, "x")).ID, "2b");
  EXPECT_EQ(nasModelFor({.Model = "2b"}, big).ID, "2b");

  // With 16 GiB the reason "ram" cannot come up, so the first reason shows whether the name was
  // taken for a weak processor.
  for (const char* cpu : {"Intel(R) Celeron(R) J4125 CPU @ 2.00GHz", "Intel(R) N100", "intel n100",
                          "Intel Atom C3558", "Realtek RTD1296", "Raspberry Pi 4", "AnnapurnaLabs Alpine"})
    EXPECT_EQ(machine(16 * GiB, cpu).Why.front(), "weakCpu") << cpu;
  // Neither N5105X nor an empty name counts as weak, which leaves noGpu as the first reason.
  for (const char* cpu : {"12th Gen Intel(R) Core(TM) i5-1235U", "Intel(R) Xeon(R) E-2334", "N5105X", ""})
    EXPECT_EQ(machine(16 * GiB, cpu).Why.front(), "noGpu") << cpu;
  // A 4 KB processor name is only a long name.
  EXPECT_EQ(machine(16 * GiB, std::string(4096, 'x')).Level, "weak");
}

TEST(NasHardware, MemoryInformationWithoutTotalIsUnknown) {
  SysInfo s;
  HostTexts t;
  t.cpuinfo = "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i5-1235U\n";
  // There is no MemTotal line. The other two figures must not be used in its place, so RAM stays 0
  // and the model is 4b as for unknown memory.
  t.meminfo = "MemFree:  1000 kB\nMemAvailable: 2000 kB\n";
  t.threads = 4;
  fillSysInfoFrom(s, t);
  nasHWInfo hw = nasHWFrom(s, 4, "linux", "amd64");
  EXPECT_EQ(hw.RAM, 0u);
  EXPECT_EQ(hw.Why, std::vector<std::string>{"noGpu"});
  EXPECT_GE(hw.Cores, 1);
  EXPECT_EQ(nasModelFor({}, hw).ID, "4b");
}

// Library folders made by the test: each library holds its version texts.
struct LibTree {
  test::TempDir root;
  // dir is appended to the root as it is and so has to begin with a slash. The NUL at the end
  // closes the last version text, as in the string table of a real library.
  void put(const std::string& dir, const std::string& name, const std::string& body) {
    fs::create_directories(root.path() + dir);
    std::ofstream(root.path() + dir + "/" + name, std::ios::binary) << body << '\0';
  }
  void likeThisMachine(const std::string& dir) {
    // The NUL is added as a character, because inside a plain literal it would end the string when
    // that is converted. The newest texts, 2.36 and 3.4.30, lie below the 2.38 and 3.4.32 that the
    // arm64 case reports as required.
    put(dir, "libc.so.6", std::string("GLIBC_2.34") + '\0' + "GLIBC_2.36");
    put(dir, "libstdc++.so.6", std::string("GLIBCXX_3.4.30"));
    put(dir, "libgomp.so.1", "GOMP_4.5");
    // Being there is enough for these two: the arm64 case does not list them although they hold no
    // version text.
    put(dir, "libssl.so.3", "");
    put(dir, "libcrypto.so.3", "");
  }
};

TEST(NasSupport, FirstFailingCheckWins) {
  LibTree t;
  t.likeThisMachine("/usr/lib/aarch64-linux-gnu");
  t.likeThisMachine("/usr/local/lib");
  const std::string r = t.root.path();
  // The rows follow the order of the checks. Docker is refused only when no NAS name is given, so
  // the qnap row gets as far as the architecture. The syno row passes although this tree has only
  // old libraries, so they do not count there.
  struct Case {
    bool docker;
    std::string nas, arch;
    bool musl;
    std::string reason, detail;
  } cases[] = {
      {true, "", "amd64", false, "docker", ""},
      {true, "qnap", "riscv64", false, "arch", "linux/riscv64"},
      {false, "", "riscv64", false, "arch", "linux/riscv64"},
      {false, "", "amd64", true, "musl", ""},
      {false, "", "arm64", false, "oldSystem", "libc.so.6 (GLIBC_2.38), libstdc++.so.6 (GLIBCXX_3.4.32)"},
      {true, "syno", "amd64", false, "", ""},
  };
  for (const Case& c : cases) {
    nasSupport s = nasSupportFor(c.docker, c.nas, "linux", c.arch, c.musl, r);
    EXPECT_EQ(s.ok, c.reason.empty()) << c.reason;
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(s.detail, c.detail);
  }
  LibTree none;
  fs::create_directories(none.root.path());
  // A library that is not found is listed by its name alone. One that is too old also gets the
  // required version in brackets.
  EXPECT_EQ(nasSupportFor(false, "", "linux", "amd64", false, none.root.path()).detail,
            "libc.so.6, libstdc++.so.6, libgomp.so.1, libssl.so.3, libcrypto.so.3");
  EXPECT_EQ(nasLibDirs("arm64", "/x").front(), "/x/lib/aarch64-linux-gnu");
  EXPECT_EQ(nasLibDirs("amd64", "").size(), 7u);
  // This part looks at the real root, so on amd64 the test passes only on a system whose own
  // libraries are new enough.
  if (nasArch() == "amd64") {
    nasSupport here = nasSupportFor(false, "", "linux", "amd64", false, "");
    EXPECT_TRUE(here.ok) << here.reason << " " << here.detail;
  }
}

TEST(NasSettings, FileFormAndBadInput) {
  test::DataDirFixture data;
  EXPECT_FALSE(nasAIGet().On);
  // Reading the defaults must not create the file.
  EXPECT_FALSE(fs::exists(data.file("nasai.json")));
  ASSERT_EQ(nasAIMutate([](nasAICfg& c) { c.On = true; }), "");
  // Compared byte for byte: empty fields are left out, while a done of 0 is written.
  EXPECT_EQ(data.readFile("nasai.json"), "{\n  \"on\": true,\n  \"done\": 0\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(data.file("nasai.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(nasAIMutate([](nasAICfg& c) {
              c.Model = "4b";
              c.Confirmed = "4b";
              // A negative TestSec is an unfinished speed test: it holds the first time until a
              // second one replaces it. It has to survive being saved and read.
              c.TestSec = -20.5;
              c.TestModel = "4b";
              c.TestAt = 7;
              c.Done = 3;
              c.Last = 9;
            }),
            "");
  json j = json::parse(data.readFile("nasai.json"));
  EXPECT_EQ(j, json::parse(R"({"on":true,"model":"4b","confirmed":"4b","testSec":-20.5,"testModel":"4b",
                               "testAt":7,"done":3,"last":9})"));

  // Text that is not a JSON object gives the defaults. Inside an object a field of the wrong type
  // loses only itself, and 1e300 is dropped because it does not fit an int. The unknown model
  // "16b" is kept as read, since nasModelFor decides whether a choice holds.
  struct Case {
    std::string text;
    bool on;
    std::string model;
    int done;
    double testSec;
  } cases[] = {
      {"not json", false, "", 0, 0},
      {"[1,2]", false, "", 0, 0},
      {R"({"on":true,"model":"16b"})", true, "16b", 0, 0},
      {R"({"on":true,"done":"many","testSec":-31.5})", true, "", 0, -31.5},
      {R"({"on":"yes","done":1e300,"model":7})", false, "", 0, 0},
      {R"({"on":true,"done":12,"testSec":"x"})", true, "", 12, 0},
  };
  for (const Case& c : cases) {
    test::writeBytes(data.file("nasai.json"), c.text);
    nasAICfg got = nasAIGet();
    EXPECT_EQ(got.On, c.on) << c.text;
    EXPECT_EQ(got.Model, c.model) << c.text;
    EXPECT_EQ(got.Done, c.done) << c.text;
    EXPECT_EQ(got.TestSec, c.testSec) << c.text;
  }
  // The next save writes a clean file.
  ASSERT_EQ(nasAIMutate([](nasAICfg& c) { c.Done++; }), "");
  // The last case left done at 12 and an unusable testSec in the file. The save turns 12 into 13
  // and leaves testSec out.
  EXPECT_EQ(json::parse(data.readFile("nasai.json")), json::parse(R"({"on":true,"done":13})"));
}

// The stand-in llama-server as the installed server, a consenting owner with photos indexed by a
// real pass, and the machine, support check, playback test and free space replaced.
struct NasRound : ::testing::Test {
  test::DataDirFixture data;
  test::TempDir disk;
  test::JumpClock clk;  // the model server's readiness wait needs a running clock
  std::string base = disk.path() + "/base", owner = base + "/owner";
  // This needs data, which is declared above it and therefore initialised first. The order of
  // these members matters.
  std::string vlm = data.file("tools/vlm");
  std::atomic<bool> play{false};
  // This machine is "weak" but allows 8b. With no model chosen the rounds use 4b, which is why
  // that name turns up throughout the tests.
  nasHWInfo hw = machine(16 * GiB, "12th Gen Intel(R) Core(TM) i5-1235U");
  // Once the queue is empty, the time that was really measured is kept.
  std::deque<double> secs;  // the seconds each description takes, in order
  // Called with the path just before each description, so that a test can look at the settings or
  // change something in the middle of a batch.
  std::function<void(const std::string&)> onDescribe;

  NasRound() {
    setClock(&clk);
    idxResetForTest();
    aiLeaseResetForTest();
    aiDevsResetForTest();
    nasResetForTest();
    // At -1 the load does not hold a round back. The pause test sets real percentages.
    cpuLoadPct = -1;
    fs::create_directories(owner);
    mutate([&](State& s) {
      s.Base = base;
      s.owner().Root = owner;
      s.owner().AICap = true;
    });
    fs::create_directories(vlm + "/bin");
    const std::string fake = fs::absolute(fs::path(test::binPath()).parent_path() / "fake-llama-server").string();
    EXPECT_TRUE(fs::exists(fake)) << fake;
    // The server is started through this link, so its mode, record and request files are found
    // beside the link in the test's own folder.
    fs::create_symlink(fake, vlm + "/bin/llama-server");
    const std::string weights = "weights-bytes";
    test::writeBytes(vlm + "/w.gguf", weights);
    // The .ok file holds the hash of the weights. Together with the list below, which gives no
    // address for the file, it lets a round find the model in place and go on without a download.
    test::writeBytes(vlm + "/w.gguf.ok", sha256Hex(weights));
    // Several of these hooks keep a pointer to the fixture, so no round may still be running when
    // it is destroyed.
    auto& h = nasTestHooks();
    h.hardware = [this] { return hw; };
    h.support = [] { return nasSupport{true, "", ""}; };
    h.playing = [this] { return play.load(); };
    // The comma expression first fills *free and then returns true.
    h.freeSpace = [](uint64_t* free, std::string*) { return *free = 100 * GiB, true; };
    // weights is captured by value because the hook is called long after this constructor has
    // returned.
    h.installer = [weights](vlm::Installer& inst) {
      inst.FileList = [weights](const vlm::Model&) {
        return std::vector<vlm::File>{{"w.gguf", "", sha256Hex(weights), int64_t(weights.size()), ""}};
      };
    };
    h.describe = [this](vlm::Proc& p, const std::string& path) {
      if (onDescribe) onDescribe(path);
      // The real function does the work and only its time is replaced. A failed description takes
      // no entry from secs.
      nasDescribed d = nasDescribe(p, path);
      if (d.err.empty() && !secs.empty()) {
        d.sec = secs.front();
        secs.pop_front();
      }
      return d;
    };
    nasAIMutate([](nasAICfg& c) { c.On = true; });
  }
  ~NasRound() override {
    nasResetForTest();
    idxResetForTest();
    aiLeaseResetForTest();
    aiDevsResetForTest();
    cpuLoadPct = -1;
    setClock(nullptr);
  }
  void mode(const json& m) { test::writeBytes(vlm + "/bin/fake-llama.json", m.dump()); }
  // Holds the arguments, the nice value and the pid that the fake server wrote down. Read the pid
  // before a round that may stop or replace the server.
  json record() { return json::parse(test::readFile(vlm + "/bin/fake-llama.record.json")); }
  // The fake server writes one line for each request. The count runs on through the whole test and
  // does not start again with each round.
  int chats() {
    std::string all = test::readFile(vlm + "/bin/fake-llama.requests.jsonl");
    return int(std::count(all.begin(), all.end(), '\n'));
  }
  // Signal 0 sends nothing and only asks whether the process exists. A pid of 0 or below would
  // address a whole group. A child that has ended still exists until it is waited for, so false
  // also shows that it was reaped.
  static bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }
  std::vector<std::string> photos(int n) {
    // Static, so it counts on through all tests of the process and no two batches get a picture of
    // the same width.
    static int batch = 0;
    fs::remove_all(owner);
    // Each batch its own bytes: the indexer takes a file of the same size and time for one
    // that moved, captions and all.
    const std::string jpeg = encodeJPEG(test::gradient(96 + batch, 64), 80);
    const std::string dir = owner + "/b" + std::to_string(batch++);
    fs::create_directories(dir);
    std::vector<std::string> out;
    // The files of a batch share their bytes, so the times an hour apart are what keeps the
    // indexer from taking one for another.
    for (int i = 0; i < n; i++) {
      out.push_back(dir + "/p" + std::to_string(i) + ".jpg");
      test::writeBytes(out.back(), jpeg);
      // Newest first: p0 is the newest.
      fs::last_write_time(out.back(), fs::file_time_type::clock::now() - std::chrono::hours(i + 1));
    }
    // The index is emptied first, so the pass sees only the new batch, and the entries come from
    // real files.
    idxResetForTest();
    idxUpdate();
    return out;
  }
  static std::shared_ptr<IdxEntry> entry(const std::string& path) {
    std::shared_lock l(idx().mu);
    return idx().entries.at(path);
  }
  std::string log() { return data.readFile("tarnhold.log"); }
  static std::string st() { return nasLiveGet().State; }
};

TEST_F(NasRound, DescribesStoresAndStopsTheIdleServer) {
  auto files = photos(3);
  mode({{"contents", {R"({"caption":"A gradient.","keywords":["gradient","test"]})"}}});
  EXPECT_EQ(nasAIRound(), 2s);
  EXPECT_EQ(st(), "working");
  EXPECT_EQ(chats(), 3);
  for (const std::string& f : files) {
    auto e = entry(f);
    EXPECT_EQ(e->Caption, "A gradient.") << f;
    EXPECT_EQ(e->Tags, "gradient test");
    EXPECT_EQ(e->CapBy, "nas:qwen3-vl-4b");
    EXPECT_TRUE(e->CapDev);
  }
  bool listed = false;
  for (const Json& d : aiDevList())
    if (d["id"] == "nas") {
      listed = true;
      EXPECT_EQ(d["name"], "Tarnhold");
      EXPECT_EQ(d["n"], 3);
      EXPECT_EQ(d["model"], "qwen3-vl-4b");
    }
  EXPECT_TRUE(listed);
  const nasAICfg cfg = nasAIGet();
  EXPECT_EQ(cfg.Done, 3);
  // The test clock keeps running, so times are compared with a minute's tolerance.
  EXPECT_NEAR(double(cfg.Last), double(now()), 60);
  // The fake server answers quickly, so the speed test passes and confirms the model without the
  // admin.
  EXPECT_EQ(cfg.Confirmed, "4b");
  EXPECT_EQ(cfg.TestModel, "4b");
  const nasLive l = nasLiveGet();
  EXPECT_EQ(l.Session, 3);
  EXPECT_EQ(l.NGL, "0");
  // This still says 3 after the round, while the log line checked below already has 0 left.
  EXPECT_EQ(l.Pending, 3);

  // The server: nice 19, one thread less than the machine has, context 4096, no offload.
  const json rec = record();
  EXPECT_EQ(rec["nice"], 19);
  // hardware_concurrency may return 0 when the number is unknown. The max below keeps the expected
  // thread count at 1 or more.
  const int logical = int(std::thread::hardware_concurrency());
  std::vector<std::string> args = rec["args"];
  // Gives the value after the first k, or "absent" when the option is missing or is the last
  // argument.
  auto arg = [&](const std::string& k) {
    auto it = std::find(args.begin(), args.end(), k);
    return it == args.end() || it + 1 == args.end() ? std::string("absent") : *(it + 1);
  };
  EXPECT_EQ(arg("-t"), std::to_string(std::max(1, logical - 1)));
  EXPECT_EQ(arg("-c"), "4096");
  EXPECT_EQ(arg("-ngl"), "0");
  // The path is made from the model's catalogue name, not from the w.gguf that the installer hook
  // lists.
  EXPECT_EQ(arg("-m"), vlm + "/Qwen3VL-4B-Instruct-Q4_K_M.gguf");
  const int pid = rec["pid"];
  EXPECT_TRUE(alive(pid));
  // The average varies from run to run, so the text before it and the text after it are looked for
  // separately.
  EXPECT_NE(log().find("AI 描述（這台）：nas:qwen3-vl-4b 寫了 3 個（平均 "), std::string::npos) << log();
  EXPECT_NE(log().find("秒一個，還有 0 個）"), std::string::npos);

  // Nothing left: idle, the server kept until it has had nothing to do for 10 minutes.
  EXPECT_EQ(nasAIRound(), 180s);
  EXPECT_EQ(st(), "idle");
  EXPECT_TRUE(alive(pid));
  // 601 seconds go just past the 10 minutes without work, so this round finds the server due to be
  // stopped.
  clk.jump(601s);
  EXPECT_EQ(nasAIRound(), 180s);
  EXPECT_EQ(st(), "idle");
  EXPECT_FALSE(alive(pid));
  EXPECT_NE(log().find("關掉模型（沒事做 10 分鐘）"), std::string::npos);
}

// Times are stored to one decimal: 8.04 becomes 8 and 5.06 becomes 5.1, and both confirm the model
// at once. With 20 and then 15 seconds the second time is the result, and it is slow enough that
// the admin has to be asked.
TEST_F(NasRound, SpeedTestOfAnUnconfirmedModel) {
  struct Case {
    std::vector<double> secs;
    std::chrono::seconds delay;
    double testSec;
    std::string confirmed, next;
  } cases[] = {
      {{20, 15}, 1s, 15, "", "ask"},
      {{20, 8.04}, 2s, 8, "4b", "idle"},
      {{5.06}, 2s, 5.1, "4b", "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs.front());
    nasStopProc("test");
    // Settings with nothing but On forget the confirmation and the earlier result, so each case
    // begins with an untested model.
    nasAIMutate([](nasAICfg& x) { x = nasAICfg{.On = true}; });
    idxResetForTest();
    photos(int(c.secs.size()));
    secs.assign(c.secs.begin(), c.secs.end());
    std::vector<double> seen;
    onDescribe = [&](const std::string&) { seen.push_back(nasAIGet().TestSec); };
    EXPECT_EQ(nasAIRound(), c.delay);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
    // The first time is saved with a minus sign, here -20, to show that the second description
    // still has to settle the test.
    if (c.secs.size() > 1) EXPECT_EQ(seen[1], -c.secs[0]);
    const nasAICfg cfg = nasAIGet();
    EXPECT_DOUBLE_EQ(cfg.TestSec, c.testSec);
    EXPECT_EQ(cfg.TestModel, "4b");
    EXPECT_NEAR(double(cfg.TestAt), double(now()), 60);
    EXPECT_EQ(cfg.Confirmed, c.confirmed);
    EXPECT_EQ(cfg.Done, int(c.secs.size()));
    onDescribe = nullptr;
    // Taken now, because the next round stops the server when it has to wait for the admin.
    const int pid = record()["pid"];
    if (c.next == "ask") {
      photos(3);  // more waiting files
      EXPECT_EQ(nasAIRound(), 600s);
      EXPECT_EQ(st(), "ask");
      EXPECT_FALSE(alive(pid));
      EXPECT_NE(log().find("nas:qwen3-vl-4b 一張約 15 秒，比較慢，等管理員確認"), std::string::npos);
      // The admin's "Continue": work resumes.
      nasAIMutate([](nasAICfg& x) { x.Confirmed = "4b"; });
      EXPECT_EQ(nasAIRound(), 2s);
      EXPECT_EQ(st(), "working");
      // The result is still 15, so continuing did not start another speed test.
      EXPECT_DOUBLE_EQ(nasAIGet().TestSec, 15);
    } else {
      EXPECT_EQ(nasAIRound(), 180s);
      EXPECT_EQ(st(), c.next);
    }
  }
}

TEST_F(NasRound, EmptyAnswersWaitSevenDaysAndFailedRequestsRestartTheServer) {
  auto files = photos(1);
  // The answer is valid JSON but has no caption. The file gets the time of the try and is not
  // counted in Done, and the next round leaves it alone.
  mode({{"contents", {R"({"caption":"","keywords":[]})"}}});
  EXPECT_EQ(nasAIRound(), 2s);
  EXPECT_EQ(entry(files[0])->Caption, "");
  EXPECT_GT(entry(files[0])->CapTry, 0);
  EXPECT_EQ(nasAIGet().Done, 0);
  EXPECT_EQ(nasAIRound(), 180s);
  EXPECT_EQ(st(), "idle");
  // One second past the waiting time, so that the file is due again.
  clk.jump(std::chrono::seconds(kCapRetrySecs + 1));

  mode({{"status", 500}});
  const int first = record()["pid"];
  EXPECT_EQ(nasAIRound(), 60s);
  EXPECT_FALSE(alive(first));
  EXPECT_NE(log().find("AI 描述（這台）：模型沒有回應（HTTP 500："), std::string::npos);
  // The fault lies with the server and not with the file. Had the try been marked, the round 60
  // seconds later would not pick the file up again.
  EXPECT_EQ(entry(files[0])->Caption, "");

  // Puts the fake server back to its own answer, "A dog."
  mode({});
  clk.jump(60s);
  EXPECT_EQ(nasAIRound(), 2s);
  const int second = record()["pid"];
  EXPECT_NE(second, first);
  EXPECT_TRUE(alive(second));
  EXPECT_EQ(entry(files[0])->Caption, "A dog.");
}

TEST_F(NasRound, PausesForPlaybackLoadConsentAndSwitchingOff) {
  photos(3);
  // Playback starts during the batch: the file in hand finishes, the next is not started.
  onDescribe = [&](const std::string&) { play = true; };
  EXPECT_EQ(nasAIRound(), 2s);
  EXPECT_EQ(chats(), 1);
  onDescribe = nullptr;
  const int pid = record()["pid"];
  // At 8 GiB and above the server stays loaded during playback, and one byte below it is stopped.
  // That case has to come last, as the server is gone after it.
  for (uint64_t ram : {16 * GiB, 8 * GiB, 8 * GiB - 1}) {
    hw = machine(ram, "12th Gen Intel(R) Core(TM) i5-1235U");
    EXPECT_EQ(nasAIRound(), 60s) << ram;
    EXPECT_EQ(st(), "playing");
    EXPECT_EQ(alive(pid), ram >= 8 * GiB) << ram;
  }
  play = false;
  hw = machine(16 * GiB, "12th Gen Intel(R) Core(TM) i5-1235U");
  cpuLoadPct = 80;
  EXPECT_EQ(nasAIRound(), 120s);
  EXPECT_EQ(st(), "busy");
  EXPECT_EQ(chats(), 1);
  // 80 percent holds the work back and 40 lets it go on. The two files left over bring the
  // requests from 1 to 3.
  cpuLoadPct = 40;
  EXPECT_EQ(nasAIRound(), 2s);
  EXPECT_EQ(st(), "working");
  EXPECT_EQ(chats(), 3);
  // The round above had to start a new server, so the earlier pid no longer serves for the check
  // below.
  const int running = record()["pid"];

  photos(2);
  // Files are waiting, but without the owner's consent none is in scope, and the server is not
  // kept for them.
  mutate([](State& s) { s.owner().AICap = false; });
  EXPECT_EQ(nasAIRound(), 600s);
  EXPECT_EQ(st(), "noFolders");
  EXPECT_FALSE(alive(running));

  nasAISetOn(false);
  EXPECT_EQ(nasAIRound(), 600s);
  const nasLive l = nasLiveGet();
  EXPECT_EQ(l.State, "off");
  EXPECT_EQ(l.Session, 0);
  EXPECT_EQ(l.Pending, 0);
  EXPECT_EQ(l.NGL, "");

  nasTestHooks().support = [] { return nasSupport{false, "oldSystem", "libc.so.6 (GLIBC_2.38)"}; };
  nasAISetOn(true);
  // Switching on does not take effect on an unsupported system. The round gives the reason and the
  // detail in Err and waits an hour.
  EXPECT_FALSE(nasAIOn());
  EXPECT_EQ(nasAIRound(), 3600s);
  EXPECT_EQ(nasLiveGet().Err, "oldSystem libc.so.6 (GLIBC_2.38)");
}

TEST_F(NasRound, AServerThatCannotStartIsAnError) {
  photos(1);
  // The fake server refuses to start with -ngl 0, the value that the rounds use on this machine.
  mode({{"failNgl", "0"}});
  EXPECT_EQ(nasAIRound(), 600s);
  EXPECT_EQ(st(), "error");
  EXPECT_EQ(nasLiveGet().Err.rfind("start: ", 0), 0u) << nasLiveGet().Err;
  EXPECT_NE(log().find("AI 描述（這台）：模型開不起來："), std::string::npos);
}

// Downloads from nginx on loopback with a test CA; the models' files carry the catalogue's
// names, so that the installer's removal of other models finds them.
struct NasDownload : NasRound {
  test::NginxSite site;
  std::map<std::string, std::vector<vlm::File>> lists;
  // The base constructor has already run, so the installer hook set here replaces the one from
  // NasRound. The rest of its setup stays.
  NasDownload() {
    for (const vlm::Model& m : vlm::Models()) {
      // Each model gets its own letter and its ID at the end, so no two weight files share a hash.
      // For "2b" the letter is 'a' + 2, which is 'c'.
      std::string w(3 << 20, char('a' + m.ID[0] - '0')), p(1 << 20, 'p');
      w += m.ID;
      test::writeBytes(site.www() + "/" + m.Weights.Name, w);
      test::writeBytes(site.www() + "/" + m.MMProj.Name, p + m.ID);
      const std::string way = m.ID == "2b" ? "/r/" : "/slow/";  // 1 MiB/s: a download can be watched
      // w already ends with the ID, but p does not, hence the + 2 for its size. This and the
      // totals in the tests rely on IDs of two characters.
      lists[m.ID] = {{m.Weights.Name, site.url(way + m.Weights.Name), sha256Hex(w), int64_t(w.size()), ""},
                     {m.MMProj.Name, site.url("/r/" + m.MMProj.Name), sha256Hex(p + m.ID), int64_t(p.size() + 2), ""}};
    }
    nasTestHooks().installer = [this](vlm::Installer& inst) {
      inst.CAFile = site.ca();
      inst.FileList = [this](const vlm::Model& m) { return lists.at(m.ID); };
    };
    mutate([](State& s) { s.owner().AICap = false; });  // the round ends after the download
  }
};

TEST_F(NasDownload, ModelChangeStopsTheDownloadAndOldFilesGoOnlyAfterTheNewOnes) {
  nasAIMutate([](nasAICfg& c) { c.Model = "2b"; });
  // The first model completely, then the change while the second one downloads.
  EXPECT_EQ(nasAIRound(), 600s);
  EXPECT_EQ(st(), "noFolders");
  const std::string old2b = vlm + "/" + vlm::Models()[0].Weights.Name;
  EXPECT_TRUE(fs::exists(old2b));
  nasAIMutate([](nasAICfg& c) { c.Model = "8b"; });
  std::chrono::seconds got{0};
  // The round runs in its own thread because it returns only when the download has ended or been
  // cancelled.
  std::thread round([&] { got = nasAIRound(); });
  EXPECT_TRUE(test::eventually([&] { return nasLiveGet().State == "downloading" && nasLiveGet().Have > 0; }));
  EXPECT_EQ(nasLiveGet().Total, int64_t((3 << 20) + (1 << 20) + 4));
  // The new choice is stored before the cancel, so that whatever follows the cancelled download
  // already finds "4b".
  nasAIMutate([](nasAICfg& c) { c.Model = "4b"; });
  nasAICancelDownload();
  round.join();
  // A cancelled download asks for the next round after one second. got may be read here because
  // join has ended the thread that wrote it.
  EXPECT_EQ(got, 1s);
  EXPECT_EQ(st(), "downloading");
  EXPECT_FALSE(fs::exists(vlm + "/" + vlm::Models()[2].Weights.Name));
  EXPECT_TRUE(fs::exists(old2b));

  // The next round downloads "4b" and only then removes the others.
  std::atomic<bool> oldSeenDuring{false};
  // The cancelled round left the state at "downloading". Without this change the watcher could
  // take those old values for the new download and look too early.
  nasSet([](nasLive& l) { l.State = "between"; });
  std::thread watch([&] {
    test::eventually([&] { return nasLiveGet().State == "downloading" && nasLiveGet().Have > 0; });
    oldSeenDuring = fs::exists(old2b);
  });
  EXPECT_EQ(nasAIRound(), 600s);
  watch.join();
  EXPECT_TRUE(oldSeenDuring);
  EXPECT_TRUE(fs::exists(vlm + "/" + vlm::Models()[1].Weights.Name));
  EXPECT_FALSE(fs::exists(old2b));
  // The removal also takes the unfinished file of the cancelled model.
  EXPECT_FALSE(fs::exists(vlm + "/" + vlm::Models()[2].Weights.Name + ".part"));
  EXPECT_NE(log().find("AI 描述（這台）：開始下載 Qwen3-VL-4B（0.0 GB）"), std::string::npos) << log();
}

TEST_F(NasDownload, TooLittleRoomOrAFailedQueryDownloadsNothing) {
  const int64_t need = (3 << 20) + (1 << 20) + 4;
  // The first case has one byte less than 512 MiB beyond the download, which is still too little.
  // The second is a query that fails, and it is treated like a full disk.
  struct Case {
    bool ok;
    uint64_t free;
  } cases[] = {{true, uint64_t(need) + 536'870'911}, {false, 0}, {true, 1}};
  for (const Case& c : cases) {
    nasTestHooks().freeSpace = [c](uint64_t* free, std::string* err) {
      *free = c.free;
      if (!c.ok) *err = "statvfs: input/output error";
      return c.ok;
    };
    EXPECT_EQ(nasAIRound(), 1800s) << c.free;
    EXPECT_EQ(st(), "noSpace");
    EXPECT_EQ(nasLiveGet().Total, need);
  }
  EXPECT_NE(log().find("statvfs: input/output error"), std::string::npos);
  // An empty log of the web server shows that not even a request was sent.
  EXPECT_EQ(site.log(), "");
  for (auto& e : fs::directory_iterator(vlm)) EXPECT_NE(e.path().extension(), ".part") << e.path();
  // The real query answers for the data folder.
  nasTestHooks().freeSpace = nullptr;
  uint64_t free = 0;
  std::string err;
  EXPECT_TRUE(nasFreeSpace(&free, &err)) << err;
  EXPECT_GT(free, 0u);
}

}  // namespace
