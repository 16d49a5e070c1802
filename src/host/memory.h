// Checked allocation and the accounting of a run's memory against its
// ceiling (the host's "maxmemory").  Every path of a run counts here:
//   - the engine's blocks come from mem_alloc() and go back by mem_free();
//   - standard containers of a run take mem_allocator (mem_vector);
//   - numbers of GMP and FLINT count while a mem_numbers lives (the paths
//     over the rationals make one for their whole run).
// A failed allocation throws std::bad_alloc, on the calling thread or on a
// worker (the task runtime carries it to the thread that waits); each phase
// releases what it holds as the exception passes, and the entry point
// releases the run state and reports "out of memory".
//
// GMP and FLINT cannot fail an allocation and go on: their calls are C
// without cleanup on an exception.  So their numbers never fail for the
// ceiling: a number that passes it marks the run exhausted, and the run
// ends at the next safe point, where the code between those calls asks
// mem_check() (or mem_exhausted(), where it must first release its FLINT
// objects), and at the next allocation from here.  The ceiling is passed
// by at most what one step between safe points allocates per worker (one
// coefficient's numbers).  When the system itself refuses a number, the
// library's own handler runs (GMP and FLINT end the process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

void *mem_alloc(size_t bytes);
void *mem_calloc(size_t count, size_t bytes);
void *mem_realloc(void *block, size_t bytes);  // the block stays as it was on failure
void mem_free(void *block);
// A zeroed block of whole pages mapped for it alone, given back to the
// system by mem_free_pages (with the size asked for): for the large
// accumulators a phase touches only in part and drops at its end, which
// thus take no page that nothing writes, and leave none in a thread's
// arena.  Counted and failing as mem_alloc's blocks do.
void *mem_calloc_pages(size_t bytes);
void mem_free_pages(void *block, size_t bytes);
// A block of mem_calloc_pages (or none) of old bytes made bytes long,
// moved by the system without a copy when it cannot grow in place: what
// it held up to the shorter size stays, bytes past old are not cleared.
// Counted as mem_calloc_pages' blocks are; the block stays as it was when
// this fails.
void *mem_resize_pages(void *block, size_t old, size_t bytes);

// Starts a run's accounting: ceiling in bytes, 0 for none.  Only blocks of
// the run are counted, so it is called when the previous run's are gone.
void mem_begin_run(int64_t ceiling);

// True once the run passed its ceiling with a number (or an injected
// failure fell on one); every later allocation fails.
bool mem_exhausted();
// Throws std::bad_alloc once the run is exhausted: a safe point.
void mem_check();
// Marks the run exhausted: for a part that cannot fail where it stands (a
// recorder called from within a phase), whose failure ends the run at the
// next safe point instead.
void mem_exhaust();

// With a ceiling set, gives the memory freed so far back to the system
// (every thread's malloc arena keeps its own): between phases, so that the
// memory the process occupies stays near what the run holds.
void mem_give_back();

// The process's peak resident size so far, and how far touching bytes more
// would raise it (0: not at all), in bytes.
int64_t mem_peak();
int64_t mem_peak_rise(int64_t bytes);
// Gives the memory freed so far back to the system, ceiling or not: after
// a phase that released many small blocks among those it keeps, before
// large new blocks are touched.
void mem_trim();
// The same only when touching bytes more could raise the peak: below it,
// the freed memory the allocator keeps is taken again at no cost, where
// pages given back would be faulted in anew.
void mem_trim_before(int64_t bytes);

// The allocator of a run's standard containers.
template <class T>
struct mem_allocator {
  using value_type = T;
  mem_allocator() noexcept = default;
  template <class U>
  mem_allocator(const mem_allocator<U> &) noexcept {}
  T *allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T *>(mem_alloc(n * sizeof(T)));
  }
  void deallocate(T *p, size_t) noexcept { mem_free(p); }
  friend bool operator==(const mem_allocator &, const mem_allocator &) noexcept { return true; }
};
template <class T>
using mem_vector = std::vector<T, mem_allocator<T>>;

// While one lives, GMP's and FLINT's allocations count against the run's
// ceiling and take part in mem_fail_after; it passes them on to the
// functions that were set before it, which it sets back when it goes.
// Made on the run's thread while no other thread of the run uses either
// library.  Defined with the computation over the rationals, which links
// GMP and FLINT.
struct mem_numbers {
  mem_numbers();
  ~mem_numbers();
  mem_numbers(const mem_numbers &) = delete;
  mem_numbers &operator=(const mem_numbers &) = delete;
};
// Counts bytes held outside mem_alloc (negative: released): never fails,
// but past the ceiling it marks the run exhausted.  For mem_numbers.
void mem_count_outside(int64_t bytes);
// True when this allocation outside mem_alloc is the one a test asked to
// fail (see mem_fail_after); it marks the run exhausted.
bool mem_inject_outside();

// Frees the block it holds when it goes out of scope, by a return or an
// exception passing, unless the block was let go.
struct mem_guard {
  void *block;
  explicit mem_guard(void *b) : block(b) {}
  ~mem_guard() { mem_free(block); }
  mem_guard(const mem_guard &) = delete;
  mem_guard &operator=(const mem_guard &) = delete;
  void *release() {
    void *b = block;
    block = nullptr;
    return b;
  }
};

// For tests: the n-th allocation from now fails (n >= 1); 0 turns it off.
void mem_fail_after(int64_t n);
// Allocations made since the count was last reset (for tests; counting
// starts with the first reset).
int64_t mem_count();
void mem_count_reset();
