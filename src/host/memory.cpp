// Checked allocation.
#include "host/memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

static std::atomic<int64_t> mem_countdown{0};  // allocations until one fails; 0: none fails
static std::atomic<int64_t> mem_made{0};
static std::atomic<bool> mem_counting{false};  // set by the tests that count
static int64_t mem_ceiling;                     // of the running call; 0: none
static std::atomic<int64_t> mem_held{0};        // bytes its blocks hold, counted while there is a ceiling

void mem_begin_run(int64_t ceiling) {
  mem_ceiling = ceiling > 0 ? ceiling : 0;
  mem_held.store(0, std::memory_order_relaxed);
}

// Counts a block in (bytes > 0) or out; false when it would pass the
// ceiling.  Relaxed: the count orders nothing, and a ceiling is a bound,
// not a fence.
static bool mem_account(void *block, bool in) {
  auto bytes = static_cast<int64_t>(malloc_usable_size(block));
  if (!in) {
    mem_held.fetch_sub(bytes, std::memory_order_relaxed);
    return true;
  }
  if (mem_held.fetch_add(bytes, std::memory_order_relaxed) + bytes <= mem_ceiling) return true;
  mem_held.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

void mem_fail_after(int64_t n) { mem_countdown.store(n, std::memory_order_relaxed); }
int64_t mem_count() { return mem_made.load(std::memory_order_relaxed); }
void mem_count_reset() {
  mem_made.store(0, std::memory_order_relaxed);
  mem_counting.store(true, std::memory_order_relaxed);
}

// True when this allocation is the one a test asked to fail.  Relaxed: the
// counters order nothing else.  Outside the tests both are only read, so
// workers that allocate at once share the line without writing it.
static inline bool mem_injected() {
  if (mem_counting.load(std::memory_order_relaxed)) mem_made.fetch_add(1, std::memory_order_relaxed);
  if (mem_countdown.load(std::memory_order_relaxed) == 0) return false;
  return mem_countdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

// A new block past the ceiling is given back and the allocation fails.
static void *mem_counted(void *p) {
  if (p != nullptr && mem_ceiling > 0 && !mem_account(p, true)) {
    free(p);
    p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void *mem_alloc(size_t bytes) { return mem_counted(mem_injected() ? nullptr : malloc(bytes > 0 ? bytes : 1)); }

void *mem_calloc(size_t count, size_t bytes) {
  return mem_counted(mem_injected() ? nullptr : calloc(count > 0 ? count : 1, bytes > 0 ? bytes : 1));
}

void *mem_realloc(void *block, size_t bytes) {
  if (mem_injected()) throw std::bad_alloc();
  if (mem_ceiling > 0) {
    // Counted as a new block: the old one stays valid when this one fails.
    void *p = mem_counted(malloc(bytes > 0 ? bytes : 1));
    if (block != nullptr) {
      size_t old = malloc_usable_size(block);
      memcpy(p, block, old < bytes ? old : bytes);
      mem_free(block);
    }
    return p;
  }
  void *p = realloc(block, bytes > 0 ? bytes : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void mem_free(void *block) {
  if (block == nullptr) return;
  if (mem_ceiling > 0) mem_account(block, false);
  free(block);
}
