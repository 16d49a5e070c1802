// The polynomials g_i of a shape basis {f(t), x_i - g_i(t)} over Q from f
// (monic, squarefree, of degree D) and the h_i = g_i f' modulo f, whose
// coefficients are about as large as f's, where the g_i's are some hundred
// times larger.  Modulo a 62-bit prime p that divides no denominator of f
// or the h_i and no resultant of f and f', g_i = h_i / f' modulo f; the g_i
// follow from such images in three steps, so that the large numbers are
// combined once, at about their own size:
//   - the denominator L_i common to the coefficients of g_i is that of a
//     random combination u_i of them, one number a polynomial, combined and
//     reconstructed from its images until two further primes agree;
//   - every coefficient's numerator L_i g_ik then takes a modulus only a
//     little above its own size: its images times L_i, combined by one plan
//     of Chinese remaindering into the symmetric range.  A result that is
//     not far inside that range means a factor of the denominator that L_i
//     lacks (u_i missed it): rational reconstruction with a denominator of
//     up to 64 bits finds it;
//   - lowest terms: with L the denominator then common to the polynomial,
//     L = S C where S is its part over the primes below 2^16; when the
//     product of the numerators modulo C is prime to C, no numerator shares
//     a factor with C, and each one's gcd with L is its gcd with S.
// The g_i so found are checked modulo two primes drawn at random from the
// 62-bit ones (for katsura-8 a wrong g_i agrees with g_i modulo at most some
// ten thousand of them, of some 5 * 10^16).
#include <flint/fmpq.h>
#include <flint/fmpq_poly.h>
#include <flint/fmpz.h>
#include <flint/fmpz_vec.h>
#include <flint/nmod_poly.h>
#include <flint/ulong_extras.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "fglm/fglm_parts.h"
#include "host/host.h"
#include "linalg/runtime.h"
#include "stats/stats.h"

namespace {

constexpr int SHAPE_MARGIN = 64;   // bits a numerator stays below its modulus's half
constexpr ulong SHAPE_SMOOTH = 65536;  // the primes of S are below this

// f and the h_i, each over its own common denominator.
struct shape_input {
  slong d;
  size_t rows;
  fmpq_poly_t f;
  std::vector<fmpq_poly_struct> h;
  shape_input(const std::vector<mpq_class> &values, slong degree) : d(degree) {
    rows = values.size() / static_cast<size_t>(d) - 1;
    // Shallow copies of the values' structs, read only.
    std::vector<__mpq_struct> c(static_cast<size_t>(d) + 1);
    auto array = reinterpret_cast<const mpq_t *>(c.data());
    for (slong k = 0; k < d; k++) c[static_cast<size_t>(k)] = *values[static_cast<size_t>(k)].get_mpq_t();
    mpq_class one(1);
    c[static_cast<size_t>(d)] = *one.get_mpq_t();
    fmpq_poly_init(f);
    fmpq_poly_set_array_mpq(f, array, d + 1);
    h.resize(rows);
    for (size_t r = 0; r < rows; r++) {
      for (slong k = 0; k < d; k++)
        c[static_cast<size_t>(k)] = *values[static_cast<size_t>(d) * (r + 1) + static_cast<size_t>(k)].get_mpq_t();
      fmpq_poly_init(&h[r]);
      fmpq_poly_set_array_mpq(&h[r], array, d);
    }
  }
  ~shape_input() {
    fmpq_poly_clear(f);
    for (fmpq_poly_struct &q : h) fmpq_poly_clear(&q);
  }
  shape_input(const shape_input &) = delete;
  shape_input &operator=(const shape_input &) = delete;

  // The images modulo p of the g_i, rows times D residues into out; false
  // when p divides a denominator or f' is no unit modulo f there.
  bool image(ulong p, ulong *out) const {
    if (fmpz_fdiv_ui(fmpq_poly_denref(f), p) == 0) return false;
    for (const fmpq_poly_struct &q : h)
      if (fmpz_fdiv_ui(fmpq_poly_denref(&q), p) == 0) return false;
    nmod_poly_t fm, fp, inv, hm, rev;
    nmod_poly_init(fm, p);
    nmod_poly_init(fp, p);
    nmod_poly_init(inv, p);
    nmod_poly_init(hm, p);
    nmod_poly_init(rev, p);
    fmpq_poly_get_nmod_poly(fm, f);
    nmod_poly_derivative(fp, fm);
    bool ok = nmod_poly_invmod(inv, fp, fm) != 0;
    // The inverse of f reversed, for the reductions modulo f.
    nmod_poly_reverse(rev, fm, d + 1);
    nmod_poly_inv_series(rev, rev, d + 1);
    for (size_t r = 0; r < rows && ok; r++) {
      fmpq_poly_get_nmod_poly(hm, &h[r]);
      nmod_poly_mulmod_preinv(hm, hm, inv, fm, rev);
      ulong *g = out + r * static_cast<size_t>(d);
      for (slong k = 0; k < d; k++) g[k] = nmod_poly_get_coeff_ui(hm, k);
    }
    nmod_poly_clear(fm);
    nmod_poly_clear(fp);
    nmod_poly_clear(inv);
    nmod_poly_clear(hm);
    nmod_poly_clear(rev);
    return ok;
  }
};

// A vector of FLINT integers, released with it.
struct fmpz_array {
  fmpz *v;
  slong n;
  explicit fmpz_array(size_t count) : v(_fmpz_vec_init(static_cast<slong>(count))), n(static_cast<slong>(count)) {}
  ~fmpz_array() { _fmpz_vec_clear(v, n); }
  fmpz_array(const fmpz_array &) = delete;
  fmpz_array &operator=(const fmpz_array &) = delete;
  fmpz *operator[](size_t k) { return v + k; }
};

// The images of the coefficients and of the combinations u_i, prime by
// prime.  Every second usable prime (and every one once more are needed)
// keeps all its coefficients' residues; the others only the u_i's.
struct shape_images {
  size_t count;  // rows times D
  size_t rows;
  std::vector<ulong> weights;  // of the combination, per coefficient of a row
  std::vector<ulong> primes;   // usable, in order
  std::vector<ulong> u;        // rows a prime
  std::vector<ulong> full_primes;
  mem_vector<ulong> full;      // count a full prime
  ulong next = UWORD(1) << 62;

  // The next batch of primes: their images on the workers, in order.
  // keep_all: every usable prime keeps all its residues.  Returns the
  // number of usable primes added.
  size_t batch(const shape_input &in, size_t size, bool keep_all) {
    std::vector<ulong> ps(size);
    for (ulong &q : ps) q = next = n_nextprime(next, 1);
    mem_vector<ulong> found(size * count), combined(size * rows);
    std::vector<char> usable(size);
    runtime_for(static_cast<int64_t>(size), 1, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; i++) {
        auto k = static_cast<size_t>(i);
        const ulong *g = found.data() + k * count;
        usable[k] = !run_poll() && in.image(ps[k], found.data() + k * count);
        if (!usable[k]) continue;
        nmod_t mod;
        nmod_init(&mod, ps[k]);
        for (size_t r = 0; r < rows; r++) {
          ulong s = 0;
          const ulong *row = g + r * weights.size();
          for (size_t c = 0; c < weights.size(); c++) s = nmod_add(s, nmod_mul(row[c], weights[c], mod), mod);
          combined[k * rows + r] = s;
        }
      }
      flint_cleanup();
    });
    size_t added = 0;
    for (size_t k = 0; k < size; k++) {
      if (!usable[k]) continue;
      const ulong *g = found.data() + k * count;
      u.insert(u.end(), combined.begin() + static_cast<int64_t>(k * rows),
               combined.begin() + static_cast<int64_t>((k + 1) * rows));
      if (keep_all || primes.size() % 2 == 0) {
        full_primes.push_back(ps[k]);
        full.insert(full.end(), g, g + count);
      }
      primes.push_back(ps[k]);
      added++;
    }
    return added;
  }
};

// Incremental Chinese remaindering of the u_i.
struct shape_combinations {
  fmpz_array x;
  fmpz_t m;
  size_t used = 0;
  explicit shape_combinations(size_t rows) : x(rows) { fmpz_init_set_ui(m, 1); }
  ~shape_combinations() { fmpz_clear(m); }
  void add(const shape_images &im) {
    for (; used < im.primes.size(); used++) {
      ulong p = im.primes[used];
      for (size_t r = 0; r < im.rows; r++) fmpz_CRT_ui(x[r], x[r], m, im.u[used * im.rows + r], p, 0);
      fmpz_mul_ui(m, m, p);
    }
  }
};

// The smooth part s of a (over the primes below SHAPE_SMOOTH) and the rest c.
void shape_split(const fmpz_t a, fmpz_t s, fmpz_t c) {
  const mp_limb_t *small = n_primes_arr_readonly(6542);  // the primes below 2^16
  fmpz_set(c, a);
  fmpz_one(s);
  for (slong k = 0; k < 6542 && small[k] < SHAPE_SMOOTH; k++) {
    ulong q = small[k];
    if (fmpz_fdiv_ui(c, q) != 0) continue;
    while (fmpz_fdiv_ui(c, q) == 0) {
      fmpz_divexact_ui(c, c, q);
      fmpz_mul_ui(s, s, q);
    }
  }
}

}  // namespace

bool fglm_shape_coefficients(const std::vector<mpq_class> &values, int64_t degree, uint64_t seed,
                             std::vector<mpq_class> *g, bool *stopped) {
  *stopped = false;
  auto d = static_cast<slong>(degree);
  shape_input in(values, d);
  size_t rows = in.rows, count = rows * static_cast<size_t>(d);
  shape_images im;
  im.count = count;
  im.rows = rows;
  flint_rand_t state;
  flint_randinit(state);
  flint_randseed(state, seed ^ 0x5eed5eedULL, seed + 17);
  for (slong k = 0; k < d; k++) im.weights.push_back(n_randint(state, UWORD(1) << 32));
  size_t batch = 4 * std::max<size_t>(4, static_cast<size_t>(runtime_workers()));
  auto halt = [&] {
    if (run_poll()) *stopped = true;
    return *stopped || mem_exhausted();
  };

  // The denominators: the u_i reconstructed until two further primes agree.
  shape_combinations u(rows);
  fmpz_array numer(rows), denom(rows);
  size_t next_try = 4, agreed = 0;
  bool candidate = false;
  while (agreed < 2) {
    if (halt()) break;
    size_t before = im.primes.size();
    im.batch(in, batch, false);
    if (candidate) {
      for (size_t j = before; j < im.primes.size() && candidate; j++) {
        ulong p = im.primes[j];
        for (size_t r = 0; r < rows && candidate; r++) {
          ulong den = fmpz_fdiv_ui(denom[r], p);
          candidate = den != 0 && fmpz_fdiv_ui(numer[r], p) == n_mulmod2(den, im.u[j * rows + r], p);
        }
        agreed = candidate ? agreed + 1 : 0;
      }
      continue;
    }
    if (im.primes.size() < next_try) continue;
    next_try += std::max<size_t>(4, next_try / 8);
    u.add(im);
    fmpq_t q;
    fmpq_init(q);
    // In order, up to the first that fails: the rows are about as large.
    candidate = true;
    for (size_t r = 0; r < rows && candidate; r++) {
      candidate = fmpq_reconstruct_fmpz(q, u.x[r], u.m) != 0;
      if (candidate) {
        fmpz_set(numer[r], fmpq_numref(q));
        fmpz_set(denom[r], fmpq_denref(q));
      }
    }
    fmpq_clear(q);
  }
  if (*stopped || mem_exhausted()) {
    flint_randclear(state);
    mem_check();
    return false;
  }

  // Enough full primes for the numerators.
  slong need = 0;
  for (size_t r = 0; r < rows; r++) need = std::max(need, static_cast<slong>(fmpz_bits(numer[r])));
  need += 2 * SHAPE_MARGIN + 32;
  auto full_bits = [&] {
    double b = 0;
    for (ulong p : im.full_primes) b += std::log2(static_cast<double>(p));
    return static_cast<slong>(b);
  };
  while (full_bits() < need) {
    if (halt()) break;
    im.batch(in, batch, true);
  }
  if (*stopped || mem_exhausted()) {
    flint_randclear(state);
    mem_check();
    return false;
  }
  auto k1 = static_cast<slong>(im.full_primes.size());
  fprintf(stats_out, "fglm:      denominators from %zu primes, numerators from %ld of them (%ld bits)\n",
          im.primes.size(), static_cast<long>(k1), static_cast<long>(full_bits()));
  fmpz_array moduli(static_cast<size_t>(k1));
  for (slong j = 0; j < k1; j++) fmpz_set_ui(moduli[static_cast<size_t>(j)], im.full_primes[static_cast<size_t>(j)]);
  fmpz_multi_CRT_t plan;
  fmpz_multi_CRT_init(plan);
  fmpz_multi_CRT_precompute(plan, moduli.v, k1);
  fmpz_t m, nbound, dbound;
  fmpz_init(m);
  fmpz_init(nbound);
  fmpz_init(dbound);
  _fmpz_vec_prod(m, moduli.v, k1);
  slong mbits = static_cast<slong>(fmpz_bits(m));
  fmpz_fdiv_q_2exp(nbound, m, SHAPE_MARGIN + 2);
  fmpz_one(dbound);
  fmpz_mul_2exp(dbound, dbound, SHAPE_MARGIN);
  // Each row's L modulo the full primes.
  std::vector<ulong> den_images(rows * static_cast<size_t>(k1));
  runtime_for(static_cast<int64_t>(rows), 1, [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; r++)
      for (slong j = 0; j < k1; j++)
        den_images[static_cast<size_t>(r) * static_cast<size_t>(k1) + static_cast<size_t>(j)] =
            fmpz_fdiv_ui(denom[static_cast<size_t>(r)], im.full_primes[static_cast<size_t>(j)]);
  });

  // The numerators over L z, z the small factor rational reconstruction
  // found (1 for most).
  fmpz_array num(count), extra(count);
  std::atomic<bool> ok{true};
  runtime_for(static_cast<int64_t>(count), 4, [&](int64_t b, int64_t e) {
    fmpz_array vals(static_cast<size_t>(k1));
    fmpz_t x;
    fmpq_t q;
    fmpz_init(x);
    fmpq_init(q);
    for (int64_t i = b; i < e; i++) {
      // Relaxed: the flags only end the other blocks early.
      if (!ok.load(std::memory_order_relaxed) || run_poll() || mem_exhausted()) {
        ok.store(false, std::memory_order_relaxed);
        break;
      }
      auto c = static_cast<size_t>(i);
      size_t r = c / static_cast<size_t>(d);
      const ulong *li = den_images.data() + r * static_cast<size_t>(k1);
      for (slong j = 0; j < k1; j++) {
        auto jj = static_cast<size_t>(j);
        fmpz_set_ui(vals[jj], n_mulmod2(im.full[jj * count + c], li[jj], im.full_primes[jj]));
      }
      fmpz_multi_CRT_precomp(x, plan, vals.v, 1);
      fmpz_one(extra[c]);
      if (static_cast<slong>(fmpz_bits(x)) <= mbits - SHAPE_MARGIN - 2) {
        fmpz_swap(num[c], x);
        continue;
      }
      fmpz_mod(x, x, m);
      if (fmpq_reconstruct_fmpz_2(q, x, m, nbound, dbound) == 0) {
        ok.store(false, std::memory_order_relaxed);
        break;
      }
      fmpz_set(num[c], fmpq_numref(q));
      fmpz_set(extra[c], fmpq_denref(q));
    }
    fmpz_clear(x);
    fmpq_clear(q);
    flint_cleanup();
  });
  fmpz_multi_CRT_clear(plan);
  fmpz_clear(nbound);
  fmpz_clear(dbound);
  im.full = mem_vector<ulong>();
  if (run_poll()) *stopped = true;
  if (!ok.load() || *stopped || mem_exhausted()) {
    fmpz_clear(m);
    flint_randclear(state);
    mem_check();
    return false;
  }

  // Lowest terms, a row at a time: its common denominator L z, split.
  g->assign(count, mpq_class(0));
  fmpz_t big, s, core, zl;
  fmpz_init(big);
  fmpz_init(s);
  fmpz_init(core);
  fmpz_init(zl);
  size_t chunks = static_cast<size_t>(std::max(1, runtime_workers()));
  for (size_t r = 0; r < rows && ok.load(); r++) {
    if (halt()) break;
    size_t first = r * static_cast<size_t>(d), last = first + static_cast<size_t>(d);
    fmpz_one(zl);
    for (size_t c = first; c < last; c++) fmpz_lcm(zl, zl, extra[c]);
    fmpz_mul(big, denom[r], zl);
    if (!fmpz_is_one(zl))
      for (size_t c = first; c < last; c++) {
        fmpz_divexact(extra[c], zl, extra[c]);
        fmpz_mul(num[c], num[c], extra[c]);
      }
    shape_split(big, s, core);
    // The product of the numerators modulo the core, by parts on the workers.
    bool coprime = true;
    if (!fmpz_is_one(core)) {
      fmpz_array parts(chunks);
      size_t per = (static_cast<size_t>(d) + chunks - 1) / chunks;
      runtime_for(static_cast<int64_t>(chunks), 1, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; t++) {
          fmpz *prod = parts[static_cast<size_t>(t)];
          fmpz_one(prod);
          size_t from = first + static_cast<size_t>(t) * per, to = std::min(last, from + per);
          for (size_t c = from; c < to; c++) {
            if (fmpz_is_zero(num[c])) continue;
            if (run_poll() || mem_exhausted()) break;
            fmpz_mul(prod, prod, num[c]);
            fmpz_mod(prod, prod, core);
          }
        }
        flint_cleanup();
      });
      fmpz_one(zl);
      for (size_t t = 0; t < chunks; t++) {
        fmpz_mul(zl, zl, parts[t]);
        fmpz_mod(zl, zl, core);
      }
      fmpz_gcd(zl, zl, core);
      coprime = fmpz_is_one(zl);
    }
    runtime_for(static_cast<int64_t>(d), 4, [&](int64_t b, int64_t e) {
      fmpz_t t;
      fmpz_init(t);
      for (int64_t k = b; k < e; k++) {
        size_t c = first + static_cast<size_t>(k);
        if (fmpz_is_zero(num[c])) continue;
        if (run_poll() || mem_exhausted()) break;
        fmpz_gcd(t, num[c], coprime ? s : big);
        mpq_class &out = (*g)[c];
        fmpz_divexact(num[c], num[c], t);
        fmpz_get_mpz(out.get_num_mpz_t(), num[c]);
        fmpz_zero(num[c]);
        fmpz_divexact(t, big, t);
        fmpz_get_mpz(out.get_den_mpz_t(), t);
      }
      fmpz_clear(t);
      flint_cleanup();
    });
  }
  fmpz_clear(big);
  fmpz_clear(s);
  fmpz_clear(core);
  fmpz_clear(zl);
  fmpz_clear(m);
  if (run_poll()) *stopped = true;
  if (*stopped || mem_exhausted()) {
    flint_randclear(state);
    mem_check();
    return false;
  }

  // The check modulo two random primes.
  int checked = 0;
  mem_vector<ulong> image(count);
  while (checked < 2 && ok.load()) {
    ulong p = n_randprime(state, 62, 1);
    if (!in.image(p, image.data())) continue;
    std::atomic<bool> agree{true}, defined{true};
    runtime_for(static_cast<int64_t>(count), 16, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e && agree.load(std::memory_order_relaxed); i++) {
        const mpq_class &c = (*g)[static_cast<size_t>(i)];
        ulong den = mpz_fdiv_ui(c.get_den_mpz_t(), p);
        // Relaxed: each flag is read after the loop's end.
        if (den == 0) defined.store(false, std::memory_order_relaxed);
        else if (mpz_fdiv_ui(c.get_num_mpz_t(), p) != n_mulmod2(den, image[static_cast<size_t>(i)], p))
          agree.store(false, std::memory_order_relaxed);
      }
    });
    if (!defined.load()) continue;
    if (!agree.load()) ok.store(false);
    checked++;
  }
  flint_randclear(state);
  mem_check();
  return ok.load();
}
