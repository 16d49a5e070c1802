// Change of order for zero-dimensional ideals: from the reduced basis in
// graded reverse lexicographic order to the reduced basis in another order,
// modulo a prime and over the rationals.
//
// Modulo p the standard monomials of the grevlex basis (the normal set, D of
// them) span the quotient; multiplication by a variable is a sparse D x D
// matrix whose columns are normal forms.  In lexicographic order the basis
// is first sought in shape form, {f(x_last), x_i - g_i(x_last)}: the
// minimal polynomial of the last variable from the sequence <r, T^j 1> by
// Berlekamp-Massey, and every g_i from the sequences <r, T^j x_i> and the
// minimal polynomial.  The ideal is in shape position exactly when that
// polynomial has degree D; otherwise, and in every other order, the general
// change of order finds the linear dependencies among the normal forms of
// the monomials taken in increasing target order.
//
// Over Q the modular method runs as for grevlex, with each prime's grevlex
// image changed into its lex image before Chinese remaindering and rational
// reconstruction.
#pragma once

#include <cstdint>
#include <vector>

#include "modular/image.h"
#include "modular/modular.h"
#include "monomials/order.h"

// A target order: cmp(a, b, nvars) is +1 when exponent vector a is greater,
// -1 when smaller, 0 when equal.  lex marks the lexicographic order with
// variable 0 greatest, for which the shape form is tried first.  With
// first > 0 only the monomials in x_first, ..., x_{nvars-1} are taken, and
// the basis is that of the ideal's intersection with k[x_first, ...] (an
// elimination ideal), in the order cmp gives those monomials; the normal
// forms are still those of the whole ideal, of D entries.
struct fglm_order {
  int (*cmp)(const int32_t *a, const int32_t *b, int32_t nvars);
  bool lex;
  int32_t first = 0;
};

// Lexicographic comparison, variable 0 greatest.
int fglm_lex_cmp(const int32_t *a, const int32_t *b, int32_t nvars);
fglm_order fglm_lex();

enum fglm_status {
  FGLM_DONE,
  FGLM_POSITIVE_DIMENSION,  // some variable has no pure power among the leading monomials
  FGLM_NOT_REDUCED,         // the input is not a reduced grevlex basis (a tail term is not standard)
  FGLM_STOPPED,             // the host asked to stop
  FGLM_NO_ROOM,             // the change of order to a degree order passed the memory ceiling
};

// What a change of order found.
struct fglm_info {
  int64_t degree = 0;  // D, the number of standard monomials
  bool shape = false;  // the ideal is in shape position (lex only)
  bool general = false;  // the general change of order ran
};

struct fglm_options {
  bool parallel = true;   // loops on the workers (off when the caller is one of them)
  bool sparse = true;     // in lex, try the shape form first
  uint64_t seed = 1;      // of the random projection
};

// The reduced basis of the ideal of the reduced grevlex basis g modulo p (a
// compact image or not) in the target order: monic, in increasing order of leading monomial, terms in
// decreasing target order.  A failed allocation throws std::bad_alloc with
// everything released.
fglm_status fglm_modp(const image &g, int32_t nvars, uint32_t p, const fglm_order &order,
                      const fglm_options &options, image *out, fglm_info *info);

// The reduced basis over Q in the target order of a zero-dimensional ideal
// by the modular method (see modular_groebner for kernel, options and the
// report).  *dimension is set to FGLM_POSITIVE_DIMENSION (and
// MODULAR_REFUSED returned) when the ideal is not zero-dimensional.
modular_status fglm_rational(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                             const modular_options &options, const fglm_order &order,
                             std::vector<modular_poly> *basis, fglm_info *info, fglm_status *dimension);

// True when the front ends take the change of order for o modulo p (over
// Q when p is 0): plain lex, and modulo p plain deglex (over Q F4's
// modular method reaches it faster).  fglm_groebner itself takes any order
// without blocks.
bool fglm_takes(const monomial_order &o, uint32_t p);

// For the front ends: the reduced basis in options.order (one fglm_takes
// takes) of the ideal of input by the change of order from grevlex, with
// the report naming the phase and the order: modulo p into *im as the
// engine's image (in the same layout), over Q (p = 0) into *basis.  A
// positive-dimensional ideal gives MODULAR_REFUSED with *dimension
// FGLM_POSITIVE_DIMENSION, and so does a change of order to deglex or a
// weighted order that passes the memory ceiling, with FGLM_NO_ROOM (F4
// may fit): the caller computes in the order directly (fglm_falls_back).
modular_status fglm_groebner(void **kernel, int32_t nvars, const std::vector<modular_poly> &input, uint32_t p,
                             const modular_options &options, std::vector<modular_poly> *basis, image *im,
                             fglm_info *info, fglm_status *dimension);
// True when fglm_groebner left the basis to F4 in the order.
inline bool fglm_falls_back(modular_status s, fglm_status dimension) {
  return s == MODULAR_REFUSED && (dimension == FGLM_POSITIVE_DIMENSION || dimension == FGLM_NO_ROOM);
}
