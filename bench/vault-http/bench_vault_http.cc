// One file (1 GiB unless BENCH_VAULT_MB says otherwise) through the vault's routes and through
// the plain file routes of the same server in the same run: uploaded in 4 MiB parts, downloaded
// whole with `curl -o /dev/null`, and read in 1,000 random 100 KB ranges; then the list time of
// a folder of 10,000 entries (one index decrypt and parse per request).
// Usage: bench_vault_http [path of the tarnhold binary]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "goal.h"
#include "support/bench.h"
#include "vault/keys.h"
#include "vault/store.h"

using namespace th;
using namespace th::test;

namespace {

// Also the size of the random block that fills the source file; a remainder makes the last part
// short, so 6 MiB goes out as 4 and 2.
constexpr int64_t kPart = 4 << 20;
constexpr const char* kPass = "24681357";

// Sorts its own copy, so the caller's samples keep their order, and rounds the rank down: 1,000
// samples at 0.99 give index 989 (0.99 x 999 = 989.01), and 1.0 gives the maximum. v must hold at
// least one sample, since the unsigned size() - 1 would wrap.
double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[size_t(q * double(v.size() - 1))];
}

// Sends the file in 4 MiB parts; `query` gives each part's query from its offset. The seconds
// taken, with the data on the disk, or -1 on a refused part.
template <class Q>
double uploadAll(Client& http, const std::string& src, int64_t total, Q query, Json* last) {
  std::ifstream in(src, std::ios::binary);
  std::string part(size_t(kPart), '\0');
  RequestOpts ro;
  ro.contentType = "application/octet-stream";
  auto t0 = std::chrono::steady_clock::now();
  for (int64_t off = 0; off < total; off += kPart) {
    const int64_t len = std::min(kPart, total - off);
    in.read(part.data(), std::streamsize(len));
    // The query is built after the previous answer is in *last, which is how the vault's caller
    // passes on its uid. substr cuts a short last part to len, so no bytes left from the part
    // before follow it.
    Response r = http.post(query(off), part.substr(0, size_t(len)), ro);
    if (r.status != 200) {
      std::fprintf(stderr, "part at %lld: %ld %s\n", (long long)off, r.status, r.body.c_str());
      return -1;
    }
    *last = parseJson(r.body);
  }
  ::sync();
  return secondsSince(t0);
}

// Seconds for one whole download, or -1 on failure; the start of curl is included for both routes
// alike. With -f an HTTP error gives a nonzero exit, so an error page is not timed as a download,
// and the quotes keep the shell from splitting the URL at its &.
double curlDownload(const std::string& url) {
  auto t0 = std::chrono::steady_clock::now();
  std::string cmd = "curl -sf -o /dev/null -H 'Cookie: th=dB.s' '" + url + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "curl failed: %s\n", url.c_str());
    return -1;
  }
  return secondsSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TH_BIN", argv[1], 1);
  const int64_t mb = std::getenv("BENCH_VAULT_MB") ? std::atoll(std::getenv("BENCH_VAULT_MB")) : 1024;
  const int64_t total = mb << 20;

  TempDir tmp;
  const std::string data = tmp.path() + "/data", root = tmp.path() + "/owner", src = tmp.path() + "/source.bin";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(root);
  {
    // One random block is repeated up to the total, so a large file needs only 4 MiB of memory
    // here, and the fixed seed gives each run the same bytes.
    std::string block(size_t(kPart), '\0');
    std::mt19937_64 rng(21);
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream f(src, std::ios::binary);
    for (int64_t off = 0; off < total; off += kPart) f.write(block.data(), std::streamsize(std::min(kPart, total - off)));
  }

  // The owner's vault, made here with the full iteration count so that this process can fill
  // its index for the listing at the end.
  Device d;
  d.Name = "bench";
  d.Role = "guest";
  d.User = "bench";
  d.Folder = root;
  // This session belongs to the benchmark process; the server is another process and gives its own
  // token in answer to the unlock request below.
  auto local = vSessionFor("bench", vaultCreate(d, kPass).token);

  Client http;
  http.timeoutMs = 600000;
  auto srv = startOwnerServer(data, tmp.path(), root, http);
  Json un = parseJson(http.postJSON("/rapi/vault/unlock", Json{{"password", kPass}}.dump()).body);
  if (!un.contains("token")) {
    std::fprintf(stderr, "unlock failed: %s\n", un.dump().c_str());
    return 1;
  }
  const std::string token = un["token"];
  // The vault uploads and the list requests pass no token of their own and rely on this header.
  // curl does not use this client, so its URL carries the token as vt.
  http.defaultHeaders.push_back({"X-Vault", token});

  Json last;
  const std::string ts = std::to_string(total);
  const double plainUp = uploadAll(http, src, total, [&](int64_t off) {
    return "/rapi/upload?dir=" + http::queryEscape(root) + "&name=plain.bin&id=benchplain1&offset=" +
           std::to_string(off) + "&total=" + ts;
  }, &last);
  // Emptied so that nothing from the plain upload's answer reaches the vault's queries: the first
  // part then goes out with an empty uid, and each later one with the uid from the answer before
  // it.
  last = Json::object();
  const double vaultUp = uploadAll(http, src, total, [&](int64_t off) {
    return "/rapi/vault/upload?name=vault.bin&offset=" + std::to_string(off) + "&total=" + ts +
           "&uid=" + last.value("uid", "");
  }, &last);
  if (plainUp < 0 || vaultUp < 0) return 1;
  // Read from the answer to the last part; without an id there is no file to download, so the run
  // ends here.
  const std::string id = last.value("id", "");
  if (id.empty()) {
    std::fprintf(stderr, "the vault upload did not finish: %s\n", last.dump().c_str());
    return 1;
  }

  const std::string plainURL = srv->base() + "/rapi/download?path=" + http::queryEscape(root + "/plain.bin");
  const std::string vaultURL = srv->base() + "/rapi/vault/file?id=" + id + "&vt=" + token;
  const double plainDown = curlDownload(plainURL), vaultDown = curlDownload(vaultURL);
  if (plainDown < 0 || vaultDown < 0) return 1;

  std::mt19937_64 rng(5);
  std::vector<double> plainR, vaultR;
  int bad = 0;
  for (int i = 0; i < 1000; i++) {
    // The range's end is inclusive, so off to off + 99,999 is 100,000 bytes, and the modulus keeps
    // it inside the file: with 1 MiB the largest offset is 948,575 and the last byte asked for is
    // 1,048,574, one short of the end.
    const int64_t off = int64_t(rng() % uint64_t(total - 100000));
    RequestOpts ro;
    ro.headers = {{"Range", "bytes=" + std::to_string(off) + "-" + std::to_string(off + 99999)}};
    auto t0 = std::chrono::steady_clock::now();
    Response p = http.get(plainURL, ro);
    plainR.push_back(secondsSince(t0));
    t0 = std::chrono::steady_clock::now();
    Response v = http.get(vaultURL, ro);
    vaultR.push_back(secondsSince(t0));
    // Both files came from the same source, so equal bodies show that the vault returned the right
    // plain bytes. Requiring 206 also rejects an answer that ignored the range and sent the whole
    // file.
    if (p.status != 206 || v.status != 206 || p.body != v.body) bad++;
  }
  if (bad) std::fprintf(stderr, "%d ranges differed or failed\n", bad);

  // A folder of 10,000 entries, written while the server is idle.
  const std::string many = vNewID();
  // The folder's own entry goes in with an empty parent, and the 10,000 files name its id as
  // theirs, which is what the list request asks for.
  vEdit(local, [&](std::vector<vEntry2>& list) {
    list.push_back({many, "", "many", true, 0, 1700000000});
    for (int i = 0; i < 10000; i++)
      list.push_back({vNewID(), many, "photo " + std::to_string(i) + ".jpg", false, 100000 + i, 1700000000 + i});
  });
  std::vector<double> lists;
  size_t seen = 0;
  for (int i = 0; i < 20; i++) {
    auto t0 = std::chrono::steady_clock::now();
    Response r = http.get("/rapi/vault/list?parent=" + many);
    // The time is taken before the answer is parsed, so counting the items costs the measurement
    // nothing. A failed request sets the count to 0, and the last of the 20 decides the exit
    // status.
    lists.push_back(secondsSince(t0));
    seen = r.status == 200 ? parseJson(r.body)["items"].size() : 0;
  }

  // Both sides moved the same bytes, so plain time over vault time is vault throughput over plain:
  // 2.0 s against 2.5 s gives 0.80, under the goal. The p99 ratio below is the other way up, vault
  // over plain latency, where lower is better.
  const double upRatio = plainUp / vaultUp, downRatio = plainDown / vaultDown;
  const double p99 = pct(vaultR, 0.99) / pct(plainR, 0.99);
  std::printf("upload %lld MiB in 4 MiB parts: vault %.2f s (%.0f MiB/s), plain %.2f s (%.0f MiB/s)\n",
              (long long)mb, vaultUp, double(mb) / vaultUp, plainUp, double(mb) / plainUp);
  std::printf("ratio vault/plain upload throughput: %.2f (goal >= 0.85)\n", upRatio);
  std::printf("download with curl: vault %.2f s (%.0f MiB/s), plain %.2f s (%.0f MiB/s)\n", vaultDown,
              double(mb) / vaultDown, plainDown, double(mb) / plainDown);
  std::printf("ratio vault/plain download throughput: %.2f (goal >= 0.85)\n", downRatio);
  std::printf("1,000 random 100 KB ranges: vault p50 %.2f ms p99 %.2f ms, plain p50 %.2f ms p99 %.2f ms\n",
              pct(vaultR, 0.5) * 1e3, pct(vaultR, 0.99) * 1e3, pct(plainR, 0.5) * 1e3, pct(plainR, 0.99) * 1e3);
  std::printf("ratio vault/plain range p99: %.2f (goal <= 1.5)\n", p99);
  std::printf("list of a 10,000-entry folder (%zu items): p50 %.1f ms, max %.1f ms\n", seen, pct(lists, 0.5) * 1e3,
              pct(lists, 1.0) * 1e3);
  th::bench::goal(upRatio >= 0.85, "vault upload >= 0.85 of plain");
  th::bench::goal(downRatio >= 0.85, "vault download >= 0.85 of plain");
  th::bench::goal(p99 <= 1.5, "vault range p99 <= 1.5x plain");
  // A differing range or a wrong item count fails the run whatever the goals say, as timings of
  // wrong answers mean nothing.
  return bad || seen != 10000 ? 1 : th::bench::goalStatus();
}
