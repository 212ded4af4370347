#include "ai/lease.h"

#include <gtest/gtest.h>

#include "base/clock.h"

using namespace th;

namespace {

struct Lease : ::testing::Test {
  TestClock clk{1'800'000'000};
  Lease() {
    setClock(&clk);
    aiLeaseResetForTest();
  }
  ~Lease() override {
    aiLeaseResetForTest();
    setClock(nullptr);
  }
  static size_t rows() {
    std::lock_guard l(aiLeases().mu);
    EXPECT_EQ(aiLeases().byId.size(), aiLeases().byPath.size());
    return aiLeases().byId.size();
  }
};

TEST_F(Lease, OneWriterPerFileUntilTheEnd) {
  auto id = aiLeaseTake("/h/a.jpg", "pc1");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 12u);
  EXPECT_TRUE(aiLeased("/h/a.jpg"));
  EXPECT_FALSE(aiLeased("/h/b.jpg"));
  EXPECT_FALSE(aiLeaseTake("/h/a.jpg", "phone"));  // the second writer does not get it
  EXPECT_FALSE(aiLeaseTake("/h/a.jpg", "pc1"));

  clk.advance(std::chrono::seconds(kAiLeaseSecs));
  EXPECT_TRUE(aiLeased("/h/a.jpg"));  // the last second still counts
  clk.advance(std::chrono::seconds(1));
  EXPECT_FALSE(aiLeased("/h/a.jpg"));
  EXPECT_EQ(rows(), 1u);  // expired, but kept until a prune

  // The holder may still end it while it is in the table; a prune then finds nothing.
  EXPECT_FALSE(aiLeaseRelease(*id, "phone"));
  EXPECT_TRUE(aiLeaseRelease(*id, "pc1"));
  EXPECT_EQ(rows(), 0u);
  EXPECT_FALSE(aiLeaseRelease(*id, "pc1"));
}

TEST_F(Lease, TakingPrunesAndRenewalRestartsTheTime) {
  auto a = aiLeaseTake("/h/a.jpg", "pc1");
  clk.advance(std::chrono::seconds(600));
  auto b = aiLeaseTake("/h/b.jpg", "phone");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(aiLeaseRenew(*b, "pc1"));
  EXPECT_TRUE(aiLeaseRenew(*b, "phone"));
  clk.advance(std::chrono::seconds(kAiLeaseSecs - 600 + 1));
  EXPECT_FALSE(aiLeased("/h/a.jpg"));
  EXPECT_TRUE(aiLeased("/h/b.jpg"));

  auto c = aiLeaseTake("/h/c.jpg", "nas");  // prunes a's lease on the way
  ASSERT_TRUE(c);
  EXPECT_EQ(rows(), 2u);
  EXPECT_TRUE(aiLeaseTake("/h/a.jpg", "nas"));

  aiLeaseResetForTest();  // a restart
  EXPECT_FALSE(aiLeased("/h/b.jpg"));
  EXPECT_FALSE(aiLeased("/h/c.jpg"));
}

}  // namespace
