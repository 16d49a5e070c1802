// Reduced Groebner bases over the rational numbers by the modular method.
//
// The basis is computed modulo a first prime with the run recorded (a
// trace); the trace is replayed modulo further primes, side by side on the
// workers; the images are combined by Chinese remaindering and the
// rationals recovered by rational reconstruction, with primes added in
// growing batches until the reconstruction stays the same on primes it did
// not use.  The result is then checked against a full computation modulo one
// more prime.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/memory.h"

struct trace;

#include "monomials/order.h"

// A polynomial with rational coefficients: nvars exponents a term.
struct modular_poly {
  std::vector<int32_t> exponents;
  std::vector<mpq_class> coefficients;
  size_t terms() const { return coefficients.size(); }
};

// What a computation used, for callers that report it.
struct modular_summary {
  int64_t used = 0;       // primes whose images were combined
  int64_t discarded = 0;  // primes whose images were not used
  int64_t traces = 0;     // first runs recorded
  int64_t bits = 0;       // size of the product of the primes used
};

// A change of each prime's basis into another one before the images are
// combined (the change of order to lex).
struct modular_transform {
  // Replaces the tails' residues of the grevlex basis modulo p (rows of
  // terms[i] terms with these exponents, leading coefficients 1) by the
  // residues of the other basis.  reference is set for the first prime of an
  // attempt, on the calling thread, whose image fixes the other basis's
  // shape; the others run on the workers, side by side.  False: the prime is
  // unlucky for the other basis (the first prime's: the computation is
  // refused).
  std::function<bool(uint32_t p, bool reference, const mem_vector<int32_t> &terms,
                     const mem_vector<int32_t> &exponents, mem_vector<uint32_t> *residues)>
      map;
  // The other basis from its reconstructed coefficients.
  std::function<std::vector<modular_poly>(mem_vector<mpq_class> values)> build;
};

struct modular_options {
  uint64_t seed = 1;            // of the prime generator
  std::vector<uint32_t> primes; // taken first, in order, before generated ones (tests)
  modular_summary *summary = nullptr;  // filled when set
  monomial_order order;                // of the basis (checked by the caller: order_problem)
  const modular_transform *transform = nullptr;  // when set, the transformed basis is reconstructed
  // Learning: the trace of the first prime of the run that succeeded, and
  // that prime, go here when set.
  trace *learned = nullptr;
  uint32_t *learned_prime = nullptr;
  // Applying: the first attempt replays this trace (of any earlier system
  // of the same shape) instead of recording one; when it does not fit, the
  // next attempts record their own.  *given_served tells whether it served.
  const trace *given = nullptr;
  bool *given_served = nullptr;
};

enum modular_status {
  MODULAR_DONE,
  MODULAR_STOPPED,  // the host asked to stop: "computation aborted" printed
  MODULAR_REFUSED,  // the engine cannot take the system (a degree beyond 2^31 - 1, too many variables)
  MODULAR_FAILED,   // no prime gave a consistent result
  MODULAR_OUT_OF_MEMORY,  // an allocation failed; everything was released
};

// Computes the reduced basis of the ideal of input in options.order
// (variable 0 greatest) into *basis: monic, in increasing order of leading
// monomial, terms in decreasing order.  kernel
// is a host's kernel table: its "numcpus" sets the workers and its
// interrupted() is polled, from the calling thread only.  The report goes
// to standard output.
modular_status modular_groebner(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                                const modular_options &options, std::vector<modular_poly> *basis);
// A computation of modular_groebner's shape (gbasis-mpi has its own).
using modular_groebner_fn = modular_status (*)(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                                               const modular_options &options, std::vector<modular_poly> *basis);

// The input as the engine takes it: every polynomial normalized, the zero
// ones left out.  False when the engine cannot take it (too many variables,
// a negative exponent, a degree beyond 2^31 - 1).
bool modular_input(const std::vector<modular_poly> &input, int32_t nvars, std::vector<modular_poly> *in);
// Sets the engine up for a computation outside the entry point: the
// kernel's interrupt polling, its memory ceiling and workers.
void modular_begin(void **kernel);


// The same modulo the prime p by one run of the engine, coefficients in
// [1, p); options.seed and options.primes are not used.
modular_status modular_image_groebner(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                                      uint32_t p, const modular_options &options, std::vector<modular_poly> *basis);
// The same as the engine's image: rows of terms, exponents, coefficients
// (see image.h), without rational coefficients.
struct image;
// With compact set the image is compact (see image.h).
modular_status modular_image_basis(void **kernel, int32_t nvars, const std::vector<modular_poly> &input, uint32_t p,
                                   const modular_options &options, image *basis, bool compact = false);

// Comparison of two exponent vectors in the run's order (grevlex outside a
// run): +1 when a is greater.
int modular_cmp(const int32_t *a, const int32_t *b, int32_t nvars);
// The polynomial with its terms sorted in decreasing order, equal monomials
// added and zero terms dropped.
modular_poly modular_normalize(const modular_poly &f, int32_t nvars);
