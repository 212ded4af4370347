// Fills the search index with 100,000 entries (mixed Chinese and English texts, the text
// budget filled; every entry matches every query), runs one-, two- and three-term queries in
// both scripts, and prints p50 and p95 of ours beside `grep -F -i -c` of the same terms over
// the same texts written to one file. "page" is what the search route does (every match
// scored and sorted, the first 200 hits made); "all" makes a hit of every match. The references
// are `grep -F -i -c` over the texts in one file and `rg -F -i -c` over the same texts as a tree
// of files (a file an entry), both writing into a pipe this bench reads (GNU grep stops at its
// first match when its output is /dev/null); the matching lines each counted are printed beside
// its time, so a reader can check that it read everything.
// Usage: bench_search [entries]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "files/index.h"
#include "server/state.h"
#include "files/search.h"
#include "support/tempdir.h"
#include "goal.h"

using namespace th;

namespace {

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs a counting grep or rg and reads all it prints through a pipe; returns the sum of the
// counts it printed (one a line, after the last ':' when it names a file).
long long drainCounts(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  long long total = 0;
  char line[8192];
  while (std::fgets(line, sizeof line, p)) {
    const char* n = std::strrchr(line, ':');
    total += std::atoll(n ? n + 1 : line);
  }
  pclose(p);
  return total;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[size_t(p * double(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  test::DataDirFixture data;
  idxResetForTest();
  // The entries lie under a base folder that is configured but absent, so the passes that
  // searches start keep them as they would for an unplugged disk.
  mutate([&](State& s) { s.Base = data.file("root"); });
  idxLoad();
  const std::vector<std::string> zh = {"保險", "合約", "發票", "京都", "旅行", "照片", "會議", "報告", "學校", "醫院",
                                       "銀行", "帳單", "家庭", "孩子", "生日", "海邊", "公園", "晚餐", "朋友", "工作"};
  const std::vector<std::string> en = {"Insurance", "contract", "invoice", "Kyoto", "travel", "meeting", "report",
                                       "school",    "hospital", "bank",    "bill",  "family", "birthday", "beach",
                                       "park",      "dinner",   "friend",  "work",  "tax",    "receipt"};
  std::mt19937 rng(7);
  const uint64_t budget = idxTextBudget();
  const size_t perText = std::min<uint64_t>(16384, budget / uint64_t(n) + 1);
  std::string all;
  {
    std::unique_lock l(idx().mu);
    for (int i = 0; i < n; ++i) {
      auto e = std::make_shared<IdxEntry>();
      e->Path = data.file("root/f" + std::to_string(i / 1000) + "/doc" + std::to_string(i) + ".txt");
      e->Name = "doc" + std::to_string(i) + ".txt";
      e->Kind = "file";
      e->MTime = 1'700'000'000 + i;
      std::string t;
      while (t.size() < perText) {
        t += (rng() % 2 ? zh[rng() % zh.size()] : en[rng() % en.size()]);
        t += rng() % 5 ? " " : "。\n";
      }
      t.resize(perText);
      all += t + "\n";
      e->Text = t;
      idx().entries[e->Path] = e;
    }
  }
  std::string textFile = data.file("texts.txt");
  std::ofstream(textFile, std::ios::binary) << all;
  // The same texts as the tree of files the entries name, for rg.
  const bool haveRg = std::system("command -v rg >/dev/null 2>&1") == 0;
  const std::string tree = data.file("tree");
  if (haveRg) {
    std::unique_lock l(idx().mu);
    for (auto& [path, e] : idx().entries) {
      std::string rel = path.substr(data.file("root").size());
      std::filesystem::create_directories(std::filesystem::path(tree + rel).parent_path());
      std::ofstream(tree + rel, std::ios::binary) << std::string(e->Text);
    }
  } else {
    std::printf("rg not found (Debian's ripgrep): its column stays empty\n");
  }
  std::printf("entries %d, text %.1f MiB (budget %.0f MiB)\n", n, double(all.size()) / (1 << 20),
              double(budget) / (1 << 20));

  struct Q {
    std::string label;
    std::vector<std::string> terms;
  };
  std::vector<Q> queries = {{"cjk 1", {"保險"}},           {"cjk 2", {"保險", "合約"}},
                            {"cjk 3", {"保險", "合約", "發票"}}, {"ascii 1", {"kyoto"}},
                            {"ascii 2", {"kyoto", "travel"}}, {"ascii 3", {"kyoto", "travel", "beach"}}};
  std::vector<std::string> scopes = {data.file("root")};
  for (const Q& q : queries) {
    std::string text;
    for (const std::string& t : q.terms) text += t + " ";
    std::vector<double> ours, all, grep, rg;
    long long grepLines = 0, rgLines = 0;
    for (int r = 0; r < 9; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      auto page = searchPageSkip(text, scopes, nullptr, 0, 200);
      ours.push_back(ms(std::chrono::steady_clock::now() - t0));
      t0 = std::chrono::steady_clock::now();
      auto res = searchIndexSkip(text, scopes, 0, nullptr);
      all.push_back(ms(std::chrono::steady_clock::now() - t0));
      std::string pats;
      for (const std::string& t : q.terms) pats += " -e '" + t + "'";
      t0 = std::chrono::steady_clock::now();
      grepLines = drainCounts("grep -F -i -a -c" + pats + " " + textFile);
      grep.push_back(ms(std::chrono::steady_clock::now() - t0));
      if (haveRg) {
        t0 = std::chrono::steady_clock::now();
        rgLines = drainCounts("rg -F -i -a -c --no-messages" + pats + " " + tree);
        rg.push_back(ms(std::chrono::steady_clock::now() - t0));
      }
    }
    std::printf("%-8s page p50 %6.1f ms p95 %6.1f ms | all p50 %6.1f ms | grep -F -i -c p50 %6.1f ms (%lld lines), "
                "ratio %.2f",
                q.label.c_str(), pct(ours, 0.5), pct(ours, 0.95), pct(all, 0.5), pct(grep, 0.5), grepLines,
                pct(ours, 0.5) / pct(grep, 0.5));
    if (haveRg)
      std::printf(" | rg -F -i -c p50 %6.1f ms (%lld lines), ratio %.2f", pct(rg, 0.5), rgLines,
                  pct(ours, 0.5) / pct(rg, 0.5));
    std::printf(" | target page p50 <= 1.5x grep and < 150 ms\n");
    std::fflush(stdout);
    th::bench::goal(pct(ours, 0.5) <= 1.5 * pct(grep, 0.5) && pct(ours, 0.5) < 150, "search p50 <= 1.5x grep, < 150 ms");
  }
  return th::bench::goalStatus();
}
