// Times GET /rapi/admin/houseai of the real binary over an index of 100,000 entries with wrk
// (one connection, 10 s) against a reference measured in the same run: GET /health of the
// same server (the HTTP floor) plus two plain passes over the same entries under the read lock
// (the walk floor of bench/caption-pending, for the waiting files and the counts). Prints
// both medians and the ratio. The status run goes first, before the server's first index
// pass (20 s after start) finds the generated files missing; the entries it saw are printed.
// Usage: bench_houseai_status [entries]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <shared_mutex>
#include <string>

#include "ai/scope.h"
#include "files/index.h"
#include "server/state.h"
#include "support/bench.h"
#include "support/curl.h"
#include "support/proc.h"
#include "support/tempdir.h"
#include "support/unzip.h"
#include "captionseed.h"
#include "goal.h"

using namespace th;

namespace {

double toMs(const std::string& num, const std::string& unit) {
  double v = std::atof(num.c_str());
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// wrk's median latency of one connection for 10 s; -1 when wrk saw errors or said nothing.
double wrkP50(int port, const std::string& path, const std::string& cookie) {
  const std::string out = test::unzipRun("wrk --latency -t1 -c1 -d10s -H 'Cookie: " + cookie + "' http://127.0.0.1:" +
                              std::to_string(port) + path + " 2>&1");
  std::smatch m;
  const bool errors = std::regex_search(out, std::regex(R"(Socket errors|Non-2xx)"));
  if (errors || !std::regex_search(out, m, std::regex(R"(50%\s+([0-9.]+)(us|ms|s))"))) {
    std::fprintf(stderr, "wrk said:\n%s\n", out.c_str());
    return -1;
  }
  return toMs(m[1], m[2]);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  test::DataDirFixture data;
  const std::string base = data.file("base"), owner = base + "/owner", m1 = base + "/m1", m2 = base + "/m2";
  for (auto& d : {owner, m1, m2 + "/a", m2 + "/b", m2 + "/c"}) std::filesystem::create_directories(d);
  const std::string secret = "s-owner-bench";
  mutate([&](State& s) {
    s.Base = base;
    s.Lang = "en";
    s.owner().Root = owner;
    s.owner().AICap = true;
    s.owner().AICapMig = true;
    s.Users = {User{.ID = "m1", .Name = "m1", .Folder = m1, .AICap = true},
               User{.ID = "m2", .Name = "m2", .Folder = m2, .AICap = true, .AIDirs = {"a", "b"}}};
    s.Devices = {Device{.ID = "dOwner", .Name = "bench", .Role = "admin", .Hash = hashSecret(secret)}};
  });
  const std::vector<std::string> roots = {owner, owner + "/Photos", m1, m2 + "/a", m2 + "/b", m2 + "/c", base};
  bench::fillCaptionIndex(roots, n, true);
  size_t sink = 0;
  const double walk = test::medianMs([&] {
    for (int pass = 0; pass < 2; ++pass) {
      std::shared_lock l(idx().mu);
      for (const auto& [p, e] : idx().entries) sink += size_t((unsigned char)p.back()) + size_t(e->Kind[0]);
    }
  });
  const int expected = houseCountAll().indexed;
  idxSave();
  idxResetForTest();

  test::ServerProc::Options o;
  o.dataDir = data.dir().path();
  test::ServerProc srv(o);
  test::Client c(srv.base());
  const std::string cookie = "th=dOwner." + secret;
  c.setCookie("th", "dOwner." + secret);
  c.defaultHeaders = {{"X-TH", "1"}};
  if (c.postJSON("/rapi/pin/set", R"({"code":"135792"})").status != 200) {
    std::fprintf(stderr, "the PIN could not be set\n");
    return 2;
  }
  const test::Response first = c.get("/rapi/admin/houseai");  // loads the index
  int indexed = 0;
  try {
    indexed = parseJson(first.body)["counts"]["indexed"].get<int>();
  } catch (const std::exception&) {
  }
  const int port = std::stoi(srv.base().substr(srv.base().rfind(':') + 1));
  const double status = wrkP50(port, "/rapi/admin/houseai", cookie);
  const int after = parseJson(c.get("/rapi/admin/houseai").body)["counts"]["indexed"].get<int>();
  const double health = wrkP50(port, "/health", cookie);
  const double ref = health + walk;
  std::printf("%d entries (%d counted in process; the status saw %d, then %d; sink %zu)\n", n, expected, indexed, after,
              sink % 10);
  std::printf("  /health p50 %.2f ms + walk floor %.1f ms = reference %.1f ms | /rapi/admin/houseai p50 %.1f ms "
              "(ratio %.2f) (target <= 3.0, under 80 ms)\n",
              health, walk, ref, status, status / ref);
  bench::goal(status > 0 && health > 0, "wrk ran without errors");
  bench::goal(indexed == expected && after == expected, "the status counted every entry");
  bench::goal(status <= 3 * ref, "status within 3x the reference");
  bench::goal(status < 80, "status p50 under 80 ms");
  return bench::goalStatus();
}
