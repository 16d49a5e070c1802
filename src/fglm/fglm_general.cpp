// The general change of order: the monomials are taken in increasing
// target order, each a variable (from order.first on) times a standard
// monomial of the target order found before, and the normal form of each is reduced against those
// of the standard ones.  One that reduces to zero gives a basis element
// (it is no multiple of an earlier leading monomial, and every other term
// is smaller), one that does not is standard.  The rows keep the reduced
// normal form and its expression in the standard monomials in D entries:
// the coefficient of a standard monomial where its pivot was.
//
// The work is done in blocks.  The rows are kept fully reduced (zero at
// every other row's pivot, 1 at their own) up to a group of recent rows
// that are only reduced against the rows before them.  A batch of the next
// candidates of the queue is reduced against the fully reduced rows at once,
// a product of dense matrices whose coefficients are the candidates'
// entries at the pivots; then each candidate, when its turn comes, against
// the group's rows one by one.  Before the next batch the group is folded
// into the fully reduced rows by another such product.  A candidate whose
// turn comes while it is not in the batch (a smaller monomial joined the
// queue) starts a new batch; the batch grows while it is used up and
// shrinks when it is not, so that chains of single steps (1, x, x^2, ...)
// do not pay for batches they throw away.
#include <flint/nmod_vec.h>
#include <flint/ulong_extras.h>
#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <map>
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

constexpr size_t TILE_ROWS = 4, TILE_COLS = 256, BLOCK_ROWS = 64;

// The rows of the factor that some row of a tile of four uses: its
// entries from the tile's first column, and the four negated coefficients
// (in 64 bits, to be broadcast from memory).
struct fglm_uses {
  const uint32_t *row;
  uint64_t c[TILE_ROWS];
};

#if defined(__AVX2__)
// The sums of a tile's four rows over 8 (or 4) columns from j added, in
// registers across the rows of the factor it uses: the products of 32-bit
// entries in lanes of 64 bits.  Below 2^16 they add up as they are; above,
// below 2^31, four of them (count is a multiple of 4 then) add up below
// 2^64 and their sum is split into its low and high 32 bits.
template <bool SMALL>
void fglm_submul_avx2(const fglm_uses *uses, size_t count, size_t j, uint64_t (*lo)[TILE_COLS],
                      uint64_t (*hi)[TILE_COLS]) {
  __m256i s[TILE_ROWS][2], h[TILE_ROWS];
  for (size_t i = 0; i < TILE_ROWS; i++) {
    s[i][0] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lo[i] + j));
    s[i][1] = SMALL ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lo[i] + j + 4)) : s[i][0];
    h[i] = SMALL ? s[i][0] : _mm256_loadu_si256(reinterpret_cast<const __m256i *>(hi[i] + j));
  }
  const __m256i mask = _mm256_set1_epi64x(0xffffffff);
  auto load = [&](size_t u) {
    return _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i *>(uses[u].row + j)));
  };
  auto times = [&](__m256i r, size_t u, size_t i) {
    return _mm256_mul_epu32(r, _mm256_set1_epi64x(static_cast<int64_t>(uses[u].c[i])));
  };
  if constexpr (SMALL) {
    for (size_t u = 0; u < count; u++) {
      __m256i r0 = load(u);
      __m256i r1 = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i *>(uses[u].row + j + 4)));
      for (size_t i = 0; i < TILE_ROWS; i++) {
        s[i][0] = _mm256_add_epi64(s[i][0], times(r0, u, i));
        s[i][1] = _mm256_add_epi64(s[i][1], times(r1, u, i));
      }
    }
  } else {
    for (size_t u = 0; u < count; u += 4) {
      __m256i r0 = load(u), r1 = load(u + 1), r2 = load(u + 2), r3 = load(u + 3);
      for (size_t i = 0; i < TILE_ROWS; i++) {
        __m256i t = _mm256_add_epi64(_mm256_add_epi64(times(r0, u, i), times(r1, u + 1, i)),
                                     _mm256_add_epi64(times(r2, u + 2, i), times(r3, u + 3, i)));
        s[i][0] = _mm256_add_epi64(s[i][0], _mm256_and_si256(t, mask));
        h[i] = _mm256_add_epi64(h[i], _mm256_srli_epi64(t, 32));
      }
    }
  }
  for (size_t i = 0; i < TILE_ROWS; i++) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lo[i] + j), s[i][0]);
    if constexpr (SMALL)
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(lo[i] + j + 4), s[i][1]);
    else
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(hi[i] + j), h[i]);
  }
}
#endif

// One block of fglm_submul: the rows ids[0, ni) (at most BLOCK_ROWS) and
// columns [j0, j0 + nj) (at most TILE_COLS), the sums in lo and hi
// (BLOCK_ROWS x TILE_COLS each).  The factor's rows are taken some 64 at a
// time, which stay in the cache while every tile of the block uses them.
// Below 2^16 a product fits 32 bits and 2^32 of them add up in 64 bits;
// above, the products are split into their low and high 32 bits.
template <bool SMALL>
void fglm_submul_block(uint32_t *x, size_t xs, const uint32_t *a, size_t as, size_t nr, const uint32_t *rows,
                       size_t rs, const size_t *ids, size_t ni, size_t j0, size_t nj, const nmod_t &mod, uint64_t (*lo)[TILE_COLS],
                       uint64_t (*hi)[TILE_COLS]) {
  std::fill(lo[0], lo[0] + (ni + TILE_ROWS - 1) / TILE_ROWS * TILE_ROWS * TILE_COLS, 0);
  if (!SMALL) std::fill(hi[0], hi[0] + (ni + TILE_ROWS - 1) / TILE_ROWS * TILE_ROWS * TILE_COLS, 0);
  auto p = static_cast<uint32_t>(mod.n);
  fglm_uses uses[64 + 3];
  for (size_t k0 = 0; k0 < nr; k0 += 64) {
    size_t k1 = std::min(nr, k0 + 64);
    for (size_t t0 = 0; t0 < ni; t0 += TILE_ROWS) {
      size_t nt = std::min(TILE_ROWS, ni - t0), count = 0, nonzero = 0;
      for (size_t k = k0; k < k1; k++) {
        fglm_uses &u = uses[count];
        uint32_t any = 0;
        for (size_t i = 0; i < TILE_ROWS; i++) {
          uint32_t v = i < nt ? a[ids[t0 + i] * as + k] : 0;
          u.c[i] = v == 0 ? 0 : p - v;
          any |= v;
          nonzero += v != 0;
        }
        u.row = rows + k * rs + j0;
        count += any != 0;
      }
      size_t done = 0;  // columns summed in registers
#if defined(__AVX2__)
      // Not when fewer than a quarter of the coefficients are nonzero: then
      // row by row.  A tile of fewer rows has zero coefficients in the
      // others, whose sums (zeroed with the block's) go unused.
      if (4 * nonzero >= count * TILE_ROWS && p < (1u << 31)) {
        constexpr size_t COLS = SMALL ? 8 : 4;
        size_t padded = count;
        for (; !SMALL && padded % 4 != 0; padded++) uses[padded] = {uses[0].row, {0, 0, 0, 0}};
        for (; done + COLS <= nj; done += COLS)
          fglm_submul_avx2<SMALL>(uses, padded, done, lo + t0, hi + (SMALL ? 0 : t0));
      }
#endif
      for (size_t u = 0; u < count && done < nj; u++) {
        const uint32_t *r = uses[u].row;
        for (size_t i = 0; i < nt; i++) {
          // 32 bits, so that the products are 32 by 32 bits in the vector loops.
          auto ci = static_cast<uint32_t>(uses[u].c[i]);
          if (ci == 0) continue;
          if constexpr (SMALL) {
            for (size_t j = done; j < nj; j++) lo[t0 + i][j] += static_cast<uint64_t>(ci) * r[j];
          } else {
            for (size_t j = done; j < nj; j++) {
              uint64_t t = static_cast<uint64_t>(ci) * r[j];
              lo[t0 + i][j] += t & 0xffffffffu;
              hi[t0 + i][j] += t >> 32;
            }
          }
        }
      }
    }
  }
  for (size_t i = 0; i < ni; i++) {
    uint32_t *out = x + ids[i] * xs + j0;
    if constexpr (SMALL) {
      // Below 2^16 with fewer than 2^20 rows the sums are below 2^52,
      // exact in a double, and the quotient by p is off by one at most.
      if (nr < (size_t{1} << 20)) {
        double inverse = 1.0 / static_cast<double>(p);
        auto pp = static_cast<int64_t>(p);
        for (size_t j = 0; j < nj; j++) {
          auto v = static_cast<int64_t>(lo[i][j] + out[j]);
          int64_t r = v - static_cast<int64_t>(static_cast<double>(v) * inverse) * pp;
          r += r < 0 ? pp : 0;
          r -= r >= pp ? pp : 0;
          out[j] = static_cast<uint32_t>(r);
        }
        continue;
      }
    }
    // hi 2^32 + lo + out as two words, reduced in line.
    for (size_t j = 0; j < nj; j++) {
      uint64_t h = SMALL ? 0 : hi[i][j];
      unsigned __int128 v = (static_cast<unsigned __int128>(h) << 32) + lo[i][j] + out[j];
      auto top = static_cast<mp_limb_t>(v >> 64), bottom = static_cast<mp_limb_t>(v);
      mp_limb_t r;
      if (top >= mod.n) NMOD_RED(top, top, mod);
      NMOD_RED2(r, top, bottom, mod);
      out[j] = static_cast<uint32_t>(r);
    }
  }
}

// x_i -= sum_k a_ik rows_k modulo p for the nx rows x_i (columns [0, w)),
// the a_ik for k < nr; on the workers when asked to and worth it.
void fglm_submul(uint32_t *x, size_t xs, const uint32_t *a, size_t as, size_t nr, const uint32_t *rows, size_t rs,
                 size_t nx, size_t w, const nmod_t &mod, bool parallel) {
  if (nx == 0 || nr == 0 || w == 0) return;
  // Only the rows with a coefficient.
  std::vector<size_t> ids;
  for (size_t i = 0; i < nx; i++)
    if (std::any_of(a + i * as, a + i * as + nr, [](uint32_t v) { return v != 0; })) ids.push_back(i);
  size_t ti = (ids.size() + BLOCK_ROWS - 1) / BLOCK_ROWS, tj = (w + TILE_COLS - 1) / TILE_COLS;
  bool small = mod.n < (1u << 16);
  // Tasks of some 2^20 products at least.
  int64_t grain = std::max<int64_t>(1, static_cast<int64_t>((size_t{1} << 20) / (BLOCK_ROWS * TILE_COLS * nr + 1)));
  fglm_for(parallel, static_cast<int64_t>(ti * tj), [&](int64_t b, int64_t e) {
    mem_vector<uint64_t> sums((small ? 1 : 2) * BLOCK_ROWS * TILE_COLS);
    auto lo = reinterpret_cast<uint64_t(*)[TILE_COLS]>(sums.data());
    auto hi = small ? lo : lo + BLOCK_ROWS;
    for (int64_t t = b; t < e; t++) {
      if (run_poll()) return;  // the caller sees the stop and drops the rows
      size_t i0 = static_cast<size_t>(t) / tj * BLOCK_ROWS, j0 = static_cast<size_t>(t) % tj * TILE_COLS;
      size_t ni = std::min(BLOCK_ROWS, ids.size() - i0), nj = std::min(TILE_COLS, w - j0);
      if (small)
        fglm_submul_block<true>(x, xs, a, as, nr, rows, rs, ids.data() + i0, ni, j0, nj, mod, lo, hi);
      else
        fglm_submul_block<false>(x, xs, a, as, nr, rows, rs, ids.data() + i0, ni, j0, nj, mod, lo, hi);
    }
  }, grain);
}

// x -= c row modulo p over w entries.  Without AVX2, below 2^16 in doubles,
// where every value is exact and the loop vectorizes.
void fglm_axpy(uint32_t *x, const uint32_t *row, uint32_t c, size_t w, const nmod_t &mod) {
  mp_limb_t neg = nmod_neg(c, mod);
#if !defined(__AVX2__)
  if (mod.n < (1u << 16)) {
    auto p = static_cast<double>(mod.n), inverse = 1.0 / p, dc = static_cast<double>(neg);
    for (size_t j = 0; j < w; j++) {
      double v = static_cast<double>(static_cast<int32_t>(x[j])) + dc * static_cast<double>(static_cast<int32_t>(row[j]));
      double r = v - __builtin_floor(v * inverse) * p;
      r += r < 0 ? p : 0;
      r -= r >= p ? p : 0;
      x[j] = static_cast<uint32_t>(static_cast<int32_t>(r));
    }
    return;
  }
#endif
  // Otherwise by a precomputed quotient: with q = floor(neg 2^32 / p),
  // neg r - floor(q r / 2^32) p lies in [0, 2p) for r < p, and the loop
  // vectorizes too.
  auto p = static_cast<uint32_t>(mod.n), n32 = static_cast<uint32_t>(neg);
  auto q = static_cast<uint32_t>((static_cast<uint64_t>(neg) << 32) / p);
  size_t j = 0;
#if defined(__AVX2__)
  // Eight entries at a time below 2^31, the even and odd ones in the two
  // halves of 64-bit lanes; v - p as unsigned is below v exactly when v >= p.
  if (p < (1u << 31)) {
    const __m256i vn = _mm256_set1_epi64x(n32), vq = _mm256_set1_epi64x(q), vp = _mm256_set1_epi64x(p);
    const __m256i p32 = _mm256_set1_epi32(static_cast<int32_t>(p));
    auto part = [&](__m256i r) {
      __m256i quotient = _mm256_srli_epi64(_mm256_mul_epu32(r, vq), 32);
      return _mm256_sub_epi64(_mm256_mul_epu32(r, vn), _mm256_mul_epu32(quotient, vp));
    };
    for (; j + 8 <= w; j += 8) {
      __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + j));
      __m256i v = _mm256_blend_epi32(part(r), _mm256_slli_epi64(part(_mm256_srli_epi64(r, 32)), 32), 0xaa);
      v = _mm256_min_epu32(v, _mm256_sub_epi32(v, p32));
      v = _mm256_add_epi32(v, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + j)));
      v = _mm256_min_epu32(v, _mm256_sub_epi32(v, p32));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(x + j), v);
    }
  }
#endif
  for (; j < w; j++) {
    uint64_t r = row[j];
    uint64_t v = n32 * r - ((q * r) >> 32) * p + x[j];
    v -= v >= p ? p : 0;
    v -= v >= p ? p : 0;
    x[j] = static_cast<uint32_t>(v);
  }
}

// The rows: a reduced normal form and its expression in the standard
// monomials, in D entries together, row k's pivot piv[k].  A row reduced
// against row k is 0 at piv[k] in its normal form (1 in row k itself), so
// that entry holds the coefficient of standard monomial k in the
// expression instead; a row not yet reduced against row k has a zero
// coefficient there and keeps its normal form's entry.  Rows [0, reduced)
// are fully reduced, the group [reduced, count) only against earlier rows.
struct fglm_rows {
  static constexpr size_t GROUP = 32;
  fglm_rows(size_t d, const nmod_t &mod, bool parallel) : d(d), width(d), mod(mod), parallel(parallel) {
    v.assign(d * width, 0);
    pivot.assign(d, 0);
  }
  uint32_t *row(size_t k) { return v.data() + k * width; }

  // x -= c row(k) for x's entry c at piv[k], after which that entry is
  // the coefficient of standard monomial k.
  void eliminate(uint32_t *x, size_t k) {
    uint32_t c = x[piv[k]];
    if (c == 0) return;
    x[piv[k]] = 0;
    fglm_axpy(x, row(k), c, span, mod);
  }

  // x reduced against the group's rows from first on, in order: a row is
  // zero at the pivots of the rows before it.
  void reduce_group(uint32_t *x, size_t first) {
    for (size_t k = first; k < count; k++) eliminate(x, k);
  }

  // The group folded into the fully reduced rows when it has grown to
  // GROUP rows: reduced within itself from its second row up (each row
  // then agrees with the ones before it on which entries are
  // coefficients), then eliminated from the earlier rows.
  void fold() {
    size_t g = count - reduced;
    if (g < GROUP) return;
    for (size_t k = reduced + 1; k < count; k++)
      for (size_t i = reduced; i < k; i++) eliminate(row(i), k);
    mem_vector<uint32_t> a(reduced * g);
    for (size_t i = 0; i < reduced; i++)
      for (size_t k = 0; k < g; k++) {
        uint32_t &x = row(i)[piv[reduced + k]];
        a[i * g + k] = x;
        x = 0;
      }
    fglm_submul(v.data(), width, a.data(), g, g, row(reduced), width, reduced, span, mod, parallel);
    reduced = count;
  }

  // The first entry of x's normal form that is no pivot and not zero, or D.
  size_t first_free(const uint32_t *x) const {
    size_t j = 0;
    while (j < span && (pivot[j] != 0 || x[j] == 0)) j++;
    return j < span ? j : d;
  }

  size_t d, width;
  nmod_t mod;
  bool parallel;
  mem_vector<uint32_t> v;
  std::vector<size_t> piv;
  std::vector<char> pivot;  // per entry: the pivot of a row
  size_t count = 0, reduced = 0;
  // Every row and candidate is zero from entry span on: the normal forms
  // entered so far have no term there, nor then their combinations (a
  // pivot is a nonzero entry of one).  In a degree order the normal forms
  // of degree e stop at the standard monomials of degree e, so while the
  // candidates are of low degree the work stays in the first entries.
  size_t span = 0;
};

constexpr size_t BATCH_MAX = 128;

// How a candidate's normal form is made: the unit vector of grevlex
// standard monomial k, the normal form of x_var times grevlex standard
// monomial k, or x_var times the normal form of standard monomial k of the
// target order (a sum of such products, one a nonzero entry).
enum fglm_source_kind { FGLM_UNIT, FGLM_PRODUCT, FGLM_SUM };
struct fglm_source {
  fglm_source_kind kind;
  int32_t var, k;
};

// The cheapest source of t's normal form: t itself or t / x_var standard in
// grevlex, else t / x_var standard in the target order with the fewest
// nonzero entries in its normal form (the candidate's own var and from
// among them).
fglm_source fglm_source_of(const fglm_normal &nf, const fglm_monos &targets, const std::vector<int32_t> &nonzero,
                           const fglm_candidate &t) {
  if (t.var < 0) return {FGLM_UNIT, -1, 0};
  if (int32_t k = nf.standard(t.e.data()); k >= 0) return {FGLM_UNIT, -1, k};
  int32_t n = nf.nvars();
  std::vector<int32_t> e = t.e;
  fglm_source best{FGLM_SUM, t.var, t.from};
  for (int32_t var = 0; var < n; var++) {
    auto u = static_cast<size_t>(var);
    if (e[u] == 0) continue;
    e[u]--;
    if (int32_t k = nf.standard(e.data()); k >= 0) return {FGLM_PRODUCT, var, k};
    if (int32_t k = targets.find(e.data()); k >= 0 && nonzero[static_cast<size_t>(k)] < nonzero[static_cast<size_t>(best.k)])
      best = {FGLM_SUM, var, k};
    e[u]++;
  }
  return best;
}

// The basis elements into out, whose coefficients are the tails' in turn:
// per element its leading monomial (coefficient 1) and its tail, every
// element's exponents on the workers when parallel.
void fglm_write(int32_t n, const std::vector<int32_t> &leads, const std::vector<int32_t> &standard,
                const mem_vector<int32_t> &tail_monomials, const mem_vector<int64_t> &tail_start, bool parallel,
                image *out) {
  auto nv = static_cast<size_t>(n);
  size_t count = tail_start.size() - 1;
  mem_vector<uint32_t> tails;
  tails.swap(out->coefficients);
  out->terms.resize(count);
  out->coefficients.resize(count + tails.size());
  out->exponents.resize((count + tails.size()) * nv);
  fglm_for(parallel, static_cast<int64_t>(count), [&](int64_t first, int64_t end) {
    for (auto i = static_cast<size_t>(first); i < static_cast<size_t>(end); i++) {
      // Element i's first term is term i + tail_start[i].
      auto s = static_cast<size_t>(tail_start[i]), e = static_cast<size_t>(tail_start[i + 1]);
      out->terms[i] = static_cast<int32_t>(1 + e - s);
      int32_t *x = out->exponents.data() + (i + s) * nv;
      uint32_t *c = out->coefficients.data() + i + s;
      std::copy(leads.begin() + static_cast<int64_t>(i * nv), leads.begin() + static_cast<int64_t>((i + 1) * nv), x);
      *c++ = 1;
      for (size_t t = s; t < e; t++) {
        x += nv;
        auto k = static_cast<size_t>(tail_monomials[t]);
        std::copy(standard.begin() + static_cast<int64_t>(k * nv), standard.begin() + static_cast<int64_t>((k + 1) * nv), x);
        *c++ = tails[t];
      }
    }
  }, 16);
}

}  // namespace

fglm_status fglm_general(fglm_normal &nf, uint32_t p, const fglm_order &order, bool parallel, image *out) {
  int32_t n = nf.nvars();
  auto d = static_cast<size_t>(nf.degree());
  nmod_t mod;
  nmod_init(&mod, p);
  auto less = [&](const fglm_candidate &a, const fglm_candidate &b) { return order.cmp(a.e.data(), b.e.data(), n) < 0; };
  std::set<fglm_candidate, decltype(less)> queue(less);
  fglm_rows rows(d, mod, parallel);
  // Per standard monomial of the target order, in order of discovery: its
  // exponents and its normal form.
  std::vector<int32_t> standard;
  mem_vector<uint32_t> forms;
  forms.reserve(d * d);  // at most D of them: at their size, not by doubling
  fglm_monos targets(n);          // the same monomials, numbered alike
  std::vector<int32_t> nonzero;   // per one, its normal form's nonzero entries
  std::vector<int32_t> leads;  // of the basis elements found
  // Their tails, in turn: the standard monomials' numbers (their
  // coefficients already in out), element i's from tail_start[i] on.
  mem_vector<int32_t> tail_monomials;
  mem_vector<int64_t> tail_start{0};
  // The batch: per candidate its normal form and its row (reduced against
  // the rows [0, level)), by exponents.
  std::map<std::vector<int32_t>, size_t> batch;
  mem_vector<uint32_t> batch_forms, batch_rows, coefficients;
  std::vector<fglm_source> sources;  // per candidate of the batch
  size_t level = 0, batch_size = 1, used = 0;
  *out = image{};
  auto multiple = [&](const std::vector<int32_t> &e) {
    for (size_t k = 0; k < leads.size(); k += static_cast<size_t>(n))
      if (divides(leads.data() + k, e.data(), n)) return true;
    return false;
  };
  // The next candidates from the queue's first on, their normal forms, and
  // their rows reduced against the fully reduced rows.
  auto start_batch = [&]() {
    batch_size = used == batch.size() ? std::min(BATCH_MAX, 2 * batch_size) : std::max<size_t>(1, batch_size / 4);
    batch.clear();
    used = 0;
    rows.fold();
    std::vector<const fglm_candidate *> taken;
    for (auto it = queue.begin(); it != queue.end() && taken.size() < batch_size; ++it)
      if (!multiple(it->e)) taken.push_back(&*it);
    size_t b = taken.size();
    batch_forms.assign(b * d, 0);
    batch_rows.resize(b * rows.width);
    sources.resize(b);
    std::vector<std::pair<int32_t, int32_t>> products;  // the normal forms of x_var m they need
    for (size_t c = 0; c < b; c++) {
      fglm_source &from = sources[c];
      from = fglm_source_of(nf, targets, nonzero, *taken[c]);
      if (from.kind == FGLM_PRODUCT) products.emplace_back(from.var, from.k);
      if (from.kind != FGLM_SUM) continue;
      const uint32_t *v = forms.data() + static_cast<size_t>(from.k) * d;
      for (size_t m = 0; m < d; m++)
        if (v[m] != 0) products.emplace_back(from.var, static_cast<int32_t>(m));
    }
    nf.ensure_all(products, parallel);
    // x_var NF(from): the sum of NF(x_var m) over the terms m (see fglm_add).
    fglm_for(parallel, static_cast<int64_t>(b), [&](int64_t first, int64_t end) {
      mem_vector<uint64_t> acc(d);
      for (int64_t c = first; c < end; c++) {
        const fglm_source &from = sources[static_cast<size_t>(c)];
        uint32_t *w = batch_forms.data() + static_cast<size_t>(c) * d;
        if (from.kind != FGLM_SUM) {
          fglm_view x = from.kind == FGLM_UNIT ? fglm_view{nullptr, nullptr, -1, from.k} : nf.product(from.var, from.k);
          if (x.len < 0) w[x.unit] = 1;
          for (int32_t s = 0; s < x.len; s++) w[x.idx[s]] = x.val[s];
          continue;
        }
        std::fill(acc.begin(), acc.end(), 0);
        const uint32_t *v = forms.data() + static_cast<size_t>(from.k) * d;
        for (size_t m = 0; m < d; m++) {
          if (v[m] == 0) continue;
          fglm_view x = nf.product(from.var, static_cast<int32_t>(m));
          fglm_add(acc.data(), x, nf.every(x), v[m], p);
        }
        for (size_t m = 0; m < d; m++) w[m] = static_cast<uint32_t>(acc[m] % p);
      }
    }, 1);
    for (size_t c = 0; c < b; c++) {
      std::copy(batch_forms.begin() + static_cast<int64_t>(c * d), batch_forms.begin() + static_cast<int64_t>((c + 1) * d),
                batch_rows.begin() + static_cast<int64_t>(c * rows.width));
      batch.emplace(taken[c]->e, c);
      const uint32_t *w = batch_forms.data() + c * d;
      for (size_t end = d; end > rows.span; end--)
        if (w[end - 1] != 0) {
          rows.span = end;
          break;
        }
    }
    level = rows.reduced;
    coefficients.assign(b * level, 0);
    for (size_t c = 0; c < b; c++)
      for (size_t k = 0; k < level; k++) {
        uint32_t &x = batch_rows[c * rows.width + rows.piv[k]];
        coefficients[c * level + k] = x;
        x = 0;
      }
    fglm_submul(batch_rows.data(), rows.width, coefficients.data(), level, level, rows.row(0), rows.width, b,
                rows.span, mod, parallel);
  };

  queue.insert({std::vector<int32_t>(static_cast<size_t>(n), 0), -1, -1});
  const int32_t first = std::clamp(order.first, 0, n);
  while (!queue.empty()) {
    if (run_poll()) return FGLM_STOPPED;
    if (multiple(queue.begin()->e)) {
      queue.erase(queue.begin());
      continue;
    }
    auto found = batch.find(queue.begin()->e);
    if (found == batch.end()) {
      start_batch();
      if (run_poll()) return FGLM_STOPPED;
      found = batch.find(queue.begin()->e);
    }
    fglm_candidate t = *queue.begin();
    queue.erase(queue.begin());
    size_t slot = found->second;
    used++;
    uint32_t *x = batch_rows.data() + slot * rows.width;
    rows.reduce_group(x, level);
    size_t r = rows.count;
    size_t piv = rows.first_free(x);
    if (piv == d) {
      // t + sum c_k s_k vanishes: its tail in decreasing order, the latest
      // standard monomials being the greatest, written out at the end.
      leads.insert(leads.end(), t.e.begin(), t.e.end());
      for (size_t k = r; k-- > 0;) {
        uint32_t c = x[rows.piv[k]];
        if (c == 0) continue;
        tail_monomials.push_back(static_cast<int32_t>(k));
        out->coefficients.push_back(c);
      }
      tail_start.push_back(static_cast<int64_t>(tail_monomials.size()));
      continue;
    }
    if (r == d) return FGLM_NOT_REDUCED;  // more than D independent forms: not the basis it claimed to be
    // A new standard monomial: its row scaled to 1 at the pivot, where the
    // coefficient of t itself goes, 1 scaled alike.
    auto inv = static_cast<uint32_t>(nmod_inv(x[piv], mod));
    uint32_t *row = rows.row(r);
    for (size_t j = 0; j < d; j++) row[j] = static_cast<uint32_t>(nmod_mul(x[j], inv, mod));
    row[piv] = inv;
    rows.piv.push_back(piv);
    rows.pivot[piv] = 1;
    rows.count++;
    forms.insert(forms.end(), batch_forms.begin() + static_cast<int64_t>(slot * d),
                 batch_forms.begin() + static_cast<int64_t>((slot + 1) * d));
    standard.insert(standard.end(), t.e.begin(), t.e.end());
    targets.insert(t.e.data());
    const uint32_t *form = forms.data() + r * d;
    nonzero.push_back(static_cast<int32_t>(std::count_if(form, form + d, [](uint32_t v) { return v != 0; })));
    for (int32_t v = first; v < n; v++) {
      fglm_candidate next{t.e, v, static_cast<int32_t>(r)};
      next.e[static_cast<size_t>(v)]++;
      queue.insert(std::move(next));
    }
  }
  fglm_write(n, leads, standard, tail_monomials, tail_start, parallel, out);
  // The quotient of an elimination ideal may be smaller than D.
  return rows.count == d || first > 0 ? FGLM_DONE : FGLM_NOT_REDUCED;
}
