// Matrix assembly: the monomials of a row list become columns numbered in
// ascending monomial order, and back.  From polmat_matrix until polmat_poly
// the mark word of each monomial of the matrix holds its column number.
#pragma once

#include <cstdint>

#include "host/gbasis.h"

// polmat_matrix for a list whose distinct monomials are given, count of
// them, each with its mark set (as symbolic preprocessing leaves them): the
// rows are not walked for them again.  The array becomes the map (it must
// hold at least one entry); it is released when this fails.
int32_t *polmat_matrix_of(uint64_t *rows, int32_t *monomials, int64_t count);
