// The task runtime: a work-stealing pool of workers that runs the row
// reductions of a matrix and the loops of the other phases.  This file and runtime.cpp are the only places
// that talk to oneTBB.
//
// Workers are numbered 0 .. runtime_workers()-1; the thread that enters a
// parallel section is one of them.  Numbers are unique among the workers
// running at once, so per-worker scratch can be indexed by them.
//
// With one worker and no served pool the runtime is not started at all: a
// section runs on the calling thread and each task as it is spawned (a
// small run would spend longer starting the runtime than computing).
#pragma once

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "host/memory.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) && !defined(__SANITIZE_THREAD__)
#define __SANITIZE_THREAD__ 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define RUNTIME_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define RUNTIME_TSAN_RELEASE(p) __tsan_release(p)
#else
#define RUNTIME_TSAN_ACQUIRE(p) ((void)(p))
#define RUNTIME_TSAN_RELEASE(p) ((void)(p))
#endif

// True while the count set is one and no pool is served: sections and
// tasks run on the calling thread, and the task runtime stays unstarted.
extern bool runtime_single;

// Shuts the workers down; the next parallel section starts them anew with the
// count set last.
void runtime_end();
// Sets a runtime parameter from text; the only one is "nworkers", a decimal
// count (a count below 1 means 1).  Returns 0 when taken, -1 otherwise.
int runtime_set(const char *name, const char *value);
// The worker count of the next (or current) parallel section: the numbers
// the workers have (with runtime_serve, one more than the count set).
int runtime_workers();
// The calling worker's number; 0 outside any parallel section.
int runtime_worker();
// Runs fn(arg) on the calling thread as one of the workers, so that the tasks
// it spawns run on the whole worker set.
void runtime_section(void (*fn)(void *), void *arg);
// Makes the pool of the next sections, until runtime_end(), one that also
// runs the tasks the main thread posts (runtime_post) while it stays
// outside: as many workers as the count set take those (and help each
// other with what they spawn).  A section that another thread enters
// meanwhile runs on workers of its own, as many again, which the posted
// tasks never take (the machine's cores are then shared by both).  Called
// between parallel sections.
void runtime_serve();
// Main thread, with runtime_serve: fn(arg) runs on a worker that is free
// (a worker takes a posted task before helping with another's tasks), and
// the call returns at once.  The runtime orders everything before the call
// before fn; fn must not throw.
void runtime_post(void (*fn)(void *), void *arg);

// The tasks spawned by one function, waited for together; the group is
// made by the first spawn that goes to the runtime.  The first exception a
// task throws is kept for runtime_sync, and the tasks that start after it
// do nothing: no exception reaches the runtime, which would cancel the
// tasks not yet started without running them, outside the edges the
// annotations below draw for the thread sanitizer.
struct runtime_tasks {
  std::atomic<bool> failed{false};  // relaxed: error itself is read after the wait
  std::exception_ptr error;         // set by the task that set failed
  // Last, so that it is gone (its tasks waited for) before the two above.
  std::optional<tbb::task_group> group;
};

// Spawns f() as a task.  The runtime orders everything the spawning thread
// did before the spawn before the task body; the annotations tell the thread
// sanitizer about that edge, since the runtime library is not instrumented.
// On a single worker f() runs here and now: every task of a section takes
// its work from a shared counter or works on its own part, so the order in
// which the tasks run does not change what they do.
template <class F>
void runtime_spawn(runtime_tasks &tasks, F &&f) {
  if (runtime_single) {
    f();
    return;
  }
  if (!tasks.group) tasks.group.emplace();
  RUNTIME_TSAN_RELEASE(&tasks);
  tasks.group->run([&tasks, f = std::forward<F>(f)]() {
    RUNTIME_TSAN_ACQUIRE(&tasks);
    if (!tasks.failed.load(std::memory_order_relaxed)) {
      try {
        f();
      } catch (...) {
        if (!tasks.failed.exchange(true, std::memory_order_relaxed)) tasks.error = std::current_exception();
      }
    }
    RUNTIME_TSAN_RELEASE(&tasks);
  });
}

// Waits for every task spawned on tasks; their effects are visible after,
// and the first exception one of them threw comes out here.
inline void runtime_sync(runtime_tasks &tasks) {
  if (!tasks.group) return;
  tasks.group->wait();
  RUNTIME_TSAN_ACQUIRE(&tasks);
  if (tasks.error) {
    std::exception_ptr e = std::move(tasks.error);
    tasks.error = nullptr;
    tasks.failed.store(false, std::memory_order_relaxed);
    std::rethrow_exception(e);
  }
}

// Runs f() as a parallel section (see runtime_section).
template <class F>
void runtime_run(F &&f) {
  using G = std::remove_reference_t<F>;
  runtime_section([](void *a) { (*static_cast<G *>(a))(); }, &f);
}

// Runs f() so that the calling thread, while it waits for the tasks f
// spawns, runs none but those (and the tasks they spawn): a thread that
// spreads its own work from inside a task then is not held up by another
// task it would otherwise take.  Other workers take f's tasks as ever.
template <class F>
void runtime_isolated(F &&f) {
  if (runtime_single)
    f();
  else
    tbb::this_task_arena::isolate(std::forward<F>(f));
}

// Calls f(begin, end) on blocks of at least grain indices that cover
// [0, n), on the workers, and returns when every block is done; the first
// exception a block throws comes out here once the others have stopped.
// Everything before the call is visible in the blocks, everything they did
// after it.  One task per worker takes blocks from a shared counter until
// none is left, so a block that takes long does not hold the others up.
template <class F>
void runtime_for(int64_t n, int64_t grain, F &&f) {
  if (n <= 0) return;
  if (grain < 1) grain = 1;
  int workers = runtime_workers();
  if (n <= grain || workers == 1) {
    f(int64_t{0}, n);
    return;
  }
  // Some eight blocks per worker, none smaller than grain.
  int64_t size = std::max(grain, n / (8 * static_cast<int64_t>(workers)));
  int64_t blocks = (n + size - 1) / size;
  std::atomic<int64_t> next{0};
  auto body = [&] {
    for (int64_t b = next.fetch_add(1, std::memory_order_relaxed); b < blocks;
         b = next.fetch_add(1, std::memory_order_relaxed))
      f(b * size, std::min(n, (b + 1) * size));
  };
  runtime_run([&] {
    runtime_tasks tasks;
    for (int64_t t = 1; t < std::min<int64_t>(workers, blocks); t++) runtime_spawn(tasks, body);
    // The calling worker takes blocks too; an exception of its own waits
    // for the tasks before it goes on.
    try {
      body();
    } catch (...) {
      next.store(blocks, std::memory_order_relaxed);
      try {
        runtime_sync(tasks);
      } catch (...) {
      }
      throw;
    }
    runtime_sync(tasks);
  });
}

// Sorts [first, last) by less on the workers: blocks sorted side by side,
// then merged pairwise, level by level (not stable).  When a level has fewer
// merges than workers, each merge is cut into pieces merged side by side:
// a piece starts at a place in the left run and at the first element of the
// right run not less than the left one there, which is where a sequential
// merge would be.
template <class T, class Less>
void runtime_sort(T *first, T *last, Less less) {
  int64_t n = last - first;
  // Elements a block holds at least: every worker takes part from a few
  // thousand elements on (the claims of a preprocessing round, the columns
  // of a matrix), which 4096 left to a few of them.
  constexpr int64_t SORT_GRAIN = 512;
  int64_t parts = std::min<int64_t>(runtime_workers(), (n + SORT_GRAIN - 1) / SORT_GRAIN);
  if (parts <= 1) {
    std::sort(first, last, less);
    return;
  }
  int64_t size = (n + parts - 1) / parts;
  runtime_for(parts, 1, [&](int64_t b, int64_t e) {
    for (int64_t k = b; k < e; k++) std::sort(first + std::min(n, k * size), first + std::min(n, (k + 1) * size), less);
  });
  // Each level merges from one array into the other.
  T *buffer = static_cast<T *>(mem_alloc(sizeof(T) * static_cast<size_t>(n)));
  mem_guard buffer_held(buffer);
  T *from = first;
  T *to = buffer;
  for (int64_t width = size; width < n; width *= 2) {
    int64_t pairs = (n + 2 * width - 1) / (2 * width);
    int64_t cuts = std::max<int64_t>(1, runtime_workers() / pairs);
    runtime_for(pairs * cuts, 1, [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; t++) {
        int64_t k = t / cuts, c = t % cuts;
        int64_t lo = k * 2 * width;
        int64_t mid = std::min(n, lo + width);
        int64_t hi = std::min(n, lo + 2 * width);
        // Piece c of the merge: left run from a_lo to a_hi, right run from
        // where a_lo's element goes to where a_hi's does.
        int64_t a_lo = lo + (mid - lo) * c / cuts;
        int64_t a_hi = lo + (mid - lo) * (c + 1) / cuts;
        T *b_lo = c == 0 ? from + mid : std::lower_bound(from + mid, from + hi, from[a_lo], less);
        T *b_hi = c + 1 == cuts ? from + hi : std::lower_bound(from + mid, from + hi, from[a_hi], less);
        std::merge(from + a_lo, from + a_hi, b_lo, b_hi, to + (a_lo - lo) + (b_lo - (from + mid)) + lo, less);
      }
    });
    std::swap(from, to);
  }
  if (from != first) std::copy(from, from + n, first);
}
