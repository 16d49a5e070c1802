// Monomial order and arithmetic on store indices.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "host/gbasis.h"
#include "host/import.h"
#include "monomials/monom.h"
#include "support.h"

namespace {

using support::monomial;

TEST(Monom, GradedReverseLexicographicOrder) {
  support::run_state state(3);
  int32_t x = monomial({1, 0, 0}), y = monomial({0, 1, 0}), z = monomial({0, 0, 1});
  EXPECT_EQ(monom_cmp(x, y), 1);
  EXPECT_EQ(monom_cmp(y, z), 1);
  EXPECT_EQ(monom_cmp(z, x), -1);
  EXPECT_EQ(monom_cmp(monomial({0, 2, 0}), monomial({1, 0, 1})), 1);  // y^2 > x*z
  EXPECT_EQ(monom_cmp(monomial({1, 1, 1}), monomial({2, 0, 0})), 1);  // degree first
  EXPECT_EQ(monom_cmp(x, x), 0);
  // Degree two, greatest first: x^2 > xy > y^2 > xz > yz > z^2.
  std::vector<int32_t> two = {monomial({0, 0, 2}), monomial({1, 1, 0}), monomial({0, 1, 1}),
                              monomial({2, 0, 0}), monomial({1, 0, 1}), monomial({0, 2, 0})};
  std::vector<int32_t> expected = {monomial({2, 0, 0}), monomial({1, 1, 0}), monomial({0, 2, 0}),
                                   monomial({1, 0, 1}), monomial({0, 1, 1}), monomial({0, 0, 2})};
  std::vector<int32_t> ascending = two;
  qsort(ascending.data(), ascending.size(), sizeof(int32_t), polmat_cmp);
  EXPECT_EQ(std::vector<int32_t>(ascending.rbegin(), ascending.rend()), expected);
  // import_cmp sorts (monomial, coefficient) pairs greatest first.
  std::vector<int32_t> terms;
  for (int32_t m : two) terms.insert(terms.end(), {m, 1});
  qsort(terms.data(), two.size(), 2 * sizeof(int32_t), import_cmp);
  for (size_t k = 0; k < two.size(); k++) EXPECT_EQ(terms[2 * k], expected[k]);
}

TEST(Monom, DivisionLcmAndProduct) {
  support::run_state state(3);
  int32_t a = monomial({2, 1, 0});
  int32_t b = monomial({1, 1, 0});
  int32_t load = eload;
  EXPECT_EQ(monom_div(b, a), 0);  // a does not divide b
  EXPECT_EQ(eload, load);         // and nothing was added
  int32_t q = monom_div(a, b);
  EXPECT_EQ(q, monomial({1, 0, 0}));
  EXPECT_EQ(monom_div(a, a), monomial({0, 0, 0}));
  EXPECT_EQ(monom_lcm(a, monomial({0, 3, 1})), monomial({2, 3, 1}));
  // Coprime monomials: lcm and product are one record.
  int32_t c = monomial({0, 0, 4});
  EXPECT_EQ(monom_lcm(a, c), table_insert_prod(expon + a, expon + c));
  EXPECT_EQ(monom_tdeg(monom_lcm(a, c)), 7);
  // Product with the constant monomial is the monomial itself.
  int32_t one = monomial({0, 0, 0});
  load = eload;
  EXPECT_EQ(table_insert_prod(expon + a, expon + one), a);
  EXPECT_EQ(eload, load);
  int32_t prod = table_insert_prod(expon + a, expon + b);
  EXPECT_EQ(prod, monomial({3, 2, 0}));
}

TEST(Monom, ProductsSurviveStoreGrowth) {
  support::run_state state(2);
  int32_t x = monomial({1, 0});
  std::vector<int32_t> powers = {monomial({0, 0})};
  for (int32_t k = 1; k < 40000; k++) powers.push_back(table_insert_prod(expon + powers.back(), expon + x));
  for (int32_t k = 0; k < 40000; k += 997) EXPECT_EQ(powers[k], monomial({k, 0})) << k;
}

}  // namespace
