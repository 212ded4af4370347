#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <thread>

#include "base/codec.h"
#include "base/gzipblocks.h"

using namespace th;

namespace {

constexpr size_t kBlock = 32768;

// Writes `in` in pieces of `step` bytes; the gzip bytes, every one handed over on this thread.
std::string blocksOf(const std::string& in, unsigned threads, size_t step) {
  std::string out;
  bool elsewhere = false;
  const auto self = std::this_thread::get_id();
  GzipBlocks gz(
      [&](std::string_view piece) {
        elsewhere |= std::this_thread::get_id() != self;
        out.append(piece);
      },
      Z_DEFAULT_COMPRESSION, threads, kBlock);
  for (size_t at = 0; at < in.size(); at += step) gz.write(std::string_view(in).substr(at, step));
  gz.finish();
  EXPECT_FALSE(elsewhere);
  return out;
}

}  // namespace

// Sizes around the block edges, several threads and uneven writes: one gzip member that zlib
// reads back whole, and no looser than one deflate of the same bytes, since each block looks
// back into the one before it (the input repeats a random run that spans the block edges).
TEST(GzipBlocks, OneMemberAsTightAsOneDeflate) {
  std::mt19937 rng(5);
  std::string run(12000, '\0');
  for (auto& c : run) c = char(rng());
  std::string all;
  while (all.size() < 9 * kBlock) {
    all += run;
    all[all.size() - 1 - rng() % run.size()] ^= 1;
  }
  for (size_t size : {size_t(0), size_t(1), kBlock - 1, kBlock, kBlock + 1, 9 * kBlock - 77})
    for (unsigned threads : {1u, 3u})
      for (size_t step : {size_t(1000), size_t(1) << 20}) {
        const std::string in = all.substr(0, size);
        const std::string z = blocksOf(in, threads, step);
        SCOPED_TRACE(testing::Message() << size << " bytes, " << threads << " threads, pieces of " << step);
        ASSERT_GE(z.size(), 18u);
        EXPECT_EQ(z.substr(0, 3), "\x1f\x8b\x08");
        EXPECT_EQ(gzipDecode(z), in);
        EXPECT_LE(z.size(), gzipEncode(in, 6).size() * 102 / 100 + 64);
      }
}
