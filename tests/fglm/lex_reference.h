// A deliberately simple Buchberger algorithm in lexicographic order
// (variable 0 greatest), modulo p and over Q, with polynomials as ordered
// maps: the exact reference for the change of order.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <map>
#include <vector>

namespace lexref {

using monomial = std::vector<int32_t>;
// std::vector compares lexicographically, variable 0 first.
using greater = std::greater<monomial>;
using polynomial = std::map<monomial, uint64_t, greater>;    // coefficients in [1, p)
using qpolynomial = std::map<monomial, mpq_class, greater>;  // nonzero coefficients

// The reduced lex basis, monic, by ascending leading monomial.
std::vector<polynomial> groebner(std::vector<polynomial> input, uint64_t p);
std::vector<qpolynomial> groebner(std::vector<qpolynomial> input);

}  // namespace lexref
