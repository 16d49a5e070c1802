// GMP's and FLINT's numbers counted against the run's ceiling (see
// host/memory.h): hooks for both libraries' memory functions that count
// each block and pass it on to the functions set before them.
#include <flint/flint.h>
#include <gmp.h>
#include <malloc.h>

#include "host/memory.h"

namespace {

// The functions set before the hooks, which allocate in their place.
void *(*gmp_allocate)(size_t);
void *(*gmp_reallocate)(void *, size_t, size_t);
void (*gmp_free)(void *, size_t);
void *(*flint_allocate)(size_t);
void *(*flint_callocate)(size_t, size_t);
void *(*flint_reallocate)(void *, size_t);
void (*flint_release)(void *);

// GMP passes the size of every block it frees or resizes.  An injected
// failure lets the block be made (GMP cannot take a refusal) and marks the
// run exhausted.
void *numbers_gmp_allocate(size_t bytes) {
  mem_inject_outside();
  void *p = gmp_allocate(bytes);
  mem_count_outside(static_cast<int64_t>(bytes));
  return p;
}

void *numbers_gmp_reallocate(void *block, size_t old_bytes, size_t bytes) {
  mem_inject_outside();
  void *p = gmp_reallocate(block, old_bytes, bytes);
  mem_count_outside(static_cast<int64_t>(bytes) - static_cast<int64_t>(old_bytes));
  return p;
}

void numbers_gmp_free(void *block, size_t bytes) {
  gmp_free(block, bytes);
  mem_count_outside(-static_cast<int64_t>(bytes));
}

// FLINT frees without a size; its blocks come from malloc (FLINT's own
// functions), whose usable size counts them.
int64_t usable(void *block) { return block == nullptr ? 0 : static_cast<int64_t>(malloc_usable_size(block)); }

void *numbers_flint_allocate(size_t bytes) {
  mem_inject_outside();
  void *p = flint_allocate(bytes);
  mem_count_outside(usable(p));
  return p;
}

void *numbers_flint_callocate(size_t count, size_t bytes) {
  mem_inject_outside();
  void *p = flint_callocate(count, bytes);
  mem_count_outside(usable(p));
  return p;
}

void *numbers_flint_reallocate(void *block, size_t bytes) {
  mem_inject_outside();
  int64_t old = usable(block);
  void *p = flint_reallocate(block, bytes);
  mem_count_outside(usable(p) - old);
  return p;
}

void numbers_flint_free(void *block) {
  mem_count_outside(-usable(block));
  flint_release(block);
}

// Made and gone on the run's thread only; an inner one leaves the hooks.
int numbers_depth = 0;

}  // namespace

mem_numbers::mem_numbers() {
  if (numbers_depth++ > 0) return;
  mp_get_memory_functions(&gmp_allocate, &gmp_reallocate, &gmp_free);
  __flint_get_memory_functions(&flint_allocate, &flint_callocate, &flint_reallocate, &flint_release);
  mp_set_memory_functions(numbers_gmp_allocate, numbers_gmp_reallocate, numbers_gmp_free);
  __flint_set_memory_functions(numbers_flint_allocate, numbers_flint_callocate, numbers_flint_reallocate,
                               numbers_flint_free);
}

mem_numbers::~mem_numbers() {
  if (--numbers_depth > 0) return;
  mp_set_memory_functions(gmp_allocate, gmp_reallocate, gmp_free);
  __flint_set_memory_functions(flint_allocate, flint_callocate, flint_reallocate, flint_release);
}
