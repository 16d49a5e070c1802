// Pair selection: all pairs whose lcm has the least degree become the rows
// lcm / LM(b) * b of their two elements, one row per distinct multiple.
//
// The degree is the one the store keeps of the lcm: the weighted degree in
// a weighted order, else the total degree; in lex and block orders, which
// do not compare a degree first, the degree of the pair's multiples
// (update.cpp).  The basis comes out right whichever pairs a step
// takes: every pair is taken at some step or removed by a criterion that
// holds in any order (the product criterion and the Gebauer-Moeller
// criteria only use divisibility of lcms), every step reduces its rows
// completely by the basis (the preprocessing walks every term of every row,
// whatever its degree), and each new leading monomial lies outside the
// ideal of the earlier ones, so the steps end.  In an order not compatible
// with the degree a step's reducers may hold terms of higher degree than
// its pairs; nothing below assumes otherwise.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "basis/basis.h"
#include "basis/recorder.h"
#include "host/memory.h"
#include "linalg/row.h"
#include "linalg/runtime.h"
#include "monomials/monom.h"
#include "stats/stats.h"

// Rows made by one block of workers' work.
constexpr int64_t SELECT_GRAIN = 4;

// One multiple of a basis element: lcm / LM(element) * element.
struct select_entry {
  int32_t lcm;
  int32_t element;
  int32_t order;  // position among the entries, to keep first occurrences in order
};

// Removes repeated entries, keeping the first occurrence of each in its
// place; returns the number kept.
static int32_t select_unique(select_entry *entries, int32_t count) {
  auto *sorted = static_cast<select_entry *>(mem_alloc(sizeof(select_entry) * (count > 0 ? count : 1)));
  mem_guard sorted_held(sorted);
  std::copy(entries, entries + count, sorted);
  std::sort(sorted, sorted + count, [](const select_entry &a, const select_entry &b) {
    if (a.lcm != b.lcm) return a.lcm < b.lcm;
    if (a.element != b.element) return a.element < b.element;
    return a.order < b.order;
  });
  // Mark repeats through the order field of the originals.
  for (int32_t r = 1; r < count; r++)
    if (sorted[r].lcm == sorted[r - 1].lcm && sorted[r].element == sorted[r - 1].element)
      entries[sorted[r].order].order = -1;
  int32_t kept = 0;
  for (int32_t r = 0; r < count; r++)
    if (entries[r].order >= 0) entries[kept++] = entries[r];
  return kept;
}

uint64_t *select_pairs() {
  phase_clock start = phase_start();
  int32_t d = INT32_MAX;
  int32_t c = 0;
  for (int32_t r = 0; r < pload; r++) {
    if (pairs[r].deg < d) {
      d = pairs[r].deg;
      c = 0;
    }
    if (pairs[r].deg == d) c++;
  }
  fprintf(stats_out, "select:   %d/%d pairs of degree %d\n", c, pload, d);
  step_degree = d;
  num_reduced += c;

  auto *entries = static_cast<select_entry *>(mem_alloc(sizeof(select_entry) * 2 * static_cast<size_t>(c > 0 ? c : 1)));
  mem_guard entries_held(entries);
  int32_t count = 0;
  for (int32_t r = 0; r < pload; r++) {
    if (pairs[r].deg != d) continue;
    entries[count] = {pairs[r].lcm, pairs[r].i, count};
    count++;
    entries[count] = {pairs[r].lcm, pairs[r].j, count};
    count++;
  }
  int32_t u = select_unique(entries, count);
  fprintf(stats_out, "select:   %d row(s) eliminated\n", 2 * c - u);

  // The rows are made on the workers; one that found the store full is
  // made again once the store has grown.
  uint64_t *rows = list_new(u);
  std::fill(rows + 1, rows + 1 + u, uint64_t{0});
  rows[0] = static_cast<uint64_t>(u + 1);
  try {
    table_shared([entries, rows, u] {
      runtime_for(u, SELECT_GRAIN, [entries, rows](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; r++) {
          if (rows[r + 1] != 0) continue;
          int32_t k = entries[r].element;
          int32_t q = monom_div_shared(entries[r].lcm, basis_lead(k));
          if (q != TABLE_FULL) list_set(rows, r + 1, poly_scale_shared(q, basis_row(k)));
        }
      });
      return std::find(rows + 1, rows + 1 + u, uint64_t{0}) == rows + 1 + u;
    });
  } catch (...) {
    list_free(rows);
    throw;
  }
  if (run_recording != nullptr)
    for (int32_t r = 0; r < u; r++) run_recording->row_made(list_row(rows, r + 1), entries[r].element);

  int32_t kept = 0;
  for (int32_t r = 0; r < pload; r++)
    if (pairs[r].deg != d) pairs[kept++] = pairs[r];
  pload = kept;

  phase_end(start, "select", &select_time, &select_cput);
  num_rowsred += u;
  return rows;
}
