/*
 * Measures how fast the vault store takes in a large file and gives it back, beside openssl's own
 * AES-256-GCM speed and pread on a plain file. One file goes through the whole run: it is uploaded
 * from memory in a single part, read from end to end, then read in 1000 random ranges through the
 * same reader and buffer. The figures are printed and do not affect the exit status.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "support/bench.h"
#include "support/tempdir.h"
#include "vault/keys.h"
#include "vault/store.h"

using namespace th;

namespace {

// openssl speed's figure for 64 KiB blocks in bytes per second, or 0.
double opensslSpeed(bool decrypt) {
  std::string cmd = std::string("openssl speed -seconds 3 -evp aes-256-gcm -bytes 65536 ") +
                    (decrypt ? "-decrypt " : "") + "2>/dev/null | tail -1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512] = {0};
  std::string out;
  while (fgets(line, sizeof line, p)) out += line;
  ::pclose(p);
  std::istringstream in(out);
  std::string name, k;
  in >> name >> k;  // "aes-256-gcm 1234567.89k"
  // atof stops at the trailing k, which openssl uses for thousands of bytes: 1234567.89k gives
  // 1234567890. With no output k stays empty, the result is 0, and main leaves out the ratios.
  return std::atof(k.c_str()) * 1000;
}

// Sorts its own copy, so the caller's samples keep their order. The index is rounded down: 1000
// samples at q = 0.99 give 989. v must not be empty, since size() - 1 would wrap.
double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[size_t(q * double(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  // Size in MiB. The random reads below need a file of more than 100000 bytes, so 1 is the
  // smallest usable value.
  int64_t bigMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
  test::DataDirFixture data;
  test::TempDir base;
  std::string root = base.file("amy");
  std::filesystem::create_directories(root);
  data.seedState("{\"users\":[{\"id\":\"ua\",\"name\":\"Amy\",\"folder\":\"" + root + "\"}]}");
  Device d;
  d.Name = "bench";
  d.Role = "guest";
  d.User = "ua";
  d.Folder = root;
  auto s = vSessionFor("ua", vaultCreateIter(d, "24681357", 1000).token);

  // Upload from memory standing in for a pipe: the whole encryption path of a part.
  std::string block = randomBytes(size_t(kChunk) * 16);
  int64_t size = bigMiB << 20;
  auto up = vStartUpload(s, "", "big.bin", size);
  auto t = std::chrono::steady_clock::now();
  int64_t fed = 0;
  {
    std::unique_lock lk(up->mu);
    // The callback acts like read on a pipe: it hands out at most n bytes and returns 0 once size
    // bytes are fed.
    vUploadPart(s, *up, [&](char* buf, size_t n) {
      size_t k = size_t(std::min<int64_t>(int64_t(n), size - fed));
      for (size_t i = 0; i < k;) {
        // The source repeats block, so a copy stops at its end and goes on from offset 0: with 10
        // bytes left and 30 wanted, c is 10, then 20.
        size_t off = size_t((fed + int64_t(i)) % int64_t(block.size()));
        size_t c = std::min(k - i, block.size() - off);
        std::memcpy(buf + i, block.data() + off, c);
        i += c;
      }
      fed += int64_t(k);
      return k;
    });
  }
  double upSec = test::secondsSince(t);
  vEntry2 e = vFinishUpload(s, up);

  auto r = vOpenFile(s, e.ID);
  std::string buf(1 << 20, '\0');
  t = std::chrono::steady_clock::now();
  for (size_t n; (n = r->read(buf.data(), buf.size())) > 0;) {
  }
  double readSec = test::secondsSince(t);

  // Random 100 KB ranges against pread of a plain file of the same size.
  std::string plain = base.file("plain.bin");
  {
    int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int64_t w = 0; w < size; w += int64_t(block.size()))
      if (::write(fd, block.data(), size_t(std::min<int64_t>(int64_t(block.size()), size - w))) < 0) return 1;
    ::close(fd);
  }
  int pfd = ::open(plain.c_str(), O_RDONLY);
  // The fixed seed gives the same offsets in each run of the same size.
  std::mt19937_64 rng(7);
  std::vector<double> ours, ref;
  int64_t maxChunks = 0;
  for (int i = 0; i < 1000; i++) {
    int64_t off = int64_t(rng() % uint64_t(size - 100000));
    // The counter runs on over the reader's life, so the difference is what this one call opened.
    int64_t before = r->chunksOpened();
    auto t0 = std::chrono::steady_clock::now();
    r->readAt(buf.data(), 100000, off);
    ours.push_back(test::secondsSince(t0));
    maxChunks = std::max(maxChunks, r->chunksOpened() - before);
    t0 = std::chrono::steady_clock::now();
    if (::pread(pfd, buf.data(), 100000, off) < 0) return 1;
    ref.push_back(test::secondsSince(t0));
  }
  ::close(pfd);

  double enc = opensslSpeed(false), dec = opensslSpeed(true);
  double mb = double(size) / 1e6;
  std::printf("upload %lld MiB: %.0f MB/s; sequential read: %.0f MB/s\n", (long long)bigMiB, mb / upSec,
              mb / readSec);
  std::printf("openssl speed aes-256-gcm 64 KiB: encrypt %.0f MB/s, decrypt %.0f MB/s\n", enc / 1e6, dec / 1e6);
  if (enc > 0 && dec > 0)
    std::printf("upload/openssl %.2f, read/openssl %.2f (goal >= 0.85)\n", mb * 1e6 / upSec / enc,
                mb * 1e6 / readSec / dec);
  std::printf("random 100 KB reads: at most %lld chunks per call; p50 %.1f us (pread %.1f), p99 %.1f us (pread %.1f)\n",
              (long long)maxChunks, pct(ours, 0.5) * 1e6, pct(ref, 0.5) * 1e6, pct(ours, 0.99) * 1e6,
              pct(ref, 0.99) * 1e6);
  return 0;
}
