// Fills the search index with 100,000 entries in the owner's chosen folder, twelve of which
// match the question and its three queries (three files each, so all four searches run) and
// carry 5,000 bytes of text each (60,000 in all), and
// times the assistant's context (search, blocks, reply encoded as the route sends it) against
// the same four searches run one after another with their replies encoded as /rapi/search
// encodes them. Each side runs one caller back to back for the given seconds.
// Usage: bench_ai_context [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ai/assistant.h"
#include "files/index.h"
#include "files/indexer.h"
#include "files/search.h"
#include "goal.h"
#include "server/state.h"
#include "support/tempdir.h"

using namespace th;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
std::pair<long, double> runFor(double seconds, F f) {
  long n = 0;
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    f();
    n++;
  }
  return {n, std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / double(n)};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  test::DataDirFixture data;
  test::TempDir disk;
  const std::string root = disk.path() + "/owner", docs = root + "/docs";
  std::filesystem::create_directories(docs);
  const Device admin{.ID = "d1", .Name = "pc", .Role = "admin"};
  mutate([&](State& s) {
    s.owner().Root = root;
    s.Devices = {admin};
    s.AIHouse = true;
    aiPutRecord(s, "@owner", AISet{.Enabled = true, .Folders = {docs}});
  });
  idxResetForTest();
  idxUpdate();  // the pass over the empty folders; searches start none of their own for a while
  const std::vector<std::string> kw = {"保險", "合約", "續約", "到期"};
  const std::vector<std::string> words = {"家庭", "照片", "會議", "報告", "學校", "銀行", "朋友", "工作",
                                          "park", "dinner", "school", "meeting", "bank", "friend"};
  {
    std::unique_lock l(idx().mu);
    for (int i = 0; i < 100000; i++) {
      auto e = std::make_shared<IdxEntry>();
      // Three files for each of the four queries, so that every search runs.
      const bool hit = i % 8333 == 0 && i / 8333 < 12;
      e->Name = (hit ? kw[i / 8333 / 3] : std::string("doc")) + std::to_string(i) + ".txt";
      e->Path = docs + "/f" + std::to_string(i / 1000) + "/" + e->Name;
      e->Kind = "file";
      e->MTime = 1'700'000'000 + i;
      std::string t = hit ? kw[i / 8333 / 3] + " " : "";
      for (size_t k = 0; t.size() < (hit ? 5000u : 200u); k++) t += words[(i + k * 7) % words.size()] + " ";
      e->Text = t.substr(0, hit ? 5000 : 200);
      idx().entries[e->Path] = e;
    }
  }
  const std::string q = "到期";
  const std::vector<std::string> extra = {"保險", "合約", "續約"};
  const Json probe = aiContext(admin, q, extra);
  std::printf("context: %zu sources, %zu bytes of text\n", probe["sources"].size(), probe["text"].get<std::string>().size());

  auto [nc, msc] = runFor(seconds, [&] { (void)dumpJson(aiContext(admin, q, extra)); });
  auto [ns, mss] = runFor(seconds, [&] {
    for (const std::string& s : {extra[0], extra[1], extra[2], q}) {
      auto [hits, parsed] = searchIndexFor(admin, s, 12);
      Json a = Json::array();
      for (const Hit& h : hits) a.push_back(toJson(h));
      (void)dumpJson(Json{{"hits", a}});
    }
  });
  const double ratio = msc / mss;
  std::printf("context %.2f ms (%ld runs) | four searches %.2f ms (%ld runs) | ratio %.2f | target <= 1.3x\n", msc, nc,
              mss, ns, ratio);
  bench::goal(ratio <= 1.3, "context within 1.3x of the four searches");
  idxResetForTest();
  return bench::goalStatus();
}
