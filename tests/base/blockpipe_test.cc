#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "base/blockpipe.h"

using namespace th;

namespace {

// A source of `total` bytes counting 0, 1, 2, … (mod 251), handed out in reads of at most
// `step` bytes, that throws once `failAt` bytes are out.
struct Source {
  int64_t total, step, failAt = -1, at = 0;
  int64_t operator()(char* b, int64_t n) {
    if (failAt >= 0 && at >= failAt) throw std::runtime_error("source broke");
    const int64_t k = std::min({n, step, total - at});
    for (int64_t i = 0; i < k; i++) b[i] = char((at + i) % 251);
    at += k;
    return k;
  }
};

}  // namespace

// Blocks arrive whole and in order whatever the read sizes; a failure on either side ends both
// and is the one thrown (the sink's when it failed first), with the reader never far ahead.
TEST(PipeBlocks, OrderErrorsAndBound) {
  for (int64_t step : {int64_t(1), int64_t(333), int64_t(4096), int64_t(1 << 20)}) {
    Source src{3 * 4096 * 7 + 17, step};
    std::string got;
    const int64_t n = pipeBlocks(std::ref(src), [&](const char* p, int64_t k) { got.append(p, size_t(k)); }, 4096);
    ASSERT_EQ(n, src.total) << step;
    ASSERT_EQ(int64_t(got.size()), src.total);
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], char(i % 251)) << step << " at " << i;
  }

  Source broken{1 << 20, 4096, 40000};
  int64_t written = 0;
  EXPECT_THROW(
      {
        try {
          pipeBlocks(std::ref(broken), [&](const char*, int64_t k) { written += k; }, 4096);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "source broke");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_LE(written, 40960);

  Source endless{int64_t(1) << 40, 4096};
  std::atomic<int> writes{0};
  EXPECT_THROW(pipeBlocks(std::ref(endless),
                          [&](const char*, int64_t) {
                            if (++writes == 3) throw std::logic_error("sink full");
                          },
                          4096, 3),
               std::logic_error);
  // Three blocks written, at most three more read ahead, and one that was being read.
  EXPECT_LE(endless.at, int64_t(7) * 4096);
}
