#include "exam/budget.h"

#include <gtest/gtest.h>

namespace {

constexpr off_t mib = 1 << 20;

TEST(Budget, ContainerTimeIsBasePlusSizeWithinItsShares)
{
  struct Case {
    const char* name;
    int timeout_s;
    off_t size;
    int want_ms;
  };
  const Case cases[] = {
      {"small file: the base", 120, 1600, budget_base_ms},
      {"just under a MiB: no allowance yet", 120, mib - 1, budget_base_ms},
      {"a MiB", 120, mib, budget_base_ms + budget_ms_per_mib},
      {"20 MiB", 120, 20 * mib, budget_base_ms + 20 * budget_ms_per_mib},
      {"huge: a quarter of the limit", 120, 1000 * mib, 30000},
      {"short limit: a quarter of it", 1, 1600, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lister_budget b;
    budget_start(&b, c.timeout_s);
    EXPECT_EQ(budget_for(b, c.size), c.want_ms);
  }
}

TEST(Budget, BombsDrainThePoolThenNothingIsListed)
{
  lister_budget b;
  budget_start(&b, 120);
  int listed = 0;
  while (budget_for(b, 1600) > 0) {
    budget_spend(&b, 1600, budget_for(b, 1600));
    ++listed;
  }
  EXPECT_EQ(listed, budget_pool_ms / budget_base_ms);
  // A large archive still has its size's allowance, a small one nothing.
  EXPECT_EQ(budget_for(b, 10 * mib), 10 * budget_ms_per_mib);
  EXPECT_EQ(budget_for(b, 1600), 0);
}

TEST(Budget, TimeWithinTheSizeAllowanceLeavesThePoolAlone)
{
  lister_budget b;
  budget_start(&b, 120);
  budget_spend(&b, 10 * mib, 10 * budget_ms_per_mib);
  EXPECT_EQ(budget_for(b, 1600), budget_base_ms);
  budget_spend(&b, 10 * mib, 10 * budget_ms_per_mib + 300);
  EXPECT_EQ(b.pool_left_ms, budget_pool_ms - 300);
}

TEST(Budget, AllContainersTogetherTakeAtMostHalfTheLimit)
{
  lister_budget b;
  budget_start(&b, 10);
  // Each 100 MiB container may take its quarter; two of them the half.
  EXPECT_EQ(budget_for(b, 100 * mib), 2500);
  budget_spend(&b, 100 * mib, 2500);
  budget_spend(&b, 100 * mib, 2490);
  EXPECT_EQ(budget_for(b, 100 * mib), 0);
}

// Documents' programs stop at their number of starts, however little time
// each took, and at a quarter of the limit, however many starts are left; a
// start refused takes nothing.
TEST(Budget, DocumentsStopAtTheirStartsOrTheirQuarter)
{
  document_budget b;
  document_budget_start(&b, 120);
  int started = 0;
  while (document_budget_take(&b, 1600) > 0) {
    budget_spend(&b.time, 1600, 0);
    ++started;
    ASSERT_LE(started, budget_document_starts);
  }
  EXPECT_EQ(started, budget_document_starts);
  EXPECT_EQ(document_budget_take(&b, 100 * mib), 0);

  document_budget t;
  document_budget_start(&t, 10);
  EXPECT_EQ(document_budget_take(&t, 100 * mib), 2500);
  budget_spend(&t.time, 100 * mib, 2500);
  EXPECT_EQ(document_budget_take(&t, 100 * mib), 0);
  EXPECT_EQ(t.starts_left, budget_document_starts - 1);
}

} // namespace
