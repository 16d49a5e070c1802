// Elimination modulo a prime: F4 in the block order under a ceiling on the
// degrees, or the change of order from grevlex (eliminate.h).
#include "eliminate/eliminate.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include <flint/fmpq.h>
#include <flint/fmpq_mpoly.h>

#include "basis/basis.h"
#include "fglm/fglm.h"
#include "host/gbasis.h"
#include "host/host.h"
#include "host/memory.h"
#include "monomials/order.h"
#include "stats/stats.h"

namespace {

// The interrupt test of the run under a ceiling: the caller's, then the
// degree of the step's pairs and of the rows the last step added.  The
// engine polls it from the calling thread only.
void **eliminate_kernel = nullptr;
int32_t eliminate_ceiling = 0;
bool eliminate_passed = false;

int eliminate_interrupted() {
  if (reinterpret_cast<gbasis_interrupted_fn>(eliminate_kernel[GBASIS_SLOT_INTERRUPTED])() != 0) return 1;
  if (step_degree <= eliminate_ceiling && step_top <= eliminate_ceiling) return 0;
  eliminate_passed = true;
  return 1;
}

// The ceiling for the input: the sum of d_i - 1 over its polynomials, plus
// two; 0 when there are fewer polynomials than variables (the ideal is not
// zero-dimensional then, and the change of order cannot serve).
int32_t eliminate_ceiling_of(const std::vector<modular_poly> &input, int32_t nvars) {
  int64_t sum = 2, count = 0;
  auto n = static_cast<size_t>(nvars);
  for (const modular_poly &f : input) {
    if (f.terms() == 0) continue;
    int64_t d = 0;
    for (size_t t = 0; t < f.terms(); t++) {
      int64_t e = 0;
      for (size_t v = 0; v < n; v++) e += f.exponents[t * n + v];
      d = std::max(d, e);
    }
    sum += std::max<int64_t>(d - 1, 0);
    count++;
  }
  if (count < nvars) return 0;
  return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
}

// FLINT's rationals, contexts and sparse polynomials over Q, each released
// with its scope.
struct eliminate_fmpq {
  eliminate_fmpq() { fmpq_init(q); }
  ~eliminate_fmpq() { fmpq_clear(q); }
  eliminate_fmpq(const eliminate_fmpq &) = delete;
  eliminate_fmpq &operator=(const eliminate_fmpq &) = delete;
  fmpq_t q;
};
struct eliminate_ring {
  explicit eliminate_ring(size_t n) { fmpq_mpoly_ctx_init(ctx, static_cast<slong>(n), ORD_LEX); }
  ~eliminate_ring() { fmpq_mpoly_ctx_clear(ctx); }
  eliminate_ring(const eliminate_ring &) = delete;
  eliminate_ring &operator=(const eliminate_ring &) = delete;
  fmpq_mpoly_ctx_t ctx;
};
struct eliminate_flint {
  explicit eliminate_flint(const eliminate_ring &r) : ring(r) { fmpq_mpoly_init(p, ring.ctx); }
  ~eliminate_flint() { fmpq_mpoly_clear(p, ring.ctx); }
  eliminate_flint(const eliminate_flint &) = delete;
  eliminate_flint &operator=(const eliminate_flint &) = delete;
  fmpq_mpoly_t p;
  const eliminate_ring &ring;
};

// f (exponent vectors of n variables) into A, without variable skip's
// exponents (none left out when skip is n).
void eliminate_to_flint(eliminate_flint &A, const modular_poly &f, size_t n, size_t skip) {
  std::vector<ulong> e;
  eliminate_fmpq c;
  for (size_t t = 0; t < f.terms(); t++) {
    const int32_t *x = f.exponents.data() + t * n;
    e.clear();
    for (size_t i = 0; i < n; i++)
      if (i != skip) e.push_back(static_cast<ulong>(x[i]));
    fmpq_set_mpq(c.q, f.coefficients[t].get_mpq_t());
    fmpq_mpoly_push_term_fmpq_ui(A.p, c.q, e.data(), A.ring.ctx);
  }
  fmpq_mpoly_sort_terms(A.p, A.ring.ctx);
  fmpq_mpoly_combine_like_terms(A.p, A.ring.ctx);
}

// A as a polynomial of n variables.
modular_poly eliminate_from_flint(const eliminate_flint &A, size_t n) {
  modular_poly g;
  std::vector<ulong> e(n);
  eliminate_fmpq c;
  for (slong t = 0; t < fmpq_mpoly_length(A.p, A.ring.ctx); t++) {
    fmpq_mpoly_get_term_exp_ui(e.data(), A.p, t, A.ring.ctx);
    for (ulong x : e) g.exponents.push_back(static_cast<int32_t>(x));
    fmpq_mpoly_get_term_coeff_fmpq(c.q, A.p, t, A.ring.ctx);
    fmpq_get_mpq(g.coefficients.emplace_back().get_mpq_t(), c.q);
  }
  return g;
}

// Every polynomial of in (n variables) but f with x_v replaced by -g / c,
// where f = c x_v + g is of degree one: the results in the n - 1 other
// variables, in order; false when FLINT cannot (its exponents would not
// fit).
bool eliminate_put(const std::vector<modular_poly> &in, const modular_poly *f, size_t v, size_t n,
                   std::vector<modular_poly> *out) {
  eliminate_ring all(n), left(n - 1);
  // The images of the variables: x_v's is -g / c, the others' are
  // themselves among the n - 1.
  std::vector<std::unique_ptr<eliminate_flint>> images;
  for (size_t i = 0; i < n; i++) images.push_back(std::make_unique<eliminate_flint>(left));
  modular_poly g;
  eliminate_fmpq c;
  for (size_t t = 0; t < f->terms(); t++) {
    const int32_t *e = f->exponents.data() + t * n;
    if (e[v] == 1) {
      fmpq_set_mpq(c.q, f->coefficients[t].get_mpq_t());
      fmpq_neg(c.q, c.q);
      continue;
    }
    g.exponents.insert(g.exponents.end(), e, e + n);
    g.coefficients.push_back(f->coefficients[t]);
  }
  eliminate_to_flint(*images[v], g, n, v);
  fmpq_mpoly_scalar_div_fmpq(images[v]->p, images[v]->p, c.q, left.ctx);
  for (size_t i = 0; i < n; i++)
    if (i != v) fmpq_mpoly_gen(images[i]->p, static_cast<slong>(i < v ? i : i - 1), left.ctx);
  std::vector<fmpq_mpoly_struct *> of(n);
  for (size_t i = 0; i < n; i++) of[i] = images[i]->p;
  out->clear();
  for (const modular_poly &p : in) {
    if (&p == f) continue;
    eliminate_flint from(all), to(left);
    eliminate_to_flint(from, p, n, n);
    if (fmpq_mpoly_compose_fmpq_mpoly(to.p, from.p, of.data(), all.ctx, left.ctx) == 0) return false;
    out->push_back(eliminate_from_flint(to, n - 1));
  }
  return true;
}

// The system with variables of the first block taken out: one from each
// polynomial of degree one in which it has a coefficient c != 0, f = c x_v
// + g, by x_v = -g / c in the others.  The quotients by the two ideals are
// the same ring, so the elimination ideal is the same, and so is its
// reduced basis.  One variable of the first block stays (an empty first
// block would be another order).  Over Q only: modulo p the run takes as
// long either way (katsura-10, eco-10), and the image's exponents would be
// widened in a copy beside them (katsura-10: peak 36 to 44 MB).
struct eliminate_system {
  std::vector<modular_poly> input;
  int32_t nvars = 0;
  modular_options options;
};

eliminate_system eliminate_reduce(const std::vector<modular_poly> &input, int32_t nvars, const modular_options &options) {
  eliminate_system sys{{}, nvars, options};
  for (const modular_poly &f : input) sys.input.push_back(modular_normalize(f, nvars));
  std::vector<int32_t> names(static_cast<size_t>(nvars));  // each column's variable in the input
  for (int32_t v = 0; v < nvars; v++) names[static_cast<size_t>(v)] = v;
  while (sys.options.order.block >= 2) {
    auto n = static_cast<size_t>(sys.nvars);
    auto block = static_cast<size_t>(sys.options.order.block);
    size_t j = 0, v = block;
    for (; j < sys.input.size() && v == block; j++) {
      const modular_poly &f = sys.input[j];
      bool linear = f.terms() > 0;
      size_t at = block;  // the first variable of the first block among f's terms
      for (size_t t = 0; t < f.terms() && linear; t++) {
        const int32_t *e = f.exponents.data() + t * n;
        int64_t d = 0;
        for (size_t i = 0; i < n; i++) d += e[i];
        linear = d <= 1;
        for (size_t i = 0; i < block && linear; i++)
          if (e[i] == 1 && f.coefficients[t] != 0 && (at == block || i < at)) at = i;
      }
      if (linear && at < block) v = at;
    }
    std::vector<modular_poly> left;
    if (v == block || !eliminate_put(sys.input, &sys.input[j - 1], v, n, &left)) break;
    sys.input = std::move(left);
    fprintf(stats_out, "eliminate: variable %d taken out by a polynomial of degree 1\n", names[v]);
    names.erase(names.begin() + static_cast<int64_t>(v));
    sys.nvars--;
    sys.options.order.block--;
  }
  return sys;
}

// Exponent vectors of the variables left (polynomials free of the first
// block) widened to all nvars: the variables taken out are of the first
// block, so the first block's exponents are zeros and the second's come
// last.
std::vector<int32_t> eliminate_widen(const std::vector<int32_t> &from, int32_t narrow, int32_t nvars, int32_t k) {
  auto n = static_cast<size_t>(narrow), w = static_cast<size_t>(nvars), first = static_cast<size_t>(k);
  size_t rows = n == 0 ? 0 : from.size() / n;
  std::vector<int32_t> to(rows * w, 0);
  for (size_t r = 0; r < rows; r++)
    std::copy(from.begin() + static_cast<int64_t>(r * n + n - (w - first)), from.begin() + static_cast<int64_t>((r + 1) * n),
              to.begin() + static_cast<int64_t>(r * w + first));
  return to;
}

// The block order of the change of order's comparisons (over Q they run
// inside the grevlex runs of the modular method, which hold run_order).
order_form eliminate_form;

int eliminate_cmp(const int32_t *a, const int32_t *b, int32_t n) {
  return order_form_cmp(eliminate_form, a, b, n, order_degree(eliminate_form, a, n),
                        order_degree(eliminate_form, b, n));
}

// run(k) with k the caller's kernel whose interrupt test is the one above
// (the engine's polls see the step's degrees); *passed tells whether the
// run stopped at the ceiling.
template <class Run>
modular_status eliminate_under(void **kernel, int32_t ceiling, Run run, bool *passed) {
  // Kept for the life of the process: the engine holds on to the kernel it
  // was given.
  static void *ceiled[GBASIS_KERNEL_SLOTS];
  std::copy(kernel, kernel + GBASIS_KERNEL_SLOTS, ceiled);
  ceiled[GBASIS_SLOT_INTERRUPTED] = reinterpret_cast<void *>(eliminate_interrupted);
  eliminate_kernel = kernel;
  eliminate_ceiling = ceiling;
  eliminate_passed = false;
  modular_status s = run(static_cast<void **>(ceiled));
  host_kernel = kernel;
  *passed = s == MODULAR_STOPPED && eliminate_passed;
  if (*passed)
    fprintf(stats_out, "eliminate: ceiling %d passed (pairs of degree %d, rows of degree %d)\n", ceiling, step_degree,
            step_top);
  return s;
}

// F4 in the block order modulo p under the ceiling; MODULAR_STOPPED with
// *passed set when it passed it.
modular_status eliminate_ceiled(void **kernel, int32_t nvars, const std::vector<modular_poly> &input, uint32_t p,
                                const modular_options &options, int32_t ceiling, image *out, bool *passed) {
  return eliminate_under(
      kernel, ceiling, [&](void **k) { return modular_image_basis(k, nvars, input, p, options, out); }, passed);
}

// The rows of a block order's basis whose leading monomial (lead(r)) is
// free of the first k variables, in order.
template <class Lead>
std::vector<size_t> eliminate_free(size_t rows, int32_t k, Lead lead) {
  std::vector<size_t> kept;
  for (size_t r = 0; r < rows; r++) {
    const int32_t *e = lead(r);
    if (std::all_of(e, e + k, [](int32_t x) { return x == 0; })) kept.push_back(r);
  }
  return kept;
}

// The grevlex basis, then its change of order to the block order on the
// monomials of the second block (the elimination ideal's basis alone);
// MODULAR_REFUSED when the ideal is not zero-dimensional or the change of
// order finds no room.
modular_status eliminate_by_change(void **kernel, int32_t nvars, const std::vector<modular_poly> &input, uint32_t p,
                                   const modular_options &options, image *out) {
  modular_options grevlex = options;
  grevlex.order = monomial_order{};
  image g;
  modular_status s = modular_image_basis(kernel, nvars, input, p, grevlex, &g, true);
  if (s != MODULAR_DONE) return s;
  fprintf(stats_out, "eliminate: change of order to the block order\n");
  phase_clock start = phase_start();
  fglm_info info;
  fglm_status f = FGLM_DONE;
  try {
    mem_numbers counted;  // FLINT's vectors count against the ceiling
    eliminate_form = order_form_of(options.order);
    f = fglm_modp(g, nvars, p, {eliminate_cmp, false, options.order.block}, {}, out, &info);
  } catch (const std::bad_alloc &) {
    // Its dense D x D rows did not fit: F4 may still.
    *out = image{};
    return MODULAR_REFUSED;
  }
  if (f == FGLM_STOPPED) {
    fputs("computation aborted\n", stats_out);
    return MODULAR_STOPPED;
  }
  if (f != FGLM_DONE) return MODULAR_REFUSED;
  double sec, cpu;
  phase_stop(start, &sec, &cpu);
  fprintf(stats_out, "eliminate: degree %lld, %zu polynomials, %5.3f sec   %5.3f cpu\n",
          static_cast<long long>(info.degree), out->terms.size(), sec, cpu);
  return MODULAR_DONE;
}

}  // namespace

void eliminate_keep(image *basis, int32_t nvars, int32_t k) {
  auto n = static_cast<size_t>(nvars);
  std::vector<size_t> start(basis->terms.size() + 1, 0);
  for (size_t r = 0; r < basis->terms.size(); r++) start[r + 1] = start[r] + static_cast<size_t>(basis->terms[r]);
  // In place: the rows kept move down, each to where the ones before it end.
  size_t rows = 0, terms = 0;
  for (size_t r : eliminate_free(basis->terms.size(), k, [&](size_t r) { return basis->exponents.data() + start[r] * n; })) {
    size_t t = start[r + 1] - start[r];
    basis->terms[rows++] = basis->terms[r];
    if (terms == start[r]) {
      terms += t;
      continue;
    }
    std::copy(basis->exponents.begin() + static_cast<int64_t>(start[r] * n),
              basis->exponents.begin() + static_cast<int64_t>(start[r + 1] * n),
              basis->exponents.begin() + static_cast<int64_t>(terms * n));
    std::copy(basis->coefficients.begin() + static_cast<int64_t>(start[r]),
              basis->coefficients.begin() + static_cast<int64_t>(start[r + 1]),
              basis->coefficients.begin() + static_cast<int64_t>(terms));
    terms += t;
  }
  basis->terms.resize(rows);
  basis->exponents.resize(terms * n);
  basis->coefficients.resize(terms);
}

static modular_status eliminate_run(void **kernel, int32_t nvars, const std::vector<modular_poly> &input, uint32_t p,
                                    const modular_options &options, image *out, eliminate_info *info) {
  info->ceiling = eliminate_ceiling_of(input, nvars);
  modular_status s = MODULAR_REFUSED;
  bool passed = false;
  if (info->ceiling > 0) s = eliminate_ceiled(kernel, nvars, input, p, options, info->ceiling, out, &passed);
  if (passed) {
    s = eliminate_by_change(kernel, nvars, input, p, options, out);
    info->changed = s == MODULAR_DONE;
  }
  // Without a ceiling, or the change of order refused (a positive-dimensional
  // ideal, no room): F4 in the block order to the end.
  if (s == MODULAR_REFUSED) s = modular_image_basis(kernel, nvars, input, p, options, out);
  if (s == MODULAR_DONE) eliminate_keep(out, nvars, options.order.block);
  return s;
}

modular_status eliminate_modp(void **kernel, int32_t nvars, const std::vector<modular_poly> &input, uint32_t p,
                              const modular_options &options, image *out, eliminate_info *info) {
  *info = eliminate_info{};
  try {
    return eliminate_run(kernel, nvars, input, p, options, out, info);
  } catch (const std::bad_alloc &) {
    // The engine's runs released their state, the change of order its own.
    *out = image{};
    return MODULAR_OUT_OF_MEMORY;
  }
}

static modular_status eliminate_rational_run(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                                            const modular_options &options, eliminate_rational_fn block_run,
                                            std::vector<modular_poly> *basis, eliminate_info *info) {
  info->ceiling = eliminate_ceiling_of(input, nvars);
  modular_status s = MODULAR_REFUSED;
  bool done = false;  // block_run ran to its end
  if (info->ceiling > 0) {
    // The modular method's first run, recorded, tells whether F4 passes the
    // ceiling: within it, its trace serves the other primes.  Another
    // driver (across processes) ends every process on an interrupt; it
    // takes a run modulo a prime of its own first.
    bool passed = false;
    if (block_run == modular_groebner) {
      s = eliminate_under(
          kernel, info->ceiling, [&](void **k) { return block_run(k, nvars, input, options, basis); }, &passed);
      done = !passed;
    } else {
      try {
        image probe;
        s = eliminate_ceiled(kernel, nvars, input, ELIMINATE_PROBE_PRIME, options, info->ceiling, &probe, &passed);
      } catch (const std::bad_alloc &) {
        return MODULAR_OUT_OF_MEMORY;
      }
      if (s == MODULAR_STOPPED && !passed) return s;
    }
    if (passed) {
      basis->clear();
      modular_options grevlex = options;
      grevlex.order = monomial_order{};
      fglm_info changed;
      fglm_status dimension = FGLM_DONE;
      eliminate_form = order_form_of(options.order);
      s = fglm_rational(kernel, nvars, input, grevlex, {eliminate_cmp, false, options.order.block}, basis, &changed,
                        &dimension);
      info->changed = s == MODULAR_DONE;
      if (s == MODULAR_REFUSED && dimension != FGLM_POSITIVE_DIMENSION) return s;
    }
  }
  if (!info->changed && !done) s = block_run(kernel, nvars, input, options, basis);
  if (s != MODULAR_DONE) return s;
  std::vector<modular_poly> kept;
  for (size_t r : eliminate_free(basis->size(), options.order.block, [&](size_t r) { return (*basis)[r].exponents.data(); }))
    kept.push_back(std::move((*basis)[r]));
  *basis = std::move(kept);
  return MODULAR_DONE;
}

modular_status eliminate_rational(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                                  const modular_options &options, eliminate_rational_fn block_run,
                                  std::vector<modular_poly> *basis, eliminate_info *info) {
  *info = eliminate_info{};
  eliminate_system sys;
  try {
    sys = eliminate_reduce(input, nvars, options);
  } catch (const std::bad_alloc &) {
    return MODULAR_OUT_OF_MEMORY;
  }
  modular_status s = eliminate_rational_run(kernel, sys.nvars, sys.input, sys.options, block_run, basis, info);
  if (s == MODULAR_DONE && sys.nvars < nvars)
    for (modular_poly &f : *basis) f.exponents = eliminate_widen(f.exponents, sys.nvars, nvars, options.order.block);
  return s;
}
