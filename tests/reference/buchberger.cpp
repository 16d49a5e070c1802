#include "reference/buchberger.h"

#include <algorithm>
#include <utility>

namespace ref {

bool grevlex_greater::operator()(const monomial &a, const monomial &b) const {
  int64_t da = 0, db = 0;
  for (int32_t e : a) da += e;
  for (int32_t e : b) db += e;
  if (da != db) return da > db;
  for (size_t k = a.size(); k-- > 0;)
    if (a[k] != b[k]) return a[k] < b[k];
  return false;
}

static uint64_t power(uint64_t b, uint64_t e, uint64_t p) {
  uint64_t r = 1;
  b %= p;
  while (e != 0) {
    if (e & 1) r = r * b % p;
    b = b * b % p;
    e >>= 1;
  }
  return r;
}

static uint64_t inverse(uint64_t a, uint64_t p) { return power(a, p - 2, p); }

static bool divides(const monomial &a, const monomial &b) {  // a | b
  for (size_t k = 0; k < a.size(); k++)
    if (a[k] > b[k]) return false;
  return true;
}

static void make_monic(polynomial &f, uint64_t p) {
  if (f.empty()) return;
  uint64_t inv = inverse(f.begin()->second, p);
  for (auto &[m, c] : f) c = c * inv % p;
}

// f -= c * x^shift * g
static void subtract(polynomial &f, uint64_t c, const monomial &shift, const polynomial &g, uint64_t p) {
  for (const auto &[m, d] : g) {
    monomial s = m;
    for (size_t k = 0; k < s.size(); k++) s[k] += shift[k];
    uint64_t v = (p - c * d % p) % p;
    auto it = f.find(s);
    if (it == f.end()) {
      if (v != 0) f.emplace(std::move(s), v);
    } else {
      it->second = (it->second + v) % p;
      if (it->second == 0) f.erase(it);
    }
  }
}

// Full normal form of f modulo the monic polynomials of g.
static polynomial normal_form(polynomial f, const std::vector<polynomial> &g, uint64_t p) {
  polynomial done;
  while (!f.empty()) {
    auto lead = *f.begin();
    bool reduced = false;
    for (const polynomial &h : g) {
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

static polynomial spoly(const polynomial &f, const polynomial &g, uint64_t p) {
  const monomial &lf = f.begin()->first, &lg = g.begin()->first;
  monomial l = lcm(lf, lg), sf = l, sg = l;
  for (size_t k = 0; k < l.size(); k++) {
    sf[k] -= lf[k];
    sg[k] -= lg[k];
  }
  polynomial s;
  subtract(s, p - 1, sf, f, p);  // s = x^sf * f
  subtract(s, 1, sg, g, p);      // s -= x^sg * g
  return s;
}

std::vector<polynomial> groebner(std::vector<polynomial> input, uint64_t p) {
  std::vector<polynomial> g;
  std::vector<std::pair<size_t, size_t>> pairs;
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
    grevlex_greater greater;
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
      if (divides(lj, li) && (lj != li || j < i)) keep = false;
    }
    if (keep) minimal.push_back(g[i]);
  }
  std::vector<polynomial> reduced;
  for (size_t i = 0; i < minimal.size(); i++) {
    std::vector<polynomial> others;
    for (size_t j = 0; j < minimal.size(); j++)
      if (j != i) others.push_back(minimal[j]);
    polynomial lead;
    lead.insert(*minimal[i].begin());
    polynomial tail = minimal[i];
    tail.erase(tail.begin());
    polynomial r = normal_form(tail, others, p);
    r.insert(*lead.begin());
    reduced.push_back(std::move(r));
  }
  std::sort(reduced.begin(), reduced.end(), [](const polynomial &a, const polynomial &b) {
    return grevlex_greater()(b.begin()->first, a.begin()->first);
  });
  return reduced;
}

}  // namespace ref
