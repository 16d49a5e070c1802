// Normal forms against division by the reference's reduced basis, modulo p
// and over Q: members of the ideal give 0, every term of a normal form is
// divisible by no leading monomial, and the forms equal the reference's.
#include <gtest/gtest.h>

#include <random>

#include "learn/use_cases.h"
#include "reduce/reduce.h"
#include "standalone/standalone.h"
#include "support.h"

namespace {

// The remainder of f by a reduced basis (monic), term by term from the
// greatest: the unique normal form.  Poly is a reference polynomial modulo
// p (Sub subtracts modulo p) or over Q.
template <class Poly, class Sub>
Poly divided(Poly f, const std::vector<Poly> &basis, Sub sub) {
  Poly rest(f.key_comp());
  while (!f.empty()) {
    auto top = *f.begin();
    f.erase(f.begin());
    const Poly *g = nullptr;
    for (const Poly &h : basis) {
      const ref::monomial &lead = h.begin()->first;
      bool divides = true;
      for (size_t k = 0; k < lead.size() && divides; k++) divides = lead[k] <= top.first[k];
      if (divides) {
        g = &h;
        break;
      }
    }
    if (g == nullptr) {
      rest.insert(top);
      continue;
    }
    for (auto it = std::next(g->begin()); it != g->end(); ++it) {
      ref::monomial m = it->first;
      for (size_t k = 0; k < m.size(); k++) m[k] += top.first[k] - g->begin()->first[k];
      sub(&f[m], top.second, it->second);
      if (f[m] == 0) f.erase(m);
    }
  }
  return rest;
}

// Random polynomials of degree at most d in the system's variables, and
// members of its ideal (sums of monomial multiples of its polynomials).
std::vector<modular_poly> probes(const text_system &sys, int d, std::mt19937_64 &rng) {
  size_t n = sys.variables.size();
  auto coefficient = [&] {
    if (sys.p != 0) return mpq_class(1 + rng() % static_cast<uint64_t>(sys.p - 1));
    long num = static_cast<long>(rng() % 41) - 20;
    mpq_class c(num, 1 + rng() % 5);
    c.canonicalize();
    return c;
  };
  auto monomial = [&](int degree) {
    std::vector<int32_t> e(n, 0);
    for (int k = 0; k < degree; k++) e[rng() % n]++;
    return e;
  };
  std::vector<modular_poly> out;
  std::vector<modular_poly> input = text_rational_polys(sys);
  for (int k = 0; k < 6; k++) {
    modular_poly f;
    for (int t = 0; t < 8; t++) {
      std::vector<int32_t> e = monomial(static_cast<int>(rng() % (d + 1)));
      f.exponents.insert(f.exponents.end(), e.begin(), e.end());
      f.coefficients.push_back(coefficient());
    }
    out.push_back(f);
    modular_poly member;
    for (const modular_poly &g : input) {
      std::vector<int32_t> q = monomial(static_cast<int>(rng() % 3));
      mpq_class c = coefficient();
      for (size_t t = 0; t < g.terms(); t++) {
        for (size_t v = 0; v < n; v++) member.exponents.push_back(g.exponents[t * n + v] + q[v]);
        member.coefficients.push_back(c * g.coefficients[t]);
      }
    }
    if (sys.p != 0)
      for (mpq_class &c : member.coefficients) c = c.get_num() % sys.p;
    out.push_back(member);
  }
  out.emplace_back();  // the zero polynomial
  return out;
}

struct reduce_case {
  const char *name;
  const char *text;  // or a family's name
  int n;
  int64_t p;
};

const reduce_case CASES[] = {
    {"small modulo 7", "x, y, z\n7\nx^2 + y*z - 1, x*y - z^2, y^3 - x\n", 0, 7},
    {"positive-dimensional modulo 32003", "x, y, z, w\n32003\nx*y - z*w, x^2*z - 2*y*w^2, y^3 - x*z*w\n", 0, 32003},
    {"unit ideal modulo 65521", "x, y\n65521\nx*y - 1, x^2 - 3, y - 2\n", 0, 65521},
    {"katsura-4 modulo 65521", "katsura", 4, 65521},
    {"cyclic-4 modulo 2147483647", "cyclic", 4, 2147483647},
    {"denominators over Q", "x, y, z\n0\n3/4*x^2*y - 1/2*z + 7, 2/3*x*y^2 - 5/7*y*z + 1/11, x*z - 13/17*y^2\n", 0, 0},
    {"katsura-3 over Q", "katsura", 3, 0},
};

// An order of the engine and the same for the reference.
struct order_case {
  const char *name;
  monomial_order engine;
  ref::order reference;
};

TEST(Reduce, NormalFormsEqualDivisionByTheReferenceBasisParallel) {
  std::mt19937_64 rng(20261224);
  monomial_order lex;
  lex.kind = ORDER_LEX;
  const order_case orders[] = {{"grevlex", {}, {}}, {"lex", lex, {ref::kind::lex, {}, 0, ref::kind::grevlex}}};
  for (const reduce_case &c : CASES)
  for (const order_case &o : orders) {
    SCOPED_TRACE(std::string(c.name) + " in " + o.name);
    // lex on the larger systems takes the reference too long.
    if (o.engine.kind == ORDER_LEX && c.n > 3) continue;
    text_system sys = c.n > 0 ? use_cases::family(c.text, c.n, c.p) : use_cases::system_of(c.text);
    size_t n = sys.variables.size();
    std::vector<modular_poly> polys = probes(sys, 6, rng);
    for (int threads : {1, 4}) {
      standalone_set_numcpus(threads);
      std::vector<modular_poly> basis, forms;
      support::capture_start();
      modular_status s = reduce_groebner(standalone_kernel(), static_cast<int32_t>(n), static_cast<uint32_t>(sys.p),
                                         o.engine, text_rational_polys(sys), polys, &basis, &forms);
      std::string report = support::capture_stop();
      ASSERT_EQ(s, MODULAR_DONE) << report;
      ASSERT_EQ(forms.size(), polys.size());
      for (size_t k = 1; k < polys.size(); k += 2) EXPECT_EQ(forms[k].terms(), 0u) << "member " << k;
      if (sys.p != 0) {
        auto p = static_cast<uint64_t>(sys.p);
        std::vector<ref::polynomial> g =
            ref::groebner(use_cases::mod_reference(text_rational_polys(sys), n, p, o.reference), p, o.reference);
        auto sub = [p](uint64_t *to, uint64_t a, uint64_t b) { *to = (*to + (p - a * b % p)) % p; };
        std::vector<ref::polynomial> ours = use_cases::mod_reference(forms, n, p, o.reference);
        std::vector<ref::polynomial> theirs = use_cases::mod_reference(polys, n, p, o.reference);
        for (size_t k = 0; k < polys.size(); k++) EXPECT_EQ(ours[k], divided(theirs[k], g, sub)) << "polynomial " << k;
      } else {
        std::vector<ref::qpolynomial> g =
            ref::groebner(use_cases::q_reference(text_rational_polys(sys), n, o.reference), o.reference);
        auto sub = [](mpq_class *to, const mpq_class &a, const mpq_class &b) { *to -= a * b; };
        std::vector<ref::qpolynomial> ours = use_cases::q_reference(forms, n, o.reference);
        std::vector<ref::qpolynomial> theirs = use_cases::q_reference(polys, n, o.reference);
        for (size_t k = 0; k < polys.size(); k++) EXPECT_EQ(ours[k], divided(theirs[k], g, sub)) << "polynomial " << k;
      }
    }
  }
}

}  // namespace
