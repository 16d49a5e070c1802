// The monomial store: numbering, hash weights, growth and release.
#include <gtest/gtest.h>

#include <vector>

#include "host/gbasis.h"
#include "monomials/table.h"
#include "support.h"

namespace {

TEST(Table, WeightsComeFromTheXorshiftGenerator) {
  uint64_t saved = rseed;
  rseed = 88172645463325252ULL;
  {
    support::run_state state(3);
    EXPECT_EQ(trand[0], 4225635761u);
    EXPECT_EQ(trand[1], 2922169755u);
    EXPECT_EQ(trand[2], 659725009u);
    EXPECT_EQ(rseed, 3453997556048239312ULL);
  }
  {
    support::run_state state(3);  // the next run draws other weights
    EXPECT_NE(trand[0], 4225635761u);
  }
  {
    uint64_t before = rseed;
    support::run_state state(0);  // no variables: nothing drawn
    EXPECT_EQ(rseed, before);
    EXPECT_EQ(support::monomial({}), 4);
  }
  rseed = saved;
}

TEST(Table, IndicesAreRecordOffsetsAndRepeatsAddNothing) {
  support::run_state state(3);
  int32_t a = support::monomial({1, 2, 3});
  EXPECT_EQ(a, 3 + 4);
  int32_t load = eload;
  EXPECT_EQ(support::monomial({1, 2, 3}), a);
  EXPECT_EQ(eload, load);
  int32_t one = support::monomial({0, 0, 0});
  EXPECT_EQ(one, 2 * (3 + 4));
  EXPECT_EQ(monom_tdeg(a), 6);
  EXPECT_EQ(monom_tdeg(one), 0);
  EXPECT_EQ(monom_hash(one), 0u);
  EXPECT_EQ(monom_rscan(a), 0);
  EXPECT_EQ(monom_mark(a), 0);
}

TEST(Table, GrowthKeepsEveryIndex) {
  support::run_state state(2);
  std::vector<int32_t> indices;
  for (int32_t k = 0; k < 16383; k++) {
    EXPECT_EQ(tsize, 32768) << k;
    indices.push_back(support::monomial({k, k % 7}));
  }
  // The 16383rd distinct monomial fills the block: room for 32768 records.
  EXPECT_EQ(tsize, 65536);
  EXPECT_EQ(esize, (2 + 4) * 32768);
  for (int32_t k = 0; k < 16383; k++) ASSERT_EQ(support::monomial({k, k % 7}), indices[k]) << k;
  for (int32_t k = 16383; k < 100000; k++) support::monomial({k, 1});
  for (int32_t k = 0; k < 16383; k++) ASSERT_EQ(support::monomial({k, k % 7}), indices[k]) << k;
}

TEST(Table, FreeClearsTheStore) {
  table_setup(4);
  support::monomial({1, 0, 0, 0});
  table_free();
  EXPECT_EQ(nvars, 0);
  EXPECT_EQ(eload, 0);
  EXPECT_EQ(esize, 0);
  EXPECT_EQ(tsize, 0);
  EXPECT_EQ(expon, nullptr);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(trand, nullptr);
}

}  // namespace
