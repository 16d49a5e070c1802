// The modular driver's parts, for a driver that spreads the replays and the
// reconstruction over several processes (mpi/): the prime source, a batch
// of replays on the workers, the images of a range of coefficients with
// their Chinese remaindering and rational reconstruction, and the candidate
// basis.  They are the single-process driver's own (modular.cpp), behind
// declarations of their own.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "host/memory.h"
#include "modular/modular.h"
#include "modular/replay.h"
#include "modular/trace.h"

// First primes tried before giving up.
int modular_attempts();

// After modular_begin (and a mem_numbers made next): the input normalized in the run's order (the caller's order_scope), zero
// polynomials left out, and the kernel's workers set up; false when the
// engine cannot take it.
bool modular_input_of(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                      std::vector<modular_poly> *in);

// 31-bit primes: the options' given ones first, then drawn from its seed;
// none twice.
class modular_primes {
 public:
  explicit modular_primes(const modular_options &o);
  ~modular_primes();
  uint32_t next();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The images of n coefficients: Chinese remaindering, probes and rational
// reconstruction as the single-process driver does them.
class modular_images {
 public:
  explicit modular_images(size_t n);
  ~modular_images();
  void add(uint32_t p, mem_vector<uint32_t> residues);
  void add_probe(size_t i);
  size_t bits() const;
  // True when every probe coefficient reconstructs from all images.
  bool probe() const;
  // Every coefficient reconstructed; false (and new probes) when one fails.
  bool reconstruct(mem_vector<mpq_class> *out);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Replays t modulo every prime, side by side on the workers (certify: the
// zero rows too); false when the run was stopped.  Past the memory ceiling
// it throws std::bad_alloc.
bool modular_replays(const trace &t, const std::vector<modular_poly> &in, const std::vector<uint32_t> &primes,
                     bool certify, std::vector<replay_status> *status, mem_vector<mem_vector<uint32_t>> *residues);

// The candidate basis from the trace's terms and the reconstructed tails.
std::vector<modular_poly> modular_candidate(const trace &t, mem_vector<mpq_class> tails);

// The first coefficient of the candidate that an image disagrees with, or
// the candidate's size.  (Reconstructions and comparisons end early on a
// stop: the caller asks run_stopped() before it uses their answers.)
size_t modular_disagreement(const mem_vector<mpq_class> &candidate, const std::vector<uint32_t> &primes,
                            const std::vector<mem_vector<uint32_t> *> &images);
