// A deliberately simple Buchberger algorithm over Z/pZ and over Q (exact
// rationals with GMP) in a monomial order given as a parameter (graded
// reverse lexicographic by default), with its own polynomial arithmetic
// (ordered maps of exponent vectors) and its own order comparisons, used only
// to check the library's results.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <map>
#include <vector>

namespace ref {

using monomial = std::vector<int32_t>;

enum class kind { grevlex, deglex, lex };

// Variable 0 greatest.  With weights (one a variable) the weighted degree
// decides first and ties go by reverse lexicographic comparison (grevlex)
// or lexicographic (deglex); with block K the first K variables are
// compared by first, then the rest by second.
struct order {
  kind first = kind::grevlex;
  std::vector<int32_t> weights;
  size_t block = 0;
  kind second = kind::grevlex;
};

// Greater first, in the order (grevlex by default).
struct order_greater {
  order o;
  bool operator()(const monomial &a, const monomial &b) const;
};
using grevlex_greater = order_greater;

using polynomial = std::map<monomial, uint64_t, order_greater>;  // coefficients in [1, p)

// The reduced Groebner basis of the ideal, monic, sorted by ascending
// leading monomial, its polynomials ordered by o.
std::vector<polynomial> groebner(std::vector<polynomial> input, uint64_t p, const order &o = {});

using qpolynomial = std::map<monomial, mpq_class, order_greater>;  // nonzero coefficients
std::vector<qpolynomial> groebner(std::vector<qpolynomial> input, const order &o = {});

}  // namespace ref
