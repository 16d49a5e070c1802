// Every monomial order against the reference: the comparisons and the
// sorted store, then whole bases modulo p and over Q, zero- and
// positive-dimensional, with one worker and eight, by F4 in the order and
// by the front ends' change of order from grevlex where it takes the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fglm/fglm.h"
#include "linalg/runtime.h"
#include "modular/image.h"
#include "modular/modular.h"
#include "monomials/monom.h"
#include "monomials/monom_sort.h"
#include "monomials/order.h"
#include "reference/buchberger.h"
#include "standalone/standalone.h"
#include "support.h"
#include "text.h"

namespace {

// Runs the engine and an independent reference under the same monomial orders and demands equal
// answers. A table pairs each engine order with its reference twin; the tests take it first
// through single comparisons and sorts of stored monomials, then through whole Gröbner bases. For
// the bases, a system is parsed from text, computed by the engine, converted to the reference's
// polynomial type and compared with what the reference computes from the same input. The
// conversion also checks the order of the terms, which the converted form could no longer show.
struct order_case {
  const char *name;
  monomial_order engine;
  ref::order reference;
};

// The orders of the tables for n variables (weights 2, 1, 3, 1, ...).
std::vector<order_case> orders(int32_t n) {
  std::vector<int32_t> w;
  for (int32_t k = 0; k < n; k++) w.push_back(k % 2 == 1 ? 1 : k % 4 == 0 ? 2 : 3);
  auto ref_of = [](order_kind k) {
    return k == ORDER_GREVLEX ? ref::kind::grevlex : k == ORDER_DEGLEX ? ref::kind::deglex : ref::kind::lex;
  };
  std::vector<order_case> out;
  // Both descriptions are built from the same arguments, so the engine and the reference cannot
  // drift apart. Entries without a block pass 0 and a grevlex second order.
  auto add = [&](const char *name, order_kind kind, std::vector<int32_t> weights, int32_t block, order_kind second) {
    monomial_order o{kind, weights, block, second};
    out.push_back({name, o, ref::order{ref_of(kind), weights, static_cast<size_t>(block), ref_of(second)}});
  };
  add("grevlex", ORDER_GREVLEX, {}, 0, ORDER_GREVLEX);
  add("deglex", ORDER_DEGLEX, {}, 0, ORDER_GREVLEX);
  add("lex", ORDER_LEX, {}, 0, ORDER_GREVLEX);
  add("weights, grevlex ties", ORDER_GREVLEX, w, 0, ORDER_GREVLEX);
  add("weights, deglex ties", ORDER_DEGLEX, w, 0, ORDER_GREVLEX);
  // A block must leave at least one variable outside it, as order_problem refuses block 2 of 2
  // variables; hence block 1 needs two variables and block 2 needs three.
  if (n >= 2) {
    add("block 1, grevlex", ORDER_GREVLEX, {}, 1, ORDER_GREVLEX);
    add("block 1, deglex then lex", ORDER_DEGLEX, {}, 1, ORDER_LEX);
  }
  if (n >= 3) add("block 2, lex then grevlex", ORDER_LEX, {}, 2, ORDER_GREVLEX);
  return out;
}

// The store sorts in the order, with keys and without: every monomial of 4
// variables with exponents up to 3, sorted, must increase by the
// reference's comparison, which order_compare must also give.
TEST(Order, ComparisonsAndSortsAgreeWithTheReference) {
  const int32_t n = 4;
  std::vector<std::vector<int32_t>> all;
  for (int32_t i = 0; i < 256; i++) all.push_back({i & 3, (i >> 2) & 3, (i >> 4) & 3, (i >> 6) & 3});
  for (const order_case &c : orders(n)) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(order_problem(c.engine, n), "");
    ref::order_greater greater{c.reference};
    for (const auto &a : all)
      for (const auto &b : all) {
        int expected = greater(a, b) ? 1 : greater(b, a) ? -1 : 0;
        ASSERT_EQ(order_compare(c.engine, a.data(), b.data(), n), expected);
      }
    // Scaled by 2^16 the exponents no longer fit the keys' fields.
    for (int32_t scale : {1, 1 << 16}) {
      order_scope scope(c.engine);
      support::run_state state(n);
      std::vector<int32_t> ms;
      for (auto e : all) {
        for (int32_t &x : e) x *= scale;
        ms.push_back(support::monomial(e));
      }
      std::mt19937 gen(7);
      for (bool decreasing : {false, true}) {
        std::shuffle(ms.begin(), ms.end(), gen);
        monom_sort(ms.data(), static_cast<int64_t>(ms.size()), 12 * 3 * scale, decreasing);
        for (size_t i = 1; i < ms.size(); i++) {
          std::vector<int32_t> lo(expon + ms[i - 1], expon + ms[i - 1] + n), hi(expon + ms[i], expon + ms[i] + n);
          if (decreasing) std::swap(lo, hi);
          ASSERT_TRUE(greater(hi, lo)) << i;
          ASSERT_EQ(monom_cmp(ms[i], ms[i - 1]), decreasing ? -1 : 1);
        }
      }
    }
  }
}

// Singular's wp(2,1,1) puts x above y^2 and y^3 above x*z (equal weighted
// degree, then the reverse lexicographic rule with no total degree in
// between).
TEST(Order, WeightedTiesAreBrokenAsSingularBreaksThem) {
  const int32_t x[] = {1, 0, 0}, y2[] = {0, 2, 0}, xz[] = {1, 0, 1}, y3[] = {0, 3, 0};
  monomial_order wp{ORDER_GREVLEX, {2, 1, 1}, 0, ORDER_GREVLEX};
  // Both have weighted degree 2. The last variable in which they differ is y, and the smaller
  // exponent there wins, so x is greater; comparing total degrees first would have picked y^2.
  EXPECT_EQ(order_compare(wp, x, y2, 3), 1);
  EXPECT_EQ(order_compare(wp, xz, y3, 3), -1);
  monomial_order Wp{ORDER_DEGLEX, {2, 1, 1}, 0, ORDER_GREVLEX};
  // The tie at weighted degree 2 is now broken from the first variable, where x has the larger
  // exponent.
  EXPECT_EQ(order_compare(Wp, x, y2, 3), 1);
}

TEST(Order, BadDescriptionsAreNamed) {
  // The refused cases are, in turn: weights with lex, a wrong number of weights, a zero weight,
  // weights together with a block, and a block as wide as the whole ring. Each message must name
  // the option at fault or the mismatched counts.
  EXPECT_NE(order_problem({ORDER_LEX, {1, 1}, 0, ORDER_GREVLEX}, 2).find("--weights"), std::string::npos);
  EXPECT_NE(order_problem({ORDER_GREVLEX, {1, 1}, 0, ORDER_GREVLEX}, 3).find("2 weights for 3"), std::string::npos);
  EXPECT_NE(order_problem({ORDER_GREVLEX, {1, 0}, 0, ORDER_GREVLEX}, 2).find("--weights"), std::string::npos);
  EXPECT_NE(order_problem({ORDER_GREVLEX, {1, 1}, 1, ORDER_GREVLEX}, 2).find("--block"), std::string::npos);
  EXPECT_NE(order_problem({ORDER_GREVLEX, {}, 2, ORDER_GREVLEX}, 2).find("--block"), std::string::npos);
  EXPECT_EQ(order_problem({ORDER_LEX, {}, 1, ORDER_DEGLEX}, 2), "");
}

text_system parse(const std::string &text) {
  text_system sys;
  text_error error;
  EXPECT_TRUE(text_parse(text, &sys, &error)) << error.message;
  return sys;
}

template <class P>
P as_poly(const modular_poly &f, size_t n, const ref::order &o) {
  // The comparison object carries the order at run time, so two polynomials should be compared
  // only when built with the same o.
  P g(ref::order_greater{o});
  for (size_t t = 0; t < f.terms(); t++) {
    // Exponents lie flat, n to a term: with n = 3, term 2 occupies entries 6 to 8.
    std::vector<int32_t> e(f.exponents.begin() + static_cast<int64_t>(t * n),
                           f.exponents.begin() + static_cast<int64_t>((t + 1) * n));
    // Modulo p only the numerator is read, and get_ui drops its sign, so f must hold non-negative
    // whole numbers here.
    if constexpr (std::is_same_v<P, ref::polynomial>)
      g[e] = f.coefficients[t].get_num().get_ui();
    else
      g[e] = f.coefficients[t];
  }
  return g;
}

// The engine's basis in the reference's form, in the order given back (the
// engine's order of the polynomials), and its terms in the order the engine
// wrote them, which must be decreasing.
template <class P>
std::vector<P> as_reference(const std::vector<modular_poly> &basis, size_t n, const ref::order &o) {
  std::vector<P> out;
  ref::order_greater greater{o};
  for (const modular_poly &f : basis) {
    for (size_t t = 1; t < f.terms(); t++) {
      std::vector<int32_t> a(f.exponents.begin() + static_cast<int64_t>((t - 1) * n),
                             f.exponents.begin() + static_cast<int64_t>(t * n));
      std::vector<int32_t> b(f.exponents.begin() + static_cast<int64_t>(t * n),
                             f.exponents.begin() + static_cast<int64_t>((t + 1) * n));
      // This has to look at the engine's raw terms, because as_poly sorts them again and would
      // hide a wrong order. Being strict, it also catches a monomial written twice.
      EXPECT_TRUE(greater(a, b)) << "terms out of order";
    }
    out.push_back(as_poly<P>(f, n, o));
  }
  return out;
}

// Each entry is a label for the trace and a text whose second line is the modulus, read back as
// sys.p. In the last system y = 2 and x*y = 1 give 4*x^2 = 1, while x^2 = 3 gives 12, so 11 = 0,
// which fails modulo 32003 and makes the ideal the whole ring.
const char *const SYSTEMS[][2] = {
    {"zero-dimensional", "x, y, z\n32003\nx^2 + y*z - 1, x*y - z^2, y^3 - x\n"},
    {"katsura-3", "a, b, c, d\n32003\na + 2*b + 2*c + 2*d - 1, a^2 + 2*b^2 + 2*c^2 + 2*d^2 - a,"
                  " 2*a*b + 2*b*c + 2*c*d - b, b^2 + 2*a*c + 2*b*d - c\n"},
    {"positive-dimensional", "x, y, z, w\n32003\nx*y - z*w, x^2*z - 2*y*w^2, y^3 - x*z*w\n"},
    {"a curve", "x, y, z, w\n32003\nx^2 - y*w, x*y - z*w, y^2 - x*z\n"},
    {"unit ideal", "x, y\n32003\nx*y - 1, x^2 - 3, y - 2\n"},
};

std::vector<modular_poly> compute(const text_system &sys, const monomial_order &o, int threads, bool rational) {
  standalone_set_numcpus(threads);
  modular_options options;
  options.order = o;
  std::vector<modular_poly> basis;
  auto n = static_cast<int32_t>(sys.variables.size());
  support::capture_start();
  modular_status s = rational ? modular_groebner(standalone_kernel(), n, text_rational_polys(sys), options, &basis)
                              : modular_image_groebner(standalone_kernel(), n, text_rational_polys(sys),
                                                       static_cast<uint32_t>(sys.p), options, &basis);
  support::capture_stop();
  // Checked only after the capture has ended, and without leaving the function, so the caller
  // still goes on to compare the basis it gets.
  EXPECT_EQ(s, MODULAR_DONE);
  return basis;
}

// The front ends' way modulo p: the change of order from grevlex, which
// refuses a positive-dimensional ideal (saying so in *dimension).
std::vector<modular_poly> compute_changed(const text_system &sys, const monomial_order &o, int threads,
                                          fglm_status *dimension) {
  standalone_set_numcpus(threads);
  modular_options options;
  options.order = o;
  std::vector<modular_poly> unused;
  image im;
  fglm_info info;
  auto n = static_cast<int32_t>(sys.variables.size());
  support::capture_start();
  modular_status s = fglm_groebner(standalone_kernel(), n, text_rational_polys(sys), static_cast<uint32_t>(sys.p),
                                   options, &unused, &im, &info, dimension);
  support::capture_stop();
  EXPECT_EQ(s, *dimension == FGLM_POSITIVE_DIMENSION ? MODULAR_REFUSED : MODULAR_DONE);
  return image_polys(im, n);
}

// Every variable has a pure power (or 1) among the leading monomials.
bool zero_dimensional(const std::vector<ref::polynomial> &basis, size_t n) {
  for (size_t v = 0; v < n; v++) {
    bool pure = false;
    for (const ref::polynomial &f : basis) {
      const std::vector<int32_t> &lead = f.begin()->first;
      bool only_v = true;
      for (size_t k = 0; k < n; k++) only_v = only_v && (k == v || lead[k] == 0);
      pure = pure || only_v;
    }
    if (!pure) return false;
  }
  return true;
}

TEST(Order, BasesModuloPAgreeWithTheReferenceInEveryOrderOneWorkerAndMany) {
  for (const auto &s : SYSTEMS) {
    text_system sys = parse(s[1]);
    size_t n = sys.variables.size();
    std::vector<ref::polynomial> input;
    for (const modular_poly &f : text_rational_polys(sys)) input.push_back(as_poly<ref::polynomial>(f, n, {}));
    for (const order_case &c : orders(static_cast<int32_t>(n))) {
      SCOPED_TRACE(std::string(s[0]) + ", " + c.name);
      std::vector<modular_poly> one = compute(sys, c.engine, 1, false);
      std::vector<ref::polynomial> expected = ref::groebner(input, static_cast<uint64_t>(sys.p), c.reference);
      std::vector<ref::polynomial> got = as_reference<ref::polynomial>(one, n, c.reference);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(as_reference<ref::polynomial>(compute(sys, c.engine, 8, false), n, c.reference), got);
      if (!fglm_takes(c.engine, static_cast<uint32_t>(sys.p))) continue;
      // The same basis in the same layout by the change of order, or its
      // refusal of a positive-dimensional ideal.
      for (int threads : {1, 8}) {
        fglm_status dimension = FGLM_DONE;
        std::vector<modular_poly> changed = compute_changed(sys, c.engine, threads, &dimension);
        EXPECT_EQ(dimension == FGLM_DONE, zero_dimensional(expected, n)) << threads << " workers";
        if (dimension == FGLM_DONE) {
          EXPECT_EQ(as_reference<ref::polynomial>(changed, n, c.reference), expected);
        }
      }
    }
  }
}

TEST(Order, BasesOverQAgreeWithTheReferenceInEveryOrder) {
  const char *const systems[] = {
      "x, y, z\n0\nx^2 + y^2 + z^2 - 1, x*y - 1/2*z, y - 3*z^2 + x\n",
      "x, y, z, w\n0\nx*y - z*w, x^2*z - 2/5*y*w^2, y^3 - x*z*w\n",
  };
  for (const char *text : systems) {
    text_system sys = parse(text);
    size_t n = sys.variables.size();
    std::vector<ref::qpolynomial> input;
    for (const modular_poly &f : text_rational_polys(sys)) input.push_back(as_poly<ref::qpolynomial>(f, n, {}));
    for (const order_case &c : orders(static_cast<int32_t>(n))) {
      SCOPED_TRACE(std::string(text) + c.name);
      // Vectors are compared element by element, so the polynomials must also come in the same
      // sequence as the reference's, not just form the same set.
      std::vector<ref::qpolynomial> got = as_reference<ref::qpolynomial>(compute(sys, c.engine, 4, true), n, c.reference);
      EXPECT_EQ(got, ref::groebner(input, c.reference));
    }
  }
}

}  // namespace
