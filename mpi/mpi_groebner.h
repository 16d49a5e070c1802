// The computation over the rationals across MPI ranks.  Rank 0 reads the
// input, runs the first prime with the run recorded and sends the input and
// the record to every rank once; then in rounds every rank replays its share
// of the round's primes on its own workers.  The coefficients of the basis
// are split into one range per rank: each rank gets every image of its
// range (and no other), combines them by Chinese remaindering and
// reconstructs them, so that no rank holds every image.  The stable test,
// the probes and the final check are the single-process driver's, their
// answers agreed on by every rank; rank 0 gathers the result.
#pragma once

#include <vector>

#include "modular/modular.h"

// Rank 0: modular_groebner's contract, with the other ranks' help.
modular_status mpi_groebner(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                            const modular_options &options, std::vector<modular_poly> *basis);
// The other ranks: serve rank 0's computations until it ends them.
void mpi_serve();
// Rank 0, at its end: lets the others go.
void mpi_release();
