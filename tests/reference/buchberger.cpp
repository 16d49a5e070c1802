/*
 * Computes the reduced Gröbner basis of a polynomial system by Buchberger's algorithm, with the
 * same templates for coefficients in Z/pZ and in Q. Polynomials are ordered maps from exponent
 * vector to coefficient, greatest monomial first, so begin() is the leading term and an empty map
 * is zero. Inputs are rebuilt in the requested order and reduced one by one into a growing basis;
 * S-polynomials of its pairs are then reduced until no pair is left, and the result is minimized,
 * tail-reduced and sorted. Reduction relies on basis elements being monic and nonzero.
 */
#include "reference/buchberger.h"

#include <algorithm>
#include <utility>

namespace ref {

// +1, -1 or 0: a greater, smaller or equal on variables lo .. hi - 1,
// degree weighted by w when w is not empty.
static int compare_block(kind k, const std::vector<int32_t> &w, const monomial &a, const monomial &b, size_t lo,
                         size_t hi) {
  if (k != kind::lex) {
    int64_t da = 0, db = 0;
    for (size_t i = lo; i < hi; i++) {
      int64_t wi = w.empty() ? 1 : w[i];
      da += wi * a[i];
      db += wi * b[i];
    }
    if (da != db) return da > db ? 1 : -1;
  }
  // On equal degree, grevlex looks at the last variable that differs, and the smaller exponent
  // there wins: y^2 (0,2,0) beats x*z (1,0,1), while the other branch puts x*z first.
  if (k == kind::grevlex) {
    for (size_t i = hi; i-- > lo;)
      if (a[i] != b[i]) return a[i] < b[i] ? 1 : -1;
  } else {
    for (size_t i = lo; i < hi; i++)
      if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

bool order_greater::operator()(const monomial &a, const monomial &b) const {
  // Block 0 means a single block of all variables; otherwise the second block only breaks ties of
  // the first.
  size_t k = o.block == 0 ? a.size() : o.block;
  int c = compare_block(o.first, o.weights, a, b, 0, k);
  if (c == 0 && k < a.size()) c = compare_block(o.second, o.weights, a, b, k, a.size());
  return c > 0;
}

namespace {

// The field operations of the algorithm: Z/pZ on words, Q with GMP.
struct zp {
  using value = uint64_t;
  // Must be prime, and below 2^32 so that products of two residues fit in 64 bits.
  uint64_t p;
  value mul(value a, value b) const { return a * b % p; }
  value neg(value a) const { return (p - a % p) % p; }
  value add(value a, value b) const { return (a + b) % p; }
  value one() const { return 1; }
  // Fermat's little theorem: a^(p-2) by repeated squaring. For a = 3, p = 7 the exponent is 5 and
  // the result 5, as 3 * 5 = 15 = 1 modulo 7.
  value inverse(value a) const {
    uint64_t r = 1, b = a % p, e = p - 2;
    while (e != 0) {
      if (e & 1) r = r * b % p;
      b = b * b % p;
      e >>= 1;
    }
    return r;
  }
};

struct qq {
  using value = mpq_class;
  value mul(const value &a, const value &b) const { return a * b; }
  value neg(const value &a) const { return -a; }
  value add(const value &a, const value &b) const { return a + b; }
  value one() const { return 1; }
  value inverse(const value &a) const { return 1 / a; }
};

}  // namespace

static bool divides(const monomial &a, const monomial &b) {  // a | b
  for (size_t k = 0; k < a.size(); k++)
    if (a[k] > b[k]) return false;
  return true;
}

template <class F, class P>
static void make_monic(P &f, const F &k) {
  if (f.empty()) return;
  auto inv = k.inverse(f.begin()->second);
  for (auto &[m, c] : f) c = k.mul(c, inv);
}

// f -= c * x^shift * g
template <class F, class P>
static void subtract(P &f, const typename F::value &c, const monomial &shift, const P &g, const F &k) {
  for (const auto &[m, d] : g) {
    monomial s = m;
    for (size_t i = 0; i < s.size(); i++) s[i] += shift[i];
    typename F::value v = k.neg(k.mul(c, d));
    auto it = f.find(s);
    if (it == f.end()) {
      if (v != 0) f.emplace(std::move(s), v);
    } else {
      // Cancelled terms must go: a stored zero could become the leading term, and empty() would no
      // longer mean zero.
      it->second = k.add(it->second, v);
      if (it->second == 0) f.erase(it);
    }
  }
}

// Full normal form of f modulo the monic polynomials of g.
template <class F, class P>
static P normal_form(P f, const std::vector<P> &g, const F &p) {
  P done(f.key_comp());
  while (!f.empty()) {
    // A copy, because subtract erases this very term from f. As h is monic the term cancels
    // exactly, and what comes in is smaller, so the loop moves down the order.
    auto lead = *f.begin();
    bool reduced = false;
    for (const P &h : g) {
      const monomial &lh = h.begin()->first;
      if (divides(lh, lead.first)) {
        monomial shift = lead.first;
        for (size_t k = 0; k < shift.size(); k++) shift[k] -= lh[k];
        subtract(f, lead.second, shift, h, p);
        reduced = true;
        break;
      }
    }
    if (!reduced) {
      done.insert(lead);
      f.erase(f.begin());
    }
  }
  return done;
}

static monomial lcm(const monomial &a, const monomial &b) {
  monomial l(a.size());
  for (size_t k = 0; k < a.size(); k++) l[k] = std::max(a[k], b[k]);
  return l;
}

template <class F, class P>
static P spoly(const P &f, const P &g, const F &p) {
  const monomial &lf = f.begin()->first, &lg = g.begin()->first;
  monomial l = lcm(lf, lg), sf = l, sg = l;
  for (size_t k = 0; k < l.size(); k++) {
    sf[k] -= lf[k];
    sg[k] -= lg[k];
  }
  P s(f.key_comp());
  // Both inputs are monic, so the terms at the lcm cancel: x^2 + y and x*y + 1 give y*f - x*g =
  // y^2 - x.
  subtract(s, p.neg(p.one()), sf, f, p);  // s = x^sf * f
  subtract(s, p.one(), sg, g, p);         // s -= x^sg * g
  return s;
}

template <class F, class P>
static std::vector<P> groebner_in(const std::vector<P> &given, const F &p, const order &o) {
  using polynomial = P;
  order_greater greater{o};
  std::vector<polynomial> input;
  for (const P &f : given) input.emplace_back(f.begin(), f.end(), greater);
  std::vector<polynomial> g;
  std::vector<std::pair<size_t, size_t>> pairs;
  // Pairs hold indices, which stay valid when g reallocates; they are queued before the push, so
  // g.size() is the new element's index.
  auto add = [&](polynomial h) {
    make_monic(h, p);
    for (size_t i = 0; i < g.size(); i++) pairs.emplace_back(i, g.size());
    g.push_back(std::move(h));
  };
  for (polynomial &f : input) {
    polynomial h = normal_form(std::move(f), g, p);
    if (!h.empty()) add(std::move(h));
  }
  while (!pairs.empty()) {
    // Normal strategy: the pair of least lcm first.
    size_t best = 0;
    monomial best_lcm;
    for (size_t r = 0; r < pairs.size(); r++) {
      monomial l = lcm(g[pairs[r].first].begin()->first, g[pairs[r].second].begin()->first);
      if (r == 0 || greater(best_lcm, l)) {
        best = r;
        best_lcm = l;
      }
    }
    auto [i, j] = pairs[best];
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(best));
    const monomial &li = g[i].begin()->first, &lj = g[j].begin()->first;
    // Buchberger's criterion: with coprime leading monomials the S-polynomial reduces to zero, so
    // the pair is skipped.
    bool coprime = true;
    for (size_t k = 0; k < li.size(); k++)
      if (li[k] != 0 && lj[k] != 0) coprime = false;
    if (coprime) continue;
    polynomial h = normal_form(spoly(g[i], g[j], p), g, p);
    if (!h.empty()) add(std::move(h));
  }
  // Minimal, then reduced.
  std::vector<polynomial> minimal;
  for (size_t i = 0; i < g.size(); i++) {
    bool keep = true;
    for (size_t j = 0; j < g.size() && keep; j++) {
      if (i == j) continue;
      const monomial &li = g[i].begin()->first, &lj = g[j].begin()->first;
      // Of equal leading monomials the earlier one stays; without the index test each would remove
      // the other.
      if (divides(lj, li) && (lj != li || j < i)) keep = false;
    }
    if (keep) minimal.push_back(g[i]);
  }
  std::vector<polynomial> reduced;
  for (size_t i = 0; i < minimal.size(); i++) {
    std::vector<polynomial> others;
    for (size_t j = 0; j < minimal.size(); j++)
      if (j != i) others.push_back(minimal[j]);
    // The leading term is set aside and only the tail reduced. Leaving out element i loses
    // nothing, since its leading monomial divides no smaller monomial.
    polynomial lead(greater);
    lead.insert(*minimal[i].begin());
    polynomial tail = minimal[i];
    tail.erase(tail.begin());
    polynomial r = normal_form(tail, others, p);
    r.insert(*lead.begin());
    reduced.push_back(std::move(r));
  }
  // Ascending by leading monomial. These are distinct after minimization, so the order is fully
  // determined and bases can be compared element by element.
  std::sort(reduced.begin(), reduced.end(), [&greater](const polynomial &a, const polynomial &b) {
    return greater(b.begin()->first, a.begin()->first);
  });
  return reduced;
}

std::vector<polynomial> groebner(std::vector<polynomial> input, uint64_t p, const order &o) {
  return groebner_in(input, zp{p}, o);
}

std::vector<qpolynomial> groebner(std::vector<qpolynomial> input, const order &o) { return groebner_in(input, qq{}, o); }

}  // namespace ref
