// Checked allocation.
#include "host/memory.h"

#include <atomic>
#include <cstdlib>
#include <new>

static std::atomic<int64_t> mem_countdown{0};  // allocations until one fails; 0: none fails
static std::atomic<int64_t> mem_made{0};

void mem_fail_after(int64_t n) { mem_countdown.store(n, std::memory_order_relaxed); }
int64_t mem_count() { return mem_made.load(std::memory_order_relaxed); }
void mem_count_reset() { mem_made.store(0, std::memory_order_relaxed); }

// True when this allocation is the one a test asked to fail.  Relaxed: the
// counters order nothing else.
static inline bool mem_injected() {
  mem_made.fetch_add(1, std::memory_order_relaxed);
  if (mem_countdown.load(std::memory_order_relaxed) == 0) return false;
  return mem_countdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

void *mem_alloc(size_t bytes) {
  void *p = mem_injected() ? nullptr : malloc(bytes > 0 ? bytes : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void *mem_calloc(size_t count, size_t bytes) {
  void *p = mem_injected() ? nullptr : calloc(count > 0 ? count : 1, bytes > 0 ? bytes : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void *mem_realloc(void *block, size_t bytes) {
  void *p = mem_injected() ? nullptr : realloc(block, bytes > 0 ? bytes : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
