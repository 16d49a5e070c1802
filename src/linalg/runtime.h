// The task runtime: a work-stealing pool of workers that runs the row
// reductions of a matrix and the loops of the other phases.  This file and runtime.cpp are the only places
// that talk to oneTBB.
//
// Workers are numbered 0 .. runtime_workers()-1; the thread that enters a
// parallel section is one of them.  Numbers are unique among the workers
// running at once, so per-worker scratch can be indexed by them.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_group.h>

#include <cstdint>
#include <type_traits>
#include <utility>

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

// Shuts the workers down; the next parallel section starts them anew with the
// count set last.
void runtime_end();
// Sets a runtime parameter from text; the only one is "nworkers", a decimal
// count (a count below 1 means 1).  Returns 0 when taken, -1 otherwise.
int runtime_set(const char *name, const char *value);
// The worker count of the next (or current) parallel section.
int runtime_workers();
// The calling worker's number; 0 outside any parallel section.
int runtime_worker();
// Runs fn(arg) on the calling thread as one of the workers, so that the tasks
// it spawns run on the whole worker set.
void runtime_section(void (*fn)(void *), void *arg);

// The tasks spawned by one function, waited for together.
struct runtime_tasks {
  tbb::task_group group;
};

// Spawns f() as a task.  The runtime orders everything the spawning thread
// did before the spawn before the task body; the annotations tell the thread
// sanitizer about that edge, since the runtime library is not instrumented.
template <class F>
void runtime_spawn(runtime_tasks &tasks, F &&f) {
  RUNTIME_TSAN_RELEASE(&tasks);
  tasks.group.run([&tasks, f = std::forward<F>(f)]() {
    RUNTIME_TSAN_ACQUIRE(&tasks);
    f();
    RUNTIME_TSAN_RELEASE(&tasks);
  });
}

// Waits for every task spawned on tasks; their effects are visible after.
inline void runtime_sync(runtime_tasks &tasks) {
  tasks.group.wait();
  RUNTIME_TSAN_ACQUIRE(&tasks);
}

// Runs f() as a parallel section (see runtime_section).
template <class F>
void runtime_run(F &&f) {
  using G = std::remove_reference_t<F>;
  runtime_section([](void *a) { (*static_cast<G *>(a))(); }, &f);
}

// Calls f(begin, end) on blocks of at least grain indices that cover
// [0, n), on the workers, and returns when every block is done; the first
// exception a block throws comes out here once the others have stopped.
// Everything before the call is visible in the blocks, everything they did
// after it.
template <class F>
void runtime_for(int64_t n, int64_t grain, F &&f) {
  if (n <= 0) return;
  if (n <= grain) {
    f(int64_t{0}, n);
    return;
  }
  int order = 0;  // stands for the edges the runtime makes, for the sanitizer
  RUNTIME_TSAN_RELEASE(&order);
  runtime_run([&] {
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, n, static_cast<size_t>(grain > 0 ? grain : 1)),
                      [&](const tbb::blocked_range<int64_t> &r) {
                        RUNTIME_TSAN_ACQUIRE(&order);
                        f(r.begin(), r.end());
                        RUNTIME_TSAN_RELEASE(&order);
                      });
  });
  RUNTIME_TSAN_ACQUIRE(&order);
}

// Sorts [first, last) by less on the workers (not stable).
template <class T, class Less>
void runtime_sort(T *first, T *last, Less less) {
  int order = 0;
  RUNTIME_TSAN_RELEASE(&order);
  runtime_run([&] { tbb::parallel_sort(first, last, [&](const T &a, const T &b) {
                      RUNTIME_TSAN_ACQUIRE(&order);
                      bool r = less(a, b);
                      RUNTIME_TSAN_RELEASE(&order);
                      return r;
                    }); });
  RUNTIME_TSAN_ACQUIRE(&order);
}
