// A deliberately simple Buchberger algorithm over Z/pZ and over Q (exact
// rationals with GMP) in graded reverse lexicographic order, with its own polynomial arithmetic (ordered maps of
// exponent vectors), used only to check the library's results.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <map>
#include <vector>

namespace ref {

using monomial = std::vector<int32_t>;

// Greater-first graded reverse lexicographic order, variable 0 greatest.
struct grevlex_greater {
  bool operator()(const monomial &a, const monomial &b) const;
};

using polynomial = std::map<monomial, uint64_t, grevlex_greater>;  // coefficients in [1, p)

// The reduced Groebner basis of the ideal, monic, sorted by ascending
// leading monomial.
std::vector<polynomial> groebner(std::vector<polynomial> input, uint64_t p);

using qpolynomial = std::map<monomial, mpq_class, grevlex_greater>;  // nonzero coefficients
std::vector<qpolynomial> groebner(std::vector<qpolynomial> input);

}  // namespace ref
