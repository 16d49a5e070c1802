// The general change of order: the monomials are taken in increasing
// target order, each a variable times a standard monomial of the target
// order found before, and the normal form of each is reduced against those
// of the standard ones.  One that reduces to zero gives a basis element
// (it is no multiple of an earlier leading monomial, and every other term
// is smaller), one that does not is standard.  The rows keep, beside the
// reduced normal form, its expression in the standard monomials.
#include <flint/nmod_vec.h>

#include <algorithm>
#include <set>

#include "fglm/fglm_parts.h"
#include "host/host.h"

namespace {

// A monomial waiting its turn, with the variable and standard monomial it
// is the product of.
struct fglm_candidate {
  std::vector<int32_t> e;
  int32_t var;
  int32_t from;
};

bool divides(const int32_t *a, const int32_t *b, int32_t n) {
  for (int32_t k = 0; k < n; k++)
    if (a[k] > b[k]) return false;
  return true;
}

}  // namespace

fglm_status fglm_general(fglm_normal &nf, uint32_t p, const fglm_order &order, image *out) {
  int32_t n = nf.nvars();
  auto d = static_cast<size_t>(nf.degree());
  nmod_t mod;
  nmod_init(&mod, p);
  auto less = [&](const fglm_candidate &a, const fglm_candidate &b) { return order.cmp(a.e.data(), b.e.data(), n) < 0; };
  std::set<fglm_candidate, decltype(less)> queue(less);
  // Per standard monomial of the target order, in order of discovery: its
  // exponents, its normal form, its reduced row (pivot first nonzero entry,
  // 1 there) and the row's expression in the standard monomials.
  std::vector<int32_t> standard;
  mem_vector<mp_limb_t> forms, rows, combos;
  std::vector<int32_t> pivots;
  std::vector<int32_t> leads;  // of the basis elements found
  *out = image{};
  mem_vector<mp_limb_t> w(d), c(d);
  queue.insert({std::vector<int32_t>(static_cast<size_t>(n), 0), -1, -1});
  while (!queue.empty()) {
    if (run_poll()) return FGLM_STOPPED;
    fglm_candidate t = *queue.begin();
    queue.erase(queue.begin());
    bool multiple = false;
    for (size_t k = 0; k < leads.size() && !multiple; k += static_cast<size_t>(n))
      multiple = divides(leads.data() + k, t.e.data(), n);
    if (multiple) continue;
    // w = x_var NF(from): the sum of NF(x_var m) over the terms m.
    std::fill(w.begin(), w.end(), 0);
    if (t.var < 0) {
      w[0] = 1;
    } else {
      const mp_limb_t *v = forms.data() + static_cast<size_t>(t.from) * d;
      for (size_t m = 0; m < d; m++) {
        if (v[m] == 0) continue;
        nf.ensure(t.var, static_cast<int32_t>(m));
        fglm_view x = nf.product(t.var, static_cast<int32_t>(m));
        if (x.len < 0) {
          w[static_cast<size_t>(x.unit)] = nmod_add(w[static_cast<size_t>(x.unit)], v[m], mod);
          continue;
        }
        for (int32_t s = 0; s < x.len; s++) {
          size_t i = static_cast<size_t>(x.idx[s]);
          w[i] = nmod_add(w[i], nmod_mul(v[m], x.val[s], mod), mod);
        }
      }
    }
    size_t r = pivots.size();
    mem_vector<mp_limb_t> form(w);
    std::fill(c.begin(), c.begin() + static_cast<int64_t>(r), 0);
    for (size_t k = 0; k < r; k++) {
      mp_limb_t a = w[static_cast<size_t>(pivots[k])];
      if (a == 0) continue;
      mp_limb_t neg = nmod_neg(a, mod);
      _nmod_vec_scalar_addmul_nmod(w.data(), rows.data() + k * d, static_cast<slong>(d), neg, mod);
      _nmod_vec_scalar_addmul_nmod(c.data(), combos.data() + k * d, static_cast<slong>(k + 1), neg, mod);
    }
    size_t piv = 0;
    while (piv < d && w[piv] == 0) piv++;
    if (piv == d) {
      // t + sum c_k s_k vanishes: terms in decreasing order, the latest
      // standard monomials being the greatest.
      leads.insert(leads.end(), t.e.begin(), t.e.end());
      int32_t terms = 1;
      out->exponents.insert(out->exponents.end(), t.e.begin(), t.e.end());
      out->coefficients.push_back(1);
      for (size_t k = r; k-- > 0;) {
        if (c[k] == 0) continue;
        out->exponents.insert(out->exponents.end(), standard.begin() + static_cast<int64_t>(k * static_cast<size_t>(n)),
                              standard.begin() + static_cast<int64_t>((k + 1) * static_cast<size_t>(n)));
        out->coefficients.push_back(static_cast<uint32_t>(c[k]));
        terms++;
      }
      out->terms.push_back(terms);
      continue;
    }
    if (r == d) return FGLM_NOT_REDUCED;  // more than D independent forms: not the basis it claimed to be
    // A new standard monomial: its row scaled to 1 at the pivot, its
    // expression c + t scaled alike.
    mp_limb_t inv = nmod_inv(w[piv], mod);
    c[r] = 1;
    _nmod_vec_scalar_mul_nmod(w.data(), w.data(), static_cast<slong>(d), inv, mod);
    _nmod_vec_scalar_mul_nmod(c.data(), c.data(), static_cast<slong>(r + 1), inv, mod);
    rows.insert(rows.end(), w.begin(), w.end());
    combos.insert(combos.end(), c.begin(), c.end());
    forms.insert(forms.end(), form.begin(), form.end());
    pivots.push_back(static_cast<int32_t>(piv));
    standard.insert(standard.end(), t.e.begin(), t.e.end());
    for (int32_t v = 0; v < n; v++) {
      fglm_candidate next{t.e, v, static_cast<int32_t>(r)};
      next.e[static_cast<size_t>(v)]++;
      queue.insert(std::move(next));
    }
  }
  return pivots.size() == d ? FGLM_DONE : FGLM_NOT_REDUCED;
}
