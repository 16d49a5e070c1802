// Clocks, counters and reports.  Every phase measures its own wall-clock and
// processor time, prints one time line and adds both to its accumulators;
// the summary at the end of a run prints the counters and the totals.
#include "stats/stats.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

FILE *stats_out = stdout;

int64_t num_reduced, num_useless, num_rowsred, num_zerored;
double select_time, select_cput;
double symbol_time, symbol_cput;
double polmat_time, polmat_cput;
double matrix_time, matrix_cput;
double update_time, update_cput;
double reduce_time, reduce_cput;

// POSIX fixes CLOCKS_PER_SEC at one million, hence the divisor. The added constant cancels as soon
// as two readings are subtracted, which is how the readings are used here.
double cputime() { return (static_cast<double>(clock()) + 10.0) / 1000000.0; }

// The fixed offset and the extra microsecond drop out of a difference, so a reading has meaning
// only against another reading, not as a date.
double realtime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (static_cast<double>(tv.tv_sec - 1261440000) * 1000000.0 + (static_cast<double>(tv.tv_usec) + 1.0)) /
         1000000.0;
}

phase_clock phase_start() {
  phase_clock start;
  start.c0 = cputime();
  start.t0 = realtime();
  return start;
}

void phase_stop(const phase_clock &start, double *sec, double *cpu) {
  // Both clocks are read before either result is stored, in the same order as in phase_start, so
  // the two intervals cover the same stretch of work.
  double c1 = cputime();
  double t1 = realtime();
  *sec = t1 - start.t0;
  *cpu = c1 - start.c0;
}

// The figures are added, not assigned: a phase that runs once per step prints each step's time and
// leaves the sum over the steps for stats_report.
void phase_end(const phase_clock &start, const char *name, double *time, double *cput) {
  double sec, cpu;
  phase_stop(start, &sec, &cpu);
  fprintf(stats_out, "%s:   %5.3f sec   %5.3f cpu\n", name, sec, cpu);
  *time += sec;
  *cput += cpu;
}

// The totals are process-wide and otherwise only grow, so a run that skips this reports the
// figures of earlier runs too. stats_out keeps its setting.
void stats_reset() {
  num_reduced = num_useless = num_rowsred = num_zerored = 0;
  select_time = select_cput = 0;
  symbol_time = symbol_cput = 0;
  polmat_time = polmat_cput = 0;
  matrix_time = matrix_cput = 0;
  update_time = update_cput = 0;
  reduce_time = reduce_cput = 0;
}

// The first time line is measured here from start, while the six below it print accumulators, so
// they need not add up to it.
void stats_report(const phase_clock &start) {
  double sec, cpu;
  phase_stop(start, &sec, &cpu);
  fputs("-------\n", stats_out);
  // With no rows built the share of zero rows is 0/0; it shows as 0.
  double zero_share = num_rowsred != 0 ? static_cast<double>(num_zerored) * 100.0 / static_cast<double>(num_rowsred) : 0.0;
  // The casts match the %d conversions. With 12 rows of which 3 are zero the line ends in " 25%".
  fprintf(stats_out, "gbasis:   %d reduced, %d eliminated, %d rows, %d zero: %3.0f%%\n", static_cast<int32_t>(num_reduced),
         static_cast<int32_t>(num_useless), static_cast<int32_t>(num_rowsred), static_cast<int32_t>(num_zerored),
         zero_share);
  fprintf(stats_out, "gbasis:   %7.3f sec   %7.3f cpu\n", sec, cpu);
  fprintf(stats_out, "select:   %7.3f sec   %7.3f cpu\n", select_time, select_cput);
  fprintf(stats_out, "symbol:   %7.3f sec   %7.3f cpu\n", symbol_time, symbol_cput);
  fprintf(stats_out, "polmat:   %7.3f sec   %7.3f cpu\n", polmat_time, polmat_cput);
  fprintf(stats_out, "matrix:   %7.3f sec   %7.3f cpu\n", matrix_time, matrix_cput);
  fprintf(stats_out, "update:   %7.3f sec   %7.3f cpu\n", update_time, update_cput);
  fprintf(stats_out, "reduce:   %7.3f sec   %7.3f cpu\n", reduce_time, reduce_cput);
}
