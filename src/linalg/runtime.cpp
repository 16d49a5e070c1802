// The worker pool: one task arena sized to the worker count, and a global
// limit so that the arena really gets that many threads.  Both are made on
// the first parallel section (or posted task) after a count is set and
// dropped by runtime_end(); a count of one, unserved, makes neither.
// Served (runtime_serve), the arena takes the posted tasks and only those
// (and what they spawn); a second one, of as many workers more, takes the
// sections of the threads outside it, so that their work does not wait
// until a posted task ends.  Only the main thread calls these, between
// parallel sections (runtime_post also while the posted tasks run).
#include "linalg/runtime.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool runtime_single;                              // see runtime.h; changed between sections only
static int runtime_count;                         // workers of the next section; 0 until set
static tbb::task_arena *runtime_arena;            // live arena, or null
static tbb::global_control *runtime_limit;        // thread limit matching the arena
static bool runtime_served;                       // the arena takes posted tasks (runtime_serve)
static tbb::task_arena *runtime_side;             // served: the other threads' sections, or null
static thread_local bool runtime_serving;         // the calling thread is a worker of the served arena

// Marks the threads while they work in the served arena: their sections
// stay there.
struct runtime_watch : tbb::task_scheduler_observer {
  explicit runtime_watch(tbb::task_arena &a) : tbb::task_scheduler_observer(a) { observe(true); }
  ~runtime_watch() override { observe(false); }
  void on_scheduler_entry(bool) override { runtime_serving = true; }
  void on_scheduler_exit(bool) override { runtime_serving = false; }
};
static runtime_watch *runtime_watched;
// The workers' stacks: the tasks keep their data on the heap, and small
// stacks leave address space to a run under a memory limit (each worker
// reserves its stack when it starts).
static constexpr size_t RUNTIME_STACK_BYTES = size_t{2} << 20;
static tbb::global_control *runtime_stack;

void runtime_end() {
  delete runtime_watched;
  runtime_watched = nullptr;
  delete runtime_arena;
  runtime_arena = nullptr;
  delete runtime_side;
  runtime_side = nullptr;
  delete runtime_limit;
  runtime_limit = nullptr;
  delete runtime_stack;
  runtime_stack = nullptr;
  runtime_served = false;
  runtime_single = runtime_count == 1;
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
  runtime_single = runtime_count == 1 && !runtime_served;
  return 0;
}

int runtime_workers() {
  if (runtime_count == 0) {
    runtime_count = tbb::info::default_concurrency();
    runtime_single = runtime_count == 1 && !runtime_served;
  }
  return runtime_count + (runtime_served ? 1 : 0);
}

int runtime_worker() {
  if (runtime_single) return 0;
  int w = tbb::this_task_arena::current_thread_index();
  return w < 0 ? 0 : w;
}

// The arena of runtime_workers() slots, one kept for a thread that enters
// it; the limit lets the runtime start a worker for each of the others (it
// counts a thread of the program in its limit).  Served, the count set is
// c and runtime_workers() c + 1: the posted tasks' arena has c slots, all
// for workers, and the side arena c + 1, one kept for the entering thread;
// worker numbers stay below c + 1 in either.
static void runtime_start() {
  if (runtime_arena != nullptr) return;
  int n = runtime_workers();
  size_t limit = static_cast<size_t>(runtime_served ? 2 * n - 1 : n);
  runtime_limit = new tbb::global_control(tbb::global_control::max_allowed_parallelism, limit);
  runtime_stack = new tbb::global_control(tbb::global_control::thread_stack_size, RUNTIME_STACK_BYTES);
  if (runtime_served) {
    runtime_arena = new tbb::task_arena(n - 1, 0);
    runtime_side = new tbb::task_arena(n, 1);
    runtime_watched = new runtime_watch(*runtime_arena);
  } else {
    runtime_arena = new tbb::task_arena(n, 1);
  }
}

void runtime_section(void (*fn)(void *), void *arg) {
  runtime_workers();
  if (runtime_single) {
    fn(arg);
    return;
  }
  runtime_start();
  tbb::task_arena *arena = runtime_served && !runtime_serving ? runtime_side : runtime_arena;
  arena->execute([fn, arg] { fn(arg); });
}

void runtime_serve() {
  if (runtime_served) return;
  runtime_workers();
  runtime_end();
  runtime_served = true;
  runtime_single = false;
}

void runtime_post(void (*fn)(void *), void *arg) {
  runtime_start();
  RUNTIME_TSAN_RELEASE(arg);
  runtime_arena->enqueue([fn, arg] {
    RUNTIME_TSAN_ACQUIRE(arg);
    fn(arg);
  });
}
