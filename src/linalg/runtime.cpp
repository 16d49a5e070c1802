// The worker pool: one task arena sized to the worker count, and a global
// limit so that the arena really gets that many threads.  Both are made on
// the first parallel section (or posted task) after a count is set and
// dropped by runtime_end().  Only the main thread calls these, between
// parallel sections (runtime_post also while the posted tasks run).
#include "linalg/runtime.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static int runtime_count;                         // workers of the next section; 0 until set
static tbb::task_arena *runtime_arena;            // live arena, or null
static tbb::global_control *runtime_limit;        // thread limit matching the arena
static bool runtime_served;                       // the arena takes posted tasks (runtime_serve)
// The workers' stacks: the tasks keep their data on the heap, and small
// stacks leave address space to a run under a memory limit (each worker
// reserves its stack when it starts).
static constexpr size_t RUNTIME_STACK_BYTES = size_t{2} << 20;
static tbb::global_control *runtime_stack;

void runtime_end() {
  delete runtime_arena;
  runtime_arena = nullptr;
  delete runtime_limit;
  runtime_limit = nullptr;
  delete runtime_stack;
  runtime_stack = nullptr;
  runtime_served = false;
}

int runtime_set(const char *name, const char *value) {
  if (strcmp(name, "nworkers") != 0) return -1;
  errno = 0;
  char *end = nullptr;
  long n = strtol(value, &end, 10);
  if (end == value || errno != 0) return -1;
  if (n < 1) n = 1;
  if (n > 1024) n = 1024;
  if (runtime_arena != nullptr && n != runtime_count) runtime_end();
  runtime_count = static_cast<int>(n);
  return 0;
}

int runtime_workers() {
  if (runtime_count == 0) runtime_count = tbb::info::default_concurrency();
  return runtime_count + (runtime_served ? 1 : 0);
}

int runtime_worker() {
  int w = tbb::this_task_arena::current_thread_index();
  return w < 0 ? 0 : w;
}

// The arena of runtime_workers() slots, one kept for a thread that enters
// it; the limit lets the runtime start a worker for each of the others.
// Served, every worker set takes a slot and the entering thread the one
// kept (the runtime counts a thread of the program in its limit).
static void runtime_start() {
  if (runtime_arena != nullptr) return;
  int n = runtime_workers();
  runtime_limit = new tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(n));
  runtime_stack = new tbb::global_control(tbb::global_control::thread_stack_size, RUNTIME_STACK_BYTES);
  runtime_arena = new tbb::task_arena(n, 1);
}

void runtime_section(void (*fn)(void *), void *arg) {
  runtime_start();
  // In the served pool a section waits in isolation: a thread that enters
  // beside the posted tasks (or a worker within one) could otherwise take a
  // posted task while it waits for its own, and end late.
  if (runtime_served)
    runtime_arena->execute([fn, arg] { tbb::this_task_arena::isolate([fn, arg] { fn(arg); }); });
  else
    runtime_arena->execute([fn, arg] { fn(arg); });
}

void runtime_serve() {
  if (runtime_served) return;
  runtime_workers();
  runtime_end();
  runtime_served = true;
}

void runtime_post(void (*fn)(void *), void *arg) {
  runtime_start();
  RUNTIME_TSAN_RELEASE(arg);
  runtime_arena->enqueue([fn, arg] {
    RUNTIME_TSAN_ACQUIRE(arg);
    fn(arg);
  });
}
