// Sorting many monomials in the run's order.
//
// Comparing two monomials walks their exponents, in records scattered over
// the store.  In the orders that compare a degree first (grevlex, deglex and
// their weighted forms), when the degree and the exponents fit in a few bits
// each, a monomial becomes one integer instead, ordered as the monomials
// are: the degree in the highest field, then for grevlex the last
// variable's exponent subtracted from the largest value of a field (the
// smaller exponent there is the greater monomial), and so on down to
// variable 0; for deglex the exponents of variable 0 up to the last.
// Sorting such integers, with whatever else breaks ties in the bits below,
// compares two words at most.  Lex and block orders have no key: their
// monomials are compared.
#pragma once

#include <bit>
#include <cstdint>

#include "monomials/order.h"
#include "monomials/table.h"

using monom_key = unsigned __int128;

// The bits of a field for monomials of degree at most max_degree (every
// exponent is at most the degree, weighted or not), or 0 when their keys
// would pass bits or the order has none.
inline int monom_key_width(int32_t max_degree, int bits) {
  if (run_order.kind != FORM_DEGREVLEX && run_order.kind != FORM_DEGLEX) return 0;
  int width = static_cast<int>(std::bit_width(static_cast<uint32_t>(max_degree > 1 ? max_degree : 1)));
  return static_cast<int64_t>(width) * (nvars + 1) <= bits ? width : 0;
}

// The key of m, in width-bit fields.
inline monom_key monom_key_of(int32_t m, int width) {
  const int32_t *r = expon + m;
  const auto field = static_cast<uint32_t>((uint64_t{1} << width) - 1);
  monom_key key = static_cast<uint32_t>(r[nvars + REC_TDEG]);
  if (run_order.kind == FORM_DEGLEX) {
    for (int32_t k = 0; k < nvars; k++) key = key << width | static_cast<uint32_t>(r[k]);
    return key;
  }
  for (int32_t k = nvars - 1; k >= 0; k--) key = key << width | (field - static_cast<uint32_t>(r[k]));
  return key;
}

// Puts the n distinct monomials of ms in increasing order, or decreasing
// when decreasing is set, on the workers; none has a degree above
// max_degree.  Callers take it from the leading monomials of their rows:
// in the orders with keys a row's leading monomial has its highest degree
// (in lex and block orders a later term may have a higher one, but there
// the bound is not used).
void monom_sort(int32_t *ms, int64_t n, int32_t max_degree, bool decreasing);
