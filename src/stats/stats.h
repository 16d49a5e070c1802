// Run statistics: the two clocks, the run-wide counters and time
// accumulators, the phase time line and the final summary.
#pragma once

#include <cstdint>
#include <cstdio>

// Where the report goes: standard output unless a caller that embeds the
// engine without a host (the Python module) sends it elsewhere.
extern FILE *stats_out;

double cputime();   // processor seconds of the whole process
double realtime();  // wall-clock seconds

extern int64_t num_reduced;  // pairs selected
extern int64_t num_useless;  // pairs discarded by the criteria
extern int64_t num_rowsred;  // rows built by selection
extern int64_t num_zerored;  // rows that reduced to zero

extern double select_time, select_cput;
extern double symbol_time, symbol_cput;
extern double polmat_time, polmat_cput;
extern double matrix_time, matrix_cput;
extern double update_time, update_cput;
extern double reduce_time, reduce_cput;

// Start readings of one phase: processor clock first, then wall clock.
struct phase_clock {
  double c0;
  double t0;
};
phase_clock phase_start();
// Takes the end readings and returns the elapsed seconds in *sec and *cpu.
void phase_stop(const phase_clock &start, double *sec, double *cpu);
// Takes the end readings, prints "NAME:   %5.3f sec   %5.3f cpu" and adds
// the figures to the phase's two accumulators.
void phase_end(const phase_clock &start, const char *name, double *time, double *cput);

void stats_reset();
// Prints the final summary; start holds the readings taken when the call began.
void stats_report(const phase_clock &start);
