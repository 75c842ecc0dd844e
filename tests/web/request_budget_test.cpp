// The budget's arithmetic: the share large holdings may use, the reserve
// for small ones, and no limit at 0.
#include "internal/web/net/request_budget.hpp"

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kKiB = 1024;

TEST(RequestBudget, LargeHoldingsStopAtTheirShareSmallOnesMayUseTheRest) {
  web::net::RequestBudget budget(256 * kKiB);  // large holdings: 224 KiB
  struct Step {
    std::size_t n, holding;
    bool taken;
    std::size_t used_after;
  };
  const Step steps[] = {
      {200 * kKiB, 200 * kKiB, true, 200 * kKiB},
      {24 * kKiB + 1, 224 * kKiB + 1, false, 200 * kKiB},  // one byte past the share
      {24 * kKiB, 24 * kKiB, true, 224 * kKiB},            // the share exactly
      {16 * kKiB, 16 * kKiB + 1, false, 224 * kKiB},       // large by one byte
      {16 * kKiB, 16 * kKiB, true, 240 * kKiB},            // small: into the reserve
      {16 * kKiB, 16 * kKiB, true, 256 * kKiB},            // the whole budget
      {1, 1, false, 256 * kKiB},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(budget.Take(s.n, s.holding), s.taken) << s.n << " for " << s.holding;
    EXPECT_EQ(budget.Used(), s.used_after);
  }
  budget.Force(kKiB);  // an accepted request goes past the limit
  EXPECT_EQ(budget.Used(), 257 * kKiB);
  budget.Give(257 * kKiB);
  EXPECT_EQ(budget.Used(), 0u);

  EXPECT_TRUE(budget.CouldFit(224 * kKiB));
  EXPECT_FALSE(budget.CouldFit(224 * kKiB + 1));
  EXPECT_TRUE(budget.CouldFit(16 * kKiB));
}

TEST(RequestBudget, ZeroMeansNoLimitButStillCounts) {
  web::net::RequestBudget budget(0);
  EXPECT_TRUE(budget.Take(std::size_t{1} << 40, std::size_t{1} << 40));
  EXPECT_EQ(budget.Used(), std::size_t{1} << 40);
  EXPECT_TRUE(budget.CouldFit(std::size_t{1} << 41));
  budget.Give(std::size_t{1} << 40);
  EXPECT_EQ(budget.Used(), 0u);
}

}  // namespace
