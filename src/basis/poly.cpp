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

template <bool Shared>
static int32_t *scale(int32_t q, const int32_t *row) {
  const int32_t len = row[ROW_LEN];
  int32_t *out = row_new(row_terms(row));
  // A product that makes the store grow may find no memory.
  mem_guard out_held(out);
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
    if constexpr (Shared) {
      out[k] = table_insert_prod_shared(expon + q, expon + row[k]);
      if (out[k] == TABLE_FULL) return nullptr;
    } else {
      out[k] = table_insert_prod(expon + q, expon + row[k]);
    }
    out[k + 1] = row[k + 1];
  }
  return static_cast<int32_t *>(out_held.release());
}

int32_t *poly_scale(int32_t q, const int32_t *row) { return scale<false>(q, row); }
int32_t *poly_scale_shared(int32_t q, const int32_t *row) { return scale<true>(q, row); }
