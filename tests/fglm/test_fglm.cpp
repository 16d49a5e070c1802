// The change of order against an exact lex Buchberger: modulo small and
// large primes, the shape form and the general path, over Q by the modular
// method; positive dimension, interrupts, memory exhaustion, workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "fglm/fglm.h"
#include "fglm/lex_reference.h"
#include "host/host.h"
#include "host/memory.h"
#include "modular/image.h"
#include "reference/buchberger.h"
#include "standalone/standalone.h"
#include "support.h"
#include "text.h"

namespace {

struct fglm_case {
  const char *name;
  const char *text;  // over Q
  bool shape;        // in shape position (over Q and modulo a large prime)
};

const fglm_case CASES[] = {
    {"shape", "x, y, z\n0\nx^2 + y^2 + z^2 - 1, x*y - 1/2*z, y - 3*z^2 + 2*x\n", true},
    {"shape, not radical", "x, y\n0\ny^3 - 3*y + 2, x - y^2 + 2/3\n", true},
    {"double root", "x, y\n0\nx^2 - 2*x + 1, y - 2\n", false},
    {"solutions sharing the last coordinate", "x, y, z\n0\nx^2 - 3*x + 2 + z, y - x - z, z^2 - z\n", false},
    {"x^2, y^2", "x, y\n0\nx^2, y^2\n", false},
    {"D = 1", "x, y, z\n0\nx - 1, y + 2*z, z - 3/2\n", true},
    {"unit ideal", "x, y\n0\nx*y - 1, x^2 - 1/3, y - 2\n", false},
    {"one variable", "x\n0\nx^3 - 2*x + 1/7\n", true},
    {"katsura-3", "x0, x1, x2, x3\n0\nx0 + 2*x1 + 2*x2 + 2*x3 - 1, x0^2 + 2*x1^2 + 2*x2^2 + 2*x3^2 - x0,\n"
                  "2*x0*x1 + 2*x1*x2 + 2*x2*x3 - x1, x1^2 + 2*x0*x2 + 2*x1*x3 - x2\n", true},
    {"mixed", "x, y, z\n0\nx^2 - y*z + 1, y^2 - z^2 + x, z^3 - x*y - 2\n", true},
    // Over Q the coefficients of x - g(z) have a denominator that a random
    // combination of them misses half the time (the 8 of 3/8 and 5/(8 *
    // 65537)), and numerators over the common denominator that share a
    // factor above 2^16 with it (65537).
    {"shape, denominators", "x, y, z\n0\nz^3 - 3/2*z + 1/5, y - 1/6*z^2 - 5/7*z + 2,\n"
                            "x - 3/8*z^2 - 5/524296*z - 1/4295098369\n", true},
};

text_system parse(const std::string &text) {
  text_system sys;
  text_error error;
  EXPECT_TRUE(text_parse(text, &sys, &error)) << error.line << ":" << error.column << ": " << error.message;
  return sys;
}

// A case's input, normalized.
struct system_of {
  explicit system_of(const char *text) {
    text_system sys = parse(text);
    n = static_cast<int32_t>(sys.variables.size());
    w = sys.variables.size();
    for (const modular_poly &f : text_rational_polys(sys)) {
      modular_poly g = modular_normalize(f, n);
      if (g.terms() > 0) in.push_back(std::move(g));
    }
  }
  int32_t n;
  size_t w;
  std::vector<modular_poly> in;
};

template <class V>
lexref::monomial term(const V &e, size_t t, size_t n) {
  return {e.begin() + static_cast<int64_t>(t * n), e.begin() + static_cast<int64_t>((t + 1) * n)};
}

// The polynomials modulo p as maps in the order of P (zero ones left out).
template <class P>
std::vector<P> modulo(const std::vector<modular_poly> &in, size_t n, uint32_t p) {
  std::vector<P> out;
  for (const modular_poly &f : in) {
    mem_vector<uint32_t> c;
    EXPECT_TRUE(image_input_mod(f, p, &c));
    P g;
    for (size_t t = 0; t < f.terms(); t++)
      if (c[t] != 0) g[term(f.exponents, t, n)] = c[t];
    if (!g.empty()) out.push_back(std::move(g));
  }
  return out;
}

std::vector<lexref::polynomial> lex_reference(const std::vector<modular_poly> &in, size_t n, uint32_t p) {
  return lexref::groebner(modulo<lexref::polynomial>(in, n, p), p);
}

std::vector<lexref::qpolynomial> lex_reference(const std::vector<modular_poly> &in, size_t n) {
  std::vector<lexref::qpolynomial> ref;
  for (const modular_poly &f : in) {
    lexref::qpolynomial g;
    for (size_t t = 0; t < f.terms(); t++) g[term(f.exponents, t, n)] = f.coefficients[t];
    ref.push_back(std::move(g));
  }
  return lexref::groebner(std::move(ref));
}

template <class P = lexref::polynomial>
std::vector<P> as_lex(const image &im, size_t n) {
  std::vector<P> out;
  size_t pos = 0;
  for (int32_t t : im.terms) {
    P f;
    for (int32_t k = 0; k < t; k++, pos++) f[term(im.exponents, pos, n)] = im.coefficients[pos];
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<lexref::qpolynomial> as_lex(const std::vector<modular_poly> &basis, size_t n) {
  std::vector<lexref::qpolynomial> out;
  for (const modular_poly &f : basis) {
    lexref::qpolynomial g;
    for (size_t t = 0; t < f.terms(); t++) g[term(f.exponents, t, n)] = f.coefficients[t];
    out.push_back(std::move(g));
  }
  return out;
}

// The grevlex basis modulo p by the engine, with the run state of a call.
image grevlex(const std::vector<modular_poly> &in, int32_t n, uint32_t p, int threads = 1, bool compact = false) {
  standalone_set_numcpus(threads);
  host_kernel = standalone_kernel();
  velt_init(host_kernel);
  run_begin();
  mem_begin_run(0);
  image g;
  support::capture_start();
  image_run(in, n, p, nullptr, &g, {}, compact);
  support::capture_stop();
  return g;
}

struct rational_result {
  modular_status status;
  fglm_status dimension;
  fglm_info info;
  std::vector<modular_poly> basis;
  std::string report;
};

rational_result rational(const std::vector<modular_poly> &in, int32_t n, int threads) {
  rational_result r;
  standalone_set_numcpus(threads);
  support::capture_start();
  r.status = fglm_rational(standalone_kernel(), n, in, {}, fglm_lex(), &r.basis, &r.info, &r.dimension);
  r.report = support::capture_stop();
  return r;
}

const uint32_t PRIMES[] = {11, 32003, 2147483629};

TEST(Fglm, ModuloPrimesAgreesWithTheExactLexReference) {
  for (const fglm_case &c : CASES) {
    system_of s(c.text);
    for (uint32_t p : PRIMES) {
      SCOPED_TRACE(std::string(c.name) + " modulo " + std::to_string(p));
      std::vector<lexref::polynomial> expected = lex_reference(s.in, s.w, p);
      for (bool compact : {false, true}) {
        for (bool sparse : {true, false}) {
          // A compact image (each monomial's exponents once) gives the same basis.
          image g = grevlex(s.in, s.n, p, 1, compact);
          fglm_options options;
          options.sparse = sparse;
          image out;
          fglm_info info;
          ASSERT_EQ(fglm_modp(g, s.n, p, fglm_lex(), options, &out, &info), FGLM_DONE);
          EXPECT_EQ(as_lex(out, s.w), expected) << (sparse ? "shape first" : "general") << (compact ? ", compact" : "");
          if (sparse && p != 11) {
            EXPECT_EQ(info.shape, c.shape);
          }
          if (!sparse) {
            EXPECT_FALSE(info.shape);
          }
        }
      }
    }
  }
}

TEST(Fglm, OverTheRationalsAgreesWithTheReferenceAndTheImages) {
  const uint32_t p = 2147483629;
  for (const fglm_case &c : CASES) {
    SCOPED_TRACE(c.name);
    system_of s(c.text);
    rational_result r = rational(s.in, s.n, 2);
    ASSERT_EQ(r.status, MODULAR_DONE) << r.report;
    EXPECT_EQ(as_lex(r.basis, s.w), lex_reference(s.in, s.w)) << r.report;
    if (r.info.degree > 0) {
      EXPECT_EQ(r.info.shape, c.shape);
    }
    // The rational basis modulo p is the basis modulo p.
    image g = grevlex(s.in, s.n, p), out;
    fglm_info info;
    ASSERT_EQ(fglm_modp(g, s.n, p, fglm_lex(), {}, &out, &info), FGLM_DONE);
    EXPECT_EQ(modulo<lexref::polynomial>(r.basis, s.w, p), as_lex(out, s.w));
  }
}

// A system large enough for the general path's blocks (groups folded,
// several batches, more rows than one block of the dense product takes at
// a time), not in shape position: noon-4, D = 73.
const char NOON4[] =
    "x1, x2, x3, x4\n0\n10*x1*x2^2 + 10*x1*x3^2 + 10*x1*x4^2 - 11*x1 + 10,\n"
    "10*x2*x1^2 + 10*x2*x3^2 + 10*x2*x4^2 - 11*x2 + 10,\n10*x3*x1^2 + 10*x3*x2^2 + 10*x3*x4^2 - 11*x3 + 10,\n"
    "10*x4*x1^2 + 10*x4*x2^2 + 10*x4*x3^2 - 11*x4 + 10\n";

// The larger system modulo a prime below 2^16, one above and the largest
// (where a sum of four products just fits 64 bits).
TEST(Fglm, LargerSystemsGiveTheReducedLexBasis) {
  const char *systems[] = {NOON4};
  for (const char *text : systems) {
    system_of s(text);
    for (uint32_t p : {32003u, 2147483629u, 2147483647u}) {
      SCOPED_TRACE(std::string(text).substr(0, 14) + " modulo " + std::to_string(p));
      image g = grevlex(s.in, s.n, p), out;
      fglm_info info;
      ASSERT_EQ(fglm_modp(g, s.n, p, fglm_lex(), {}, &out, &info), FGLM_DONE);
      EXPECT_GT(info.degree, 64);
      EXPECT_TRUE(info.general);
      // The result lies in the ideal: the reference grevlex basis of the
      // input and the result together is that of the input.  It is the
      // reduced lex basis of an ideal containing the input: the reference
      // lex basis of the result and the input together is the result.
      std::vector<ref::polynomial> f = modulo<ref::polynomial>(s.in, s.w, p), got = as_lex<ref::polynomial>(out, s.w);
      std::vector<ref::polynomial> both = got;
      both.insert(both.end(), f.begin(), f.end());
      EXPECT_EQ(ref::groebner(both, p), ref::groebner(f, p));
      ref::order lex;
      lex.first = ref::kind::lex;
      std::vector<ref::polynomial> in_lex;
      for (const ref::polynomial &g : got) in_lex.emplace_back(g.begin(), g.end(), ref::order_greater{lex});
      EXPECT_EQ(ref::groebner(both, p, lex), in_lex);
    }
  }
}

// The general path in a target order other than lex: grevlex again.
TEST(Fglm, GeneralPathReachesAnyTargetOrder) {
  const uint32_t p = 32003;
  for (const fglm_case &c : CASES) {
    SCOPED_TRACE(c.name);
    system_of s(c.text);
    image g = grevlex(s.in, s.n, p), out;
    fglm_info info;
    ASSERT_EQ(fglm_modp(g, s.n, p, {modular_cmp, false}, {}, &out, &info), FGLM_DONE);
    EXPECT_EQ(as_lex<ref::polynomial>(out, s.w),
              ref::groebner(modulo<ref::polynomial>(s.in, s.w, p), p));
  }
}

// Restricted to the monomials of the last variables, the change of order
// gives the elimination ideal's basis: in lex, the elements of the lex
// basis free of the variables before (the shape form is not tried then).
// The solutions sharing their last coordinate make its quotient smaller
// than D.
TEST(Fglm, LastVariablesGiveTheEliminationIdeal) {
  const uint32_t p = 32003;
  for (const fglm_case &c : CASES) {
    system_of s(c.text);
    for (int32_t first = 1; first < s.n; first++) {
      SCOPED_TRACE(std::string(c.name) + " from variable " + std::to_string(first));
      image g = grevlex(s.in, s.n, p), out;
      fglm_info info;
      fglm_order order = fglm_lex();
      order.first = first;
      ASSERT_EQ(fglm_modp(g, s.n, p, order, {}, &out, &info), FGLM_DONE);
      EXPECT_FALSE(info.shape);
      std::vector<lexref::polynomial> expected;
      for (lexref::polynomial &f : lex_reference(s.in, s.w, p))
        if (std::all_of(f.begin()->first.begin(), f.begin()->first.begin() + first, [](int32_t e) { return e == 0; }))
          expected.push_back(std::move(f));
      EXPECT_EQ(as_lex(out, s.w), expected);
    }
  }
}

TEST(Fglm, PositiveDimensionIsReported) {
  system_of s("x, y, z\n0\nx*y - z, x^2 - y*z\n");
  image g = grevlex(s.in, 3, 32003), out;
  fglm_info info;
  EXPECT_EQ(fglm_modp(g, 3, 32003, fglm_lex(), {}, &out, &info), FGLM_POSITIVE_DIMENSION);
  rational_result r = rational(s.in, 3, 1);
  EXPECT_EQ(r.status, MODULAR_REFUSED);
  EXPECT_EQ(r.dimension, FGLM_POSITIVE_DIMENSION);
}

TEST(Fglm, NotAReducedBasisIsRefused) {
  // x^2 + 5*y^3, y^2: the tail y^3 is no standard monomial.
  image g{{2, 1}, {2, 0, 0, 3, 0, 2}, {1, 5, 1}};
  image out;
  fglm_info info;
  EXPECT_EQ(fglm_modp(g, 2, 32003, fglm_lex(), {}, &out, &info), FGLM_NOT_REDUCED);
}

// The cases' katsura-3, modulo 32003: its grevlex basis and lex reference.
struct katsura3 {
  katsura3() : s(CASES[8].text), g(grevlex(s.in, s.n, P)), expected(lex_reference(s.in, s.w, P)) {}
  static constexpr uint32_t P = 32003;
  system_of s;
  image g;
  std::vector<lexref::polynomial> expected;
};

// A stop asked at every poll in turn, on both paths modulo p and over Q:
// each ends stopped (nothing left behind: the sanitizer build checks), and
// the next computation is right.
TEST(Fglm, InterruptStopsAtEveryPoll) {
  katsura3 k;
  run_poll_seconds = 0;
  for (bool sparse : {true, false}) {
    fglm_options options;
    options.sparse = sparse;
    int64_t after = 1;
    image out;
    fglm_info info;
    for (; after < 1000; after++) {
      standalone_interrupt_after(after);
      run_begin();
      fglm_status st = fglm_modp(k.g, k.s.n, k.P, fglm_lex(), options, &out, &info);
      standalone_interrupt_after(0);
      standalone_clear_interrupt();
      if (st == FGLM_DONE) break;
      ASSERT_EQ(st, FGLM_STOPPED) << after;
    }
    EXPECT_GT(after, 2);
    EXPECT_EQ(as_lex(out, k.s.w), k.expected);
  }
  int64_t after = 1;
  for (; after < 1000; after++) {
    standalone_interrupt_after(after);
    rational_result r = rational(k.s.in, k.s.n, 2);
    standalone_interrupt_after(0);
    standalone_clear_interrupt();
    if (r.status == MODULAR_DONE) break;
    ASSERT_EQ(r.status, MODULAR_STOPPED) << after;
    EXPECT_TRUE(r.basis.empty());
    EXPECT_NE(r.report.find("computation aborted"), std::string::npos) << after;
  }
  EXPECT_LT(after, 1000);
  run_poll_seconds = 0.05;
}

// Every allocation of a change of order may fail: the call ends with
// std::bad_alloc and nothing held, and the next one is right.  Over Q the
// failure ends the call as out of memory.
TEST(Fglm, EveryAllocationMayFail) {
  katsura3 k;
  for (bool sparse : {true, false}) {
    fglm_options options;
    options.sparse = sparse;
    image out;
    fglm_info info;
    mem_count_reset();
    ASSERT_EQ(fglm_modp(k.g, k.s.n, k.P, fglm_lex(), options, &out, &info), FGLM_DONE);
    int64_t allocations = mem_count(), failed = 0;
    for (int64_t a = 1; a <= allocations; a++) {
      mem_fail_after(a);
      try {
        fglm_modp(k.g, k.s.n, k.P, fglm_lex(), options, &out, &info);
      } catch (const std::bad_alloc &) {
        failed++;
      }
      mem_fail_after(0);
    }
    EXPECT_EQ(failed, allocations);
    ASSERT_EQ(fglm_modp(k.g, k.s.n, k.P, fglm_lex(), options, &out, &info), FGLM_DONE);
    EXPECT_EQ(as_lex(out, k.s.w), k.expected);
  }
  mem_count_reset();
  rational(k.s.in, k.s.n, 1);
  int64_t allocations = mem_count(), failed = 0;
  for (int64_t a = 1; a <= allocations; a += std::max<int64_t>(1, allocations / 64)) {
    mem_fail_after(a);
    rational_result r = rational(k.s.in, k.s.n, 1);
    mem_fail_after(0);
    if (r.status == MODULAR_DONE) continue;
    failed++;
    EXPECT_EQ(r.status, MODULAR_OUT_OF_MEMORY) << a;
    EXPECT_TRUE(r.basis.empty());
  }
  EXPECT_GT(failed, 0);
}

// The power sequence on the workers, and over Q the primes' changes of
// order side by side: one worker and several give the same basis.
TEST(FglmParallel, OneWorkerAndManyGiveTheSameBasis) {
  system_of s(CASES[8].text);
  const uint32_t p = 2147483629;
  image one, many;
  fglm_info info;
  image g1 = grevlex(s.in, s.n, p, 1);
  ASSERT_EQ(fglm_modp(g1, s.n, p, fglm_lex(), {}, &one, &info), FGLM_DONE);
  image g4 = grevlex(s.in, s.n, p, 4);
  ASSERT_EQ(fglm_modp(g4, s.n, p, fglm_lex(), {}, &many, &info), FGLM_DONE);
  EXPECT_EQ(as_lex(one, s.w), as_lex(many, s.w));
  rational_result r1 = rational(s.in, s.n, 1), r4 = rational(s.in, s.n, 4);
  ASSERT_EQ(r1.status, MODULAR_DONE);
  ASSERT_EQ(r4.status, MODULAR_DONE);
  EXPECT_EQ(as_lex(r1.basis, s.w), as_lex(r4.basis, s.w));
  // The general path's dense products and normal forms on the workers.
  system_of big(NOON4);
  image b1 = grevlex(big.in, big.n, p, 1);
  ASSERT_EQ(fglm_modp(b1, big.n, p, fglm_lex(), {}, &one, &info), FGLM_DONE);
  image b4 = grevlex(big.in, big.n, p, 4);
  ASSERT_EQ(fglm_modp(b4, big.n, p, fglm_lex(), {}, &many, &info), FGLM_DONE);
  EXPECT_TRUE(info.general);
  EXPECT_EQ(as_lex(one, big.w), as_lex(many, big.w));
}

TEST(Fglm, NoPolynomialIsPositiveDimensional) {
  rational_result r = rational({}, 2, 1);
  EXPECT_EQ(r.status, MODULAR_REFUSED);
  EXPECT_EQ(r.dimension, FGLM_POSITIVE_DIMENSION);
}

}  // namespace
