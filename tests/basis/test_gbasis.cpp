// Whole computations against the independent reference: the reduced
// Groebner basis is unique, so the library must return exactly the
// reference's basis, whatever the worker count or the input form.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support.h"

namespace {

using support::form;

// One input system with its number of variables and its characteristic. The name doubles as the
// test's name, so for the parameterized cases it must be unique and made of letters, digits and
// underscores.
struct system_case {
  std::string name;
  int32_t nvars;
  int64_t p;
  std::vector<ref::polynomial> polys;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the bytes of
// the struct.
void PrintTo(const system_case &c, std::ostream *os) { *os << c.name; }

std::vector<ref::polynomial> parse_all(const std::vector<std::string> &texts, int32_t nvars, int64_t p) {
  std::vector<ref::polynomial> out;
  for (const auto &t : texts) out.push_back(support::poly(t, nvars, p));
  return out;
}

// Up to three variables are called x, y, z and more are called x0, x1 and so on: var(3, 2) is "z"
// and var(4, 2) is "x2". i must be below n.
std::string var(int32_t n, int32_t i) { return n <= 3 ? std::string(1, "xyz"[i]) : "x" + std::to_string(i); }

// For each degree d below n, adds up the n products of d neighbouring variables, with indices
// wrapping round modulo n. For n = 4 and d = 2 that is x0*x1 + x1*x2 + x2*x3 + x3*x0. The product
// of all variables minus 1 closes the system.
system_case cyclic(int32_t n, int64_t p) {
  std::vector<std::string> texts;
  for (int32_t d = 1; d < n; d++) {
    std::string f;
    for (int32_t s = 0; s < n; s++) {
      f += s ? " + " : "";
      for (int32_t k = 0; k < d; k++) f += (k ? "*" : "") + var(n, (s + k) % n);
    }
    texts.push_back(f);
  }
  std::string last;
  for (int32_t k = 0; k < n; k++) last += (k ? "*" : "") + var(n, k);
  texts.push_back(last + " - 1");
  return {"cyclic" + std::to_string(n) + "_p" + std::to_string(p), n, p, parse_all(texts, n, p)};
}

system_case katsura(int32_t n, int64_t p) {
  // Variables u0..un; u_{-i} = u_i and u_i = 0 beyond n.
  int32_t nv = n + 1;
  // Folds only the sign; indices beyond n are left to the caller.
  auto u = [&](int32_t i) { return i < 0 ? -i : i; };
  std::vector<std::string> texts;
  std::string lin;
  // Variables other than the first appear twice, once for i and once for -i, so the parser has to
  // add equal terms: n = 3 amounts to x0 + 2*x1 + 2*x2 + 2*x3 - 1.
  for (int32_t i = -n; i <= n; i++) lin += (i > -n ? " + " : "") + var(nv, u(i));
  texts.push_back(lin + " - 1");
  for (int32_t m = 0; m < n; m++) {
    std::string f;
    for (int32_t i = -n; i <= n; i++) {
      int32_t j = m - i;
      // A factor with index beyond n is zero, so its product is left out. With n = 3, m = 1 and i
      // = -3, j is 4 and the term is skipped.
      if (u(j) > n) continue;
      f += (f.empty() ? "" : " + ") + var(nv, u(i)) + "*" + var(nv, u(j));
    }
    texts.push_back(f + " - " + var(nv, m));
  }
  return {"katsura" + std::to_string(n) + "_p" + std::to_string(p), nv, p, parse_all(texts, nv, p)};
}

// Every choice is drawn from one generator started with seed, so a failing system can be built
// again from the seed in the trace. Adding or moving a draw changes the systems of all seeds.
system_case random_system(uint64_t seed) {
  std::mt19937_64 rng(seed);
  const int64_t primes[] = {2, 3, 7, 32003, 65521, 2147483647};
  system_case c;
  c.nvars = 2 + static_cast<int32_t>(rng() % 4);
  c.p = primes[rng() % 6];
  c.name = "random" + std::to_string(seed);
  // Mostly no more polynomials than variables, so that most ideals are
  // proper and their bases have several elements.
  int npolys = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 6 : c.nvars));
  // Dense systems are kept to two or three variables. The second draw is made only there, because
  // && stops at the first false operand.
  bool dense = c.nvars <= 3 && rng() % 2 == 0;
  for (int k = 0; k < npolys; k++) {
    ref::polynomial f;
    int degree = 1 + static_cast<int>(rng() % 4);
    int terms = dense ? 12 : 2 + static_cast<int>(rng() % 4);
    for (int t = 0; t < terms; t++) {
      ref::monomial m(c.nvars, 0);
      // The first term gets the full degree and the others anything from 0 up to it. The loop
      // below spreads d over randomly chosen variables, one exponent at a time.
      int d = t == 0 ? degree : static_cast<int>(rng() % (degree + 1));
      for (int i = 0; i < d; i++) m[rng() % c.nvars]++;
      uint64_t coef = rng() % static_cast<uint64_t>(c.p);
      // Must come before f[m], which would create an entry with coefficient zero. For p = 2 about
      // half of the draws end here.
      if (coef == 0) continue;
      // A new monomial starts at 0 and a repeated one adds up modulo p. For p = 7, 3 followed by 4
      // gives 0 and the entry is erased, so a polynomial keeps no zero terms. slot is dead after
      // the erase.
      uint64_t &slot = f[m];
      slot = (slot + coef) % static_cast<uint64_t>(c.p);
      if (slot == 0) f.erase(m);
    }
    // Terms may all have cancelled or been skipped; such a polynomial is dropped, so a system can
    // end up with fewer polynomials than npolys, even none.
    if (!f.empty()) c.polys.push_back(f);
  }
  return c;
}

// Runs the library and the reference on the same input and compares the bases in sorted order. A
// failed ASSERT leaves only this function, so a caller with more work to do has to check for
// failure itself.
void expect_reference(const system_case &c, int threads, form how) {
  std::vector<ref::polynomial> expected = ref::groebner(c.polys, static_cast<uint64_t>(c.p));
  support::outcome out = support::run(c.polys, c.nvars, c.p, threads, how);
  ASSERT_EQ(out.status, 0) << out.error;
  ASSERT_NE(out.result, 0u);
  std::vector<ref::polynomial> got = support::sorted(out.basis);
  EXPECT_EQ(got, expected) << c.name << " with " << threads << " threads, p = " << c.p << "\nexpected:\n"
                           << support::show(expected) << "got:\n"
                           << support::show(got);
}

// Besides the larger systems, the list holds the border cases: no input, the ideal of everything
// (x*y - 1 and x give 1), a lone constant, a repeated polynomial, and a leading monomial x that
// divides x^2*y, given first and given last. In characteristic 2 the doubled terms of katsura
// vanish.
std::vector<system_case> named_cases() {
  const int64_t p = 65521;
  std::vector<system_case> cases = {cyclic(4, p), cyclic(5, p), katsura(3, p), katsura(4, p), katsura(5, p),
                                    cyclic(4, 2147483647), katsura(4, 2)};
  cases.push_back({"empty", 3, p, {}});
  cases.push_back({"one_polynomial", 3, p, parse_all({"3*x^2*y + 5*z - 7"}, 3, p)});
  cases.push_back({"unit_ideal", 2, p, parse_all({"x*y - 1", "x"}, 2, p)});
  cases.push_back({"constant", 2, p, parse_all({"5"}, 2, p)});
  cases.push_back({"repeated", 3, p, parse_all({"x^2 - y*z", "x^2 - y*z", "y^2 - x"}, 3, p)});
  cases.push_back({"divisor_first", 3, p, parse_all({"x + y", "x^2*y + z^3"}, 3, p)});
  cases.push_back({"divisor_last", 3, p, parse_all({"x^2*y + z^3", "x + y"}, 3, p)});
  cases.push_back({"same_leading", 3, p, parse_all({"x*y + z^2", "x*y - y^2", "x^2 + z"}, 3, p)});
  cases.push_back({"one_variable", 1, 7, parse_all({"x^5 + 3*x + 1", "x^3 - 1"}, 1, 7)});
  return cases;
}

// The report without its times, processor shares and worker count.
std::string untimed(const std::string &report) {
  // Takes the spaces before the time along, so that padding cannot make two reports differ:
  // "select:   0.012 sec   0.034 cpu" becomes "select: T". The line starting with "using " is
  // dropped because it carries the worker count.
  static const std::regex times(R"( *\d+\.\d{3} sec +\d+\.\d{3} cpu( +\d+%)?)");
  std::string out;
  for (const std::string &l : support::lines(report))
    if (l.rfind("using ", 0) != 0) out += std::regex_replace(l, times, " T") + "\n";
  return out;
}

// The rows that enter the basis do not depend on the order the workers
// reduced their matrix in, so neither does anything after them: every
// report line but the times, and the basis, are the same for any count.
TEST(ParallelRun, SameReportAndBasisForEveryWorkerCount) {
  for (const system_case &c : {katsura(7, 65521), cyclic(6, 65521), katsura(6, 2147483647)}) {
    support::outcome one = support::run(c.polys, c.nvars, c.p, 1, form::sum);
    ASSERT_EQ(one.status, 0) << one.error;
    for (int threads : {2, 4, 15, 64}) {
      support::outcome many = support::run(c.polys, c.nvars, c.p, threads, form::sum);
      ASSERT_EQ(many.status, 0) << many.error;
      EXPECT_EQ(untimed(many.output), untimed(one.output)) << c.name << " with " << threads << " workers";
      // Compared without sorting, so the order of the basis elements must agree as well, not just
      // the set.
      EXPECT_EQ(many.basis, one.basis) << c.name << " with " << threads << " workers";
    }
  }
}

class Reference : public testing::TestWithParam<system_case> {};

// Each run is checked against the reference and not against the other run, so an error common to
// both worker counts still shows.
TEST_P(Reference, SameBasisWithOneWorkerAndMany) {
  expect_reference(GetParam(), 1, form::sum);
  expect_reference(GetParam(), 8, form::sum);
}

TEST_P(Reference, PackedInputGivesTheSameBasis) {
  expect_reference(GetParam(), 4, form::packed);
}

// The generator puts the case name in place of GoogleTest's running index in the test name.
INSTANTIATE_TEST_SUITE_P(Systems, Reference, testing::ValuesIn(named_cases()),
                         [](const testing::TestParamInfo<system_case> &info) { return info.param.name; });

TEST(ReferenceRandom, SeededSystemsInEveryCharacteristic) {
  int count = 300 * support::scale();
  for (int s = 0; s < count; s++) {
    uint64_t seed = 1000 + static_cast<uint64_t>(s);
    system_case c = random_system(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The two remainders cycle independently, so the four combinations of worker count and input
    // form all occur within the first four seeds: 0 is packed with one worker, 1 a sum with six, 2
    // a sum with one, 3 packed with six.
    expect_reference(c, s % 2 == 0 ? 1 : 6, s % 3 == 0 ? form::packed : form::sum);
    // Stops at the first bad seed, which SCOPED_TRACE has named, instead of repeating the failure
    // for hundreds of systems.
    if (HasFailure()) break;
  }
}

// Monomials of 48 variables are too wide for the integer keys that the
// sorts of the preprocessing, the assembly and the update use, so these
// take their comparison paths.
TEST(ReferenceWide, FortyEightVariables) {
  const int64_t p = 65521;
  system_case c{"forty_eight_variables", 48, p,
                parse_all({"x0*x47 - x23^2 + x5", "x23*x47 - x1*x2 + 1", "x5^2*x40 - x0*x33 + x2",
                           "x1*x33 + x40^2 - x47", "x2*x12 - x30*x31 + x7"},
                          48, p)};
  expect_reference(c, 1, form::sum);
  expect_reference(c, 8, form::sum);
}

// The second call runs in the process state the first one left behind, so anything carried over
// that influences the result would show as a difference.
TEST(ReferenceRepeat, TwoSuccessiveCallsGiveEqualResults) {
  system_case c = katsura(4, 32003);
  support::outcome a = support::run(c.polys, c.nvars, c.p, 4, form::sum);
  support::outcome b = support::run(c.polys, c.nvars, c.p, 4, form::sum);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(a.basis, b.basis);
}

}  // namespace
