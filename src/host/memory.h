// Checked allocation for the engine: every block of a run comes from here.
// A failed allocation throws std::bad_alloc, on the calling thread or on a
// worker (the task runtime carries it to the thread that waits); each phase
// releases what it holds as the exception passes, and the entry point
// releases the run state and reports "out of memory".  Blocks are released
// with mem_free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

void *mem_alloc(size_t bytes);
void *mem_calloc(size_t count, size_t bytes);
void *mem_realloc(void *block, size_t bytes);  // the block stays as it was on failure
void mem_free(void *block);

// Starts a run's accounting: ceiling in bytes, 0 for none.  Only blocks of
// the run are counted, so it is called when the previous run's are gone.
void mem_begin_run(int64_t ceiling);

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
