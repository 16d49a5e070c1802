// Symbolic preprocessing: for every monomial below a leading term of the
// list, the multiple of the first live basis element whose leading monomial
// divides it is appended, and appended rows are walked in turn.
//
// rscan of a monomial: no live entry below it has a leading monomial that
// divides the monomial, so the search resumes there from call to call.
#include <cstdlib>

#include "basis/basis.h"
#include "basis/recorder.h"
#include "host/host.h"
#include "host/memory.h"
#include "linalg/row.h"
#include "monomials/monom.h"
#include "stats/stats.h"

uint64_t *symbol_prepro(uint64_t *rows, bool may_stop) {
  phase_clock start = phase_start();
  int64_t count = static_cast<int64_t>(rows[0]);
  int64_t capacity = count;
  try {
    if (count > 1) {
      // Degree and variable mask of every leading monomial of the basis: an
      // entry that fails either test cannot divide, and its division (which
      // would add nothing) is not tried.
      auto *lead_mask = static_cast<uint64_t *>(mem_alloc(sizeof(uint64_t) * static_cast<size_t>(bload > 0 ? bload : 1)));
      mem_guard lead_mask_held(lead_mask);
      auto *lead_deg = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(bload > 0 ? bload : 1)));
      mem_guard lead_deg_held(lead_deg);
      for (int32_t l = 0; l < bload; l++) {
        lead_mask[l] = monom_mask(basis_lead(l));
        lead_deg[l] = monom_tdeg(basis_lead(l));
      }
      for (int64_t i = 1; i < count; i++) monom_mark(list_row(rows, i)[ROW_LEAD]) = 1;
      for (int64_t i = 1; i < count; i++) {
        // A stop asked for here ends the step after this phase.
        if (may_stop && (i & 1023) == 0 && run_poll()) break;
        // The list may move while this row is walked; the row does not.
        const int32_t *row = list_row(rows, i);
        for (int32_t k = 3; k < row[ROW_LEN]; k += 2) {
          int32_t m = row[k];
          if (monom_mark(m) != 0) continue;
          monom_mark(m) = 1;
          int32_t l = monom_rscan(m);
          uint64_t m_mask = l < bload ? monom_mask(m) : 0;
          int32_t m_deg = monom_tdeg(m);
          for (; l < bload; l++) {
            if (basis_redundant(l) || lead_deg[l] > m_deg || (lead_mask[l] & ~m_mask) != 0) continue;
            int32_t q = monom_div(m, basis_lead(l));
            if (q == 0) continue;
            monom_rscan(m) = l;
            // Room first, so that a reducer is in the list as soon as it exists.
            if (count == capacity) {
              rows = static_cast<uint64_t *>(mem_realloc(rows, sizeof(uint64_t) * static_cast<size_t>(2 * count)));
              capacity = 2 * count;
            }
            int32_t *reducer = poly_scale(q, basis_row(l));
            list_set(rows, count, reducer);
            count++;
            if (run_recording != nullptr) run_recording->row_made(reducer, l);
            break;
          }
          if (l >= bload) monom_rscan(m) = bload;
        }
      }
      for (int64_t i = 1; i < count; i++) {
        const int32_t *row = list_row(rows, i);
        for (int32_t k = 1; k < row[ROW_LEN]; k += 2) monom_mark(row[k]) = 0;
      }
    }
    rows = static_cast<uint64_t *>(mem_realloc(rows, sizeof(uint64_t) * static_cast<size_t>(count)));
  } catch (...) {
    // The list and the reducers made so far go with the step.
    rows[0] = static_cast<uint64_t>(count);
    list_free(rows);
    throw;
  }
  rows[0] = static_cast<uint64_t>(count);
  phase_end(start, "symbol", &symbol_time, &symbol_cput);
  return rows;
}
