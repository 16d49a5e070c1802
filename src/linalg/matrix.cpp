// Row reduction modulo p against a shared pivot table, and the reduction of
// a whole matrix.
//
// Each worker reduces a row, or a block of rows side by side, in its own
// slice of dense 64-bit accumulators, each entry congruent to the row's
// coefficient at its column and reduced modulo p only when the sweep
// reaches the column.  For a large prime the entries stay in [0, p^2): an
// update subtracts f*v <= (p-1)^2 and adds p^2 back when the difference is
// negative, and for p <= 2^31 - 1 nothing leaves the signed 64-bit range.
// For a prime below about 2^24 an update adds (p-f)*v to an unsigned entry
// instead, and the slice is reduced whenever the entries could otherwise
// pass 2^64.
//
// A pivot entry goes from null to a row once, by compare-and-swap, and is
// never changed again during the reduction.  The pivot rows are monic.
#include "linalg/matrix.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "basis/recorder.h"
#include "host/host.h"
#include "host/memory.h"
#include "linalg/row.h"
#include "linalg/runtime.h"
#include "stats/stats.h"

// Reduction modulo p of an accumulator entry (any value below 2^64), by a multiply
// with the precomputed reciprocal m = floor((2^64 - 1) / p) instead of a
// hardware division: the estimated quotient is at most one too small, so one
// conditional subtraction finishes the remainder.
struct modulus {
  uint64_t p;
  uint64_t m;
};

static inline modulus modulus_of(int32_t p) { return {static_cast<uint64_t>(p), ~0ULL / static_cast<uint64_t>(p)}; }

static inline int64_t mod_reduce(int64_t a, const modulus &mod) {
  auto x = static_cast<uint64_t>(a);
  auto q = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * mod.m) >> 64);
  uint64_t r = x - q * mod.p;
  return static_cast<int64_t>(r >= mod.p ? r - mod.p : r);
}

void matrix_normal_row(int32_t *row, int32_t p) {
  if (row[ROW_LEN] <= 1) return;
  int32_t a = row[ROW_LCOEF] % p;
  if (a < 0) a += p;
  int32_t inverse = 0;
  if (a != 0) {
    int32_t r0 = p, r1 = a, s0 = 0, s1 = 1;
    for (;;) {
      int32_t q = r0 / r1;
      int32_t r = r0 - q * r1;
      int32_t s = s0 - q * s1;
      if (r == 0) break;
      r0 = r1;
      r1 = r;
      s0 = s1;
      s1 = s;
    }
    inverse = s1 < 0 ? s1 + p : s1;
  }
  // A coefficient c >= 0 times the inverse w by Shoup's method: with w' =
  // floor(w 2^32 / p) and q = floor(c w' / 2^32), c w - q p lies in [0, 2p)
  // for c < 2^32 (two 32 x 32-bit products instead of a division).
  const auto up = static_cast<uint64_t>(p);
  const auto w = static_cast<uint64_t>(inverse);
  const uint64_t shoup = (w << 32) / up;
  for (int32_t i = ROW_LCOEF; i < row[ROW_LEN]; i += 2) {
    int64_t c;
    if (row[i] >= 0) {
      auto v = static_cast<uint64_t>(row[i]);
      uint64_t r = v * w - ((v * shoup) >> 32) * up;
      c = static_cast<int64_t>(r >= up ? r - up : r);
    } else {
      c = static_cast<int64_t>(row[i]) * inverse % p;
      if (c < 0) c += p;
    }
    row[i] = static_cast<int32_t>(c);
  }
}

static inline int32_t *pivot_load(pivot_entry *pivots, int32_t column) {
  // Acquire: the words of a pivot row are read only after this load, and the
  // installing worker released them with the pointer.
  return std::atomic_ref<int32_t *>(pivots[column]).load(std::memory_order_acquire);
}

// How the walks read a pivot's terms: term t's column at cols[S * t] and
// its (monomial or column, coefficient) pair at words 1 + 2t of pairs.  A
// row of the first kind (S = 2) is both; a shared row (S = 1) has its
// columns side by side and its element's pairs, whose first halves the
// walk ignores.  A packed row (S = 0) has its element's pairs and gaps
// instead of columns: col(t) must then be asked for t = t0, t0 + 1, ... in
// turn, each once, and keeps the column last given.
template <int S>
struct pivot_terms {
  const int32_t *cols;
  const int32_t *pairs;
  int32_t n;
  mutable int32_t at;  // S = 0: the column last given, the leading one to begin with
  explicit pivot_terms(const int32_t *pivot)
      : cols(S == 2 ? pivot + 1 : pivot + ROW_MONOMIALS),
        pairs(S == 2 ? pivot : row_element(pivot)),
        n(row_terms(pivot)),
        at(pivot[ROW_LEAD]) {}
  uint32_t col(int32_t t) const {
    if constexpr (S == 0)
      return static_cast<uint32_t>(at -= reinterpret_cast<const uint16_t *>(cols)[t]);
    else
      return static_cast<uint32_t>(cols[S * t]);
  }
  int64_t coef(int32_t t) const { return pairs[2 + 2 * t]; }
  // Starts fetching the terms 64 ahead of term t.
  void ahead(int32_t t) const {
    __builtin_prefetch(pairs + 2 * t + 128);
    if constexpr (S == 1) __builtin_prefetch(cols + t + 64);
    if constexpr (S == 0) __builtin_prefetch(reinterpret_cast<const uint16_t *>(cols) + t + 64);
  }
};

// walk(pivot_terms<S>) for the pivot's layout: one test a use of a pivot.
template <typename Walk>
static inline void pivot_walk(const int32_t *pivot, Walk walk) {
  if (!row_shared(pivot))
    walk(pivot_terms<2>(pivot));
  else if (row_packed(pivot))
    walk(pivot_terms<0>(pivot));
  else
    walk(pivot_terms<1>(pivot));
}

// A[c] <- update(A[c], v) for every term (c, v) of the pivot after its
// leading term, two terms at a time.  With an odd number of terms the walk
// starts at the second term; with an even number it starts at the leading
// term, whose update lands on the pivot column and is wiped by the caller.
// The row ahead is fetched early: a pivot row is read once per use and
// mostly from beyond the core's caches.
template <int S, typename T, typename Update>
static inline void row_walk(T *__restrict A, const pivot_terms<S> &pv, Update update) {
  const int32_t n = pv.n;
  int32_t t = n & 1;
  for (; t + 3 < n; t += 4) {
    pv.ahead(t);
    update(A[pv.col(t)], pv.coef(t));
    update(A[pv.col(t + 1)], pv.coef(t + 1));
    update(A[pv.col(t + 2)], pv.coef(t + 2));
    update(A[pv.col(t + 3)], pv.coef(t + 3));
  }
  if (t < n) {
    update(A[pv.col(t)], pv.coef(t));
    update(A[pv.col(t + 1)], pv.coef(t + 1));
  }
}


#if defined(__AVX2__)
// The same walk four terms at a time with the arithmetic in vector lanes:
// four (column, coefficient) pairs come in one load, their coefficients are
// multiplied in one instruction, and only the loads and stores of the
// entries stay scalar.  update(a, v) takes and returns four entries, given
// the four coefficients in the low halves of the lanes of v.  It pays for
// the masked update of large primes (a third fewer instructions per term);
// the small primes' multiply-add is as fast either way.
template <int S, typename Update>
static inline void row_walk4(int64_t *__restrict A, const pivot_terms<S> &pv, Update update) {
  const int32_t n = pv.n;
  int32_t t = n & 1;
  for (; t + 3 < n; t += 4) {
    pv.ahead(t);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pv.pairs + 1 + 2 * t));
    int64_t *a0 = A + pv.col(t);
    int64_t *a1 = A + pv.col(t + 1);
    int64_t *a2 = A + pv.col(t + 2);
    int64_t *a3 = A + pv.col(t + 3);
    __m256i a = _mm256_set_epi64x(*a3, *a2, *a1, *a0);
    a = update(a, _mm256_srli_epi64(x, 32));
    __m128i lo = _mm256_castsi256_si128(a);
    __m128i hi = _mm256_extracti128_si256(a, 1);
    *a0 = _mm_cvtsi128_si64(lo);
    *a1 = _mm_extract_epi64(lo, 1);
    *a2 = _mm_cvtsi128_si64(hi);
    *a3 = _mm_extract_epi64(hi, 1);
  }
  if (t < n) {
    int64_t *a0 = A + pv.col(t);
    int64_t *a1 = A + pv.col(t + 1);
    __m256i a = _mm256_set_epi64x(0, 0, *a1, *a0);
    a = update(a, _mm256_set_epi64x(0, 0, pv.coef(t + 1), pv.coef(t)));
    __m128i lo = _mm256_castsi256_si128(a);
    *a0 = _mm_cvtsi128_si64(lo);
    *a1 = _mm_extract_epi64(lo, 1);
  }
}
#endif

#if defined(__AVX2__)
// d + P2 in the lanes where d is negative, d elsewhere: the sign bit picks
// the lane (one blend instead of a compare, a mask and an add).
static inline __m256i minus_mask(__m256i d, __m256i P2) {
  __m256i up = _mm256_add_epi64(d, P2);
  return _mm256_castpd_si256(
      _mm256_blendv_pd(_mm256_castsi256_pd(d), _mm256_castsi256_pd(up), _mm256_castsi256_pd(d)));
}
#endif

// A[c] -= f * v, entries kept in [0, p^2).
template <int S>
static inline void row_subtract_terms(int64_t *A, const pivot_terms<S> &pivot, int64_t f, int64_t P2) {
#if defined(__AVX2__)
  const __m256i F = _mm256_set1_epi64x(f);
  const __m256i M = _mm256_set1_epi64x(P2);
  row_walk4(A, pivot, [F, M](__m256i a, __m256i v) {
    // f, v < 2^31: the 32 x 32-bit products are exact.
    return minus_mask(_mm256_sub_epi64(a, _mm256_mul_epu32(v, F)), M);
  });
#else
  row_walk(A, pivot, [f, P2](int64_t &a, int64_t v) {
    int64_t d = a - f * v;
    // A negative difference is above -(p-1)^2: one p^2, masked by the sign.
    a = d + ((d >> 63) & P2);
  });
#endif
}
static inline void row_subtract(int64_t *A, const int32_t *pivot, int64_t f, int64_t P2) {
  pivot_walk(pivot, [A, f, P2]<int S>(const pivot_terms<S> &pv) { row_subtract_terms(A, pv, f, P2); });
}

// A[c] += g * v with g = p - f, an unsigned sum left unreduced: for a prime
// whose (p-1)^2 is small next to 2^64 the entries can take many updates
// before they must be reduced (see lazy_budget), and an update is then just
// a multiply and an add.
static inline void row_add(uint64_t *A, const int32_t *pivot, uint64_t g) {
  pivot_walk(pivot, [A, g]<int S>(const pivot_terms<S> &pv) {
    row_walk(A, pv, [g](uint64_t &a, int64_t v) { a += g * static_cast<uint64_t>(v); });
  });
}

// How many pivot subtractions an entry in [0, p) can take by row_add before
// it could pass 2^64 - 1; 0 when unreduced sums do not pay (the budget would
// force a pass over the slice too often), and the masked update is used.
constexpr uint64_t LAZY_BUDGET_MIN = uint64_t{1} << 16;

static uint64_t lazy_budget(int32_t p) {
  auto q = static_cast<uint64_t>(p) - 1;
  if (q == 0) return 0;
  uint64_t budget = (~0ULL - q) / (q * q);
  return budget >= LAZY_BUDGET_MIN ? budget : 0;
}

// True when the sixteen entries from a[0] to a[15] are all zero.
static inline bool zero16(const int64_t *a) {
#if defined(__AVX2__)
  auto load = [](const int64_t *q) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q)); };
  __m256i x = _mm256_or_si256(_mm256_or_si256(load(a), load(a + 4)), _mm256_or_si256(load(a + 8), load(a + 12)));
  return _mm256_testz_si256(x, x) != 0;
#else
  int64_t x = 0;
  for (int k = 0; k < 16; k++) x |= a[k];
  return x == 0;
#endif
}

// Starts fetching the heads of the pivot rows at the two columns below j,
// the next ones the sweep is likely to use, while the pivot at j is being
// subtracted.  Only the pointers are read (relaxed: nothing is read through
// them here).
static inline void prefetch_pivots_below(pivot_entry *pivots, int32_t j) {
  for (int32_t n = j - 1; n >= j - 2 && n >= 0; n--) {
    const int32_t *next = std::atomic_ref<int32_t *>(pivots[n]).load(std::memory_order_relaxed);
    if (next == nullptr) continue;
    for (int32_t w = 0; w < 64; w += 16) __builtin_prefetch(next + w);
  }
}

// Moves the nonzero entries of A[from] down to A[0] into out from word pos
// on, as (column, value) pairs; the slice ends zero there.  The entries are
// reduced already.
static void slice_gather(int64_t *A, int32_t from, int32_t *out, int32_t pos) {
  for (int32_t c = from; c >= 0; c--) {
    while (c >= 16 && zero16(A + c - 15)) c -= 16;
    if (A[c] == 0) continue;
    out[pos] = c;
    out[pos + 1] = static_cast<int32_t>(A[c]);
    pos += 2;
    A[c] = 0;
  }
}

// Reduces every nonzero entry of A[0..j] modulo p.
static void slice_reduce(int64_t *A, int32_t j, const modulus &mod) {
  for (int32_t c = 0; c <= j; c++)
    if (A[c] != 0) A[c] = mod_reduce(A[c], mod);
}

// The reduction and install of one row.  Lazy: the subtractions are
// unreduced unsigned additions (row_add), and the slice is brought back into
// [0, p) whenever budget subtractions have been made since it last was;
// otherwise every entry stays in [0, p^2) (row_subtract).  Either way an
// entry is congruent to the row's coefficient at its column, and the sweep
// reduces it when it reaches the column, so both give the same row.
template <bool Lazy>
static int32_t insert_row(int32_t *row, pivot_entry *pivots, int64_t *A, int32_t p, uint64_t budget) {
  const int64_t P2 = static_cast<int64_t>(p) * p;
  const modulus mod = modulus_of(p);
  for (;;) {
    // Scatter: the slice is zero and the row's columns are distinct.
    row_each_term(row, [A](int32_t c, int32_t v) { A[c] = v; });
    int32_t j = row[ROW_LEAD];
    mem_free(row);
    uint64_t left = budget;  // subtractions the slice can take unreduced

    int32_t k;      // surviving entries of this sweep
    int32_t t;      // highest surviving column of this sweep, -1 for none
    int32_t zeros;  // zero columns just passed
  sweep:
    k = 0;
    t = -1;
    zeros = 0;
    for (; j >= 0; j--) {
      int64_t a = A[j];
      if (a == 0) {
        // A zero stretch is passed over sixteen columns at a time once a
        // few zero columns in a row announce it.  Testing wide at every
        // zero would load entries that the last subtraction has just
        // stored, which the processor cannot forward to a wide load.
        if (++zeros >= 4) {
          while (j >= 16 && zero16(A + j - 16)) j -= 16;
          zeros = 0;
        }
        continue;
      }
      zeros = 0;
      a = mod_reduce(a, mod);
      A[j] = a;
      if (a == 0) continue;
      const int32_t *pivot = pivot_load(pivots, j);
      if (pivot == nullptr) {
        if (k == 0) t = j;
        k++;
        continue;
      }
      prefetch_pivots_below(pivots, j);
      if constexpr (Lazy) {
        // Columns above j are reduced already and no longer change.
        if (left == 0) {
          slice_reduce(A, j - 1, mod);
          left = budget;
        }
        left--;
        row_add(reinterpret_cast<uint64_t *>(A), pivot, static_cast<uint64_t>(p - a));
      } else {
        row_subtract(A, pivot, a, P2);
      }
      A[j] = 0;
      // Another worker may have installed a pivot where this row would go;
      // sweep again from there.
      if (k > 0 && pivot_load(pivots, t) != nullptr) {
        j = t;
        goto sweep;
      }
    }
    if (k == 0) return -1;
    if (pivot_load(pivots, t) != nullptr) {
      j = t;
      goto sweep;
    }

    // Gather the k surviving entries, from column t down; the slice ends zero.
    int32_t *out = row_new(k);
    slice_gather(A, t, out, 1);
    if (out[ROW_LCOEF] != 1) matrix_normal_row(out, p);

    // Release on success: every word of the new row, the rewrite by
    // matrix_normal_row included, is visible before the pointer.  A failed
    // exchange needs no ordering; the entry is loaded again before use.
    int32_t *expected = nullptr;
    if (std::atomic_ref<int32_t *>(pivots[t]).compare_exchange_strong(expected, out, std::memory_order_release,
                                                                       std::memory_order_relaxed))
      return t;
    row = out;  // lost the install: reduce the new row further
  }
}

// Row blocks: B rows of a matrix (B = 4 or 8) reduced together in one
// sweep.  Their accumulators lie side by side, entry (c, r) of the block at
// A[c * B + r], so that one pass over a pivot updates every row of the
// block, B entries in a row per term, instead of one scattered entry per
// row and term.  Rows next to each other in the sorted list meet nearly
// the same pivots, so a block applies few pivots that only some of its rows
// need (the others take them with a multiplier of zero).

// Calls update(c, v) for every term (c, v) of the pivot after its leading
// one, fetching the row ahead as row_walk does.
template <int S, typename Update>
static inline void block_walk(const pivot_terms<S> &pv, Update update) {
  const int32_t n = pv.n;
  auto term = [&pv, update](int32_t t) { update(pv.col(t), static_cast<int32_t>(pv.coef(t))); };
  int32_t t = 1;
  for (; t + 3 < n; t += 4) {
    pv.ahead(t);
    term(t);
    term(t + 1);
    term(t + 2);
    term(t + 3);
  }
  for (; t < n; t++) term(t);
}

// A[c][r] += g[r] * v for every term (c, v) of the pivot after its leading
// term: the unreduced sums of row_add, B rows at a time.
template <int B>
static inline void block_add(uint64_t *__restrict A, const int32_t *__restrict pivot, const uint64_t *g) {
#if defined(__AVX2__)
  static_assert(B % 4 == 0);
  // Four lanes a vector; the coefficient in the low half of every lane, so
  // that the 32 x 32-bit product with each lane's multiplier is exact.
  __m256i G[B / 4];
  for (int q = 0; q < B / 4; q++) G[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(g + 4 * q));
  auto update = [A, &G](uint32_t c, int32_t coef) {
    const __m256i v = _mm256_set1_epi32(coef);
    auto *a = reinterpret_cast<__m256i *>(A + static_cast<size_t>(c) * B);
    for (int q = 0; q < B / 4; q++)
      _mm256_storeu_si256(a + q, _mm256_add_epi64(_mm256_loadu_si256(a + q), _mm256_mul_epu32(v, G[q])));
  };
#else
  auto update = [A, g](uint32_t c, int32_t coef) {
    uint64_t *a = A + static_cast<size_t>(c) * B;
    const auto v = static_cast<uint64_t>(coef);
    for (int r = 0; r < B; r++) a[r] += g[r] * v;
  };
#endif
  pivot_walk(pivot, [update]<int S>(const pivot_terms<S> &pv) { block_walk(pv, update); });
}

// A[c][r] -= f[r] * v, entries kept in [0, p^2): row_subtract for a block.
template <int B>
static inline void block_subtract(int64_t *__restrict A, const int32_t *__restrict pivot, const int64_t *f,
                                  int64_t P2) {
#if defined(__AVX2__)
  static_assert(B % 4 == 0);
  __m256i F[B / 4];
  for (int q = 0; q < B / 4; q++) F[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(f + 4 * q));
  const __m256i M = _mm256_set1_epi64x(P2);
  auto update = [A, &F, M](uint32_t c, int32_t coef) {
    const __m256i v = _mm256_set1_epi32(coef);
    auto *a = reinterpret_cast<__m256i *>(A + static_cast<size_t>(c) * B);
    for (int q = 0; q < B / 4; q++) {
      __m256i d = _mm256_sub_epi64(_mm256_loadu_si256(a + q), _mm256_mul_epu32(v, F[q]));
      _mm256_storeu_si256(a + q, minus_mask(d, M));
    }
  };
#else
  auto update = [A, f, P2](uint32_t c, int32_t coef) {
    int64_t *a = A + static_cast<size_t>(c) * B;
    const int64_t v = coef;
    for (int r = 0; r < B; r++) {
      int64_t d = a[r] - f[r] * v;
      a[r] = d + ((d >> 63) & P2);
    }
  };
#endif
  pivot_walk(pivot, [update]<int S>(const pivot_terms<S> &pv) { block_walk(pv, update); });
}

// True when the block's entries at column c are zero.
template <int B>
static inline bool block_zero_column(const int64_t *a) {
#if defined(__AVX2__)
  static_assert(B % 4 == 0);
  __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a));
  for (int q = 1; q < B / 4; q++)
    x = _mm256_or_si256(x, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + 4 * q)));
  return _mm256_testz_si256(x, x) != 0;
#else
  int64_t x = 0;
  for (int r = 0; r < B; r++) x |= a[r];
  return x == 0;
#endif
}

// True when the block's entries at the four columns c .. c + 3 are zero.
template <int B>
static inline bool block_zero4(const int64_t *A, int32_t c) {
  const int64_t *a = A + static_cast<size_t>(c) * B;
  for (int q = 0; q < B / 4; q++)
    if (!zero16(a + 16 * q)) return false;
  return true;
}

// Reduces the block's entries at a column modulo p; false when they are
// all zero.  Every entry of a column that is not all zero is reduced,
// without a test (a zero stays zero): which rows of a block have an entry
// there is as good as random.
template <int B>
static inline bool block_column_reduce(int64_t *a, const modulus &mod) {
  if (block_zero_column<B>(a)) return false;
  int64_t nonzero = 0;
  for (int r = 0; r < B; r++) {
    a[r] = mod_reduce(a[r], mod);
    nonzero |= a[r];
  }
  return nonzero != 0;
}

// After a zero column j: as in insert_row, a zero stretch is passed over
// four columns at a time once a few zero columns in a row announce it.
template <int B>
static inline void block_pass_zeros(const int64_t *A, int32_t *j, int32_t *zeros) {
  if (++*zeros >= 4) {
    while (*j >= 4 && block_zero4<B>(A, *j - 4)) *j -= 4;
    *zeros = 0;
  }
}

// Moves the nonzero entries of a block's column c to the ends of the rows
// out[r] (word pos[r], a column and an entry a term), leaving it zero.
template <int B>
static inline void block_take_column(int64_t *A, int32_t c, int32_t *const *out, int32_t *pos) {
  int64_t *a = A + static_cast<size_t>(c) * B;
  for (int r = 0; r < B; r++) {
    if (a[r] == 0) continue;
    out[r][pos[r]] = c;
    out[r][pos[r] + 1] = static_cast<int32_t>(a[r]);
    pos[r] += 2;
    a[r] = 0;
  }
}

// Moves the nonzero entries of a block's columns top..0 into the rows out[r]
// from word pos[r] on (in decreasing column order), leaving the slice zero;
// a row without entries is not touched.
template <int B>
static void block_gather(int64_t *A, int32_t top, int32_t *const *out, int32_t *pos) {
  for (int32_t c = top; c >= 0; c--) {
    while (c >= 4 && block_zero4<B>(A, c - 3)) c -= 4;
    block_take_column<B>(A, c, out, pos);
  }
}

// The columns where a block's rows keep entries after its sweep, in
// decreasing order as the sweep finds them, so that the gather visits those
// alone instead of every column below the top (most of them zero when the
// rows are sparse in a wide matrix).  Past its room the list is given up
// and the gather passes over the columns.
struct block_kept {
  static constexpr int32_t ROOM = 2048;
  int32_t n = 0;
  int32_t col[ROOM];
  void add(int32_t c) {
    if (n < ROOM) col[n] = c;
    n++;
  }
};

// block_gather from the kept columns alone when the list held them all.
template <int B>
static void block_gather_kept(int64_t *A, int32_t top, const block_kept &kept, int32_t *const *out, int32_t *pos) {
  if (kept.n > block_kept::ROOM) {
    block_gather<B>(A, top, out, pos);
    return;
  }
  for (int32_t i = 0; i < kept.n; i++) block_take_column<B>(A, kept.col[i], out, pos);
}

// Reduces the n <= B rows of a block together against the pivots in the
// block slice A, then installs each row left nonzero at its leading column;
// a row that finds that column taken (by a row of the same block or by
// another worker) is reduced further on its own, in A used as a plain
// slice.  The rows are consumed and A is zero again on return; installed[r]
// is where row r went, -1 when it reduced to zero.
template <int B, bool Lazy>
static void insert_block(int32_t *const *rows, int n, pivot_entry *pivots, int64_t *A, int32_t p, uint64_t budget,
                         int32_t *installed) {
  const int64_t P2 = static_cast<int64_t>(p) * p;
  const modulus mod = modulus_of(p);
  int32_t j = -1;
  for (int r = 0; r < n; r++) {
    const int32_t *row = rows[r];
    row_each_term(row, [A, r](int32_t c, int32_t v) { A[static_cast<size_t>(c) * B + r] = v; });
    j = std::max(j, row[ROW_LEAD]);
    mem_free(rows[r]);
  }
  int32_t k[B] = {};  // surviving entries of each row
  int32_t t[B];       // highest surviving column of each row
  std::fill(t, t + B, -1);
  uint64_t left = budget;  // subtractions the slice can take unreduced
  int32_t zeros = 0;       // zero columns just passed
  block_kept kept;
  for (; j >= 0; j--) {
    int64_t *a = A + static_cast<size_t>(j) * B;
    if (!block_column_reduce<B>(a, mod)) {
      block_pass_zeros<B>(A, &j, &zeros);
      continue;
    }
    zeros = 0;
    const int32_t *pivot = pivot_load(pivots, j);
    if (pivot == nullptr) {
      for (int r = 0; r < B; r++) {
        if (a[r] == 0) continue;
        if (k[r] == 0) t[r] = j;
        k[r]++;
      }
      kept.add(j);
      continue;
    }
    prefetch_pivots_below(pivots, j);
    alignas(32) int64_t f[B];
    if constexpr (Lazy) {
      // Columns above j are reduced already and no longer change.
      if (left == 0) {
        slice_reduce(A, j * B - 1, mod);
        left = budget;
      }
      left--;
      for (int r = 0; r < B; r++) f[r] = a[r] != 0 ? p - a[r] : 0;
      block_add<B>(reinterpret_cast<uint64_t *>(A), pivot, reinterpret_cast<const uint64_t *>(f));
    } else {
      for (int r = 0; r < B; r++) f[r] = a[r];
      block_subtract<B>(A, pivot, f, P2);
    }
    for (int r = 0; r < B; r++) a[r] = 0;
  }

  // Gather every surviving row in one pass from the highest column down;
  // the slice ends zero.  The entries are reduced already.
  int32_t *out[B] = {};
  int32_t pos[B];
  int32_t top = -1;
  for (int r = 0; r < n; r++) {
    pos[r] = 1;
    top = std::max(top, t[r]);
  }
  try {
    for (int r = 0; r < n; r++)
      if (k[r] > 0) out[r] = row_new(k[r]);
  } catch (...) {
    for (int r = 0; r < n; r++) mem_free(out[r]);
    std::fill(A, A + static_cast<size_t>(top + 1) * B, int64_t{0});
    throw;
  }
  block_gather_kept<B>(A, top, kept, out, pos);
  int r = 0;
  try {
    for (; r < n; r++) {
      if (out[r] == nullptr) {
        installed[r] = -1;
        continue;
      }
      if (out[r][ROW_LCOEF] != 1) matrix_normal_row(out[r], p);
      // Release on success, as in insert_row.
      int32_t *expected = nullptr;
      if (std::atomic_ref<int32_t *>(pivots[t[r]]).compare_exchange_strong(expected, out[r], std::memory_order_release,
                                                                           std::memory_order_relaxed)) {
        installed[r] = t[r];
        continue;
      }
      installed[r] = insert_row<Lazy>(out[r], pivots, A, p, budget);
    }
  } catch (...) {
    // Row r was consumed by the reduction that failed.
    for (int s = r + 1; s < n; s++) mem_free(out[s]);
    throw;
  }
}

int32_t matrix_reduce_row(int32_t *row, pivot_entry *pivots, int64_t *slice, int32_t p) {
  uint64_t budget = lazy_budget(p);
  if (budget != 0) return insert_row<true>(row, pivots, slice, p, budget);
  return insert_row<false>(row, pivots, slice, p, 0);
}

// insert_block with unreduced sums where the prime allows them.
template <int B>
static void reduce_block(int32_t *const *rows, int n, pivot_entry *pivots, int64_t *slice, int32_t p,
                         int32_t *installed) {
  uint64_t budget = lazy_budget(p);
  if (budget != 0)
    insert_block<B, true>(rows, n, pivots, slice, p, budget, installed);
  else
    insert_block<B, false>(rows, n, pivots, slice, p, 0, installed);
}

void matrix_reduce_block(int32_t *const *rows, int n, pivot_entry *pivots, int64_t *slice, int32_t p,
                         int32_t *installed) {
  reduce_block<MATRIX_BLOCK_MAX>(rows, n, pivots, slice, p, installed);
}

int32_t matrix_insert_row(int32_t *row, pivot_entry *pivots, int64_t *dense, int32_t ncols, int32_t p) {
  return matrix_reduce_row(row, pivots, dense + static_cast<int64_t>(runtime_worker()) * ncols, p);
}

// A pivot entry of a matrix reduced in ordered waves: the row of that
// column is still being reduced.
static int32_t *const PIVOT_PENDING = reinterpret_cast<int32_t *>(alignof(int32_t));

// The tail reduction.  With Wait, a pivot entry may be PIVOT_PENDING, and
// the row waits for that pivot's final form; a set *failed ends the wait
// with null (the slice is left zero).
template <bool Wait>
static int32_t *reduce_tail(const int32_t *row, pivot_entry *pivots, int64_t *A, int32_t p,
                            const std::atomic<bool> *failed) {
  const int64_t P2 = static_cast<int64_t>(p) * p;
  const modulus mod = modulus_of(p);
  const int32_t lead = row[ROW_LEAD];
  row_each_term(row, [A](int32_t c, int32_t v) { A[c] = v; });
  A[lead] = 0;
  int32_t k = 0;
  int32_t zeros = 4;  // zero columns just passed (the first test is wide)
  for (int32_t j = lead - 1; j >= 0; j--) {
    // As in insert_row: wide tests only once a few zero columns in a row
    // announce a zero stretch, not on entries a subtraction has just stored.
    if (zeros >= 4) {
      while (j >= 16 && zero16(A + j - 15)) j -= 16;
      zeros = 0;
    }
    int64_t a = A[j];
    if (a == 0) {
      zeros++;
      continue;
    }
    zeros = 0;
    a = mod_reduce(a, mod);
    A[j] = a;
    if (a == 0) continue;
    const int32_t *pivot = pivot_load(pivots, j);
    if constexpr (Wait) {
      while (pivot == PIVOT_PENDING) {
        if (failed->load(std::memory_order_relaxed)) {
          std::fill(A, A + lead, int64_t{0});
          return nullptr;
        }
        __builtin_ia32_pause();
        pivot = pivot_load(pivots, j);
      }
    }
    if (pivot == nullptr) {
      k++;
      continue;
    }
    row_subtract(A, pivot, a, P2);
    A[j] = 0;
  }
  int32_t *out = row_new(k + 1);
  out[ROW_LEAD] = lead;
  out[ROW_LCOEF] = row_shared(row) ? row_element(row)[ROW_LCOEF] : row[ROW_LCOEF];
  slice_gather(A, lead - 1, out, 3);
  return out;
}

int32_t *matrix_reduce_tail(const int32_t *row, pivot_entry *pivots, int64_t *A, int32_t p) {
  return reduce_tail<false>(row, pivots, A, p, nullptr);
}

// The tail reductions of a block of rows: the sweep of insert_block, with
// the subtractions of row_subtract (any prime), each row's leading term
// left out of the slice and kept as it is.
template <int B>
static void reduce_tails(const int32_t *const *rows, int n, pivot_entry *pivots, int64_t *A, int32_t p,
                         int32_t **out) {
  const int64_t P2 = static_cast<int64_t>(p) * p;
  const modulus mod = modulus_of(p);
  int32_t top = -1;  // the highest column a tail may reach
  for (int r = 0; r < n; r++) {
    const int32_t *row = rows[r];
    const int32_t lead = row[ROW_LEAD];
    row_each_term(row, [A, r, lead](int32_t c, int32_t v) {
      if (c != lead) A[static_cast<size_t>(c) * B + r] = v;
    });
    top = std::max(top, lead - 1);
  }
  int32_t k[B] = {};  // surviving entries of each row
  int32_t zeros = 0;  // zero columns just passed
  block_kept kept;
  for (int32_t j = top; j >= 0; j--) {
    int64_t *a = A + static_cast<size_t>(j) * B;
    if (!block_column_reduce<B>(a, mod)) {
      block_pass_zeros<B>(A, &j, &zeros);
      continue;
    }
    zeros = 0;
    const int32_t *pivot = pivot_load(pivots, j);
    if (pivot == nullptr) {
      for (int r = 0; r < B; r++) k[r] += a[r] != 0 ? 1 : 0;
      kept.add(j);
      continue;
    }
    prefetch_pivots_below(pivots, j);
    alignas(32) int64_t f[B];
    for (int r = 0; r < B; r++) f[r] = a[r];
    block_subtract<B>(A, pivot, f, P2);
    for (int r = 0; r < B; r++) a[r] = 0;
  }

  int32_t pos[B];
  for (int r = 0; r < n && r < B; r++) out[r] = nullptr;
  try {
    for (int r = 0; r < n; r++) {
      const int32_t *row = rows[r];
      out[r] = row_new(k[r] + 1);
      out[r][ROW_LEAD] = row[ROW_LEAD];
      out[r][ROW_LCOEF] = row_shared(row) ? row_element(row)[ROW_LCOEF] : row[ROW_LCOEF];
      pos[r] = 3;
    }
  } catch (...) {
    for (int r = 0; r < n; r++) {
      mem_free(out[r]);
      out[r] = nullptr;
    }
    std::fill(A, A + static_cast<size_t>(top + 1) * B, int64_t{0});
    throw;
  }
  block_gather_kept<B>(A, top, kept, out, pos);
}

void matrix_reduce_tails(const int32_t *const *rows, int n, pivot_entry *pivots, int64_t *slice, int32_t p,
                         int32_t **out) {
  reduce_tails<MATRIX_BLOCK_MAX>(rows, n, pivots, slice, p, out);
}

// What the tail reduction needs: the pivot rows, the table of them, the
// slices, which rows to reduce and where their new forms go.
struct tails_job {
  const uint64_t *rows;
  pivot_entry *pivots;
  int64_t *dense;
  int64_t stride;  // entries from one worker's slice to the next
  int width;       // rows a slice holds side by side: MATRIX_BLOCK_MAX, 4 or 1
  int32_t p;
  const bool *reduce;
  int32_t **out;
};

// The tails of the marked rows of the list reduced B at a time, a task for
// each block of them.
template <int B>
static void tails_in_blocks(const tails_job &job, runtime_tasks &tasks) {
  struct block {
    int64_t at[B];  // positions in the list
    int n = 0;
  } next;
  auto spawn = [&job, &tasks](const block &b) {
    runtime_spawn(tasks, [&job, b] {
      int64_t *A = job.dense + runtime_worker() * job.stride;
      const int32_t *rows[B];
      int32_t *out[B];
      for (int r = 0; r < b.n; r++) rows[r] = list_row(job.rows, b.at[r]);
      reduce_tails<B>(rows, b.n, job.pivots, A, job.p, out);
      for (int r = 0; r < b.n; r++) job.out[b.at[r] - 1] = out[r];
    });
  };
  for (int64_t i = 1; i <= list_count(job.rows); i++) {
    if (!job.reduce[i - 1]) continue;
    next.at[next.n++] = i;
    if (next.n == B) {
      spawn(next);
      next.n = 0;
    }
  }
  if (next.n > 0) spawn(next);
}

static void matrix_tails_section(void *arg) {
  const tails_job &job = *static_cast<const tails_job *>(arg);
  runtime_tasks tasks;
  if (job.width == MATRIX_BLOCK_MAX || job.width == 4) {
    if (job.width == 4)
      tails_in_blocks<4>(job, tasks);
    else
      tails_in_blocks<MATRIX_BLOCK_MAX>(job, tasks);
    runtime_sync(tasks);
    return;
  }
  for (int64_t i = 1; i <= list_count(job.rows); i++) {
    if (!job.reduce[i - 1]) continue;
    runtime_spawn(tasks, [&job, i] {
      int64_t *A = job.dense + runtime_worker() * job.stride;
      job.out[i - 1] = matrix_reduce_tail(list_row(job.rows, i), job.pivots, A, job.p);
    });
  }
  runtime_sync(tasks);
}

// The tail reduction of the marked rows of a list of pivot rows, with their
// pivot table and zero accumulator slices given.
static void reduce_tails_with(uint64_t *rows, const bool *reduce, pivot_entry *pivots, int64_t *dense, int64_t stride,
                              int width, int32_t p) {
  int64_t n = list_count(rows);
  if (n == 0) return;
  auto *out = static_cast<int32_t **>(mem_calloc(static_cast<size_t>(n), sizeof(int32_t *)));
  mem_guard out_held(out);
  tails_job job{rows, pivots, dense, stride, width, p, reduce, out};
  try {
    runtime_section(matrix_tails_section, &job);
  } catch (...) {
    for (int64_t i = 0; i < n; i++) mem_free(out[i]);
    throw;
  }
  for (int64_t i = 1; i <= n; i++) {
    if (out[i - 1] == nullptr) continue;
    mem_free(list_row(rows, i));
    list_set(rows, i, out[i - 1]);
  }
}

// Rows per block of the loops over the rows of a list.
constexpr int64_t MATRIX_ROW_GRAIN = 1024;

uint64_t *matrix_sort(uint64_t *rows) {
  // The rows' leading columns and lengths are read once into keys side by
  // side, instead of through the row pointers at every comparison; ties go
  // by position, so the order is total and the same for any worker count.
  struct sort_key {
    uint64_t key;  // leading column, then length
    int64_t at;    // position in the list
  };
  int64_t n = list_count(rows);
  if (n < 2) return rows;
  auto *keys = static_cast<sort_key *>(mem_alloc(sizeof(sort_key) * static_cast<size_t>(n)));
  mem_guard keys_held(keys);
  runtime_for(n, MATRIX_ROW_GRAIN, [rows, keys](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; i++) {
      const int32_t *row = list_row(rows, 1 + i);
      // The length in words of a row of the first kind, for either kind.
      auto len = static_cast<uint32_t>(2 * row_terms(row) + 1);
      keys[i] = {static_cast<uint64_t>(static_cast<uint32_t>(row[ROW_LEAD])) << 32 | len, 1 + i};
    }
  });
  runtime_sort(keys, keys + n, [](const sort_key &a, const sort_key &b) {
    return a.key != b.key ? a.key < b.key : a.at < b.at;
  });
  auto *sorted = static_cast<uint64_t *>(mem_alloc(sizeof(uint64_t) * static_cast<size_t>(n)));
  mem_guard sorted_held(sorted);
  runtime_for(n, MATRIX_ROW_GRAIN, [rows, keys, sorted](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; i++) sorted[i] = rows[keys[i].at];
  });
  std::copy(sorted, sorted + n, rows + 1);
  return rows;
}

static int64_t list_terms(const uint64_t *rows, int64_t n) {
  int64_t terms = 0;
  for (int64_t i = 1; i <= n; i++) terms += row_terms(list_row(rows, i));
  return terms;
}

static void matrix_size_line(int64_t n, int32_t ncols, int64_t terms) {
  double per_row = n != 0 ? static_cast<double>(terms) / static_cast<double>(n) : 0.0;
  double mb = (2.0 * static_cast<double>(terms) + static_cast<double>(n)) * 4.0 * (1.0 / 1024) * (1.0 / 1024);
  fprintf(stats_out, "matrix:   %d x %d, %5.1f per row, %5.1f MB", static_cast<int32_t>(n), ncols, per_row, mb);
}

// What the reduction section needs: the rows left after advance installation.
struct matrix_job {
  uint64_t *rows;
  pivot_entry *pivots;
  int64_t *dense;  // a slice of width * ncols entries for each worker
  int32_t ncols;
  int32_t p;
  int32_t parallel;
  int width;  // rows a block holds
  int32_t *installed;  // where each row became a pivot (-1: zero), or null
  // The next row to take.  Rows from here on were never taken, so after a
  // failure they are still the list's to release.
  std::atomic<int64_t> next{1};
  std::atomic<bool> failed{false};  // ordered waves: a task failed
  // Blocks of rows: the freed pages are given back before the block that
  // starts at every trim_every-th row (0: never).
  int64_t trim_every = 0;
};

// Ordered waves: the leading columns are distinct and every one of them is
// PIVOT_PENDING in the table.  Each task takes the lowest row not taken yet
// and reduces its tail against the final forms of the pivots below, waiting
// for those still pending: each row meets exactly the pivots it meets when
// the rows are reduced in order, so the rows come out the same.  A row given
// is released once its new form is made (its list entry becomes null); a
// failure leaves it in the list and sets job.failed, which ends every wait.
static void matrix_ordered_section(matrix_job &job) {
  int64_t n = list_count(job.rows);
  runtime_tasks tasks;
  for (int64_t i = 1; i <= n; i++) {
    runtime_spawn(tasks, [&job] {
      int64_t k = job.next.fetch_add(1, std::memory_order_relaxed);
      const int32_t *row = list_row(job.rows, k);
      int64_t *A = job.dense + static_cast<int64_t>(runtime_worker()) * job.ncols;
      int32_t *out;
      try {
        out = reduce_tail<true>(row, job.pivots, A, job.p, &job.failed);
      } catch (...) {
        job.failed.store(true, std::memory_order_relaxed);
        throw;
      }
      if (out == nullptr) return;
      // Only this task reads row k of the list.
      mem_free(list_row(job.rows, k));
      job.rows[k] = 0;
      if (out[ROW_LCOEF] != 1) matrix_normal_row(out, job.p);
      if (job.installed != nullptr) job.installed[k - 1] = out[ROW_LEAD];
      // Release: the row's words before the pointer, for the rows waiting.
      std::atomic_ref<int32_t *>(job.pivots[out[ROW_LEAD]]).store(out, std::memory_order_release);
    });
  }
  runtime_sync(tasks);
}

// The rows left after advance installation reduced on the workers, B rows
// a task (one at a time for B = 1).
template <int B>
static void matrix_blocks_section(matrix_job &job) {
  int64_t n = list_count(job.rows);
  runtime_tasks tasks;
  for (int64_t i = 1; i <= n; i += B) {
    runtime_spawn(tasks, [&job, n] {
      // Relaxed: the counter only hands out distinct positions; the list is
      // read-only while the tasks run and was published by the spawn.
      int64_t k = job.next.fetch_add(B, std::memory_order_relaxed);
      int m = static_cast<int>(std::min<int64_t>(B, n - k + 1));
      int32_t *block[B] = {};
      for (int r = 0; r < m; r++) block[r] = list_row(job.rows, k + r);
      int32_t at[B];
      // The rows taken before this block were freed as they were taken,
      // among the blocks that stay.
      if (job.trim_every > 0 && k > 1 && (k - 1) % job.trim_every == 0) mem_trim();
      // A stop asked for during the matrix ends the step: the rows left are
      // dropped, and the step is abandoned once the matrix returns.
      if (run_poll()) {
        for (int r = 0; r < m; r++) mem_free(block[r]);
        std::fill(at, at + m, -1);
      } else {
        int64_t *A = job.dense + static_cast<size_t>(runtime_worker()) * static_cast<size_t>(job.ncols) * B;
        if constexpr (B == 1)
          at[0] = matrix_reduce_row(block[0], job.pivots, A, job.p);
        else
          reduce_block<B>(block, m, job.pivots, A, job.p, at);
      }
      if (job.installed != nullptr) std::copy(at, at + m, job.installed + k - 1);
    });
  }
  runtime_sync(tasks);
}

static void matrix_reduce_section(void *arg) {
  matrix_job &job = *static_cast<matrix_job *>(arg);
  int64_t n = list_count(job.rows);
  if (job.parallel == MATRIX_ORDERED) {
    matrix_ordered_section(job);
    return;
  }
  if (job.parallel == MATRIX_IN_ORDER) {
    for (int64_t i = 1; i <= n; i++) {
      job.next.store(i + 1, std::memory_order_relaxed);
      int32_t c = matrix_insert_row(list_row(job.rows, i), job.pivots, job.dense, job.ncols, job.p);
      if (job.installed != nullptr) job.installed[i - 1] = c;
    }
    return;
  }
  // One task per block of rows.  Each task reduces the lowest rows not yet
  // taken, so rows are reduced in ascending order of leading column
  // whichever order the runtime runs the tasks in: a row then meets the
  // pivots of the rows below it already installed, and its own tail is free
  // of their columns.
  switch (job.width) {
    case MATRIX_BLOCK_MAX:
      matrix_blocks_section<MATRIX_BLOCK_MAX>(job);
      break;
    case 4:
      matrix_blocks_section<4>(job);
      break;
    default:
      matrix_blocks_section<1>(job);
  }
}

// The workers' slices start on a cache line: with blocks of eight rows a
// column's entries then fill one line instead of straddling two.
constexpr uintptr_t CACHE_LINE = 64;
constexpr size_t SLICE_ALIGN_WORDS = CACHE_LINE / sizeof(int64_t);
static int64_t *slice_align(int64_t *dense) {
  auto at = reinterpret_cast<uintptr_t>(dense);
  return reinterpret_cast<int64_t *>((at + CACHE_LINE - 1) & ~(CACHE_LINE - 1));
}

// Rows a block of the reduction holds.  One at a time for a matrix too
// sparse for neighbouring rows to meet the same pivots (below one entry in
// BLOCK_SPARSE columns a row).  Else the widest block whose slices, one for
// each worker, take at most half the memory of the matrix's rows, and eight
// rows only up to slices of BLOCK_SLICE_BYTES (eight rows still beat four
// with 4 MiB slices, on one worker and on fifteen; larger ones were not
// tried).
constexpr int64_t BLOCK_SPARSE = 1000;
constexpr int64_t BLOCK_SLICE_BYTES = int64_t{8} << 20;

static int block_rows(int64_t n, int32_t ncols, int64_t terms, int workers) {
  if (n == 0 || terms * BLOCK_SPARSE < n * ncols) return 1;
  int64_t column_bytes = static_cast<int64_t>(sizeof(int64_t)) * ncols;
  int64_t matrix_bytes = static_cast<int64_t>(sizeof(int32_t)) * (2 * terms + n);
  int64_t slice_bytes = MATRIX_BLOCK_MAX * column_bytes;
  if (slice_bytes <= BLOCK_SLICE_BYTES && 2 * slice_bytes * workers <= matrix_bytes) return MATRIX_BLOCK_MAX;
  if (2 * 4 * column_bytes * workers <= matrix_bytes) return 4;
  return 1;
}

// Columns per block of the loop that packs the pivots.
constexpr int64_t MATRIX_COL_GRAIN = 256;
// A matrix that would raise the peak by at most this fraction of it is not
// packed (katsura-12 on 15 threads: 12 matrices packed with no slack, 7
// with a 32nd, for a peak 1% higher).
constexpr int64_t MATRIX_PACK_SLACK = 32;
// Trims during the reduction of a packed matrix, evenly spaced.
constexpr int64_t MATRIX_TRIMS = 3;

// The shared rows packed (see row.h), the pivots and the rows left to
// reduce: half the words of the largest part of a matrix.  Only where the
// peak is at stake, when the slices about to be touched (bytes) would raise
// the process's peak resident size by more than a MATRIX_PACK_SLACK-th:
// packing and giving the blocks it frees back to the system cost time (a
// walk of every arena, and the faults of the pages given back when they are
// used again).
static int32_t *pack_one(int32_t *row) {
  if (row == nullptr || !row_shared(row) || row_packed(row)) return row;
  int32_t *packed = row_pack(row);
  if (packed == nullptr) return row;
  mem_free(row);
  return packed;
}

static bool pack_rows(uint64_t *rows, pivot_entry *pivots, int32_t ncols, int64_t bytes) {
  if (mem_peak_rise(bytes) <= mem_peak() / MATRIX_PACK_SLACK) return false;
  runtime_for(ncols, MATRIX_COL_GRAIN, [pivots](int64_t b, int64_t e) {
    for (int64_t c = b; c < e; c++) pivots[c] = pack_one(pivots[c]);
  });
  runtime_for(list_count(rows), MATRIX_COL_GRAIN, [rows](int64_t b, int64_t e) {
    for (int64_t i = 1 + b; i < 1 + e; i++) list_set(rows, i, pack_one(list_row(rows, i)));
  });
  mem_trim();
  return true;
}

// The bytes of the slices that the reduction will touch: those of the
// workers that get rows (width rows a block, blocks rows to reduce or the
// first kind's rows of the tail reduction, one a worker).
static int64_t slices_touched(int64_t blocks, int width, int32_t ncols, int workers) {
  return static_cast<int64_t>(sizeof(int64_t)) * std::min<int64_t>(blocks, workers) * width * ncols;
}

static void slices_free(int64_t *dense, size_t bytes, bool own_pages) {
  if (own_pages)
    mem_free_pages(dense, bytes);
  else
    mem_free(dense);
}

uint64_t *matrix_ref(uint64_t *rows, int32_t p, int32_t parallel) {
  phase_clock start = phase_start();
  try {
    matrix_sort(rows);
  } catch (...) {
    list_free(rows);
    throw;
  }
  int64_t n = list_count(rows);
  int32_t ncols = n > 0 ? list_row(rows, n)[ROW_LEAD] + 1 : 0;
  int workers = runtime_workers();
  int64_t terms_in = list_terms(rows, n);
  matrix_size_line(n, ncols, terms_in);
  fprintf(stats_out, "\n");
  run_recorder *rec = run_recording;
  if (parallel == MATRIX_TAILS) {
    // Rows installed as they are need distinct leading columns and monic
    // rows (the multiples are); a recorder follows the rows in order.
    bool tails = rec == nullptr;
    for (int64_t i = 1; i <= n && tails; i++) {
      const int32_t *row = list_row(rows, i);
      tails = (i == 1 || row[ROW_LEAD] != list_row(rows, i - 1)[ROW_LEAD]) && (row_shared(row) || row[ROW_LCOEF] == 1);
    }
    if (!tails) parallel = MATRIX_ORDERED;
  }
  if (parallel == MATRIX_ORDERED) {
    // Ordered waves need distinct leading columns; otherwise the rows go in
    // order on this thread.
    for (int64_t i = 2; i <= n; i++)
      if (list_row(rows, i)[ROW_LEAD] == list_row(rows, i - 1)[ROW_LEAD]) parallel = MATRIX_IN_ORDER;
    if (workers == 1) parallel = MATRIX_IN_ORDER;
  }
  // Ordered waves give the rows of the reduction in order, exactly.
  if (rec != nullptr) rec->matrix_begin(ncols, parallel != MATRIX_PARALLEL);

  pivot_entry *pivots = nullptr;
  int64_t *dense = nullptr;
  int64_t *slices = nullptr;  // dense from its first cache line on
  int32_t *installed = nullptr;
  bool *advance = nullptr;  // columns whose pivot was installed as it came
  int width = parallel == MATRIX_PARALLEL ? block_rows(n, ncols, terms_in, workers) : 1;
  // With several workers, pages of their own: a worker that gets no rows
  // leaves its slice untouched, and the slices go back to the system with
  // the matrix instead of staying in one thread's arena.  One worker's
  // slice comes from its arena, which has room for it from the step
  // before.
  bool own_pages = workers > 1;
  size_t dense_bytes = sizeof(int64_t) * (static_cast<size_t>(workers) * static_cast<size_t>(width) *
                                              static_cast<size_t>(ncols > 0 ? ncols : 1) +
                                          SLICE_ALIGN_WORDS);
  matrix_job job{rows, nullptr, nullptr, ncols, p, parallel, width, nullptr};
  try {
    pivots = static_cast<pivot_entry *>(mem_calloc(ncols > 0 ? ncols : 1, sizeof(pivot_entry)));
    if (parallel == MATRIX_ORDERED)
      for (int64_t i = 1; i <= n; i++) pivots[list_row(rows, i)[ROW_LEAD]] = PIVOT_PENDING;
    if (parallel == MATRIX_TAILS) {
      for (int64_t i = 1; i <= n; i++) pivots[list_row(rows, i)[ROW_LEAD]] = list_row(rows, i);
      rows[0] = 1;
    }
    if (parallel == MATRIX_PARALLEL) {
      advance = static_cast<bool *>(mem_calloc(ncols > 0 ? ncols : 1, sizeof(bool)));
      // The shortest row of each leading column becomes its pivot unchanged.
      mem_vector<uint64_t> put(rec != nullptr ? 1 : 0);  // those rows, as a list, for the recorder
      // Reserved before any row moves to the pivots: a failed allocation
      // in the loop would leave a row both there and in the list.
      if (rec != nullptr) put.reserve(static_cast<size_t>(n) + 1);
      int64_t kept = 0;
      for (int64_t i = 1; i <= n; i++) {
        int32_t *row = list_row(rows, i);
        if (pivots[row[ROW_LEAD]] == nullptr) {
          pivots[row[ROW_LEAD]] = row;
          advance[row[ROW_LEAD]] = true;
          if (rec != nullptr) put.push_back(rows[i]);
        } else {
          rows[++kept] = rows[i];
        }
      }
      rows[0] = static_cast<uint64_t>(kept + 1);
      if (rec != nullptr) {
        put[0] = put.size();
        rec->rows_installed(put.data());
      }
    }

    // The recorder knows the rows by their blocks, which packing replaces.
    if (rec != nullptr) rec->rows_reducing(rows);
    if (parallel == MATRIX_PARALLEL) {
      int64_t blocks = (list_count(rows) + width - 1) / width;
      if (pack_rows(rows, pivots, ncols, slices_touched(blocks, width, ncols, workers)) && workers > 1)
        job.trim_every = width * ((blocks + MATRIX_TRIMS) / (MATRIX_TRIMS + 1));
    }
    if (parallel == MATRIX_TAILS) {
      int64_t given = 0;
      for (int32_t c = 0; c < ncols; c++) given += pivots[c] != nullptr && !row_shared(pivots[c]) ? 1 : 0;
      pack_rows(rows, pivots, ncols, slices_touched(given, 1, ncols, workers));
    }
    dense = static_cast<int64_t *>(own_pages ? mem_calloc_pages(dense_bytes) : mem_calloc(dense_bytes, 1));
    slices = slice_align(dense);

    if (rec != nullptr) {
      installed = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(list_count(rows) + 1)));
    }
    job.pivots = pivots;
    job.dense = slices;
    job.installed = installed;
    job.parallel = parallel;
    if (list_count(rows) > 0) runtime_section(matrix_reduce_section, &job);
    // Ordered waves leave the rows given in the list, those reduced as null.
    if (parallel == MATRIX_ORDERED) {
      for (int64_t i = 1; i <= n; i++) mem_free(list_row(rows, i));
      rows[0] = 1;
    }
    if (rec != nullptr) {
      rec->rows_reduced(installed);
      mem_free(installed);
      installed = nullptr;
    }
  } catch (...) {
    // The rows never taken (all of them in ordered waves, those reduced
    // null), and the pivots, are released with the list.
    int64_t first = parallel == MATRIX_ORDERED ? 1 : job.next.load(std::memory_order_relaxed);
    for (int64_t k = first; k <= list_count(rows); k++) mem_free(list_row(rows, k));
    if (pivots != nullptr)
      for (int32_t c = 0; c < ncols; c++)
        if (pivots[c] != PIVOT_PENDING) mem_free(pivots[c]);
    mem_free(pivots);
    slices_free(dense, dense_bytes, own_pages);
    mem_free(installed);
    mem_free(advance);
    mem_free(rows);
    throw;
  }

  int64_t r = 0;
  for (int32_t c = 0; c < ncols; c++)
    if (pivots[c] != nullptr) list_set(rows, ++r, pivots[c]);
  rows[0] = static_cast<uint64_t>(r + 1);
  try {
    // The rows that reduction made (the others were installed as they
    // came) get their tails fully reduced: each is then the one row of the
    // matrix's span with its leading term and no other pivot column, the
    // same whatever order the workers took, so a run does not depend on
    // the worker count.  The final reduction reduces the rows it keeps.
    if (parallel == MATRIX_TAILS || (parallel == MATRIX_PARALLEL && !run_poll())) {
      auto *reduce = static_cast<bool *>(mem_alloc(sizeof(bool) * static_cast<size_t>(r > 0 ? r : 1)));
      mem_guard reduce_held(reduce);
      for (int64_t i = 1; i <= r; i++) {
        const int32_t *row = list_row(rows, i);
        reduce[i - 1] = parallel == MATRIX_TAILS ? !row_shared(row) : !advance[row[ROW_LEAD]];
      }
      reduce_tails_with(rows, reduce, pivots, slices, static_cast<int64_t>(width) * ncols, width, p);
    }
    rows = static_cast<uint64_t *>(mem_realloc(rows, sizeof(uint64_t) * static_cast<size_t>(r + 1)));
  } catch (...) {
    mem_free(pivots);
    slices_free(dense, dense_bytes, own_pages);
    mem_free(advance);
    list_free(rows);
    throw;
  }
  mem_free(pivots);
  slices_free(dense, dense_bytes, own_pages);
  mem_free(advance);
  int64_t terms = list_terms(rows, r);

  double sec, cpu;
  phase_stop(start, &sec, &cpu);
  matrix_size_line(r, ncols, terms);
  fprintf(stats_out, ", %d zero\n", static_cast<int32_t>(n - r));
  fprintf(stats_out, "matrix:   %5.3f sec   %5.3f cpu   %3.f%%\n", sec, cpu, sec > 0 ? 100.0 * cpu / sec : 0.0);
  matrix_time += sec;
  matrix_cput += cpu;
  return rows;
}
