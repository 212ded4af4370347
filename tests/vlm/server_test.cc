/*
 * Starts a fake llama-server through the real Start and StartAuto code and checks both directions:
 * the command line, environment and requests the fake receives, and the captions or errors that
 * come back. The two sides talk through files in the test's bin folder: setMode writes how the
 * fake should behave, record() reads how it was started, and requests() reads the chat bodies it
 * was sent. The mode must be written before the start or request it is meant for. The last test
 * calls the reply parser directly, without a process.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/fs.h"
#include "support/proc.h"
#include "support/tempdir.h"
#include "vlm/archives.h"
#include "vlm/server.h"

namespace th::vlm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Steady = std::chrono::steady_clock;

// The stand-in llama-server linked into a folder of the test's own, with its mode file.
class VlmServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.file("bin"));
    const std::string fake = fs::path(test::binPath()).parent_path().string() + "/fake-llama-server";
    // symlink() succeeds even when its target does not exist, so the target is checked first to
    // get a clear failure.
    ASSERT_TRUE(fs::exists(fake)) << fake;
    // Linked under the real program's name in a folder of the test's own, so that parallel tests
    // do not share mode and record files.
    ASSERT_EQ(::symlink(fake.c_str(), exe().c_str()), 0);
    req.Server = exe();
    req.Model = tmp.file("m.gguf");
    req.MMProj = tmp.file("p.gguf");
    req.GPULayers = "0";
    req.LogFile = tmp.file("llama-server.log");
    req.StartTimeout = std::chrono::seconds(30);
  }
  void TearDown() override {
    // A test may have closed proc already, as the StartAuto one does, so Close() has to bear a
    // second call.
    if (proc) proc->Close();
  }
  std::string exe() const { return tmp.file("bin/llama-server"); }
  // Can also be used while the fake is running: the reply tests change the mode between requests
  // without a restart.
  void setMode(const json& m) { test::writeBytes(tmp.file("bin/fake-llama.json"), m.dump()); }
  // Holds the latest start; a second start in the same test replaces the first one's data.
  json record() const { return json::parse(test::readFile(tmp.file("bin/fake-llama.record.json"))); }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::string all = test::readFile(tmp.file("bin/fake-llama.requests.jsonl"));
    // Takes complete lines only: a tail without its newline is left out, so a half-written record
    // is not parsed.
    for (size_t p = 0, e; (e = all.find('\n', p)) != std::string::npos; p = e + 1)
      out.push_back(json::parse(all.substr(p, e - p)));
    return out;
  }
  void start() {
    std::string err;
    proc = Start(req, &err);
    ASSERT_TRUE(proc) << err;
  }

  test::TempDir tmp;
  StartRequest req;
  std::shared_ptr<Proc> proc;
};

TEST_F(VlmServer, CommandLineEnvironmentAndDescriptors) {
  // A descriptor the test holds open without close-on-exec must not reach the server.
  int leak = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leak, 0);
  ::setenv("LD_LIBRARY_PATH", "/somewhere/else", 1);
  int after = 0;
  req.AfterStart = [&](int pid) { after = pid; };
  // nice replaces itself with the command it is given, so the process id stays that of the server.
  req.StartHook = [](SpawnSpec& s) { s.argv.insert(s.argv.begin(), {"nice", "-n", "19"}); };
  // Loading takes 600 ms, so Start has to wait for readiness and cannot succeed on its first look.
  setMode({{"loadMs", 600}});
  start();
  ::unsetenv("LD_LIBRARY_PATH");
  ::close(leak);
  EXPECT_TRUE(proc->Alive());
  EXPECT_EQ(after, proc->Pid());
  const json r = record();
  // The port is chosen at run time, so it is read from Base and then required in the argument list
  // below.
  const int port = std::stoi(proc->Base.substr(proc->Base.rfind(':') + 1));
  EXPECT_EQ(proc->Base, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r["args"], json({"-m", req.Model, "--mmproj", req.MMProj, "--host", "127.0.0.1", "--port",
                             std::to_string(port), "-c", "8192", "-ngl", "0", "--parallel", "1"}));
  // The program's folder must replace the inherited LD_LIBRARY_PATH, not be added to it; otherwise
  // "/somewhere/else" would show up here.
  EXPECT_EQ(r["ld"], tmp.file("bin"));
  EXPECT_EQ(r["cwd"], tmp.file("bin"));
  EXPECT_EQ(r["nice"], 19);
  std::vector<int> fds;
  for (auto& f : r["fds"]) fds.push_back(f["fd"]);
  // Just stdin, stdout and stderr may be open; the socket opened above would appear as a fourth
  // number.
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2})) << r["fds"].dump();
  struct stat st {};
  ASSERT_EQ(::stat(req.LogFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(test::readFile(req.LogFile).find("listening"), std::string::npos);

  const auto t0 = Steady::now();
  proc->Close();
  EXPECT_LT(Steady::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(proc->Alive());
  // Signal 0 only asks whether the process exists. A zombie would still answer, so this also shows
  // that Close() reaped it.
  EXPECT_NE(::kill(r["pid"].get<int>(), 0), 0);

  req.Threads = 3;
  req.Context = 4096;
  req.StartHook = nullptr;
  setMode(json::object());
  start();
  json args = record()["args"];
  ASSERT_GE(args.size(), 4u);
  // Index 9 is the value after "-c", counted from "-m" at 0; the default seen above was 8192.
  EXPECT_EQ(args[9], "4096");
  // "-t" is added only when Threads is set; the first list in this test has none.
  EXPECT_EQ(args[args.size() - 2], "-t");
  EXPECT_EQ(args.back(), "3");
}

TEST_F(VlmServer, AnExitDuringLoadingIsReportedAtTheNextTurn) {
  setMode({{"loadMs", 60000}, {"exitAfterMs", 100}});
  std::string err;
  const auto t0 = Steady::now();
  proc = Start(req, &err);
  EXPECT_FALSE(proc);
  EXPECT_EQ(err, "llama-server 結束了，請看 " + req.LogFile);
  // The start timeout is 30 s, so a quick return proves that the exit itself was noticed.
  EXPECT_LT(Steady::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_NE(test::readFile(req.LogFile).find("failed to load model"), std::string::npos);
}

TEST_F(VlmServer, ANeverReadyServerIsKilledAtTheTimeOut) {
  // A health reply that makes no sense counts as not ready yet, so both modes must end the same
  // way.
  for (json mode : {json{{"neverReady", true}}, json{{"healthGarbage", true}}}) {
    SCOPED_TRACE(mode.dump());
    setMode(mode);
    req.StartTimeout = std::chrono::seconds(2);
    std::string err;
    const auto t0 = Steady::now();
    auto p = Start(req, &err);
    EXPECT_FALSE(p);
    EXPECT_EQ(err, "模型載入太久，先停");
    // The lower bound shows that the full two seconds were granted before the kill.
    EXPECT_GE(Steady::now() - t0, std::chrono::milliseconds(1900));
    EXPECT_NE(::kill(record()["pid"].get<int>(), 0), 0) << "the process was killed";
  }
}

TEST_F(VlmServer, StartAutoFallsBackAndLogsOnce) {
  // The fake fails when asked for 99 layers, so the first try ends and the second, with 0,
  // succeeds.
  setMode({{"failNgl", "99"}});
  std::vector<std::string> logged;
  req.GPUTries = {"99", "0"};
  req.Logf = [&](const std::string& l) { logged.push_back(l); };
  std::string used, err;
  proc = StartAuto(req, &used, &err);
  ASSERT_TRUE(proc) << err;
  EXPECT_EQ(used, "0");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "AI 描述（這台）：顯示卡層數 99 開不起來（llama-server 結束了，請看 " + req.LogFile + "），改少一點");

  proc->Close();
  req.GPUTries = {"99"};
  logged.clear();
  // With a single try there is nothing to fall back to: the error goes to the caller and no
  // "trying less" line is logged.
  EXPECT_FALSE(StartAuto(req, &used, &err));
  EXPECT_EQ(err, "llama-server 結束了，請看 " + req.LogFile);
  EXPECT_TRUE(logged.empty());
}

// The header bytes are a literal of their own: written together, the "f" of "frame" would be read
// as part of the hex escape before it. The number makes frames distinguishable after decoding.
std::string jpeg(int i) { return std::string("\xFF\xD8\xFF\xE0", 4) + "frame-" + std::to_string(i); }

TEST_F(VlmServer, PicturesAreSentAsAtMostThreeFramesWithTheirInstruction) {
  setMode(json::object());
  start();
  auto ctx = Context::background();
  Chat c;
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(jpeg(i));
  // Ten pictures are cut to three, the first, one near the middle and the last: 0, 5 and 9. Two
  // pictures pass unchanged.
  ASSERT_EQ(proc->Describe(ctx, "en", ten, &c), "");
  ASSERT_EQ(proc->Describe(ctx, "en", {jpeg(0), jpeg(1)}, &c), "");
  ASSERT_EQ(proc->Describe(ctx, "ja-JP", {jpeg(7)}, &c), "");
  // "ja-JP" is served as "ja", while a language without texts of its own falls back to "zh-TW",
  // not to English.
  ASSERT_EQ(proc->Describe(ctx, "fr", {jpeg(7)}, &c), "");
  EXPECT_EQ(proc->Describe(ctx, "en", {}, &c), "no image");
  // The refused call before this sent nothing, so c still holds the result of the last successful
  // one.
  EXPECT_EQ(c.caption, "A dog.");
  EXPECT_EQ(c.tags, "dog");

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The user message is a list with the instruction at index 0 and the pictures after it; the
  // lambda decodes the pictures back to their bytes for comparison.
  auto frames = [](const json& r) {
    std::vector<std::string> out;
    for (auto& item : r["messages"][1]["content"])
      if (item["type"] == "image_url") {
        std::string url = item["image_url"]["url"];
        out.push_back(*b64Decode(url.substr(std::string("data:image/jpeg;base64,").size())));
      }
    return out;
  };
  auto instruction = [](const json& r) { return r["messages"][1]["content"][0]["text"].get<std::string>(); };
  EXPECT_EQ(frames(reqs[0]), (std::vector<std::string>{jpeg(0), jpeg(5), jpeg(9)}));
  EXPECT_EQ(instruction(reqs[0]), Ask("en", 3));
  EXPECT_NE(instruction(reqs[0]).find("3 frames"), std::string::npos);
  EXPECT_EQ(frames(reqs[1]), (std::vector<std::string>{jpeg(0), jpeg(1)}));
  EXPECT_EQ(instruction(reqs[1]), Ask("en", 2));
  EXPECT_EQ(instruction(reqs[2]), Ask("ja", 1));
  EXPECT_EQ(reqs[2]["messages"][0]["content"], PhotoSystem("ja"));
  EXPECT_NE(PhotoSystem("ja").find("日本語"), std::string::npos);
  EXPECT_EQ(reqs[3]["messages"][0]["content"], PhotoSystem("zh-TW"));
  EXPECT_EQ(instruction(reqs[3]), Ask("zh-TW", 1));
  EXPECT_NE(Ask("fr", 1), Ask("en", 1));

  // The body as the server reads it.
  const json& r = reqs[0];
  EXPECT_EQ(r["temperature"], 0.2);
  EXPECT_EQ(r["max_tokens"], 300);
  // Compared as parsed JSON, so spacing and key order do not matter, but an extra or missing field
  // does.
  EXPECT_EQ(r["response_format"],
            json::parse(R"({"type":"json_schema","json_schema":{"name":"caption","schema":{"type":"object",
              "properties":{"caption":{"type":"string"},"keywords":{"type":"array","items":{"type":"string"}}},
              "required":["caption","keywords"]}}})"));
  EXPECT_EQ(r["messages"][0]["role"], "system");
  EXPECT_EQ(r["messages"][0]["content"], PhotoSystem("en"));
  EXPECT_EQ(r["messages"][1]["role"], "user");
  EXPECT_EQ(r["messages"][1]["content"][1]["image_url"]["url"], "data:image/jpeg;base64," + b64Encode(jpeg(0)));
}

TEST_F(VlmServer, DocumentsAreSentAsOneString) {
  setMode(json::object());
  start();
  auto ctx = Context::background();
  Chat c;
  // Text of nothing but white space is refused before a request is made, which is why three
  // requests are expected below and not four.
  EXPECT_EQ(proc->DescribeText(ctx, "en", "a.pdf", " \n\t ", &c), "no text");
  ASSERT_EQ(proc->DescribeText(ctx, "zh-TW", "合約.docx", "第一條", &c), "");
  ASSERT_EQ(proc->DescribeText(ctx, "en", "bill.pdf", "Total due", &c), "");
  ASSERT_EQ(proc->DescribeText(ctx, "ja", "手紙.txt", "拝啓", &c), "");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Unlike pictures, the content is one plain string: name, heading and text, with the labels in
  // the requested language.
  EXPECT_EQ(reqs[0]["messages"][1]["content"], "文件名稱：合約.docx\n內容開頭：\n第一條");
  EXPECT_EQ(reqs[1]["messages"][1]["content"], "File name: bill.pdf\nBeginning of the text:\nTotal due");
  EXPECT_EQ(reqs[2]["messages"][1]["content"], "ファイル名：手紙.txt\n本文の冒頭：\n拝啓");
  EXPECT_EQ(reqs[1]["messages"][0]["content"], DocSystem("en"));
  EXPECT_EQ(reqs[2]["messages"][0]["content"], DocSystem("ja"));
}

TEST_F(VlmServer, RepliesBecomeCaptionsOrTheirErrors) {
  // The server starts once in its plain mode; the cases then change only how it answers.
  setMode(json::object());
  start();
  struct Case {
    const char* what;
    json mode;
    std::string wantErr, caption, tags;
  } cases[] = {
      {"prose around the object", {{"contents", {"Sure! {\"caption\": \" A dog on a beach. \", \"keywords\": [\"dog\", "
                                                 "\"beach\", \"Dog\"]} Hope this helps"}}},
       "", "A dog on a beach.", "dog beach"},
      {"one keyword of three", {{"contents", {R"({"caption":"","keywords":["貓、狗，鳥"]})"}}}, "", "", "貓 狗 鳥"},
      {"not JSON", {{"contents", {"I cannot see a picture."}}}, "empty", "", ""},
      {"a brace before the object", {{"contents", {"} then {\"caption\": \"x\""}}}, "empty", "", ""},
      {"empty content", {{"contents", {""}}}, "empty", "", ""},
      {"no choice", {{"contents", {nullptr}}}, "empty", "", ""},
      {"a reply of 2 MiB", {{"replyBytes", 2 << 20}}, "empty", "", ""},
      {"a failing server", {{"status", 500}}, "HTTP 500：" + std::string(300, 'x'), "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    setMode(c.mode);
    Chat out;
    // The cases show the limits. "dog", "beach", "Dog" become "dog beach", as a repeat in other
    // case is dropped. Keywords without a caption are still a result. Replies with neither one
    // give "empty", and so does the 2 MiB one. An HTTP failure carries 300 characters of the body.
    EXPECT_EQ(proc->Describe(Context::background(), "en", {jpeg(1)}, &out), c.wantErr);
    if (c.wantErr.empty()) {
      EXPECT_EQ(out.caption, c.caption);
      EXPECT_EQ(out.tags, c.tags);
      EXPECT_GT(out.elapsed.count(), 0);
    }
  }
}

// A hanging server ends at the caller's deadline with the transport's error.
TEST_F(VlmServer, AHangingServerEndsAtTheCallersDeadline) {
  setMode(json::object());
  start();
  // Set after the start, so that the 300 ms deadline meets a chat request and not the loading.
  setMode({{"hang", true}});
  Chat out;
  const auto t0 = Steady::now();
  std::string err = proc->Describe(Context::withTimeout(Context::background(), std::chrono::milliseconds(300)), "en",
                                   {jpeg(1)}, &out);
  EXPECT_NE(err, "");
  // "empty" stands for a reply without a usable caption; a timeout has to be told apart from it.
  EXPECT_NE(err, "empty");
  EXPECT_LT(Steady::now() - t0, std::chrono::seconds(3));
}

TEST(VlmParse, CaptionAndTags) {
  struct {
    const char* in;
    const char* caption;
    const char* tags;
  } cases[] = {
      {R"({"caption":" Two cats ","keywords":["cat","  ","Cat","sofa"]})", "Two cats", "cat sofa"},
      {"```json\n{\"caption\":\"c\",\"keywords\":[\"「東京」\",\"『駅』\",\"“tower”\",\"a,b\"]}\n```", "c",
       "東京 駅 tower a b"},
      {R"({"caption":"only a caption"})", "only a caption", ""},
      {"no object here", "", ""},
      {R"({"caption": 3, "keywords": ["x"]})", "", ""},
      {"", "", ""},
  };
  for (auto& c : cases) {
    // Fresh strings in each turn, so a result left by the previous case cannot pass for this
    // one's.
    std::string caption, tags;
    // Parse looks for an object inside surrounding text such as a code fence. Quotation marks
    // around keywords are removed, blank ones skipped, and "a,b" becomes two. A caption of the
    // wrong type voids the whole reply: with 3 as the caption, the valid keyword "x" is dropped
    // too.
    Parse(c.in, &caption, &tags);
    EXPECT_EQ(caption, c.caption) << c.in;
    EXPECT_EQ(tags, c.tags) << c.in;
  }
}

}  // namespace
}  // namespace th::vlm
