// The run's monomial order and monomial arithmetic on store indices.
// Quotients, lcms and products are looked up in the store and added when
// new.
#pragma once

#include <cstdint>

#include "monomials/order.h"
#include "monomials/table.h"

// monom_cmp in the orders other than (weighted) grevlex.
inline int monom_cmp_form(int32_t a, int32_t b) {
  const int32_t *ra = expon + a;
  const int32_t *rb = expon + b;
  return order_form_cmp(run_order, ra, rb, nvars, ra[nvars + REC_TDEG], rb[nvars + REC_TDEG]);
}

// +1 when a is greater, -1 when smaller, 0 when equal, in the run's order.
// In grevlex (and its weighted form) the record's degree first; on equal
// degrees the first difference from the last variable down decides, and
// the smaller exponent there is the greater monomial.
inline int monom_cmp(int32_t a, int32_t b) {
  if (run_order.kind != FORM_DEGREVLEX) return monom_cmp_form(a, b);
  const int32_t *ra = expon + a;
  const int32_t *rb = expon + b;
  if (ra[nvars + REC_TDEG] > rb[nvars + REC_TDEG]) return 1;
  if (ra[nvars + REC_TDEG] < rb[nvars + REC_TDEG]) return -1;
  for (int32_t k = nvars - 1; k >= 0; k--) {
    if (ra[k] < rb[k]) return 1;
    if (ra[k] > rb[k]) return -1;
  }
  return 0;
}

// Index of a / b when b divides a, else 0 (and nothing is added).
int32_t monom_div(int32_t a, int32_t b);
// Whether b divides a; nothing is looked up.
inline bool monom_divides(int32_t a, int32_t b) {
  const int32_t *ra = expon + a;
  const int32_t *rb = expon + b;
  for (int32_t k = 0; k < nvars; k++)
    if (ra[k] < rb[k]) return false;
  return true;
}
// Whether a and b have no variable in common.
inline bool monom_coprime(int32_t a, int32_t b) {
  const int32_t *ra = expon + a;
  const int32_t *rb = expon + b;
  for (int32_t k = 0; k < nvars; k++)
    if (ra[k] != 0 && rb[k] != 0) return false;
  return true;
}
// monom_div for the workers of a parallel phase (see table_share); may be
// TABLE_FULL.
int32_t monom_div_shared(int32_t a, int32_t b);
// Index of lcm(a, b).
int32_t monom_lcm(int32_t a, int32_t b);
// monom_lcm for the workers of a parallel phase; may be TABLE_FULL.
inline int32_t monom_lcm_shared(int32_t a, int32_t b) { return table_insert_lcm_shared(expon + a, expon + b); }
// The variables with a positive exponent, folded into 64 bits (variable k
// sets bit k mod 64).  When mask(b) has a bit that mask(a) lacks, b does not
// divide a: a cheap test before a division.
inline uint64_t monom_mask(int32_t m) {
  const int32_t *r = expon + m;
  uint64_t mask = 0;
  for (int32_t k = 0; k < nvars; k++)
    if (r[k] > 0) mask |= 1ULL << (k & 63);
  return mask;
}
