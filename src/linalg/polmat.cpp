// Matrix assembly.  The marks of the monomial store serve both as the set of
// monomials already collected and as the translation from monomial to column.
#include "linalg/polmat.h"

#include <algorithm>
#include <cstdlib>

#include "host/memory.h"
#include "linalg/row.h"
#include "monomials/monom.h"
#include "stats/stats.h"

extern "C" GBASIS_API int polmat_cmp(const void *a, const void *b) {
  return monom_cmp(*static_cast<const int32_t *>(a), *static_cast<const int32_t *>(b));
}

extern "C" GBASIS_API int32_t *polmat_matrix(uint64_t *rows) {
  phase_clock start = phase_start();
  // No matrix holds more distinct monomials than the store has records.
  auto *map = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(eload / record_size())));
  int32_t ncols = 0;
  int64_t n = list_count(rows);
  for (int64_t i = 1; i <= n; i++) {
    const int32_t *row = list_row(rows, i);
    for (int32_t k = 1; k < row[ROW_LEN]; k += 2) {
      int32_t m = row[k];
      if (monom_mark(m) == 0) {
        monom_mark(m) = 1;
        map[ncols++] = m;
      }
    }
  }
  try {
    map = static_cast<int32_t *>(mem_realloc(map, sizeof(int32_t) * static_cast<size_t>(ncols > 0 ? ncols : 1)));
  } catch (...) {
    mem_free(map);
    throw;
  }
  // The indices are distinct, so the order is total.
  std::sort(map, map + ncols, [](int32_t a, int32_t b) { return monom_cmp(a, b) < 0; });
  for (int32_t c = 0; c < ncols; c++) monom_mark(map[c]) = c;
  for (int64_t i = 1; i <= n; i++) {
    int32_t *row = list_row(rows, i);
    for (int32_t k = 1; k < row[ROW_LEN]; k += 2) row[k] = monom_mark(row[k]);
  }
  phase_end(start, "polmat", &polmat_time, &polmat_cput);
  return map;
}

extern "C" GBASIS_API uint64_t *polmat_poly(int32_t *map, uint64_t *rows) {
  phase_clock start = phase_start();
  int32_t maxcol = -1;
  int64_t n = list_count(rows);
  for (int64_t i = 1; i <= n; i++) {
    int32_t *row = list_row(rows, i);
    maxcol = std::max(maxcol, row[ROW_LEAD]);
    for (int32_t k = 1; k < row[ROW_LEN]; k += 2) row[k] = map[row[k]];
  }
  for (int32_t c = 0; c <= maxcol; c++) monom_mark(map[c]) = 0;
  phase_end(start, "polmat", &polmat_time, &polmat_cput);
  return rows;
}
