// Sorting monomials: packed keys where degree and exponents fit, record
// comparisons where they do not, both against the order of monom_cmp.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "linalg/runtime.h"
#include "monomials/monom.h"
#include "monomials/monom_sort.h"
#include "support.h"

namespace {

struct sort_case {
  int32_t nvars;
  int32_t max_degree;  // exponents are drawn so that no degree passes it
  const char *workers;
};

// Packed keys: 3 variables of degree <= 7 (3 bits a field) and 11 of
// degree <= 255 (8 bits, 96 bits in all, the widest that packs); record
// comparisons: 12 variables of degree <= 255 (104 bits).
class MonomSort : public ::testing::TestWithParam<sort_case> {};

TEST_P(MonomSort, GivesTheOrderOfTheMonomialComparison) {
  const sort_case c = GetParam();
  runtime_end();
  ASSERT_EQ(runtime_set("nworkers", c.workers), 0);
  support::run_state state(c.nvars);
  std::mt19937 gen(static_cast<uint32_t>(c.nvars * 1000 + c.max_degree));
  std::vector<int32_t> ms;
  int32_t top = 0;
  for (int i = 0; i < 20000; i++) {
    std::vector<int32_t> e(static_cast<size_t>(c.nvars), 0);
    // Few variables at a time, so that many monomials tie on the degree
    // and on the last exponents; the first monomials reach max_degree.
    int32_t left = i < 50 ? c.max_degree : static_cast<int32_t>(gen() % static_cast<uint32_t>(c.max_degree + 1));
    for (int32_t k = 0; k < 4 && left > 0; k++) {
      auto v = static_cast<size_t>(gen() % static_cast<uint32_t>(c.nvars));
      int32_t a = k == 3 ? left : static_cast<int32_t>(gen() % static_cast<uint32_t>(left + 1));
      e[v] += a;
      left -= a;
    }
    ms.push_back(support::monomial(e));
    top = std::max(top, monom_tdeg(ms.back()));
  }
  std::sort(ms.begin(), ms.end());
  ms.erase(std::unique(ms.begin(), ms.end()), ms.end());
  std::shuffle(ms.begin(), ms.end(), gen);
  ASSERT_EQ(top, c.max_degree);

  std::vector<int32_t> up = ms, down = ms, expected = ms;
  monom_sort(up.data(), static_cast<int64_t>(up.size()), top, false);
  monom_sort(down.data(), static_cast<int64_t>(down.size()), top, true);
  std::sort(expected.begin(), expected.end(), [](int32_t a, int32_t b) { return monom_cmp(a, b) < 0; });
  EXPECT_EQ(up, expected);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(down, expected);
  runtime_end();
  runtime_set("nworkers", "1");
}

INSTANTIATE_TEST_SUITE_P(Keys, MonomSort,
                         ::testing::Values(sort_case{3, 7, "1"}, sort_case{3, 7, "8"}, sort_case{11, 255, "1"},
                                           sort_case{11, 255, "8"}, sort_case{12, 255, "1"},
                                           sort_case{12, 255, "8"}));

}  // namespace
