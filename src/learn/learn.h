// Learn once, apply many: a run recorded into a trace, and the trace
// replayed for systems of the same shape with other coefficients.
//
// Modulo p the trace is replayed with its zero rows certified (every matrix's
// rows that vanished when the trace was learned must vanish again, checked
// by random combinations until a wrong basis has a chance below 2^-64);
// when the coefficients do not fit the trace (a pivot vanishes, a zero row
// does not, a leading coefficient is zero) the basis is computed afresh.
// Over Q the modular method replays the trace for every prime.  Either way
// the basis is the one a fresh run gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "learn/learn_file.h"
#include "modular/image.h"
#include "modular/modular.h"

// How a system stands to a trace.
enum learn_fit_status {
  LEARN_FITS,     // same variables, characteristic, order and terms
  LEARN_SHAPE,    // other terms (or polynomials): computed afresh
  LEARN_FOREIGN,  // other variables, characteristic or order: refused
};

// The input as modulo p a trace sees it: normalized, coefficients integers
// in [1, p), the terms and polynomials that vanish modulo p left out.
// False when the engine cannot take it (see modular_input).
bool learn_input_mod(const std::vector<modular_poly> &input, int32_t nvars, uint32_t p,
                     std::vector<modular_poly> *in);

// A run modulo p of normalized polynomials (modular_input) after
// modular_begin and velt_init, in the run's order, with live called as
// image_run calls it.
modular_status learn_run_with(const std::vector<modular_poly> &in, int32_t nvars, uint32_t p,
                              std::vector<modular_poly> *basis, const std::function<void()> &live);

// The basis of the input in the order modulo p, or over Q for p = 0, with
// the run recorded into *learned when it is set (its variables are the
// caller's).  kernel as for modular_groebner; over Q the computation is
// over_q's.
modular_status learn_run(void **kernel, int32_t nvars, uint32_t p, const monomial_order &order,
                         const std::vector<modular_poly> &input, learn_trace *learned,
                         std::vector<modular_poly> *basis, modular_groebner_fn over_q = modular_groebner);
// The same modulo p (p > 0) with the basis as an image, as the engine gives it.
modular_status learn_run(void **kernel, int32_t nvars, uint32_t p, const monomial_order &order,
                         const std::vector<modular_poly> &input, learn_trace *learned, image *basis);

// How the system stands to the trace, in order (null: the trace's own);
// *why says what differs.
learn_fit_status learn_fit(const learn_trace &t, const std::vector<std::string> &variables, int64_t p,
                           const monomial_order *order, const std::vector<modular_poly> &input, std::string *why);

// The basis of a system that fits the trace (see learn_fit; one that does
// not is computed afresh).  *fell_back tells whether the basis had to be
// computed afresh because the coefficients did not fit the trace.  Over Q
// the computation is over_q's.
modular_status learn_apply(void **kernel, const learn_trace &t, const std::vector<modular_poly> &input,
                           std::vector<modular_poly> *basis, bool *fell_back,
                           modular_groebner_fn over_q = modular_groebner);
// The same for a trace learned modulo p, with the basis as an image made
// from the replay's residues (no rational number on the way).
modular_status learn_apply(void **kernel, const learn_trace &t, const std::vector<modular_poly> &input,
                           image *basis, bool *fell_back);
// The same for a caller that applies the trace once: the trace is spent (its
// record released once replayed, its basis's exponents moved into the
// image), so that a large basis is held only once.
modular_status learn_apply_once(void **kernel, learn_trace *t, const std::vector<modular_poly> &input,
                                image *basis, bool *fell_back);

// Modulo p, many systems at once: the replays run side by side on the
// workers, those that do not fit the trace are computed afresh afterwards.
// (*fell_back)[k] tells which.  Every system must fit the trace.
modular_status learn_apply_many(void **kernel, const learn_trace &t,
                                const std::vector<std::vector<modular_poly>> &systems,
                                std::vector<std::vector<modular_poly>> *bases, std::vector<bool> *fell_back);
// The same for a trace learned modulo p, the bases as images, each made on
// the worker that replayed it.  made(k), when given, is called as soon as
// base k is there: on the worker that replayed it, or, for a system that
// fell back, on the calling thread once computed afresh; bases holds one
// entry a system from the call's start, and entry k is not touched again
// once made(k) was called.
modular_status learn_apply_many(void **kernel, const learn_trace &t,
                                const std::vector<std::vector<modular_poly>> &systems, std::vector<image> *bases,
                                std::vector<bool> *fell_back, const std::function<void(size_t)> &made = {});
