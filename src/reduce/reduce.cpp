// Normal forms modulo p in one matrix, and over Q by exact division.
#include "reduce/reduce.h"

#include <algorithm>
#include <map>
#include <new>

#include "basis/basis.h"
#include "host/gbasis.h"
#include "host/memory.h"
#include "learn/learn.h"
#include "linalg/matrix.h"
#include "linalg/polmat.h"
#include "linalg/row.h"
#include "linalg/runtime.h"
#include "modular/image.h"
#include "monomials/monom.h"
#include "stats/stats.h"

constexpr int64_t REDUCE_ROW_GRAIN = 4;  // rows per block of the workers' loop

// The multiple of the first live basis element whose leading monomial
// divides m, with leading monomial m; null when there is none.
static int32_t *reduce_reducer(int32_t m) {
  for (int32_t k = 0; k < bload; k++) {
    if (basis_redundant(k) || !monom_divides(m, basis_lead(k))) continue;
    int32_t q = monom_div(m, basis_lead(k));
    return poly_scale(q, basis_row(k));
  }
  return nullptr;
}

uint64_t *reduce_rows(uint64_t *rows, int32_t p) {
  phase_clock start = phase_start();
  int64_t n = list_count(rows);
  std::vector<int32_t *> forms(static_cast<size_t>(n), nullptr);
  // The matrix: the nonzero rows, then a reducer for each distinct leading
  // monomial of theirs (the preprocessing reduces only the terms below a
  // leading one), then the preprocessing's reducers.
  uint64_t *mat = list_new(2 * n);
  std::vector<int64_t> at(static_cast<size_t>(n), 0);  // each row's place in mat, 0 for a zero row
  int32_t *map = nullptr;
  try {
    std::vector<int32_t> leads;
    for (int64_t i = 1; i <= n; i++) {
      int32_t *row = list_row(rows, i);
      if (row_terms(row) == 0) continue;
      list_set(mat, list_count(mat) + 1, row);
      mat[0]++;
      rows[i] = 0;
      at[i - 1] = list_count(mat);
      leads.push_back(row[ROW_LEAD]);
    }
    int64_t nrows = list_count(mat);
    std::sort(leads.begin(), leads.end());
    leads.erase(std::unique(leads.begin(), leads.end()), leads.end());
    for (int32_t m : leads) {
      int32_t *r = reduce_reducer(m);
      if (r == nullptr) continue;
      list_set(mat, list_count(mat) + 1, r);
      mat[0]++;
    }
    mem_free(rows);
    rows = nullptr;
    // The preprocessing releases its list when it fails.
    uint64_t *given = mat;
    mat = nullptr;
    mat = symbol_prepro(given);
    map = polmat_matrix(mat);
    int32_t ncols = 0;
    for (int64_t i = 1; i <= list_count(mat); i++) ncols = std::max(ncols, list_row(mat, i)[ROW_LEAD] + 1);
    // The reducers are the pivots (monic multiples of basis elements, one
    // per leading column); the rows to reduce are none of them.
    std::vector<pivot_entry> pivots(static_cast<size_t>(ncols) + 1, nullptr);
    for (int64_t i = nrows + 1; i <= list_count(mat); i++) {
      int32_t *r = list_row(mat, i);
      if (pivots[r[ROW_LEAD]] == nullptr) pivots[r[ROW_LEAD]] = r;
    }
    // Column ncols leads every row to reduce: the tail reduction then
    // reduces all of the row's own terms.
    int64_t stride = ncols + 16;
    auto *dense = static_cast<int64_t *>(
        mem_calloc(static_cast<size_t>(stride) * static_cast<size_t>(runtime_workers()), sizeof(int64_t)));
    mem_guard dense_held(dense);
    runtime_for(n, REDUCE_ROW_GRAIN, [&](int64_t b, int64_t e) {
      int64_t *slice = dense + runtime_worker() * stride;
      for (int64_t i = b; i < e; i++) {
        if (at[i] == 0) {
          forms[i] = row_new(0);
          continue;
        }
        const int32_t *row = list_row(mat, at[i]);
        int32_t *marked = row_new(row_terms(row) + 1);
        mem_guard marked_held(marked);
        marked[ROW_LEAD] = ncols;
        marked[ROW_LCOEF] = 1;
        std::copy(row + 1, row + row[ROW_LEN], marked + 3);
        int32_t *reduced = matrix_reduce_tail(marked, pivots.data(), slice, p);
        mem_guard reduced_held(reduced);
        int32_t *form = row_new(row_terms(reduced) - 1);
        std::copy(reduced + 3, reduced + reduced[ROW_LEN], form + 1);
        for (int32_t k = 1; k < form[ROW_LEN]; k += 2) form[k] = map[form[k]];
        forms[i] = form;
      }
    });
  } catch (...) {
    for (int32_t *f : forms) mem_free(f);
    list_free(rows);
    if (map != nullptr) {
      mat = polmat_poly(map, mat);
      mem_free(map);
    }
    list_free(mat);
    throw;
  }
  mat = polmat_poly(map, mat);
  mem_free(map);
  list_free(mat);
  uint64_t *out = list_new(n);
  for (int64_t i = 0; i < n; i++) list_set(out, i + 1, forms[i]);
  out[0] = static_cast<uint64_t>(n + 1);
  phase_end(start, "normal forms", &reduce_time, &reduce_cput);
  return out;
}

// Normal forms modulo p of the polynomials, against the run state's basis.
static void reduce_mod(const std::vector<modular_poly> &polys, int32_t nvars, uint32_t p,
                       std::vector<modular_poly> *forms) {
  uint64_t *rows = list_new(static_cast<int64_t>(polys.size()));
  try {
    mem_vector<uint32_t> c;
    for (const modular_poly &f : polys) {
      image_input_mod(f, p, &c);
      int32_t terms = 0;
      for (uint32_t v : c) terms += v != 0 ? 1 : 0;
      int32_t *row = row_new(terms);
      int32_t pos = 1;
      for (size_t t = 0; t < f.terms(); t++) {
        if (c[t] == 0) continue;
        row[pos] = table_insert(f.exponents.data() + t * static_cast<size_t>(nvars));
        row[pos + 1] = static_cast<int32_t>(c[t]);
        pos += 2;
      }
      list_set(rows, list_count(rows) + 1, row);
      rows[0]++;
    }
  } catch (...) {
    list_free(rows);
    throw;
  }
  rows = reduce_rows(rows, static_cast<int32_t>(p));
  forms->clear();
  for (int64_t i = 1; i <= list_count(rows); i++) {
    const int32_t *row = list_row(rows, i);
    modular_poly g;
    for (int32_t k = 1; k < row[ROW_LEN]; k += 2) {
      g.exponents.insert(g.exponents.end(), expon + row[k], expon + row[k] + nvars);
      g.coefficients.emplace_back(static_cast<uint32_t>(row[k + 1]));
    }
    forms->push_back(std::move(g));
  }
  list_free(rows);
}

modular_status reduce_groebner(void **kernel, int32_t nvars, uint32_t p, const monomial_order &order,
                               const std::vector<modular_poly> &input, const std::vector<modular_poly> &polys,
                               std::vector<modular_poly> *basis, std::vector<modular_poly> *forms) {
  forms->clear();
  if (p == 0) {
    // The modular method sets the order for its own run only.
    modular_status s = learn_run(kernel, nvars, 0, order, input, nullptr, basis);
    if (s != MODULAR_DONE) return s;
  }
  order_scope scope(order);
  // The polynomials normalized, the zero ones left out (their normal forms
  // are 0).
  std::vector<modular_poly> fs;
  if (!modular_input(polys, nvars, &fs)) {
    basis->clear();
    return MODULAR_REFUSED;
  }
  auto place = [&](std::vector<modular_poly> nf) {
    size_t k = 0;
    for (const modular_poly &f : polys) {
      if (modular_normalize(f, nvars).terms() == 0)
        forms->emplace_back();
      else
        forms->push_back(std::move(nf[k++]));
    }
  };
  if (p == 0) {
    place(reduce_rational(*basis, nvars, fs));
    return MODULAR_DONE;
  }
  std::vector<modular_poly> in;
  if (!learn_input_mod(input, nvars, p, &in)) return MODULAR_REFUSED;
  try {
    modular_begin(kernel);
    velt_init(kernel);
    if (in.empty()) {
      // The zero ideal: every polynomial is its own normal form (modulo p).
      basis->clear();
      std::vector<modular_poly> nf;
      for (const modular_poly &f : fs) {
        std::vector<modular_poly> g;
        learn_input_mod({f}, nvars, p, &g);
        nf.push_back(g.empty() ? modular_poly{} : std::move(g[0]));
      }
      place(std::move(nf));
      return MODULAR_DONE;
    }
    std::vector<modular_poly> nf;
    modular_status s = learn_run_with(in, nvars, p, basis, [&] { reduce_mod(fs, nvars, p, &nf); });
    if (s == MODULAR_DONE) place(std::move(nf));
    return s;
  } catch (const std::bad_alloc &) {
    basis->clear();
    forms->clear();
    return MODULAR_OUT_OF_MEMORY;
  }
}

namespace {

struct greater_monomial {
  int32_t nvars;
  bool operator()(const std::vector<int32_t> &a, const std::vector<int32_t> &b) const {
    return modular_cmp(a.data(), b.data(), nvars) > 0;
  }
};

}  // namespace

std::vector<modular_poly> reduce_rational(const std::vector<modular_poly> &basis, int32_t nvars,
                                          const std::vector<modular_poly> &polys) {
  auto n = static_cast<size_t>(nvars);
  std::vector<modular_poly> forms(polys.size());
  runtime_for(static_cast<int64_t>(polys.size()), 1, [&](int64_t b, int64_t e) {
    std::vector<int32_t> q(n);
    for (int64_t i = b; i < e; i++) {
      // The terms still to reduce, greatest first.
      std::map<std::vector<int32_t>, mpq_class, greater_monomial> work(greater_monomial{nvars});
      const modular_poly &f = polys[i];
      for (size_t t = 0; t < f.terms(); t++)
        work[std::vector<int32_t>(f.exponents.begin() + static_cast<int64_t>(t * n),
                                  f.exponents.begin() + static_cast<int64_t>((t + 1) * n))] += f.coefficients[t];
      modular_poly &form = forms[i];
      while (!work.empty()) {
        auto top = work.begin();
        if (top->second == 0) {
          work.erase(top);
          continue;
        }
        const modular_poly *g = nullptr;
        for (const modular_poly &h : basis) {
          bool divides = true;
          for (size_t k = 0; k < n && divides; k++) divides = h.exponents[k] <= top->first[k];
          if (divides) {
            g = &h;
            break;
          }
        }
        if (g == nullptr) {
          form.exponents.insert(form.exponents.end(), top->first.begin(), top->first.end());
          form.coefficients.push_back(top->second);
          work.erase(top);
          continue;
        }
        // The basis is monic: subtract c * (top / lead(g)) * g.
        mpq_class c = top->second;
        for (size_t k = 0; k < n; k++) q[k] = top->first[k] - g->exponents[k];
        work.erase(top);
        for (size_t t = 1; t < g->terms(); t++) {
          std::vector<int32_t> m(n);
          for (size_t k = 0; k < n; k++) m[k] = q[k] + g->exponents[t * n + k];
          mpq_class &w = work[m];
          w -= c * g->coefficients[t];
          if (w == 0) work.erase(m);
        }
      }
    }
  });
  return forms;
}
