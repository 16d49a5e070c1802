// Multiplying a row by a monomial.
#include "basis/basis.h"
#include "host/memory.h"
#include "linalg/row.h"
#include "monomials/table.h"

// The products are looked up in the store in term order.  Each lookup
// touches three places scattered over a large store (the record of the
// row's monomial, which gives the hash; the slot; the record it names), so
// each is announced some terms ahead, in that order.
constexpr int32_t FACTOR_AHEAD = 2 * 24;  // words: 24 terms
constexpr int32_t SLOT_AHEAD = 2 * 16;
constexpr int32_t RECORD_AHEAD = 2 * 8;

// out[at(k)] = the product of q with the monomial of term k of row, k
// counting words of row (1, 3, 5, ...).
template <bool Shared, typename At>
static bool scale_monomials(int32_t q, const int32_t *row, int32_t *out, At at) {
  const int32_t len = row[ROW_LEN];
  for (int32_t k = 1; k < len; k += 2) {
    // Record addresses afresh: a new product may move the block.
    if (k + FACTOR_AHEAD < len) table_prefetch_record_of(row[k + FACTOR_AHEAD]);
    if (k + SLOT_AHEAD < len) table_prefetch_slot(table_prod_hash(expon + q, expon + row[k + SLOT_AHEAD]));
    if (k + RECORD_AHEAD < len) {
      uint32_t h = table_prod_hash(expon + q, expon + row[k + RECORD_AHEAD]);
      if constexpr (Shared)
        table_prefetch_record_shared(h);
      else
        table_prefetch_record(h);
    }
    int32_t &m = out[at(k)];
    if constexpr (Shared) {
      m = table_insert_prod_shared(expon + q, expon + row[k]);
      if (m == TABLE_FULL) return false;
    } else {
      m = table_insert_prod(expon + q, expon + row[k]);
    }
  }
  return true;
}

int32_t *poly_scale(int32_t q, const int32_t *row) {
  int32_t *out = row_new(row_terms(row));
  mem_guard out_held(out);
  scale_monomials<false>(q, row, out, [](int32_t k) { return k; });
  for (int32_t k = 2; k < row[ROW_LEN]; k += 2) out[k] = row[k];
  return static_cast<int32_t *>(out_held.release());
}

// The multiple shares the element's coefficients.
int32_t *poly_scale_shared(int32_t q, const int32_t *row) {
  int32_t *out = row_new_shared(row);
  // A product that makes the store grow may find no memory.
  mem_guard out_held(out);
  if (!scale_monomials<true>(q, row, out, [](int32_t k) { return ROW_MONOMIALS + (k - 1) / 2; })) return nullptr;
  out[ROW_LEAD] = out[ROW_MONOMIALS];
  return static_cast<int32_t *>(out_held.release());
}
