// The basis update: new rows enter the basis, each forms a pair with every
// earlier element, and the pairs are pruned with the product criterion and
// the Gebauer-Moeller criteria B (old pairs), M and F (new pairs).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "basis/basis.h"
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

// Takes row h into the basis; returns the number of pairs discarded.
static int64_t update_row(int32_t *h) {
  int32_t lm = h[ROW_LEAD];
  if (bload == bsize) {
    bsize = 2 * bload;
    basis = static_cast<uint64_t *>(realloc(basis, sizeof(uint64_t) * bsize));
  }
  int32_t n = bload;
  int32_t o = pload;
  if (n + o > psize) {
    psize += n + o;
    pairs = static_cast<pair *>(realloc(pairs, sizeof(pair) * psize));
  }
  basis[n] = reinterpret_cast<uint64_t>(h);

  pair *fresh = pairs + o;
  for (int32_t k = 0; k < n; k++) {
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

  // Criterion B, while fresh[k] is still the pair of element k.
  for (int32_t r = 0; r < o; r++) {
    pair &q = pairs[r];
    if (q.lcm != fresh[q.i].lcm && q.lcm != fresh[q.j].lcm && monom_div(q.lcm, lm) != 0) q.deg = PAIR_DEAD;
  }

  std::sort(fresh, fresh + n, [](const pair &a, const pair &b) { return update_cmp(&a, &b) < 0; });

  // Criterion M: a live pair whose lcm is a proper multiple of an earlier one.
  // The variable masks of the lcms rule out most divisions before they are
  // tried; a division that fails adds nothing, so skipping it changes nothing.
  auto *masks = static_cast<uint64_t *>(malloc(sizeof(uint64_t) * static_cast<size_t>(n > 0 ? n : 1)));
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
  free(masks);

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

  for (int32_t k = 0; k < n; k++)
    if (!basis_redundant(k) && monom_div(basis_lead(k), lm) != 0) basis[k] |= BASIS_REDUNDANT;
  bload = n + 1;
  return static_cast<int64_t>(o + n) - kept;
}

uint64_t *update_gbasis(uint64_t *rows) {
  phase_clock start = phase_start();
  int64_t discarded = 0;
  for (int64_t r = list_count(rows); r >= 1; r--) discarded += update_row(list_row(rows, r));
  int32_t live = basis_live();
  double sec, cpu;
  phase_stop(start, &sec, &cpu);
  printf("update:   %d new, %d polys, %d pairs\n", static_cast<int32_t>(list_count(rows)), live, pload);
  printf("update:   %5.3f sec   %5.3f cpu\n", sec, cpu);
  num_useless += discarded;
  update_time += sec;
  update_cput += cpu;
  return rows;
}
