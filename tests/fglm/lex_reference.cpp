// Buchberger's algorithm with the coprime criterion only, then
// interreduction; one template over the two coefficient fields.
#include "fglm/lex_reference.h"

#include <algorithm>
#include <utility>

namespace lexref {
namespace {

// Computes reduced, monic lexicographic Gröbner bases, modulo a prime or over the rationals. Each
// polynomial is a map from exponent vector to nonzero coefficient, greatest monomial first, so
// begin() is the leading term. Control runs from groebner into buchberger, which brings in new
// elements through reduce and then monic; reduce itself cancels terms with add_multiple. Elements
// must be nonempty and monic before they join the basis, since reduce divides by their leading
// terms without checking.
struct modp_field {
  uint64_t p;
  uint64_t add(uint64_t a, uint64_t b) const { return (a + b) % p; }
  uint64_t neg(uint64_t a) const { return (p - a) % p; }
  uint64_t mul(uint64_t a, uint64_t b) const { return a * b % p; }
  // Fermat's little theorem: a^(p-2) is the inverse of a nonzero a, so p must be prime. Modulo 7,
  // 3 gives 3^5 = 243, which is 5, and 3 * 5 = 15 is 1.
  uint64_t inv(uint64_t a) const {
    uint64_t r = 1, e = p - 2;
    for (; e != 0; e >>= 1, a = a * a % p)
      if (e & 1) r = r * a % p;
    return r;
  }
  bool zero(uint64_t a) const { return a == 0; }
};

struct q_field {
  mpq_class add(const mpq_class &a, const mpq_class &b) const { return a + b; }
  mpq_class neg(const mpq_class &a) const { return -a; }
  mpq_class mul(const mpq_class &a, const mpq_class &b) const { return a * b; }
  mpq_class inv(const mpq_class &a) const { return 1 / a; }
  bool zero(const mpq_class &a) const { return a == 0; }
};

template <class C>
using poly = std::map<monomial, C, greater>;

bool divides(const monomial &a, const monomial &b) {
  for (size_t k = 0; k < a.size(); k++)
    if (a[k] > b[k]) return false;
  return true;
}

// f += c * m * g.
template <class C, class F>
void add_multiple(poly<C> &f, const C &c, const monomial &m, const poly<C> &g, const F &k) {
  for (const auto &[e, v] : g) {
    monomial s = e;
    for (size_t i = 0; i < s.size(); i++) s[i] += m[i];
    auto it = f.find(s);
    C sum = it == f.end() ? k.mul(c, v) : k.add(it->second, k.mul(c, v));
    // A cancelled term must leave the map: a stored zero could become the leading term, and reduce
    // would never see f empty.
    if (k.zero(sum)) {
      if (it != f.end()) f.erase(it);
    } else if (it == f.end()) {
      f.emplace(std::move(s), sum);
    } else {
      it->second = sum;
    }
  }
}

// The full normal form of f by the monic polynomials g.
template <class C, class F>
poly<C> reduce(poly<C> f, const std::vector<poly<C>> &g, const F &k) {
  poly<C> r;
  while (!f.empty()) {
    // Copies, not references: the node they come from is erased below, either directly or by
    // cancellation.
    auto [e, c] = *f.begin();
    const poly<C> *by = nullptr;
    for (const poly<C> &h : g)
      if (divides(h.begin()->first, e)) {
        by = &h;
        break;
      }
    // No leading monomial divides e, so the term is final and moves to the remainder.
    if (by == nullptr) {
      r.emplace(e, c);
      f.erase(f.begin());
      continue;
    }
    monomial m = e;
    for (size_t i = 0; i < m.size(); i++) m[i] -= by->begin()->first[i];
    // The divisor is monic, so adding -c times its multiple removes the leading term exactly and
    // brings in only smaller ones.
    add_multiple(f, k.neg(c), m, *by, k);
  }
  return r;
}

template <class C, class F>
poly<C> monic(poly<C> f, const F &k) {
  C inv = k.inv(f.begin()->second);
  for (auto &[e, c] : f) c = k.mul(c, inv);
  return f;
}

template <class C, class F>
std::vector<poly<C>> buchberger(std::vector<poly<C>> input, const F &k) {
  std::vector<poly<C>> g;
  for (poly<C> &f : input) {
    f = reduce(std::move(f), g, k);
    // Inputs that are zero or already reduce to zero are dropped, as monic needs a leading term.
    if (!f.empty()) g.push_back(monic(std::move(f), k));
  }
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t j = 0; j < g.size(); j++)
    for (size_t i = 0; i < j; i++) pairs.emplace_back(i, j);
  while (!pairs.empty()) {
    auto [i, j] = pairs.back();
    pairs.pop_back();
    const monomial &a = g[i].begin()->first, &b = g[j].begin()->first;
    monomial l(a.size()), ma(a.size()), mb(a.size());
    bool coprime = true;
    for (size_t v = 0; v < a.size(); v++) {
      // For leading monomials x^2*y and x*y^3, l is x^2*y^3, ma is y^2 and mb is x.
      l[v] = std::max(a[v], b[v]);
      ma[v] = l[v] - a[v];
      mb[v] = l[v] - b[v];
      if (a[v] != 0 && b[v] != 0) coprime = false;
    }
    // With coprime leading monomials the S-polynomial reduces to zero by the pair itself.
    if (coprime) continue;
    poly<C> s;
    add_multiple(s, g[i].begin()->second, ma, g[i], k);
    add_multiple(s, k.neg(g[j].begin()->second), mb, g[j], k);
    s = reduce(std::move(s), g, k);
    if (s.empty()) continue;
    g.push_back(monic(std::move(s), k));
    // The new element is paired with each older one.
    for (size_t t = 0; t + 1 < g.size(); t++) pairs.emplace_back(t, g.size() - 1);
  }
  // Minimal, then reduced, by ascending leading monomial.
  std::vector<poly<C>> minimal;
  for (size_t i = 0; i < g.size(); i++) {
    bool redundant = false;
    for (size_t j = 0; j < g.size() && !redundant; j++) {
      if (i == j) continue;
      const monomial &a = g[j].begin()->first, &b = g[i].begin()->first;
      // Among equal leading monomials the first stays; without the index test they would eliminate
      // each other.
      redundant = divides(a, b) && (a != b || j < i);
    }
    if (!redundant) minimal.push_back(g[i]);
  }
  std::vector<poly<C>> out;
  for (size_t i = 0; i < minimal.size(); i++) {
    std::vector<poly<C>> others;
    for (size_t j = 0; j < minimal.size(); j++)
      if (j != i) others.push_back(minimal[j]);
    poly<C> lead{*minimal[i].begin()};
    poly<C> tail = minimal[i];
    tail.erase(tail.begin());
    tail = reduce(std::move(tail), others, k);
    tail.insert(lead.begin(), lead.end());
    out.push_back(std::move(tail));
  }
  // The swapped arguments turn greater into ascending order.
  std::sort(out.begin(), out.end(),
            [](const poly<C> &a, const poly<C> &b) { return greater()(b.begin()->first, a.begin()->first); });
  return out;
}

}  // namespace

std::vector<polynomial> groebner(std::vector<polynomial> input, uint64_t p) {
  return buchberger(std::move(input), modp_field{p});
}

std::vector<qpolynomial> groebner(std::vector<qpolynomial> input) { return buchberger(std::move(input), q_field{}); }

}  // namespace lexref
