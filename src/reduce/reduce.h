// Normal forms: polynomials reduced modulo a Groebner basis, all of them
// together in one matrix.
//
// Modulo p the rows to reduce get the engine's symbolic preprocessing against
// the basis of the run (a reducer for every monomial of theirs that a leading
// monomial divides, their own leading ones included), one matrix is
// assembled, the reducers stand as its pivots and every row is reduced
// against them on the workers, each in its own slice.  A row is reduced
// behind an extra leading column of its own, above all others, so that the
// tail reduction reduces every one of its terms and installs nothing.
//
// Over Q the normal forms are exact: each polynomial is divided by the basis
// over Q in rational arithmetic, the polynomials side by side on the workers.
#pragma once

#include <cstdint>
#include <vector>

#include "modular/modular.h"
#include "monomials/order.h"

// The normal forms of the rows of the list (monomial form, coefficients in
// [0, p), any leading coefficient) modulo the live basis of the run state,
// which must be a Groebner basis: a new list of as many rows in the same
// order, a row of no terms for a member of the ideal.  The list given is
// released.
uint64_t *reduce_rows(uint64_t *rows, int32_t p);

// The basis of the input in the order modulo p (p > 0) or over Q (p = 0)
// into *basis and
// the normal form of every polynomial of polys modulo it into *forms, in
// order (a polynomial of no terms for a member).  kernel as for
// modular_groebner.
modular_status reduce_groebner(void **kernel, int32_t nvars, uint32_t p, const monomial_order &order,
                               const std::vector<modular_poly> &input, const std::vector<modular_poly> &polys,
                               std::vector<modular_poly> *basis, std::vector<modular_poly> *forms);

// The normal forms over Q of polys modulo a reduced basis over Q (monic,
// terms in decreasing order), computed exactly, in the run's order.
std::vector<modular_poly> reduce_rational(const std::vector<modular_poly> &basis, int32_t nvars,
                                          const std::vector<modular_poly> &polys);
