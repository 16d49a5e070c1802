// The main iteration and the final inter-reduction.
//
// One step: select the pairs of least degree, complete the rows with
// reducers, number the columns, reduce the matrix, turn columns back into
// monomials, keep the rows with new leading monomials and update the basis.
#include <cstdio>
#include <cstdlib>

#include "basis/basis.h"
#include "basis/recorder.h"
#include "host/host.h"
#include "host/memory.h"
#include "linalg/matrix.h"
#include "linalg/polmat.h"
#include "linalg/row.h"
#include "linalg/runtime.h"
#include "monomials/monom.h"
#include "stats/stats.h"

run_recorder *run_recording;

// Abort with the step's rows still held: release them, the list and the map,
// then the run state.
static void gbasis_abort(uint64_t *rows, int32_t *map, bool stopped) {
  if (rows != nullptr)
    for (int64_t i = 1; i <= list_count(rows); i++) mem_free(list_row(rows, i));
  if (stopped) fputs("computation aborted\n", stats_out);
  mem_free(rows);
  mem_free(map);
  basis_free();
  table_free();
}

constexpr int64_t NEW_ROWS_GRAIN = 1024;  // rows per block of the workers' loop

// Keeps the rows whose leading monomial has no reducer in the basis: for
// those the preprocessing left rscan at bload.
static uint64_t *gbasis_new_rows(uint64_t *rows) {
  // The others are released on the workers (most rows of a step go).
  runtime_for(list_count(rows), NEW_ROWS_GRAIN, [rows](int64_t b, int64_t e) {
    for (int64_t i = 1 + b; i < 1 + e; i++) {
      int32_t *row = list_row(rows, i);
      if (monom_rscan(row[ROW_LEAD]) == bload) continue;
      mem_free(row);
      rows[i] = 0;
    }
  });
  int64_t kept = 0;
  for (int64_t i = 1; i <= list_count(rows); i++)
    if (rows[i] != 0) rows[++kept] = rows[i];
  rows[0] = static_cast<uint64_t>(kept + 1);
  return static_cast<uint64_t *>(mem_realloc(rows, sizeof(uint64_t) * static_cast<size_t>(kept + 1)));
}

// Assembly and reduction of a step's matrix.  Out of memory, each releases
// what the step holds at that point (the list, then the map too) before the
// exception goes on; the recorder's look at the reduced rows likewise.
static int32_t *gbasis_assemble(uint64_t *rows, symbol_monomials monomials) {
  try {
    if (monomials.list != nullptr) return polmat_matrix_of(rows, monomials.list, monomials.count);
    return polmat_matrix(rows);
  } catch (...) {
    list_free(rows);
    throw;
  }
}

static uint64_t *gbasis_eliminate(uint64_t *rows, int32_t *map, int32_t p, int32_t how) {
  try {
    return matrix_ref(rows, p, how);  // releases its list when it fails
  } catch (...) {
    mem_free(map);
    throw;
  }
}

static void gbasis_record_matrix(uint64_t *rows, int32_t *map) {
  try {
    if (run_recording != nullptr) run_recording->matrix_end(rows);
  } catch (...) {
    list_free(rows);
    mem_free(map);
    throw;
  }
}

iterate_status gbasis_iterate(int32_t p) {
  // Every new degree comes from the lcm of a pair, made by the basis update.
  if (table_overflow) {
    gbasis_abort(nullptr, nullptr, false);
    return ITERATE_OVERFLOW;
  }
  for (int32_t step = 1; pload > 0; step++) {
    fputs("-------\n", stats_out);
    fprintf(stats_out, "STEP %d\n", step);
    fprintf(stats_out, "gbasis:   block=%.1f MB, table=%.1f MB\n", eload * 4.0 * (1.0 / 1024) * (1.0 / 1024),
           tsize * 4.0 * (1.0 / 1024) * (1.0 / 1024));
    fprintf(stats_out, "gbasis:   %d/%d polynomials in basis\n", basis_live(), bload);
    // Out of memory, each phase releases what it was given or made and the
    // exception goes on to the entry, which releases the run state.  The
    // phases that return a list release their list; the others leave it here.
    uint64_t *rows = select_pairs();
    symbol_monomials monomials;
    rows = symbol_prepro(rows, true, &monomials);
    int32_t *map = gbasis_assemble(rows, monomials);
    int64_t c0 = static_cast<int64_t>(rows[0]);
    if (run_stopped()) {
      gbasis_abort(rows, map, true);
      return ITERATE_STOPPED;
    }
    rows = gbasis_eliminate(rows, map, p, MATRIX_PARALLEL);
    num_zerored += c0 - static_cast<int64_t>(rows[0]);
    if (run_stopped()) {
      gbasis_abort(rows, map, true);
      return ITERATE_STOPPED;
    }
    gbasis_record_matrix(rows, map);
    rows = polmat_poly(map, rows);
    mem_free(map);
    try {
      rows = gbasis_new_rows(rows);
    } catch (...) {
      list_free(rows);
      throw;
    }
    update_gbasis(rows, true);
    mem_free(rows);
    if (run_stopped()) {
      gbasis_abort(nullptr, nullptr, true);
      return ITERATE_STOPPED;
    }
    if (table_overflow) {
      gbasis_abort(nullptr, nullptr, false);
      return ITERATE_OVERFLOW;
    }
  }
  return ITERATE_DONE;
}

extern "C" GBASIS_API uint64_t *gbasis_export(void) {
  uint64_t *rows = list_new(bload);
  try {
    for (int32_t k = 0; k < bload; k++)
      if (!basis_redundant(k)) {
        int32_t *row = row_copy(basis_row(k));
        rows[0]++;
        list_set(rows, list_count(rows), row);
        if (run_recording != nullptr) run_recording->row_made(row, k);
      }
  } catch (...) {
    list_free(rows);
    throw;
  }
  return rows;
}

extern "C" GBASIS_API uint64_t *gbasis_reduce(uint64_t *rows, int32_t p) {
  phase_clock start = phase_start();
  fputs("-------\n", stats_out);
  symbol_monomials monomials;
  rows = symbol_prepro(rows, false, &monomials);
  int32_t *map = gbasis_assemble(rows, monomials);
  rows = gbasis_eliminate(rows, map, p, MATRIX_TAILS);
  gbasis_record_matrix(rows, map);
  rows = polmat_poly(map, rows);
  mem_free(map);
  // Rows come in ascending order of leading monomial, so a divisor of a
  // row's leading monomial is always among the rows before it; a row is
  // retained when none of them has one (a divisor among the rows left out
  // has a divisor among those retained), which the workers decide side by
  // side.
  int64_t n = list_count(rows);
  mem_vector<uint8_t> retained;
  try {
    retained.assign(static_cast<size_t>(n) + 1, 1);
  } catch (...) {
    list_free(rows);
    throw;
  }
  runtime_for(n, 16, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin + 1; i <= end; i++)
      for (int64_t r = 1; r < i; r++)
        if (monom_divides(list_row(rows, i)[ROW_LEAD], list_row(rows, r)[ROW_LEAD])) {
          retained[static_cast<size_t>(i)] = 0;
          break;
        }
  });
  int64_t kept = 0;
  for (int64_t i = 1; i <= n; i++) {
    int32_t *row = list_row(rows, i);
    if (retained[static_cast<size_t>(i)] != 0)
      list_set(rows, ++kept, row);
    else
      mem_free(row);
  }
  rows[0] = static_cast<uint64_t>(kept + 1);
  if (run_recording != nullptr) run_recording->retained(rows);
  phase_end(start, "reduce", &reduce_time, &reduce_cput);
  return rows;
}
