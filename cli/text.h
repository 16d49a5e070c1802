// The text format of polynomial systems, read and written by the command-line
// tool:
//
//   x, y, z            variables, greatest first
//   65521              the characteristic: a prime p below 2^31, or 0 for
//                      the rational numbers
//   x^2 + 3/4*y*z - 1, polynomials separated by commas, over any number
//   y^2 - z            of lines; blanks may stand between any tokens
//
// Coefficients are integers of any length or fractions a/b; modulo p a
// fraction means a times the inverse of b.  A '#' starts a comment to the
// end of its line; lines of nothing but a comment do not count.  x**2 is
// read as x^2.  A variable name starts with a letter or '_' and may end in
// bracketed indices (_xx[1], x[12]); names are written back as given.
// Lines may end in CRLF.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "modular/modular.h"

struct text_term {
  // (variable, exponent) for the variables of the term, by ascending
  // variable: a term takes room for its own variables only.
  std::vector<std::pair<int32_t, int32_t>> factors;
  uint32_t coefficient;            // in [1, p); unused over the rationals
  mpq_class rational;              // over the rationals: nonzero, in lowest terms
  // One exponent per variable.
  std::vector<int32_t> exponents(size_t nvars) const;
};

struct text_error {
  int64_t line = 0;
  int64_t column = 0;
  std::string message;
};

struct text_system {
  std::vector<std::string> variables;
  int64_t p = 0;  // 0: the rational numbers
  // The terms of each polynomial, equal monomials added up as they are read
  // (no zero terms; none at all: the zero polynomial).
  std::vector<std::vector<text_term>> polynomials;
  // Places that are valid but probably not meant (a line that starts with a
  // sign after a complete term: a missing comma?).
  std::vector<text_error> warnings;
};

// The most variables a system may have (the engine's limit).
constexpr int64_t TEXT_MAX_VARIABLES = 131067;

// Parses a whole input; returns false with the first error's place.
bool text_parse(const std::string &input, text_system *system, text_error *error);
// Builds the host objects of the system and the argument object of a call.
uint64_t text_args(const text_system &system, std::vector<uint64_t> *variables);
// Writes the polynomials of a result (a KIND_LIST of a KIND_SEQ) one per
// line, each but the last ending with a comma; with signed_p set,
// coefficients in (-p/2, p/2] for that p.
std::string text_result(uint64_t result, const std::vector<uint64_t> &variables, int64_t signed_p = 0);
// The same as one text per polynomial (text_result joins them), so that a
// large basis need not be held twice.
std::vector<std::string> text_result_lines(uint64_t result, const std::vector<uint64_t> &variables,
                                           int64_t signed_p = 0);
// Of the polynomials first to last - 1 only, as they stand in the whole.
std::vector<std::string> text_result_lines(uint64_t result, const std::vector<uint64_t> &variables,
                                           int64_t signed_p, int64_t first, int64_t last);
// The number of polynomials of a result.
int64_t text_result_count(uint64_t result);
// A polynomial of a result modulo p: one exponent a variable a term, terms
// in decreasing order, coefficients in [1, p).
struct text_poly {
  std::vector<int32_t> exponents;
  std::vector<uint32_t> coefficients;
  size_t terms() const { return coefficients.size(); }
};
// The polynomials of a result, decoded on the workers.
std::vector<text_poly> text_result_polys(uint64_t result, const std::vector<uint64_t> &variables);
// The leading monomial of every polynomial of a result.
std::vector<std::vector<int32_t>> text_leads(uint64_t result, const std::vector<uint64_t> &variables);
// The polynomials of a system, for the modular library (modulo p the
// coefficients in [1, p)).
std::vector<modular_poly> text_rational_polys(const text_system &system);
// Writes a basis over the rationals like text_result, coefficients as
// fractions in lowest terms.
std::string text_rational_result(const std::vector<modular_poly> &basis, const std::vector<std::string> &variables);
// The same as texts to be written one after the other (a polynomial may
// take several), written on the workers.
std::vector<std::string> text_rational_lines(const std::vector<modular_poly> &basis,
                                             const std::vector<std::string> &variables);
// The same, each polynomial released as soon as it is text (the text and
// the basis are not held whole at once).
std::vector<std::string> text_rational_lines(std::vector<modular_poly> &&basis,
                                             const std::vector<std::string> &variables);
// The same for a basis modulo p as the engine gives it (modular/image.h),
// coefficients written as text_result_lines writes them.
struct image;
std::vector<std::string> text_image_lines(const image &basis, const std::vector<std::string> &variables,
                                          int64_t signed_p = 0);
// The polynomials of such a basis, for the writers of the other formats.
std::vector<text_poly> text_image_polys(const image &basis, size_t nvars);
// True when p is a prime.
bool text_is_prime(int64_t p);
