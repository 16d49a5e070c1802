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
  // The lcm and the product of each new pair are looked up in a store much
  // larger than the caches: every lookup is announced some pairs ahead (the
  // leading monomial's record, the slot, then the record the slot names).
  uint32_t ahead_lcm[PAIRS_AHEAD];
  uint32_t ahead_prod[PAIRS_AHEAD];
  for (int32_t k = 0; k < n; k++) {
    if (k + LEADS_AHEAD < n) table_prefetch_record_of(basis_lead(k + LEADS_AHEAD));
    int32_t a = k + PAIRS_AHEAD;  // announced now
    if (a < n) {
      uint32_t &hl = ahead_lcm[a % PAIRS_AHEAD];
      uint32_t &hp = ahead_prod[a % PAIRS_AHEAD];
      hl = lcm_hash(basis_lead(a), lm);
      hp = table_prod_hash(expon + basis_lead(a), expon + lm);
      table_prefetch_slot(hl);
      table_prefetch_slot(hp);
    }
    int32_t b = k + PAIRS_AHEAD / 2;  // its slot has arrived: fetch the record
    if (b >= PAIRS_AHEAD && b < n) {
      table_prefetch_record(ahead_lcm[b % PAIRS_AHEAD]);
      table_prefetch_record(ahead_prod[b % PAIRS_AHEAD]);
    }
    pair &q = fresh[k];
    q.i = k;
    q.j = n;
    int32_t lk = basis_lead(k);
    q.lcm = monom_lcm(lk, lm);
    if (basis_redundant(k)) {
      q.deg = PAIR_DEAD;
    } else {
      // Coprime leading monomials: their product is their lcm.
      int32_t prod = table_insert_prod(expon + lk, expon + lm);
      q.deg = prod == q.lcm ? PAIR_COPRIME : monom_tdeg(q.lcm);
    }
  }

  // Criterion B, while fresh[k] is still the pair of element k.  The lcm
  // records are scattered over the store: they are fetched some pairs ahead.
  for (int32_t r = 0; r < o; r++) {
    if (r + PAIRS_AHEAD < o) __builtin_prefetch(expon + pairs[r + PAIRS_AHEAD].lcm);
    pair &q = pairs[r];
    if (q.lcm != fresh[q.i].lcm && q.lcm != fresh[q.j].lcm && monom_div(q.lcm, lm) != 0) q.deg = PAIR_DEAD;
  }

  std::sort(fresh, fresh + n, [](const pair &a, const pair &b) { return update_cmp(&a, &b) < 0; });

  // Criterion M: a live pair whose lcm is a proper multiple of an earlier one.
  // The variable masks of the lcms rule out most divisions before they are
  // tried; a division that fails adds nothing, so skipping it changes nothing.
  auto *masks = static_cast<uint64_t *>(mem_alloc(sizeof(uint64_t) * static_cast<size_t>(n > 0 ? n : 1)));
  mem_guard masks_held(masks);
  for (int32_t r = 0; r < n; r++) masks[r] = monom_mask(fresh[r].lcm);
  for (int32_t r = 1; r < n; r++) {
    if (fresh[r].deg < 0) continue;
    for (int32_t s = 0; s < r; s++) {
      if (fresh[s].deg != PAIR_DEAD && fresh[s].lcm != fresh[r].lcm && (masks[s] & ~masks[r]) == 0 &&
          monom_div(fresh[r].lcm, fresh[s].lcm) != 0) {
        fresh[r].deg = PAIR_DEAD;
        break;
      }
    }
  }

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
    if (!basis_redundant(k) && monom_div(basis_lead(k), lm) != 0) basis[k] |= BASIS_REDUNDANT;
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
