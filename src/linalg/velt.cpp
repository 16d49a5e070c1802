// Worker set-up: the matrix reduction's worker count comes from the host's
// processor count "numcpus", capped at 64.
#include <cstdint>
#include <cstdio>

#include "host/gbasis.h"
#include "linalg/runtime.h"
#include "stats/stats.h"

static constexpr int64_t VELT_MAX_WORKERS = 64;

extern "C" GBASIS_API void velt_init(void **kernel) {
  runtime_end();
  auto query = reinterpret_cast<gbasis_query_option_fn>(kernel[GBASIS_SLOT_QUERY_OPTION]);
  uint64_t v = query("numcpus", 0);
  // Taken as an immediate integer without testing the tag bit.
  int64_t n = static_cast<int64_t>(v) >> 1;
  if (n > VELT_MAX_WORKERS) n = VELT_MAX_WORKERS;
  fprintf(stats_out, "using %d threads\n", static_cast<int>(n));
  char text[24];
  snprintf(text, sizeof text, "%d\n", static_cast<int>(n));
  runtime_set("nworkers", text);
}
