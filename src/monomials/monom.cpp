// Quotient and lcm of monomials.  Both build the result exponents in a
// scratch area of the call and look them up with one table_insert.
#include "monomials/monom.h"

// Exponent vectors up to this many variables live on the stack; beyond it the
// store's run scratch (allocated once per run) holds them.
static constexpr int32_t MONOM_STACK_VARS = 256;

int32_t monom_div(int32_t a, int32_t b) {
  int32_t local[MONOM_STACK_VARS];
  int32_t *q = nvars <= MONOM_STACK_VARS ? local : table_scratch;
  const int32_t *ra = expon + a;
  const int32_t *rb = expon + b;
  for (int32_t k = 0; k < nvars; k++) {
    q[k] = ra[k] - rb[k];
    if (q[k] < 0) return 0;
  }
  return table_insert(q);
}

int32_t monom_div_shared(int32_t a, int32_t b) {
  const int32_t *ra = expon + a;
  const int32_t *rb = expon + b;
  for (int32_t k = 0; k < nvars; k++)
    if (ra[k] < rb[k]) return 0;
  return table_insert_quot_shared(ra, rb);
}

int32_t monom_lcm(int32_t a, int32_t b) {
  int32_t local[MONOM_STACK_VARS];
  int32_t *l = nvars <= MONOM_STACK_VARS ? local : table_scratch;
  const int32_t *ra = expon + a;
  const int32_t *rb = expon + b;
  for (int32_t k = 0; k < nvars; k++) l[k] = ra[k] > rb[k] ? ra[k] : rb[k];
  return table_insert(l);
}
