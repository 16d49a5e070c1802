// The tool's whole run, shared by its executables: gbasis, and gbasis-mpi
// (mpi/), which computes over the rationals across MPI ranks.
#pragma once

#include <cstdint>
#include <vector>

#include "modular/modular.h"

// The computation over the rationals (modular_groebner's shape).
using tool_rational_fn = modular_groebner_fn;

// Runs the tool on its command line, over Q with over_q; the exit status.
// With end_on_stop the process ends as soon as a Ctrl-C has stopped the
// computation, without releasing what the run held (the kernel takes it
// back at once); a driver that must still tell other processes passes false.
int tool_main(int argc, char **argv, tool_rational_fn over_q, bool end_on_stop = true);
