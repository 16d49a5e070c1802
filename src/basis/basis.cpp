// The basis and pair arrays: set-up and release.
#include "basis/basis.h"

#include <cstdlib>

#include "host/memory.h"
#include "monomials/order.h"

// Keeps the basis and pair arrays as globals with separate load and capacity counts; setup
// allocates them empty, and release also frees the rows the entries point to.
uint64_t *basis;
int32_t bload;
int32_t bsize;
int32_t *blead;
int32_t *bdegree;
int32_t step_degree;
int32_t step_top;
pair *pairs;
int32_t pload;
int32_t psize;

static constexpr int32_t BASIS_INITIAL = 32;
static constexpr int32_t PAIRS_INITIAL = 96;

void basis_setup() {
  symbol_forget();
  bsize = BASIS_INITIAL;
  bload = 0;
  basis = static_cast<uint64_t *>(mem_alloc(sizeof(uint64_t) * bsize));
  blead = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * bsize));
  // In other orders bdegree stays null, so it must not be indexed there.
  bool own = run_order.kind == FORM_LEX || run_order.kind == FORM_BLOCK;
  bdegree = own ? static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * bsize)) : nullptr;
  step_degree = 0;
  step_top = 0;
  psize = PAIRS_INITIAL;
  pload = 0;
  pairs = static_cast<pair *>(mem_alloc(sizeof(pair) * psize));
}

int32_t basis_live() {
  int32_t live = 0;
  for (int32_t k = 0; k < bload; k++) live += basis_redundant(k) ? 0 : 1;
  return live;
}

void basis_free() {
  symbol_forget();
  // Rows go before the array that holds their pointers; basis_row masks off the flag bit, so
  // redundant entries yield the real block address too.
  for (int32_t k = 0; k < bload; k++) mem_free(basis_row(k));
  mem_free(basis);
  mem_free(blead);
  mem_free(bdegree);
  mem_free(pairs);
  basis = nullptr;
  blead = nullptr;
  bdegree = nullptr;
  pairs = nullptr;
  bload = bsize = pload = psize = 0;
}
