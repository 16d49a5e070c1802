// The basis update: new rows enter the basis, each forms a pair with every
// earlier element, and the pairs are pruned with the product criterion and
// the Gebauer-Moeller criteria B (old pairs), M and F (new pairs).
//
// The rows enter one after another, last of the list first, and what each
// does depends only on what the earlier ones did in a few ways that can be
// computed beforehand: an element is flagged redundant by the first later
// row whose leading monomial divides its own, and an existing pair is
// killed by criterion B of any later row that meets it.  So the rows of a
// block enter together: the flags are found first, then each row's new
// pairs (criteria M and F within them) on the workers side by side, then
// criterion B for every pair against the rows after it; the pairs kept,
// their order and the counts are those of entering one row at a time.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "basis/basis.h"
#include "basis/recorder.h"
#include "host/host.h"
#include "host/memory.h"
#include "linalg/row.h"
#include "linalg/runtime.h"
#include "monomials/monom.h"
#include "monomials/monom_sort.h"
#include "stats/stats.h"

int update_cmp(const void *a, const void *b) {
  const pair &x = *static_cast<const pair *>(a);
  const pair &y = *static_cast<const pair *>(b);
  if (x.lcm != y.lcm) return monom_cmp(x.lcm, y.lcm);
  if (x.deg != y.deg) return x.deg < y.deg ? -1 : 1;
  if (x.i != y.i) return x.i < y.i ? -1 : 1;
  return 0;
}

constexpr int32_t PAIRS_AHEAD = 16;
constexpr int32_t LEADS_AHEAD = 24;

// Whether lcm(a, b) is l, from the exponents.
static bool lcm_is(int32_t a, int32_t b, int32_t l) {
  const int32_t *ra = expon + a;
  const int32_t *rb = expon + b;
  const int32_t *rl = expon + l;
  for (int32_t k = 0; k < nvars; k++)
    if ((ra[k] > rb[k] ? ra[k] : rb[k]) != rl[k]) return false;
  return true;
}

// Lex and block orders choose pairs by the degrees of their multiples: an
// element's degree is that of its highest term, the multiple
// lcm / LM(f) * f has degree deg(lcm) - deg(LM(f)) + deg(f), and a pair
// the larger of its two.  In those orders the degree of a pair's lcm says
// little of the degrees its reduction reaches (a reducer's tail may be of
// higher degree than its leading monomial).  The sugar, which hands each
// step's degree on to the rows it makes, follows the homogenized system
// instead and climbs by one with nearly every step: on eco-11 in two
// blocks to 18 where the rows' own degrees stay within 8, with four times
// the row eliminations.  Any choice of pairs gives the same basis (see
// select.cpp).
static int32_t update_row_degree(const int32_t *row) {
  int32_t s = 0;
  for (int32_t k = 1; k < row[ROW_LEN]; k += 2) s = std::max(s, monom_tdeg(row[k]));
  return s;
}

static int32_t update_pair_degree(int32_t i, int32_t j, int32_t lcm) {
  int64_t d = monom_tdeg(lcm);
  int64_t si = int64_t{bdegree[i]} + d - monom_tdeg(basis_lead(i));
  int64_t sj = int64_t{bdegree[j]} + d - monom_tdeg(basis_lead(j));
  return static_cast<int32_t>(std::min<int64_t>(std::max(si, sj), INT32_MAX));
}

// Pairs per block of rows entering together, at most: the new pairs of a
// block are held at once.
constexpr int64_t UPDATE_BLOCK_PAIRS = int64_t{1} << 20;
constexpr int64_t UPDATE_BLOCK_ROWS = 256;
constexpr int64_t UPDATE_GRAIN = 1024;  // pairs or entries per block of work

// Criterion M for the sorted new pair r: killed when a pair before it that
// was live before this criterion ran (dead[] holds that) has an lcm that
// properly divides its own.  A pair the criterion itself kills has a killer
// that also divides every multiple of its lcm, so reading the statuses from
// before the criterion gives the same pairs as reading them as it goes.
static bool update_criterion_m(const pair *fresh, const uint64_t *masks, const bool *dead, int32_t r) {
  if (fresh[r].deg < 0) return false;
  for (int32_t s = 0; s < r; s++) {
    if (dead[s] || fresh[s].lcm == fresh[r].lcm || (masks[s] & ~masks[r]) != 0) continue;
    if (monom_divides(fresh[r].lcm, fresh[s].lcm)) return true;
  }
  return false;
}

// Sorts by update_cmp with the lcms' keys where they fit, else comparing
// the records; sorted is scratch of n pairs.
static void update_sort_keyed(pair *fresh, pair *sorted, int32_t n, int32_t top) {
  int width = monom_key_width(top, 128);
  if (width == 0) {
    std::sort(fresh, fresh + n, [](const pair &x, const pair &y) {
      if (x.lcm != y.lcm) return monom_cmp(x.lcm, y.lcm) < 0;
      return x.deg != y.deg ? x.deg < y.deg : x.i < y.i;
    });
    return;
  }
  struct keyed {
    monom_key key;
    int32_t deg, r;  // r: the position, which is in order of i
  };
  auto *keys = static_cast<keyed *>(mem_alloc(sizeof(keyed) * static_cast<size_t>(n)));
  mem_guard keys_held(keys);
  for (int32_t r = 0; r < n; r++) {
    if (r + PAIRS_AHEAD < n) __builtin_prefetch(expon + fresh[r + PAIRS_AHEAD].lcm);
    keys[r] = {monom_key_of(fresh[r].lcm, width), fresh[r].deg, r};
  }
  std::sort(keys, keys + n, [](const keyed &a, const keyed &b) {
    if (a.key != b.key) return a.key < b.key;
    return a.deg != b.deg ? a.deg < b.deg : a.r < b.r;
  });
  for (int32_t r = 0; r < n; r++) sorted[r] = fresh[keys[r].r];
  std::copy(sorted, sorted + n, fresh);
}

// Sorts the new pairs of one row, which stand in order of i, by update_cmp;
// none of their lcms has a degree above top.  In the degree orders pairs of
// one lcm differ in deg only by their kind (coprime, dead, or live with the
// lcm's degree), so where the lcms have keys (monomials/monom_sort.h) each
// pair becomes the lcm's key, then two bits of kind, then its position.  Otherwise, in
// grevlex, the lcms' degrees and exponents are first copied side by side,
// last variable first, so that the comparisons read one compact array and
// not records scattered over the store; other orders sort the lcms' keys
// with deg and position beside them, or compare the records.
static void update_sort(pair *fresh, int32_t n, int32_t top) {
  if (n < 2) return;
  auto *sorted = static_cast<pair *>(mem_alloc(sizeof(pair) * static_cast<size_t>(n)));
  mem_guard sorted_held(sorted);
  if (bdegree != nullptr) {
    // In lex and block orders live pairs of one lcm differ in deg, which the
    // kind bits do not hold: the key is the lcm's alone, deg and position
    // come beside it.
    update_sort_keyed(fresh, sorted, n, top);
    return;
  }
  int width = monom_key_width(top, 128 - 34);
  if (width != 0) {
    auto *keys = static_cast<monom_key *>(mem_alloc(sizeof(monom_key) * static_cast<size_t>(n)));
    mem_guard keys_held(keys);
    for (int32_t r = 0; r < n; r++) {
      if (r + PAIRS_AHEAD < n) __builtin_prefetch(expon + fresh[r + PAIRS_AHEAD].lcm);
      uint32_t kind = fresh[r].deg == PAIR_COPRIME ? 0 : fresh[r].deg == PAIR_DEAD ? 1 : 2;
      keys[r] = monom_key_of(fresh[r].lcm, width) << 34 | monom_key{kind} << 32 | static_cast<uint32_t>(r);
    }
    std::sort(keys, keys + n);
    for (int32_t r = 0; r < n; r++) sorted[r] = fresh[static_cast<uint32_t>(keys[r])];
    std::copy(sorted, sorted + n, fresh);
    return;
  }
  if (run_order.kind != FORM_DEGREVLEX) {
    update_sort_keyed(fresh, sorted, n, top);
    return;
  }
  const int32_t w = nvars + 1;
  auto *keys = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(n) * static_cast<size_t>(w)));
  mem_guard keys_held(keys);
  auto *order = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(n)));
  mem_guard order_held(order);
  for (int32_t r = 0; r < n; r++) {
    if (r + PAIRS_AHEAD < n) __builtin_prefetch(expon + fresh[r + PAIRS_AHEAD].lcm);
    const int32_t *e = expon + fresh[r].lcm;
    int32_t *key = keys + static_cast<int64_t>(r) * w;
    key[0] = e[nvars + REC_TDEG];
    for (int32_t k = 0; k < nvars; k++) key[1 + k] = e[nvars - 1 - k];
    order[r] = r;
  }
  std::sort(order, order + n, [fresh, keys, w](int32_t a, int32_t b) {
    const pair &x = fresh[a];
    const pair &y = fresh[b];
    if (x.lcm != y.lcm) {
      // As monom_cmp: degree first, then the smaller exponent from the last
      // variable down is the greater monomial.
      const int32_t *ka = keys + static_cast<int64_t>(a) * w;
      const int32_t *kb = keys + static_cast<int64_t>(b) * w;
      if (ka[0] != kb[0]) return ka[0] < kb[0];
      for (int32_t k = 1; k < w; k++)
        if (ka[k] != kb[k]) return ka[k] > kb[k];
      return false;
    }
    if (x.deg != y.deg) return x.deg < y.deg;
    return x.i < y.i;
  });
  for (int32_t r = 0; r < n; r++) sorted[r] = fresh[order[r]];
  std::copy(sorted, sorted + n, fresh);
}

// Criteria M and F on the sorted new pairs of one row; the dead ones keep
// their place, with deg PAIR_DEAD.
static void update_new_criteria(pair *fresh, int32_t n) {
  // The variable masks of the lcms rule out most divisions before they are
  // tried.
  auto *masks = static_cast<uint64_t *>(mem_alloc(sizeof(uint64_t) * static_cast<size_t>(n > 0 ? n : 1)));
  mem_guard masks_held(masks);
  auto *dead = static_cast<bool *>(mem_alloc(sizeof(bool) * static_cast<size_t>(n > 0 ? n : 1)));
  mem_guard dead_held(dead);
  for (int32_t r = 0; r < n; r++) {
    masks[r] = monom_mask(fresh[r].lcm);
    dead[r] = fresh[r].deg == PAIR_DEAD;
  }
  // Criterion M: a live pair whose lcm is a proper multiple of an earlier one.
  for (int32_t r = 1; r < n; r++)
    if (update_criterion_m(fresh, masks, dead, r)) fresh[r].deg = PAIR_DEAD;

  // Criterion F: of the pairs sharing one lcm (they stand together, coprime
  // ones first, then dead, then live by ascending i) only the first live one
  // survives, and none when the group holds a coprime pair.
  for (int32_t k = 0; k < n; k++) {
    if (fresh[k].deg == PAIR_DEAD) continue;
    int32_t lcm = fresh[k].lcm;
    if (fresh[k].deg == PAIR_COPRIME) {
      for (int32_t s = k; s >= 0 && fresh[s].lcm == lcm; s--) fresh[s].deg = PAIR_DEAD;
      for (int32_t s = k + 1; s < n && fresh[s].lcm == lcm; s++) fresh[s].deg = PAIR_DEAD;
      continue;
    }
    for (int32_t s = k - 1; s >= 0 && fresh[s].lcm == lcm; s--) {
      if (fresh[s].deg != PAIR_DEAD) {
        fresh[k].deg = PAIR_DEAD;
        break;
      }
    }
  }
}

namespace {

// The rows of one block: row j becomes element first + j.
struct update_block {
  int32_t first;     // element number of the block's first row
  int32_t rows;      // rows in the block
  int32_t *flagged;  // per element below first + rows: the row that flags it
                     // redundant, rows when none, -1 when flagged before
  pair *fresh;       // the new pairs of row j from offset[j] on
  int64_t *offset;   // rows + 1 offsets into fresh
  bool *refused;     // per row: the store was full while its pairs were made
};

// The new pairs of row j, sorted, with criteria M and F applied.  False
// when the store was full for an lcm (nothing is kept then).  A pair with
// an element flagged redundant before row j is dead from the start, and a
// dead pair takes no part in either criterion (M skips dead pairs, F lets
// only a coprime or a live pair of the same lcm kill), so those pairs are
// left dead at the end of the row's range without their lcms: most
// entries of a long run can be redundant (cyclic-8: 372 live of 1517 in
// grevlex, 993 of 3487 in deglex).
bool update_row_pairs(const update_block &b, int32_t j, bool shared) {
  int32_t n = b.first + j;
  int32_t lm = basis_lead(n);
  pair *fresh = b.fresh + b.offset[j];
  int32_t top = 0;  // the highest degree of an lcm
  int32_t made = 0;
  for (int32_t k = 0; k < n; k++) {
    if (!shared && k + LEADS_AHEAD < n) table_prefetch_record_of(basis_lead(k + LEADS_AHEAD));
    if (b.flagged[k] < j) continue;
    pair &q = fresh[made++];
    q.i = k;
    q.j = n;
    int32_t lk = basis_lead(k);
    q.lcm = shared ? monom_lcm_shared(lk, lm) : monom_lcm(lk, lm);
    if (q.lcm == TABLE_FULL) return false;
    top = std::max(top, monom_tdeg(q.lcm));
    q.deg = monom_coprime(lk, lm) ? PAIR_COPRIME : bdegree != nullptr ? update_pair_degree(k, n, q.lcm) : monom_tdeg(q.lcm);
  }
  std::fill(fresh + made, fresh + n, pair{PAIR_DEAD, 0, 0, n});
  update_sort(fresh, made, top);
  update_new_criteria(fresh, made);
  return true;
}

// Whether criterion B of row j kills the pair q: the new leading monomial
// divides its lcm, and that lcm is not the lcm of the new element with
// either of the pair's two.
bool update_criterion_b(const pair &q, int32_t lm) {
  return monom_divides(q.lcm, lm) && !lcm_is(basis_lead(q.i), lm, q.lcm) && !lcm_is(basis_lead(q.j), lm, q.lcm);
}

}  // namespace

// The redundancy flag of each element below first + rows, as b.flagged.
static void update_flags(update_block &b) {
  runtime_for(b.first + b.rows, UPDATE_GRAIN, [&b](int64_t lo, int64_t hi) {
    for (int64_t k = lo; k < hi; k++) {
      auto e = static_cast<int32_t>(k);
      if (basis_redundant(e)) {
        b.flagged[k] = -1;
        continue;
      }
      int32_t j = e < b.first ? 0 : e - b.first + 1;  // the rows entering after e
      int32_t lk = basis_lead(e);
      for (; j < b.rows; j++)
        if (monom_divides(lk, basis_lead(b.first + j))) break;
      b.flagged[k] = j;
    }
  });
}

// Enters the block's rows (already in the basis as elements first ...,
// unflagged) and returns the number of pairs discarded.
static int64_t update_enter(update_block &b) {
  update_flags(b);

  // Each row's new pairs; a row whose lcms found the store full is made
  // again once the store has grown.
  std::fill(b.refused, b.refused + b.rows, true);
  table_shared([&b] {
    runtime_for(b.rows, 1, [&b](int64_t lo, int64_t hi) {
      for (int64_t j = lo; j < hi; j++)
        if (b.refused[j]) b.refused[j] = !update_row_pairs(b, static_cast<int32_t>(j), runtime_workers() > 1);
    });
    return std::find(b.refused, b.refused + b.rows, true) == b.refused + b.rows;
  });

  // Criterion B: a pair from before the block meets every row of it; a new
  // pair of row j the rows after j.
  int32_t o = pload;
  runtime_for(o, UPDATE_GRAIN, [&b](int64_t lo, int64_t hi) {
    for (int64_t r = lo; r < hi; r++) {
      if (r + PAIRS_AHEAD < hi) __builtin_prefetch(expon + pairs[r + PAIRS_AHEAD].lcm);
      pair &q = pairs[r];
      for (int32_t j = 0; j < b.rows; j++)
        if (update_criterion_b(q, basis_lead(b.first + j))) {
          q.deg = PAIR_DEAD;
          break;
        }
    }
  });
  int64_t made = b.offset[b.rows];
  runtime_for(made, UPDATE_GRAIN, [&b](int64_t lo, int64_t hi) {
    int32_t j = static_cast<int32_t>(std::upper_bound(b.offset, b.offset + b.rows + 1, lo) - b.offset) - 1;
    for (int64_t r = lo; r < hi; r++) {
      while (r >= b.offset[j + 1]) j++;
      pair &q = b.fresh[r];
      if (q.deg < 0) continue;
      for (int32_t later = j + 1; later < b.rows; later++)
        if (update_criterion_b(q, basis_lead(b.first + later))) {
          q.deg = PAIR_DEAD;
          break;
        }
    }
  });

  // Old pairs kept, in order, then each row's kept pairs in turn.
  int32_t kept = 0;
  for (int32_t r = 0; r < o; r++)
    if (pairs[r].deg >= 0) pairs[kept++] = pairs[r];
  for (int64_t r = 0; r < made; r++)
    if (b.fresh[r].deg >= 0) pairs[kept++] = b.fresh[r];
  pload = kept;

  for (int32_t k = 0; k < b.first + b.rows; k++)
    if (b.flagged[k] >= 0 && b.flagged[k] < b.rows) basis[k] |= BASIS_REDUNDANT;
  return static_cast<int64_t>(o) + made - kept;
}

uint64_t *update_gbasis(uint64_t *rows, bool may_stop) {
  phase_clock start = phase_start();
  int64_t discarded = 0;
  step_top = 0;
  int64_t r = list_count(rows);  // rows list_row(rows, 1 .. r) are still the list's
  try {
    while (r >= 1) {
      if (may_stop && run_poll()) {
        for (int64_t k = 1; k <= r; k++) mem_free(list_row(rows, k));
        break;
      }
      // A block: as many rows as keep its new pairs within bounds.
      int64_t count = 0;
      int64_t made = 0;
      while (count < r && count < UPDATE_BLOCK_ROWS && (count == 0 || made + bload + count <= UPDATE_BLOCK_PAIRS)) {
        made += bload + count;
        count++;
      }
      if (bload + count > bsize) {
        int32_t size = bsize;
        while (bload + count > size) size *= 2;
        basis = static_cast<uint64_t *>(mem_realloc(basis, sizeof(uint64_t) * size));
        blead = static_cast<int32_t *>(mem_realloc(blead, sizeof(int32_t) * size));
        if (bdegree != nullptr) bdegree = static_cast<int32_t *>(mem_realloc(bdegree, sizeof(int32_t) * size));
        bsize = size;
      }
      if (pload + made > psize) {
        int64_t size = psize + pload + made;
        pairs = static_cast<pair *>(mem_realloc(pairs, sizeof(pair) * static_cast<size_t>(size)));
        psize = static_cast<int32_t>(size);
      }
      // The block's scratch goes when the block is done or fails.
      auto *flagged = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(bload + count)));
      mem_guard flagged_held(flagged);
      auto *fresh = static_cast<pair *>(mem_alloc(sizeof(pair) * static_cast<size_t>(made > 0 ? made : 1)));
      mem_guard fresh_held(fresh);
      auto *offset = static_cast<int64_t *>(mem_alloc(sizeof(int64_t) * static_cast<size_t>(count + 1)));
      mem_guard offset_held(offset);
      auto *refused = static_cast<bool *>(mem_alloc(sizeof(bool) * static_cast<size_t>(count)));
      mem_guard refused_held(refused);
      update_block b{bload, static_cast<int32_t>(count), flagged, fresh, offset, refused};
      b.offset[0] = 0;
      for (int64_t j = 0; j < count; j++) {
        int32_t *h = list_row(rows, r - j);
        basis_put(bload, h);
        if (bdegree != nullptr) {
          bdegree[bload] = update_row_degree(h);
          step_top = std::max(step_top, bdegree[bload]);
        }
        bload++;  // the row is the basis's from here on
        if (run_recording != nullptr) run_recording->entered(h);
        b.offset[j + 1] = b.offset[j] + b.first + j;
      }
      r -= count;
      discarded += update_enter(b);
    }
  } catch (...) {
    // The rows not taken yet go, and the list with them.
    for (int64_t k = 1; k <= r; k++) mem_free(list_row(rows, k));
    mem_free(rows);
    throw;
  }
  int32_t live = basis_live();
  double sec, cpu;
  phase_stop(start, &sec, &cpu);
  fprintf(stats_out, "update:   %d new, %d polys, %d pairs\n", static_cast<int32_t>(list_count(rows)), live, pload);
  fprintf(stats_out, "update:   %5.3f sec   %5.3f cpu\n", sec, cpu);
  num_useless += discarded;
  update_time += sec;
  update_cput += cpu;
  return rows;
}
