// Matrix assembly: the monomials of a row list become columns numbered in
// ascending monomial order, and back.  From polmat_matrix until polmat_poly
// the mark word of each monomial of the matrix holds its column number.
#pragma once

#include "host/gbasis.h"
