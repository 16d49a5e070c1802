// Host object access and the host operations the library calls.
//
// An object word with low bit 1 is an immediate integer; otherwise it is the
// address of an array of 64-bit words whose word 0 is the header (bits 0-30
// length in words, bits 32-37 kind).
#pragma once

#include <cstdint>

#include "host/gbasis.h"

constexpr uint64_t HEADER_LENGTH_MASK = 0x7fffffff;
constexpr int HEADER_KIND_SHIFT = 32;
constexpr uint64_t HEADER_KIND_MASK = 0x3f;

inline bool host_is_immediate(uint64_t w) { return (w & 1) != 0; }
inline int64_t host_immediate_value(uint64_t w) { return static_cast<int64_t>(w) >> 1; }
inline uint64_t host_immediate(int64_t v) { return (static_cast<uint64_t>(v) << 1) | 1; }
inline uint64_t *host_words(uint64_t w) { return reinterpret_cast<uint64_t *>(w); }
inline int64_t host_length(uint64_t w) { return static_cast<int64_t>(host_words(w)[0] & HEADER_LENGTH_MASK); }
inline int host_kind(uint64_t w) {
  return static_cast<int>((host_words(w)[0] >> HEADER_KIND_SHIFT) & HEADER_KIND_MASK);
}
// True when w is an object (not an immediate) of the given kind.
inline bool host_is_kind(uint64_t w, int kind) { return !host_is_immediate(w) && w != 0 && host_kind(w) == kind; }

// The kernel of the running call; set by the entry point and read by the
// phases that talk to the host (import, conversion, interrupt tests).
extern void **host_kernel;

inline uint64_t host_new_object(int64_t length, int32_t kind) {
  return reinterpret_cast<gbasis_new_object_fn>(host_kernel[GBASIS_SLOT_NEW_OBJECT])(length, kind);
}
inline int host_interrupted() {
  return reinterpret_cast<gbasis_interrupted_fn>(host_kernel[GBASIS_SLOT_INTERRUPTED])();
}
[[noreturn]] void host_raise_error(const char *message);
// The host's ceiling on the run's memory ("maxmemory"), 0 for none.
int64_t entry_memory_ceiling(void **kernel);

// Stop requests within a step.  The host's interrupted() is asked only on
// the thread that called the library, and at most every run_poll_seconds
// there (a host's poll may take a lock); once it has answered yes the run
// is stopped for good, and the workers see it.
extern double run_poll_seconds;  // 0.05; tests set 0 to poll at every chance
// Marks the calling thread as the run's and clears the stop.
void run_begin();
// True once a stop was seen.  Polls the host when called on the run's
// thread and the last poll is long enough ago.
bool run_poll();
// Polls now (the steps' own tests between phases); true once stopped.
bool run_stopped();
