// The monomial store: numbering, hash weights, growth and release.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <new>
#include <random>
#include <vector>

#include "host/gbasis.h"
#include "linalg/runtime.h"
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

// A store whose indices would pass the 32-bit range cannot grow: the
// growth fails as an allocation does (the run ends with "out of memory"),
// never by stopping the process, and leaves the store as it was.
TEST(Table, GrowthPastTheIndexRangeFailsAsOutOfMemory) {
  support::run_state state(2);
  int32_t m = support::monomial({3, 4});
  const int32_t words = esize;
  esize = INT32_MAX / 2 + 1;  // the size the next growth would double past 2^31
  EXPECT_THROW(table_enlarge(), std::bad_alloc);
  esize = words;
  EXPECT_EQ(support::monomial({3, 4}), m);
}

// Many workers insert overlapping monomials, each in its own order, through
// the shared inserts, starting from a store that fills up many times over:
// every monomial gets exactly one record, the index every worker got for it,
// and the store grows at the counts a serial run grows at.
TEST(TableConcurrent, EqualMonomialsGetOneIndexWhateverTheWorkers) {
  runtime_end();
  runtime_set("nworkers", "8");
  support::run_state state(3);
  const int32_t one = support::monomial({0, 0, 0});
  const int32_t distinct = 40000;
  std::vector<std::vector<int32_t>> exps;
  for (int32_t i = 0; i < distinct; i++) exps.push_back({i % 211, i / 211, (i * 7) % 5});
  // Each block visits all monomials from a position of its own, as products
  // with 1 for odd blocks and plain inserts for even ones.
  const int64_t blocks = 64;
  std::vector<int32_t> got(static_cast<size_t>(blocks * distinct), 0);
  std::atomic<int64_t> refused{0};
  for (;;) {
    refused = 0;
    table_share();
    runtime_for(blocks, 1, [&](int64_t b, int64_t e) {
      for (int64_t blk = b; blk < e; blk++) {
        for (int32_t k = 0; k < distinct; k++) {
          int32_t i = static_cast<int32_t>((k * 7919 + blk * 104729) % distinct);
          int32_t &slot = got[static_cast<size_t>(blk * distinct + i)];
          if (slot > 0) continue;
          // A record outside the store: exponents, degree, hash.
          std::vector<int32_t> rec(exps[i]);
          uint32_t h = 0;
          for (int32_t v = 0; v < 3; v++) h += trand[v] * static_cast<uint32_t>(exps[i][v]);
          rec.push_back(exps[i][0] + exps[i][1] + exps[i][2]);
          rec.push_back(static_cast<int32_t>(h));
          slot = blk % 2 != 0 ? table_insert_prod_shared(rec.data(), expon + one) : table_insert_shared(exps[i].data());
          if (slot == TABLE_FULL) {
            slot = 0;
            refused++;
          }
        }
      }
    });
    if (refused == 0) break;
    table_enlarge();
  }
  EXPECT_EQ(eload, (1 + distinct) * (3 + 4));  // the reserved record, then one per monomial (1 among them)
  for (int32_t i = 0; i < distinct; i++) {
    int32_t serial = support::monomial(exps[i]);
    for (int64_t blk = 0; blk < blocks; blk++) ASSERT_EQ(got[static_cast<size_t>(blk * distinct + i)], serial) << i;
    ASSERT_EQ(monom_tdeg(serial), exps[i][0] + exps[i][1] + exps[i][2]);
  }
  // A serial run of as many records has a block and a table of these sizes.
  EXPECT_EQ(esize, (3 + 4) * 65536);
  EXPECT_EQ(tsize, 131072);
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
