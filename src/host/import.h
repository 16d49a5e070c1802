// Polynomial import: host polynomials (packed, sum or single term) become
// rows of (monomial index, coefficient) pairs in decreasing monomial order,
// with coefficients reduced into [0, p) and equal monomials merged.
#pragma once

#include <cstdint>

extern uint64_t vlist;  // the run's variables sequence (a host object)

// Fills e (nvars exponents) from term t and returns its coefficient word; a
// word that is not an immediate integer means the term cannot be imported.
uint64_t import_term(uint64_t t, uint64_t c, int32_t *e);
// A packed polynomial as an unsorted row with coefficients reduced modulo p,
// or null on failure.
int32_t *import_poly(uint64_t f, int32_t p);
int import_cmp(const void *a, const void *b);

// Result of importing one polynomial.
enum import_status { IMPORT_ROW, IMPORT_ZERO, IMPORT_FAILED };
// Imports polynomial f: a sorted row with distinct monomials and nonzero
// coefficients in [0, p) (IMPORT_ROW), the zero polynomial (IMPORT_ZERO, no
// row), or a polynomial that cannot be taken (IMPORT_FAILED, nothing kept
// but the monomials already added to the store).
import_status import_polynomial(uint64_t f, int32_t p, int32_t **row);
