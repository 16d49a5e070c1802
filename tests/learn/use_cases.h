// What the tests of normal forms and of learn/apply share: systems in the
// text format, their coefficients drawn anew, conversions to the reference's
// polynomials, and runs with the report captured.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "modular/modular.h"
#include "reference/buchberger.h"
#include "text.h"

namespace use_cases {

// The system of a text (the test fails on bad text), or of a standard
// family from the project's generator modulo p (0: over Q).
text_system system_of(const std::string &text);
text_system family(const std::string &name, int n, int64_t p);
// The system's polynomials with every coefficient drawn anew (nonzero;
// modulo p in [1, p), over Q fractions of small integers).
std::vector<modular_poly> redrawn(const text_system &sys, std::mt19937_64 &rng);

// The polynomials in the reference's form, their terms ordered by o.
std::vector<ref::polynomial> mod_reference(const std::vector<modular_poly> &polys, size_t nvars, uint64_t p,
                                           const ref::order &o = {});
std::vector<ref::qpolynomial> q_reference(const std::vector<modular_poly> &polys, size_t nvars,
                                          const ref::order &o = {});

}  // namespace use_cases
