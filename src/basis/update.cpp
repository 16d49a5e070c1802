// The basis update: new rows enter the basis, each forms a pair with every
// earlier element, and the pairs are pruned with the product criterion and
// the Gebauer-Moeller criteria B (old pairs), M and F (new pairs).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "basis/basis.h"
#include "basis/recorder.h"
#include "host/memory.h"
#include "linalg/row.h"
#include "linalg/runtime.h"
#include "linalg/staging.h"
#include "monomials/monom.h"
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

// Hash of lcm(a, b), from the exponents, without looking it up.
static uint32_t lcm_hash(int32_t a, int32_t b) {
  const int32_t *ra = expon + a;
  const int32_t *rb = expon + b;
  uint32_t h = 0;
  for (int32_t k = 0; k < nvars; k++) h += trand[k] * static_cast<uint32_t>(ra[k] > rb[k] ? ra[k] : rb[k]);
  return h;
}

// Loops over at least this many pairs or entries run on the workers.  A
// worker's store lookup that finds the store full is left to the calling
// thread, which redoes it afterwards with the store's serial functions.
constexpr int64_t UPDATE_PARALLEL_MIN = 1024;
constexpr int64_t UPDATE_GRAIN = 256;

// Runs item(i, shared) for i in [0, n): on the workers when n is large
// enough (shared true; an item returns false when the store refused it),
// otherwise in order on the calling thread.
template <class Item>
static void update_loop(int64_t n, Item item) {
  if (n < UPDATE_PARALLEL_MIN || runtime_workers() == 1) {
    for (int64_t i = 0; i < n; i++) item(i, false);
    return;
  }
  staging refused;
  refused.open();
  table_share();
  runtime_for(n, UPDATE_GRAIN, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; i++)
      if (!item(i, true)) refused.push(static_cast<int32_t>(i));
  });
  int64_t r = refused.size();
  if (r == 0) return;
  auto *again = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(r)));
  mem_guard again_held(again);
  refused.gather(again);
  std::sort(again, again + r);
  for (int64_t k = 0; k < r; k++) item(again[k], false);
}

// The pair of element k with the new element n of leading monomial lm.
static bool update_new_pair(pair &q, int32_t k, int32_t n, int32_t lm, bool shared) {
  q.i = k;
  q.j = n;
  int32_t lk = basis_lead(k);
  q.lcm = shared ? monom_lcm_shared(lk, lm) : monom_lcm(lk, lm);
  if (q.lcm == TABLE_FULL) return false;
  if (basis_redundant(k))
    q.deg = PAIR_DEAD;
  else
    q.deg = monom_coprime(lk, lm) ? PAIR_COPRIME : monom_tdeg(q.lcm);
  return true;
}

// The pairs of the new element n with every earlier one, on the calling
// thread: the lcm and the product of each new pair are looked up in a
// store much larger than the caches, so every lookup is announced some
// pairs ahead (the leading monomial's record, the slot, then the record the
// slot names).  The tests of the criteria below look nothing up.
static void update_new_pairs_serial(pair *fresh, int32_t n, int32_t lm) {
  uint32_t ahead[PAIRS_AHEAD];
  for (int32_t k = 0; k < n; k++) {
    if (k + LEADS_AHEAD < n) table_prefetch_record_of(basis_lead(k + LEADS_AHEAD));
    int32_t a = k + PAIRS_AHEAD;  // announced now
    if (a < n) {
      ahead[a % PAIRS_AHEAD] = lcm_hash(basis_lead(a), lm);
      table_prefetch_slot(ahead[a % PAIRS_AHEAD]);
    }
    int32_t b = k + PAIRS_AHEAD / 2;  // its slot has arrived: fetch the record
    if (b >= PAIRS_AHEAD && b < n) table_prefetch_record(ahead[b % PAIRS_AHEAD]);
    update_new_pair(fresh[k], k, n, lm, false);
  }
}

// Criterion M for the sorted new pair r: killed when a pair before it that
// was live before this criterion ran (dead[] holds that) has an lcm that
// properly divides its own.  A pair the criterion itself kills has a killer
// that also divides every multiple of its lcm, so reading the statuses from
// before the criterion gives the same pairs as reading them as it goes, and
// the pairs can be tested independently.
static bool update_criterion_m(const pair *fresh, const uint64_t *masks, const bool *dead, int32_t r) {
  if (fresh[r].deg < 0) return false;
  for (int32_t s = 0; s < r; s++) {
    if (dead[s] || fresh[s].lcm == fresh[r].lcm || (masks[s] & ~masks[r]) != 0) continue;
    if (monom_divides(fresh[r].lcm, fresh[s].lcm)) return true;
  }
  return false;
}

// Sorts the new pairs by update_cmp.  The lcms' records lie scattered over
// the store; their degrees and exponents are first copied side by side, last
// variable first, so that the comparisons read one compact array.
static void update_sort(pair *fresh, int32_t n) {
  if (n < 2) return;
  const int32_t w = nvars + 1;
  auto *keys = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(n) * static_cast<size_t>(w)));
  mem_guard keys_held(keys);
  auto *order = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(n)));
  mem_guard order_held(order);
  auto *sorted = static_cast<pair *>(mem_alloc(sizeof(pair) * static_cast<size_t>(n)));
  mem_guard sorted_held(sorted);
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

// Takes row h into the basis; returns the number of pairs discarded.
static int64_t update_row(int32_t *h) {
  int32_t lm = h[ROW_LEAD];
  int32_t n = bload;
  int32_t o = pload;
  try {
    if (bload == bsize) {
      basis = static_cast<uint64_t *>(mem_realloc(basis, sizeof(uint64_t) * 2 * bsize));
      blead = static_cast<int32_t *>(mem_realloc(blead, sizeof(int32_t) * 2 * bsize));
      bsize = 2 * bload;
    }
    if (n + o > psize) {
      pairs = static_cast<pair *>(mem_realloc(pairs, sizeof(pair) * (psize + n + o)));
      psize += n + o;
    }
  } catch (...) {
    mem_free(h);  // not the basis's yet
    throw;
  }
  basis_put(n, h);
  bload = n + 1;  // the row is the basis's from here on
  if (run_recording != nullptr) run_recording->entered(h);

  pair *fresh = pairs + o;
  if (n < UPDATE_PARALLEL_MIN || runtime_workers() == 1)
    update_new_pairs_serial(fresh, n, lm);
  else
    update_loop(n, [fresh, n, lm](int64_t k, bool shared) {
      return update_new_pair(fresh[k], static_cast<int32_t>(k), n, lm, shared);
    });

  // Criterion B, while fresh[k] is still the pair of element k.  The lcm
  // records are scattered over the store: they are fetched some pairs ahead.
  runtime_for(o, UPDATE_GRAIN * (o >= UPDATE_PARALLEL_MIN ? 1 : UPDATE_PARALLEL_MIN), [fresh, lm, o](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; r++) {
      if (r + PAIRS_AHEAD < o) __builtin_prefetch(expon + pairs[r + PAIRS_AHEAD].lcm);
      pair &q = pairs[r];
      if (q.lcm != fresh[q.i].lcm && q.lcm != fresh[q.j].lcm && monom_divides(q.lcm, lm)) q.deg = PAIR_DEAD;
    }
  });

  update_sort(fresh, n);

  // Criterion M: a live pair whose lcm is a proper multiple of an earlier one.
  // The variable masks of the lcms rule out most divisions before they are
  // tried; a division that fails adds nothing, so skipping it changes nothing.
  auto *masks = static_cast<uint64_t *>(mem_alloc(sizeof(uint64_t) * static_cast<size_t>(n > 0 ? n : 1)));
  mem_guard masks_held(masks);
  auto *dead = static_cast<bool *>(mem_alloc(sizeof(bool) * static_cast<size_t>(n > 0 ? n : 1)));
  mem_guard dead_held(dead);
  for (int32_t r = 0; r < n; r++) {
    masks[r] = monom_mask(fresh[r].lcm);
    dead[r] = fresh[r].deg == PAIR_DEAD;
  }
  runtime_for(n, UPDATE_GRAIN * (n >= UPDATE_PARALLEL_MIN ? 1 : UPDATE_PARALLEL_MIN), [fresh, masks, dead](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; r++)
      if (update_criterion_m(fresh, masks, dead, static_cast<int32_t>(r))) fresh[r].deg = PAIR_DEAD;
  });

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

  // Stable compaction of old and new pairs.
  int32_t kept = 0;
  for (int32_t r = 0; r < o + n; r++)
    if (pairs[r].deg >= 0) pairs[kept++] = pairs[r];
  pload = kept;

  for (int32_t k = 0; k < n; k++) {
    if (k + LEADS_AHEAD < n) table_prefetch_record_of(basis_lead(k + LEADS_AHEAD));
    if (!basis_redundant(k) && monom_divides(basis_lead(k), lm)) basis[k] |= BASIS_REDUNDANT;
  }
  return static_cast<int64_t>(o + n) - kept;
}

uint64_t *update_gbasis(uint64_t *rows) {
  phase_clock start = phase_start();
  int64_t discarded = 0;
  for (int64_t r = list_count(rows); r >= 1; r--) {
    try {
      discarded += update_row(list_row(rows, r));
    } catch (...) {
      // The rows not taken yet go, and the list with them.
      for (int64_t k = 1; k < r; k++) mem_free(list_row(rows, k));
      mem_free(rows);
      throw;
    }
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
