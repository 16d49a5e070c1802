// Matrix assembly: monomials to columns and back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "linalg/polmat.h"
#include "linalg/row.h"
#include "monomials/table.h"
#include "support.h"

namespace {

// Checks how polmat_matrix and polmat_poly undo each other. The first rewrites the monomial
// indices inside the rows as column numbers and returns the map from column to monomial; the
// second takes that map and the same list and puts the indices back. In between, the marks in the
// monomial table hold the column numbers, and they must be zero again at the end.
TEST(Polmat, ColumnsFollowTheMonomialOrderAndTheRoundTripRestoresEverything) {
  support::run_state state(3);
  int32_t *a = support::row("x^2 + 2*x*y + 3*z", 7);
  int32_t *b = support::row("x*y + 4*z^2 + 5*z", 7);
  // A row's first entry is its length in int32_t, itself included: three terms give 1 + 2 * 3 = 7.
  // The copies are needed because polmat_matrix overwrites the rows in place.
  std::vector<int32_t> before_a(a, a + a[0]), before_b(b, b + b[0]);
  uint64_t *list = support::list_of({a, b});
  support::capture_start();
  int32_t *map = polmat_matrix(list);
  std::string first = support::capture_stop();
  // Four monomials, ascending: z, z^2, x*y, x^2 (x*y > z^2 at equal degree);
  // x*y, shared by both rows, gets one column.
  EXPECT_EQ(std::vector<int32_t>(a + 1, a + a[0]), (std::vector<int32_t>{3, 1, 2, 2, 0, 3}));
  EXPECT_EQ(std::vector<int32_t>(b + 1, b + b[0]), (std::vector<int32_t>{2, 1, 1, 4, 0, 5}));
  // The marks must be read here, since they are zero again after polmat_poly.
  for (int c = 0; c < 4; c++) EXPECT_EQ(monom_mark(map[c]), c);
  support::capture_start();
  polmat_poly(map, list);
  std::string second = support::capture_stop();
  EXPECT_EQ(std::vector<int32_t>(a, a + a[0]), before_a);
  EXPECT_EQ(std::vector<int32_t>(b, b + b[0]), before_b);
  EXPECT_TRUE(support::marks_zero());
  EXPECT_EQ(support::lines(first).size(), 1u);
  EXPECT_EQ(first.substr(0, 10), "polmat:   ");
  EXPECT_EQ(second.substr(0, 10), "polmat:   ");
  free(map);
  list_free(list);
}

TEST(Polmat, OneRowGetsDescendingColumnsAndAnEmptyListNone) {
  support::run_state state(2);
  int32_t *a = support::row("x^3 + x*y + y + 1", 7);
  uint64_t *list = support::list_of({a});
  support::capture_start();
  int32_t *map = polmat_matrix(list);
  // Columns sit at the odd positions, each followed by its coefficient.
  EXPECT_EQ(a[1], 3);
  EXPECT_EQ(a[3], 2);
  EXPECT_EQ(a[5], 1);
  EXPECT_EQ(a[7], 0);
  EXPECT_EQ(map[0], support::monomial({0, 0}));
  EXPECT_EQ(map[3], support::monomial({3, 0}));
  polmat_poly(map, list);
  free(map);
  list_free(list);
  uint64_t *empty = support::list_of({});
  map = polmat_matrix(empty);
  polmat_poly(map, empty);
  std::string out = support::capture_stop();
  // Two calls for the one-row list and two for the empty one, one line each.
  EXPECT_EQ(support::lines(out).size(), 4u);
  EXPECT_TRUE(support::marks_zero());
  free(map);
  free(empty);
}

}  // namespace
