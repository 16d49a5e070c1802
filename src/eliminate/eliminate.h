// Elimination modulo a prime: the reduced basis of the elimination ideal
// I ∩ k[x_K, ..., x_{n-1}] in the second block's order, from a two-block
// order whose first block holds x_0 .. x_{K-1}.
//
// F4 runs in the block order first.  Its pairs are chosen by the degrees
// of their multiples (see basis/update.cpp), and in a block order the basis
// may hold elements of small leading monomial and tails of high degree
// (noon-7: rows of degree 21 from pairs of degree 11), so the degrees can
// climb far above those a grevlex run of the same system needs, with
// matrices of millions of rows.  When a step's pairs or a new element pass
// the degree bound of a regular sequence of the input's degrees (the sum
// of d_i - 1, plus one) by more than one, the run stops and, when the
// ideal is zero-dimensional, the basis comes from the grevlex basis by the
// change of order to the block order, whose cost depends on the number of
// solutions and not on degrees.  It takes only the monomials of the second
// block, whose normal forms give the elimination ideal directly (noon-7:
// its quotient has dimension 1446 where the whole ideal's has 2173; the
// rest of the block basis is never made).  Either way the result is the
// same reduced basis.
//
// Over Q, before either, a polynomial of degree one in a variable of the
// first block takes that variable out of the system (it is replaced by the
// others in every other polynomial), as long as one variable of the first
// block stays: the quotient ring is the same, so is the elimination ideal,
// and the modular method runs on a variable and a polynomial less
// (katsura-n and eco-n have such a polynomial).
#pragma once

#include <cstdint>
#include <vector>

#include "modular/image.h"
#include "modular/modular.h"

// What the elimination did: F4 in the block order all the way, or the
// change of order after the degrees passed ceiling.
struct eliminate_info {
  bool changed = false;
  int32_t ceiling = 0;  // 0: no ceiling (fewer polynomials than variables)
};

// The reduced basis of the elimination ideal of input modulo p into *out
// (the engine's image: monic, increasing leading monomials, terms in
// decreasing order); options.order is the block order (options.order.block
// the K above).  kernel, options and the report as modular_image_basis.
modular_status eliminate_modp(void **kernel, int32_t nvars, const std::vector<modular_poly> &input, uint32_t p,
                              const modular_options &options, image *out, eliminate_info *info);

// The same over Q: block_run (the modular method in the block order, as
// modular_groebner) runs under the ceiling, and its first, recorded run
// tells whether F4 passes it; past it the modular method changes each
// prime's grevlex image into the elimination ideal's basis
// (fglm_rational), and for a positive-dimensional ideal block_run runs
// again without the ceiling.  A block_run other than modular_groebner is
// preceded by a run modulo ELIMINATE_PROBE_PRIME under the ceiling, which
// decides.  *basis is the elimination ideal's reduced basis, as
// modular_groebner gives a basis.
using eliminate_rational_fn = modular_groebner_fn;
constexpr uint32_t ELIMINATE_PROBE_PRIME = 2147483647;
modular_status eliminate_rational(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                                  const modular_options &options, eliminate_rational_fn block_run,
                                  std::vector<modular_poly> *basis, eliminate_info *info);

// Keeps the rows of a block order's basis whose leading monomial is free of
// the first k variables: the first block being greater, such a row is free
// of them altogether.
void eliminate_keep(image *basis, int32_t nvars, int32_t k);
