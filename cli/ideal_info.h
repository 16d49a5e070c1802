// What the leading monomials of a reduced basis say about its ideal I:
// the Krull dimension of the ring modulo I, and for a zero-dimensional ideal
// its degree (the number of solutions counted with multiplicity), both from
// the monomial ideal of the leading monomials, which has the same Hilbert
// function as I.
#pragma once

#include <cstdint>
#include <vector>

using info_monomial = std::vector<int32_t>;  // one exponent per variable

// The largest number of variables of which no leading monomial is a product
// (the dimension); -1 for the unit ideal.  Up to 64 variables; -2 beyond.
int64_t info_dimension(const std::vector<info_monomial> &leads, int32_t nvars);
// The number of monomials that no leading monomial divides, for a
// zero-dimensional ideal; -1 when the ideal is not zero-dimensional, -2 when
// the count passes limit.
int64_t info_degree(const std::vector<info_monomial> &leads, int32_t nvars, int64_t limit = int64_t{1} << 40);
