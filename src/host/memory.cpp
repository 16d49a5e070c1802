// Checked allocation.
#include "host/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define MEM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEM_SANITIZED 1
#endif
#endif

static std::atomic<int64_t> mem_countdown{0};  // allocations until one fails; 0: none fails
static std::atomic<int64_t> mem_made{0};
static std::atomic<bool> mem_counting{false};  // set by the tests that count
static int64_t mem_ceiling;                     // of the running call; 0: none
static std::atomic<int64_t> mem_held{0};        // bytes its blocks hold, counted while there is a ceiling

static std::atomic<bool> mem_over{false};       // the run passed its ceiling outside mem_alloc

// The resident size of the process, in bytes; 0 when it cannot be read.
static int64_t mem_resident() {
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  long size = 0, resident = 0;
  if (sscanf(text, "%ld %ld", &size, &resident) != 2) return 0;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// Besides the blocks it holds, a run must not make the process occupy more
// than its ceiling beyond what it occupied when the run began: memory the
// allocator keeps after it was freed (every thread's arena keeps its own)
// counts there too.  The resident size is looked at every mem_sample bytes
// the run counts in.
static int64_t mem_base;    // resident bytes when the run began
static int64_t mem_sample;  // a 256th of the ceiling, at least 256 KB
static std::atomic<int64_t> mem_counted_in{0};  // bytes counted in by the run
static std::atomic<bool> mem_giving_back{false};

void mem_begin_run(int64_t ceiling) {
  mem_ceiling = ceiling > 0 ? ceiling : 0;
  mem_held.store(0, std::memory_order_relaxed);
  mem_over.store(false, std::memory_order_relaxed);
  mem_base = mem_ceiling > 0 ? mem_resident() : 0;
  mem_sample = std::max<int64_t>(int64_t{1} << 18, mem_ceiling / 256);
  mem_counted_in.store(0, std::memory_order_relaxed);
}

// False when the process would occupy more than the ceiling allows, with
// the new block and room for growth until the next look (blocks counted
// earlier are touched later, and several threads allocate), even after the
// allocator gave back what it keeps (one thread at a time does that).
static bool mem_resident_fits(int64_t bytes) {
#if MEM_SANITIZED
  // The address sanitizer's allocator holds freed blocks back a while: the
  // resident size says nothing about the run.
  (void)bytes;
  return true;
#endif
  int64_t before = mem_counted_in.fetch_add(bytes, std::memory_order_relaxed);
  if (before / mem_sample == (before + bytes) / mem_sample) return true;
  int64_t room = mem_ceiling - bytes - 4 * mem_sample;
  if (mem_resident() - mem_base <= room) return true;
  // Meanwhile the others go on, without the room for growth.
  if (mem_giving_back.exchange(true, std::memory_order_relaxed))
    return mem_resident() - mem_base <= mem_ceiling - bytes;
  malloc_trim(0);
  bool fits = mem_resident() - mem_base <= room;
  mem_giving_back.store(false, std::memory_order_relaxed);
  return fits;
}

bool mem_exhausted() { return mem_over.load(std::memory_order_relaxed); }

void mem_check() {
  if (mem_exhausted()) throw std::bad_alloc();
}

void mem_give_back() {
  if (mem_ceiling > 0) malloc_trim(0);
}

int64_t mem_peak() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

int64_t mem_peak_rise(int64_t bytes) { return std::max<int64_t>(0, mem_resident() + bytes - mem_peak()); }

void mem_trim() { malloc_trim(0); }

void mem_trim_before(int64_t bytes) {
  if (mem_peak_rise(bytes) > 0) malloc_trim(0);
}

void mem_exhaust() { mem_over.store(true, std::memory_order_relaxed); }

// Counts bytes in or out; false when they would pass the ceiling (and
// are then not counted).  Relaxed: the count orders nothing, and a ceiling
// is a bound, not a fence.
static bool mem_account_bytes(int64_t bytes, bool in) {
  if (!in) {
    mem_held.fetch_sub(bytes, std::memory_order_relaxed);
    return true;
  }
  if (mem_held.fetch_add(bytes, std::memory_order_relaxed) + bytes <= mem_ceiling && mem_resident_fits(bytes))
    return true;
  mem_held.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

// The same for a block of the allocator.
static bool mem_account(void *block, bool in) {
  return mem_account_bytes(static_cast<int64_t>(malloc_usable_size(block)), in);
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

void mem_count_outside(int64_t bytes) {
  if (mem_ceiling == 0) return;
  if (mem_held.fetch_add(bytes, std::memory_order_relaxed) + bytes > mem_ceiling ||
      (bytes > 0 && !mem_resident_fits(bytes)))
    mem_exhaust();
}

bool mem_inject_outside() {
  if (!mem_injected()) return false;
  mem_exhaust();
  return true;
}

// A new block past the ceiling is given back and the allocation fails;
// so does every later one of the run (the workers that go on allocating
// until they hear of the failure would otherwise pass the ceiling further).
static void *mem_counted(void *p) {
  if (p != nullptr && mem_exhausted()) {
    free(p);
    p = nullptr;
  }
  if (p != nullptr && mem_ceiling > 0 && !mem_account(p, true)) {
    mem_exhaust();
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
  if (mem_injected() || mem_exhausted()) throw std::bad_alloc();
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

// Under the address sanitizer the pages come from calloc, so that it
// watches them as it watches every other block.
void *mem_calloc_pages(size_t bytes) {
#if MEM_SANITIZED
  return mem_calloc(bytes, 1);
#else
  if (mem_injected() || mem_exhausted()) throw std::bad_alloc();
  if (bytes == 0) bytes = 1;
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (mem_ceiling > 0 && !mem_account_bytes(static_cast<int64_t>(bytes), true)) {
    mem_exhaust();
    munmap(p, bytes);
    throw std::bad_alloc();
  }
  return p;
#endif
}

void mem_free_pages(void *block, size_t bytes) {
#if MEM_SANITIZED
  (void)bytes;
  mem_free(block);
#else
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  if (mem_ceiling > 0) mem_account_bytes(static_cast<int64_t>(bytes), false);
  munmap(block, bytes);
#endif
}

void *mem_resize_pages(void *block, size_t old, size_t bytes) {
  if (block == nullptr) return mem_calloc_pages(bytes);
#if MEM_SANITIZED
  (void)old;
  return mem_realloc(block, bytes);
#else
  if (mem_injected() || mem_exhausted()) throw std::bad_alloc();
  if (old == 0) old = 1;
  if (bytes == 0) bytes = 1;
  bool grows = bytes > old;
  auto change = static_cast<int64_t>(grows ? bytes - old : old - bytes);
  if (mem_ceiling > 0 && grows && !mem_account_bytes(change, true)) {
    mem_exhaust();
    throw std::bad_alloc();
  }
  void *p = mremap(block, old, bytes, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    if (mem_ceiling > 0 && grows) mem_account_bytes(change, false);
    throw std::bad_alloc();
  }
  if (mem_ceiling > 0 && !grows) mem_account_bytes(change, false);
  return p;
#endif
}
