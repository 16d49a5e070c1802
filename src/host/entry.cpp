// The entry point and the run state of one computation.
//
// A call sets up the monomial store, the basis and the statistics, imports
// the polynomials, runs the steps, inter-reduces the result, converts it into
// host objects and releases the run state.  Nothing but the hash-weight
// generator state outlives a call.  The host may leave raise_error by a
// longjmp, so it is called only while the library holds nothing.
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>

#include "basis/basis.h"
#include "basis/recorder.h"
#include "host/convert.h"
#include "host/host.h"
#include "host/import.h"
#include "host/memory.h"
#include "linalg/matrix.h"
#include "linalg/row.h"
#include "monomials/table.h"
#include "stats/stats.h"

void **host_kernel;

extern "C" {
const uint64_t MAX_IMMEDIATE = 0x3fffffffffffffffULL;
}

// The store's block of 16384 initial records must stay in the 32-bit range.
static constexpr int64_t ENTRY_MAX_VARS = INT32_MAX / 16384 - REC_EXTRA;

constexpr int ARGS_LENGTH = 4;  // header, p, variables list, polynomials list
constexpr int ARG_PRIME = 1;
constexpr int ARG_VARS = 2;
constexpr int ARG_POLYS = 3;

// One computation at a time: the run state is process-wide, so a call made
// while another runs waits for it.  Plain lock and unlock, no guard object:
// raise_error may leave by a longjmp, and it is called after the unlock.
static std::mutex entry_lock;

[[noreturn]] static void entry_raise(void **kernel, const char *message) {
  reinterpret_cast<gbasis_raise_error_fn>(kernel[GBASIS_SLOT_RAISE_ERROR])(message);
  // A host whose raise_error returns breaks the contract; stop here rather
  // than compute on arguments known to be bad.
  abort();
}

void host_raise_error(const char *message) { entry_raise(host_kernel, message); }

static bool entry_prime(int64_t p) {
  if (p < 2 || p > INT32_MAX) return false;
  if (p % 2 == 0) return p == 2;
  for (int64_t d = 3; d * d <= p; d += 2)
    if (p % d == 0) return false;
  return true;
}

// The sequence held by a KIND_LIST, or 0 when it holds none.
static uint64_t entry_list_seq(uint64_t list) {
  if (host_length(list) < 2) return 0;
  uint64_t seq = host_words(list)[1];
  return host_is_immediate(seq) ? 0 : seq;
}

static bool entry_args_ok(uint64_t args) {
  if (host_is_immediate(args) || args == 0 || host_length(args) != ARGS_LENGTH) return false;
  const uint64_t *w = host_words(args);
  if (!host_is_immediate(w[ARG_PRIME]) || !entry_prime(host_immediate_value(w[ARG_PRIME]))) return false;
  if (!host_is_kind(w[ARG_VARS], KIND_LIST) || !host_is_kind(w[ARG_POLYS], KIND_LIST)) return false;
  uint64_t vars = entry_list_seq(w[ARG_VARS]);
  return vars != 0 && entry_list_seq(w[ARG_POLYS]) != 0 && host_length(vars) - 1 <= ENTRY_MAX_VARS;
}

// Imports every polynomial into a new input list; null when one cannot be
// imported, after releasing the rows made so far.
static uint64_t *entry_import(uint64_t polys, int32_t p) {
  int64_t n = host_length(polys) - 1;
  uint64_t *input = list_new(n);
  int64_t count = 0;
  for (int64_t i = 1; i <= n; i++) {
    int32_t *row = nullptr;
    import_status status;
    try {
      status = import_polynomial(host_words(polys)[i], p, &row);
    } catch (...) {
      input[0] = static_cast<uint64_t>(count + 1);
      list_free(input);
      throw;
    }
    if (status == IMPORT_FAILED) {
      input[0] = static_cast<uint64_t>(count + 1);
      list_free(input);
      return nullptr;
    }
    if (status == IMPORT_ROW) list_set(input, ++count, row);
  }
  input[0] = static_cast<uint64_t>(count + 1);
  return input;
}

// The host's "maxmemory": a ceiling in bytes for the run's blocks; anything
// but a positive immediate integer means none.
int64_t entry_memory_ceiling(void **kernel) {
  auto query = reinterpret_cast<gbasis_query_option_fn>(kernel[GBASIS_SLOT_QUERY_OPTION]);
  uint64_t v = query("maxmemory", 0);
  return host_is_immediate(v) && host_immediate_value(v) > 0 ? host_immediate_value(v) : 0;
}

// The computation proper, with the lock held and the arguments checked.
// Returns the result (0 after a stop); *refused when the input cannot be
// taken.  Memory exhaustion throws std::bad_alloc after each phase has
// released what it held.
static uint64_t entry_run(void **kernel, uint64_t args, phase_clock start, bool *refused) {
  velt_init(kernel);
  const uint64_t *w = host_words(args);
  auto p = static_cast<int32_t>(host_immediate_value(w[ARG_PRIME]));
  vlist = entry_list_seq(w[ARG_VARS]);
  uint64_t polys = entry_list_seq(w[ARG_POLYS]);
  table_setup(static_cast<int32_t>(host_length(vlist) - 1));
  basis_setup();
  stats_reset();

  uint64_t *input = entry_import(polys, p);
  if (input == nullptr) {
    *refused = true;
    return 0;
  }
  for (int64_t i = 1; i <= list_count(input); i++) matrix_normal_row(list_row(input, i), p);
  update_gbasis(input);
  mem_free(input);

  // A degree beyond the 32-bit range cannot be computed with: the input is
  // refused like any other that the engine cannot take.
  iterate_status status = gbasis_iterate(p);
  if (status != ITERATE_DONE) {
    *refused = status == ITERATE_OVERFLOW;
    return 0;
  }
  uint64_t *rows = gbasis_reduce(gbasis_export(), p);
  // The reduced rows are copies and their monomials stay in the store: the
  // basis goes before they are converted, and with it the pages the
  // matrices left behind, so that the host's objects take their place.
  basis_free();
  mem_trim();
  uint64_t seq = convert_rows(rows);
  stats_report(start);
  table_free();
  uint64_t result = host_new_object(2, KIND_LIST);
  host_words(result)[1] = seq;
  return result;
}

extern "C" GBASIS_API uint64_t gbasis_test(void **kernel, uint64_t args) {
  entry_lock.lock();
  phase_clock start = phase_start();
  host_kernel = kernel;
  run_begin();
  if (!entry_args_ok(args)) {
    entry_lock.unlock();
    entry_raise(kernel, "invalid arguments");
  }
  mem_begin_run(entry_memory_ceiling(kernel));
  bool refused = false;
  uint64_t result = 0;
  bool exhausted = false;
  try {
    result = entry_run(kernel, args, start, &refused);
  } catch (const std::bad_alloc &) {
    exhausted = true;
  }
  if (exhausted || refused) {
    // Whatever the steps did not release is the run state's.
    basis_free();
    table_free();
    run_recording = nullptr;
    entry_lock.unlock();
    entry_raise(kernel, exhausted ? "out of memory" : "invalid arguments");
  }
  entry_lock.unlock();
  return result;
}
