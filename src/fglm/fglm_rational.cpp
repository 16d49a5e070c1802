// The change of order over the rationals: the modular method with every
// prime's grevlex image changed into its image in the target order before
// Chinese remaindering.  The first prime of an attempt fixes the shape of
// the target basis (its leading monomials and terms); a later prime whose
// image has another shape is unlucky for it and left out, and the check
// prime's image must have that shape and agree with the result.
//
// A shape basis {f(t), x_i - g_i(t)} has far larger coefficients than f:
// when f is squarefree the images are taken as f and h_i = g_i f' modulo f
// instead (every coefficient of degree below D, zero or not), which are
// about as large as f.  The g_i = h_i / f' modulo f follow from them by a
// second multimodular step: their images modulo 62-bit primes, combined
// until their rational reconstruction agrees with two further primes.
// Modulo a prime that divides the discriminant of f, f' is no unit and the
// prime is left out.
#include <flint/fmpq.h>
#include <flint/fmpz.h>
#include <flint/fmpz_vec.h>
#include <flint/nmod_poly.h>
#include <flint/ulong_extras.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "fglm/fglm.h"
#include "fglm/fglm_parts.h"
#include "host/host.h"
#include "linalg/runtime.h"
#include "stats/stats.h"

namespace {

struct fglm_run {
  int32_t n;
  fglm_order order;
  uint64_t seed;
  image shape;        // the target basis of the first prime (its coefficients unused)
  fglm_info info;     // of the first prime
  fglm_status status = FGLM_DONE;  // of the first prime, when it failed
  bool rur = false;   // the images are f and the h_i (a shape basis with f squarefree)
  bool stopped = false;  // while the g_i were recovered from them

  // The shape basis modulo p as f and the h_i, D coefficients each, into
  // *residues; false when f' is no unit modulo f.
  bool rur_residues(const image &target, uint32_t p, mem_vector<uint32_t> *residues) const {
    auto d = static_cast<slong>(info.degree);
    auto w = static_cast<size_t>(n);
    nmod_poly_t f, fp, g, h;
    nmod_poly_init(f, p);
    nmod_poly_init(fp, p);
    nmod_poly_init(g, p);
    nmod_poly_init(h, p);
    // The last variable's exponent of term k.
    auto power = [&](size_t k) { return target.exponents[k * w + w - 1]; };
    size_t pos = 0;
    for (int32_t t = 0; t < target.terms[0]; t++, pos++)
      nmod_poly_set_coeff_ui(f, power(pos), target.coefficients[pos]);
    nmod_poly_derivative(fp, f);
    nmod_poly_gcd(g, fp, f);
    bool unit = nmod_poly_degree(g) == 0 && nmod_poly_degree(f) == d;
    residues->clear();
    for (slong k = 0; unit && k < d; k++) residues->push_back(static_cast<uint32_t>(nmod_poly_get_coeff_ui(f, k)));
    for (size_t row = 1; unit && row < target.terms.size(); row++) {
      // x_i - g_i: the terms after the first are -g_i.
      nmod_poly_zero(g);
      pos++;
      for (int32_t t = 1; t < target.terms[row]; t++, pos++)
        nmod_poly_set_coeff_ui(g, power(pos), (p - target.coefficients[pos]) % p);
      nmod_poly_mulmod(h, g, fp, f);
      for (slong k = 0; k < d; k++) residues->push_back(static_cast<uint32_t>(nmod_poly_get_coeff_ui(h, k)));
    }
    nmod_poly_clear(f);
    nmod_poly_clear(fp);
    nmod_poly_clear(g);
    nmod_poly_clear(h);
    return unit;
  }

  bool map(uint32_t p, bool reference, const mem_vector<int32_t> &terms, const mem_vector<int32_t> &exponents,
           mem_vector<uint32_t> *residues) {
    // The grevlex basis modulo p: the trace's terms and exponents, shared by
    // the primes, with coefficients of its own.
    mem_vector<uint32_t> coefficients;
    coefficients.reserve(residues->size() + terms.size());
    size_t tail = 0;
    for (int32_t t : terms) {
      coefficients.push_back(1);
      coefficients.insert(coefficients.end(), residues->begin() + static_cast<int64_t>(tail),
                          residues->begin() + static_cast<int64_t>(tail + static_cast<size_t>(t - 1)));
      tail += static_cast<size_t>(t - 1);
    }
    fglm_options options;
    options.parallel = reference;  // the other primes run on the workers already
    options.seed = seed ^ p;
    image target;
    fglm_info found;
    if (reference)
      fprintf(stats_out, "fglm:      change of order to %s modulo %u\n", order.lex ? "lex" : "the target order", p);
    phase_clock start = phase_start();
    fglm_status s = fglm_modp_parts({terms, exponents, coefficients}, n, p, order, options, &target, &found);
    if (reference) {
      status = s;
      if (s != FGLM_DONE) return false;
      info = found;
      shape = image{target.terms, target.exponents, {}};
      rur = found.shape && rur_residues(target, p, residues);
      fglm_report(found, true, target.terms.size(), start);
      if (rur) return true;
    } else if (s != FGLM_DONE) {
      return false;
    } else if (rur) {
      return found.shape && rur_residues(target, p, residues);
    } else if (target.terms != shape.terms || target.exponents != shape.exponents) {
      return false;
    }
    *residues = image_tails(target);
    return true;
  }

  // The images modulo p of the g_i from f and the h_i (values, D
  // coefficients each): false when p divides a denominator or f' is no unit
  // modulo f there.
  bool shape_images(const std::vector<mpq_class> &values, uint64_t p, std::vector<uint64_t> *out) const {
    auto d = static_cast<slong>(info.degree);
    size_t rows = values.size() / static_cast<size_t>(d) - 1;
    nmod_poly_t f, fp, inv, h;
    nmod_poly_init(f, p);
    nmod_poly_init(fp, p);
    nmod_poly_init(inv, p);
    nmod_poly_init(h, p);
    auto image = [&](const mpq_class &q, mp_limb_t *r) {
      mp_limb_t den = mpz_fdiv_ui(q.get_den_mpz_t(), p);
      if (den == 0) return false;
      *r = n_mulmod2_preinv(mpz_fdiv_ui(q.get_num_mpz_t(), p), n_invmod(den, p), p, n_preinvert_limb(p));
      return true;
    };
    bool ok = true;
    mp_limb_t r = 0;
    for (slong k = 0; k < d && ok; k++) {
      ok = image(values[static_cast<size_t>(k)], &r);
      nmod_poly_set_coeff_ui(f, k, r);
    }
    nmod_poly_set_coeff_ui(f, d, 1);
    nmod_poly_derivative(fp, f);
    ok = ok && nmod_poly_invmod(inv, fp, f);
    out->assign(rows * static_cast<size_t>(d), 0);
    for (size_t row = 0; row < rows && ok; row++) {
      nmod_poly_zero(h);
      for (slong k = 0; k < d && ok; k++) {
        ok = image(values[static_cast<size_t>(d) * (row + 1) + static_cast<size_t>(k)], &r);
        nmod_poly_set_coeff_ui(h, k, r);
      }
      nmod_poly_mulmod(h, h, inv, f);
      for (slong k = 0; k < d; k++) (*out)[row * static_cast<size_t>(d) + static_cast<size_t>(k)] = nmod_poly_get_coeff_ui(h, k);
    }
    nmod_poly_clear(f);
    nmod_poly_clear(fp);
    nmod_poly_clear(inv);
    nmod_poly_clear(h);
    return ok;
  }

  // The g_i over Q (D coefficients each) from f and the h_i; false when
  // stopped.
  bool shape_coefficients(const std::vector<mpq_class> &values, std::vector<mpq_class> *g) const {
    auto d = static_cast<size_t>(info.degree);
    size_t count = values.size() - d;
    std::vector<uint64_t> primes;
    std::vector<std::vector<uint64_t>> images;
    uint64_t p = uint64_t{1} << 62;
    size_t next_try = 4;
    int agreed = 0;
    bool candidate = false;
    g->assign(count, mpq_class(0));
    // The images of a batch of primes at a time, on the workers.
    size_t batch = std::max<size_t>(8, static_cast<size_t>(runtime_workers()));
    std::vector<uint64_t> next(batch);
    std::vector<std::vector<uint64_t>> found(batch);
    std::vector<char> usable(batch);
    size_t at = batch;
    while (agreed < 2) {
      if (run_poll()) return false;
      if (at == batch) {
        for (uint64_t &q : next) q = p = n_nextprime(p, 1);
        runtime_for(static_cast<int64_t>(batch), 1, [&](int64_t begin, int64_t end) {
          for (int64_t i = begin; i < end; i++) {
            auto k = static_cast<size_t>(i);
            usable[k] = shape_images(values, next[k], &found[k]);
          }
          flint_cleanup();
        });
        at = 0;
      }
      size_t k = at++;
      if (!usable[k]) continue;
      uint64_t q = next[k];
      const std::vector<uint64_t> &r = found[k];
      if (candidate) {
        bool same = true;
        for (size_t c = 0; c < count && same; c++) {
          uint64_t den = mpz_fdiv_ui((*g)[c].get_den_mpz_t(), q);
          same = den != 0 && mpz_fdiv_ui((*g)[c].get_num_mpz_t(), q) == n_mulmod2(den, r[c], q);
        }
        if (same) {
          agreed++;
          continue;
        }
        candidate = false;
        agreed = 0;
      }
      primes.push_back(q);
      images.push_back(r);
      if (primes.size() < next_try) continue;
      next_try += std::max<size_t>(4, next_try / 4);
      candidate = reconstruct(primes, images, g);
    }
    return true;
  }

  // Chinese remaindering of every coefficient's images by one plan, then
  // rational reconstruction, until a coefficient fails; on the workers.
  // The coefficients share most of their denominators: with d the least
  // common multiple of those found so far and N = floor(sqrt((m - 1) / 2)),
  // x d modulo m in [-N, N] with d at most N is the numerator of the
  // fraction rational reconstruction would find (it is unique within those
  // bounds), which spares most reconstructions.
  static bool reconstruct(const std::vector<uint64_t> &primes, const std::vector<std::vector<uint64_t>> &images,
                          std::vector<mpq_class> *g) {
    auto k = static_cast<slong>(primes.size());
    fmpz *moduli = _fmpz_vec_init(k);
    for (slong i = 0; i < k; i++) fmpz_set_ui(moduli + i, primes[static_cast<size_t>(i)]);
    fmpz_multi_CRT_t plan;
    fmpz_multi_CRT_init(plan);
    fmpz_multi_CRT_precompute(plan, moduli, k);
    fmpz_t m, bound;
    fmpz_init(m);
    fmpz_init(bound);
    _fmpz_vec_prod(m, moduli, k);
    fmpz_sub_ui(bound, m, 1);
    fmpz_fdiv_q_2exp(bound, bound, 1);
    fmpz_sqrt(bound, bound);
    std::atomic<bool> ok{true};
    runtime_for(static_cast<int64_t>(g->size()), 16, [&](int64_t begin, int64_t end) {
      fmpz *values = _fmpz_vec_init(k);
      fmpz_t x, t, den;
      fmpq_t q;
      fmpz_init(x);
      fmpz_init(t);
      fmpz_init_set_ui(den, 1);
      fmpq_init(q);
      for (int64_t c = begin; c < end && ok.load(std::memory_order_relaxed); c++) {
        for (slong i = 0; i < k; i++) fmpz_set_ui(values + i, images[static_cast<size_t>(i)][static_cast<size_t>(c)]);
        fmpz_multi_CRT_precomp(x, plan, values, 0);
        fmpz_mul(t, x, den);
        fmpz_smod(t, t, m);
        if (fmpz_cmpabs(t, bound) <= 0) {
          fmpq_set_fmpz_frac(q, t, den);
        } else if (fmpq_reconstruct_fmpz(q, x, m) != 0) {
          fmpz_lcm(den, den, fmpq_denref(q));
          if (fmpz_cmp(den, bound) > 0) fmpz_set(den, fmpq_denref(q));
        } else {
          // Relaxed: the flag only ends the other blocks early.
          ok.store(false, std::memory_order_relaxed);
          break;
        }
        mpq_class &out = (*g)[static_cast<size_t>(c)];
        fmpz_get_mpz(out.get_num_mpz_t(), fmpq_numref(q));
        fmpz_get_mpz(out.get_den_mpz_t(), fmpq_denref(q));
      }
      fmpq_clear(q);
      fmpz_clear(x);
      fmpz_clear(t);
      fmpz_clear(den);
      _fmpz_vec_clear(values, k);
      flint_cleanup();
    });
    fmpz_clear(m);
    fmpz_clear(bound);
    fmpz_multi_CRT_clear(plan);
    _fmpz_vec_clear(moduli, k);
    return ok.load();
  }

  // The shape basis over Q from f and the h_i.
  std::vector<modular_poly> rur_build(const std::vector<mpq_class> &values) {
    auto d = static_cast<size_t>(info.degree);
    auto w = static_cast<size_t>(n);
    std::vector<mpq_class> g;
    fputs("fglm:      the shape basis over Q from its parametrization\n", stats_out);
    phase_clock start = phase_start();
    bool halted = false;
    if (!fglm_shape_coefficients(values, info.degree, seed, &g, &halted) && (halted || !shape_coefficients(values, &g))) {
      stopped = true;
      return {};
    }
    auto term = [&](modular_poly &q, int32_t var, int32_t power, mpq_class c) {
      for (size_t k = 0; k < w; k++) q.exponents.push_back(static_cast<int32_t>(k) == var ? power : 0);
      q.coefficients.push_back(std::move(c));
    };
    std::vector<modular_poly> basis(1);
    term(basis[0], n - 1, static_cast<int32_t>(d), 1);
    for (size_t k = d; k-- > 0;)
      if (values[k] != 0) term(basis[0], n - 1, static_cast<int32_t>(k), values[k]);
    size_t lead = static_cast<size_t>(shape.terms[0]);
    for (size_t row = 1; row < shape.terms.size(); row++) {
      // x_i - g_i, x_i the leading monomial of the row in the first prime's basis.
      modular_poly q;
      q.exponents.assign(shape.exponents.begin() + static_cast<int64_t>(lead * w),
                         shape.exponents.begin() + static_cast<int64_t>((lead + 1) * w));
      q.coefficients.emplace_back(1);
      lead += static_cast<size_t>(shape.terms[row]);
      for (size_t k = d; k-- > 0;) {
        // Moved into the basis: g's numbers are not held twice.
        mpq_class &c = g[(row - 1) * d + k];
        if (c == 0) continue;
        mpq_neg(c.get_mpq_t(), c.get_mpq_t());
        term(q, n - 1, static_cast<int32_t>(k), std::move(c));
      }
      basis.push_back(std::move(q));
    }
    double sec, cpu;
    phase_stop(start, &sec, &cpu);
    fprintf(stats_out, "fglm:      the shape basis over Q, %5.3f sec   %5.3f cpu\n", sec, cpu);
    return basis;
  }

  std::vector<modular_poly> build(std::vector<mpq_class> values) {
    if (rur) return rur_build(values);
    std::vector<modular_poly> basis;
    size_t e = 0, c = 0;
    auto w = static_cast<size_t>(n);
    for (int32_t t : shape.terms) {
      modular_poly f;
      f.exponents.assign(shape.exponents.begin() + static_cast<int64_t>(e),
                         shape.exponents.begin() + static_cast<int64_t>(e + static_cast<size_t>(t) * w));
      e += static_cast<size_t>(t) * w;
      f.coefficients.emplace_back(1);
      for (int32_t k = 1; k < t; k++) f.coefficients.push_back(std::move(values[c++]));
      basis.push_back(std::move(f));
    }
    return basis;
  }
};

}  // namespace

modular_status fglm_rational(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                             const modular_options &options, const fglm_order &order,
                             std::vector<modular_poly> *basis, fglm_info *info, fglm_status *dimension) {
  fglm_run run{nvars, order, options.seed, {}, {}, FGLM_DONE};
  modular_transform transform;
  transform.map = [&run](uint32_t p, bool reference, const mem_vector<int32_t> &terms,
                         const mem_vector<int32_t> &exponents, mem_vector<uint32_t> *residues) {
    return run.map(p, reference, terms, exponents, residues);
  };
  transform.build = [&run](mem_vector<mpq_class> values) {
    return run.build(std::vector<mpq_class>(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end())));
  };
  modular_options with = options;
  with.transform = &transform;
  modular_status s = modular_groebner(kernel, nvars, input, with, basis);
  *info = run.info;
  *dimension = run.status;
  if ((s == MODULAR_REFUSED && run.status == FGLM_STOPPED) || run.stopped) {
    basis->clear();
    fputs("computation aborted\n", stats_out);
    return MODULAR_STOPPED;
  }
  if (s == MODULAR_DONE && basis->empty() && nvars > 0) {
    // No nonzero polynomial: the zero ideal.
    *dimension = FGLM_POSITIVE_DIMENSION;
    return MODULAR_REFUSED;
  }
  return s;
}
