// MemoryBudget: who is let in, who waits and in what order, and what an answer's head bounds.
#include "http/budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kedo::http {
namespace {

TEST(MemoryBudgetTest, LetsInWhatFitsAndQueuesTheRestInOrder) {
  size_t most = 0;
  MemoryBudget b(100, 4, [&](size_t reserved, size_t) { most = std::max(most, reserved); });
  EXPECT_TRUE(b.Acquire(0, 60));
  EXPECT_FALSE(b.Acquire(1, 50));  // 110 would be over
  // Room for 30 is left, but 1 waits before 2: nobody passes the one before it.
  EXPECT_FALSE(b.Acquire(2, 30));
  EXPECT_EQ(b.waiting(), 2u);
  EXPECT_TRUE(b.isWaiting(1));
  EXPECT_EQ(b.NextGranted(), std::nullopt);

  b.Set(0, 40);  // the answer turned out shorter: 1 fits now, 2 not yet
  EXPECT_EQ(b.NextGranted(), std::optional<size_t>(1));
  EXPECT_EQ(b.NextGranted(), std::nullopt);
  EXPECT_EQ(b.reserved(), 90u);
  b.Drop(0);
  EXPECT_EQ(b.NextGranted(), std::optional<size_t>(2));
  EXPECT_EQ(b.held(2), 30u);
  EXPECT_EQ(b.reserved(), 80u);
  EXPECT_EQ(b.waiting(), 0u);
  EXPECT_EQ(most, 90u);  // never above the limit
}

TEST(MemoryBudgetTest, OneLargerThanTheLimitGoesAloneAndOnlyAlone) {
  MemoryBudget b(100, 3);
  EXPECT_TRUE(b.Acquire(0, 10));
  EXPECT_FALSE(b.Acquire(1, 500));
  EXPECT_EQ(b.NextGranted(), std::nullopt);
  b.Drop(0);
  EXPECT_EQ(b.NextGranted(), std::optional<size_t>(1));
  EXPECT_EQ(b.reserved(), 500u);
  EXPECT_FALSE(b.Acquire(2, 1));  // nothing else while it holds more than the limit
  b.Drop(1);
  EXPECT_EQ(b.NextGranted(), std::optional<size_t>(2));
  // With nothing reserved, even a new one larger than the limit is let in at once.
  b.Drop(2);
  EXPECT_TRUE(b.Acquire(0, 1000));
}

TEST(MemoryBudgetTest, OneLetInOnceNeverWaitsAgain) {
  MemoryBudget b(100, 3);
  EXPECT_TRUE(b.Acquire(0, 90));
  EXPECT_FALSE(b.Acquire(1, 50));
  // Holder 0 needs more (the next answer of its chain): it gets it at once, above the limit,
  // and so does it after giving everything back, since it was let in before.
  EXPECT_TRUE(b.Acquire(0, 120));
  EXPECT_EQ(b.reserved(), 120u);
  b.Set(0, 0);
  EXPECT_TRUE(b.Acquire(0, 80));
  EXPECT_TRUE(b.Acquire(0, 10));  // holds more than that already
  EXPECT_EQ(b.held(0), 80u);
  EXPECT_EQ(b.NextGranted(), std::nullopt);
  // When nothing else can move, the first in line is let in all the same.
  EXPECT_EQ(b.ForceNext(), std::optional<size_t>(1));
  EXPECT_EQ(b.reserved(), 130u);
  EXPECT_EQ(b.ForceNext(), std::nullopt);
}

TEST(MemoryBudgetTest, ADroppedWaiterLeavesTheQueue) {
  MemoryBudget b(10, 3);
  EXPECT_TRUE(b.Acquire(0, 10));
  EXPECT_FALSE(b.Acquire(1, 5));
  EXPECT_FALSE(b.Acquire(2, 5));
  EXPECT_FALSE(b.Acquire(1, 5));  // still waiting
  b.Drop(1);
  EXPECT_FALSE(b.isWaiting(1));
  b.Drop(0);
  EXPECT_EQ(b.NextGranted(), std::optional<size_t>(2));
  EXPECT_EQ(b.NextGranted(), std::nullopt);
}

TEST(MemoryBudgetTest, NoLimitLetsEveryoneIn) {
  MemoryBudget b(0, 2);
  EXPECT_TRUE(b.Acquire(0, size_t{1} << 40));
  EXPECT_TRUE(b.Acquire(1, size_t{1} << 40));
}

}  // namespace
}  // namespace kedo::http
