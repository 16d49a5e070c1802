// The basis update: pairs, criteria and flags on small examples.
#include <gtest/gtest.h>

#include <vector>

#include "basis/basis.h"
#include "linalg/row.h"
#include "monomials/monom.h"
#include "stats/stats.h"
#include "support.h"

namespace {

// Feeds short lists of rows in three variables, modulo 7, to update_gbasis() and checks the
// globals it leaves: pairs, loads, sizes, the useless count and the redundancy flags. A table
// drives the small examples; each case becomes a list, and the report captured during the update
// is checked next to the state. Two more tests push the arrays past their capacity and look at the
// counters after basis_free(). That state is shared by the process, so each test builds a
// run_state before touching it.
struct update_case {
  const char *name;
  std::vector<std::string> rows;  // in list order; the last enters first
  std::string counts;             // the first "update:" line
  std::vector<std::vector<int32_t>> pairs;  // (i, j, lcm exponents...)
  int64_t useless;
  std::vector<bool> flagged;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of dumping the struct's bytes.
void PrintTo(const update_case &c, std::ostream *os) { *os << c.name; }

class UpdateCases : public testing::TestWithParam<update_case> {};

TEST_P(UpdateCases, PairsFlagsAndCounts) {
  const update_case &c = GetParam();
  support::run_state state(3);
  std::vector<int32_t *> rows;
  for (const auto &t : c.rows) rows.push_back(support::row(t, 7));
  uint64_t *list = support::list_of(rows);
  support::capture_start();
  update_gbasis(list);
  std::string out = support::capture_stop();
  free(list);
  EXPECT_EQ(support::lines(out)[0], c.counts);
  // This has to be an assertion: the loop below indexes c.pairs up to pload, so a longer pair list
  // would read past its end.
  ASSERT_EQ(pload, static_cast<int32_t>(c.pairs.size()));
  for (int32_t k = 0; k < pload; k++) {
    EXPECT_EQ(pairs[k].i, c.pairs[k][0]) << k;
    EXPECT_EQ(pairs[k].j, c.pairs[k][1]) << k;
    EXPECT_EQ(pairs[k].lcm, support::monomial({c.pairs[k][2], c.pairs[k][3], c.pairs[k][4]})) << k;
    EXPECT_EQ(pairs[k].deg, monom_tdeg(pairs[k].lcm));
  }
  EXPECT_EQ(num_useless, c.useless);
  for (size_t k = 0; k < c.flagged.size(); k++) EXPECT_EQ(basis_redundant(static_cast<int32_t>(k)), c.flagged[k]) << k;
}

// In criterion_b the rows get the indices 0 for x^2*z, 1 for y^2*z and 2 for x*y*z. Pair (0, 1)
// has the lcm x^2*y^2*z, a multiple of x*y*z, while both pairs with row 2 have smaller lcms, so
// (0, 1) is the useless one. In criterion_f, (0, 2) and (1, 2) share the lcm x^2*y and one of them
// is kept.
INSTANTIATE_TEST_SUITE_P(
    Examples, UpdateCases,
    testing::Values(
        update_case{"single", {"x^2"}, "update:   1 new, 1 polys, 0 pairs", {}, 0, {false}},
        update_case{"coprime", {"y", "x"}, "update:   2 new, 2 polys, 0 pairs", {}, 1, {false, false}},
        update_case{"constant", {"1", "x"}, "update:   2 new, 1 polys, 0 pairs", {}, 1, {true, false}},
        update_case{"same_leading", {"x + y", "x"}, "update:   2 new, 1 polys, 1 pairs", {{0, 1, 1, 0, 0}}, 0,
                    {true, false}},
        update_case{"criterion_b",
                    {"x*y*z", "y^2*z", "x^2*z"},
                    "update:   3 new, 3 polys, 2 pairs",
                    {{1, 2, 1, 2, 1}, {0, 2, 2, 1, 1}},
                    1,
                    {false, false, false}},
        update_case{"criterion_f",
                    {"x*y + z^2", "x^2 + y*z", "x^2*y"},
                    "update:   3 new, 2 polys, 2 pairs",
                    {{0, 1, 2, 1, 0}, {1, 2, 2, 1, 0}},
                    1,
                    {true, false, false}}),
    [](const testing::TestParamInfo<update_case> &info) { return std::string(info.param.name); });

TEST(Update, CapacitiesGrowWithTheBasisAndThePairs) {
  support::run_state state(3);
  support::capture_start();
  // 33 pairwise coprime-free rows x^k y^(40-k): each new row makes pairs.
  for (int k = 0; k < 33; k++) {
    // k = 0 gives x*y^40 and k = 32 gives x^33*y^8: x rises as y falls, so no leading monomial
    // divides another.
    uint64_t *list = support::list_of({support::row("x^" + std::to_string(k + 1) + "*y^" + std::to_string(40 - k), 7)});
    update_gbasis(list);
    free(list);
    if (k == 31) {
      EXPECT_EQ(bsize, 32);
    }
  }
  support::capture_stop();
  EXPECT_EQ(bload, 33);
  EXPECT_EQ(bsize, 64);
  EXPECT_GE(psize, pload);

  basis_free();
  basis_setup();
  // 90 old pairs and 10 entries: the next row raises psize from 96 to 196.
  for (int k = 0; k < 10; k++) basis_put(k, support::row("x^" + std::to_string(k + 1), 7));
  bload = 10;
  for (int k = 0; k < 90; k++) pairs[k] = {5, support::monomial({0, 5, 0}), 0, 1};
  pload = 90;
  uint64_t *list = support::list_of({support::row("z", 7)});
  support::capture_start();
  update_gbasis(list);
  support::capture_stop();
  free(list);
  EXPECT_EQ(psize, 196);
}

TEST(Update, FreeClearsTheCounts) {
  support::run_state state(3);
  uint64_t *list = support::list_of({support::row("x", 7), support::row("y", 7)});
  support::capture_start();
  update_gbasis(list);
  support::capture_stop();
  free(list);
  basis_free();
  EXPECT_EQ(bload, 0);
  EXPECT_EQ(bsize, 0);
  EXPECT_EQ(pload, 0);
  EXPECT_EQ(psize, 0);
  basis_setup();
}

}  // namespace
