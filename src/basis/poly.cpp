// Multiplying a row by a monomial.
#include "basis/basis.h"
#include "linalg/row.h"
#include "monomials/table.h"

int32_t *poly_scale(int32_t q, const int32_t *row) {
  int32_t *out = row_new(row_terms(row));
  for (int32_t k = 1; k < row[ROW_LEN]; k += 2) {
    // Record addresses afresh: a new product may move the block.
    out[k] = table_insert_prod(expon + q, expon + row[k]);
    out[k + 1] = row[k + 1];
  }
  return out;
}
