// The monomial store: every monomial of a run gets a stable index, the word
// offset of its record in the exponent block, found through an
// open-addressing hash table.
//
// A record is nvars + 4 signed 32-bit words: the exponents of variables
// 0 .. nvars-1, then tdeg, hash, rscan and mark (offsets below, counted from
// word nvars).  Index 0 is a reserved all-zero record meaning "none".
//
// The workers of a parallel phase may insert at the same time through the
// _shared functions, after table_share: the block does not move while they
// run, so a new monomial that would fill it is refused (TABLE_FULL, nothing
// added); the phase then grows the store with table_enlarge, shares it
// again and redoes what was refused.  The store thus grows at the very
// counts it grows at in a serial phase.  A slot is claimed by
// compare-and-swap and holds TABLE_BUSY until its record is written, so
// every monomial still gets exactly one record.  Indices then depend on the
// order of the workers; nothing but lookups may depend on them.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int REC_TDEG = 0;   // degree: total, or weighted in a weighted order
constexpr int REC_HASH = 1;   // hash of the exponent vector (32-bit pattern)
constexpr int REC_RSCAN = 2;  // basis index where the reducer search resumes
constexpr int REC_MARK = 3;   // scratch mark, then column number
constexpr int REC_EXTRA = 4;  // words after the exponents

constexpr int32_t TABLE_INITIAL_SLOTS = 32768;
// A slot: the record's hash in the high half, its index in the low half; 0
// is an empty slot, and an index of TABLE_BUSY a record being written.
constexpr uint32_t TABLE_BUSY = 0xffffffffu;
inline uint64_t table_slot(uint32_t h, uint32_t index) { return (static_cast<uint64_t>(h) << 32) | index; }
inline uint32_t slot_index(uint64_t slot) { return static_cast<uint32_t>(slot); }
inline uint32_t slot_hash(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }

extern int32_t nvars;     // number of variables of the run
extern int32_t *expon;    // the exponent block: records one after another
extern int32_t esize;     // capacity of the block, in words
extern int32_t &eload;    // words in use; the index of the next new record
extern uint64_t *table;   // hash table of tsize slots
extern int32_t tsize;     // number of slots, a power of two
extern uint32_t *trand;   // one odd hash weight per variable
extern int32_t *table_scratch;  // nvars words of exponent scratch for the run
extern bool table_overflow;     // a monomial of degree beyond 2^31 - 1 was asked for
// rseed, the generator state, is exported (gbasis.h).

inline int32_t monom_tdeg(int32_t m) { return expon[m + nvars + REC_TDEG]; }
inline uint32_t monom_hash(int32_t m) { return static_cast<uint32_t>(expon[m + nvars + REC_HASH]); }
inline int32_t &monom_rscan(int32_t m) { return expon[m + nvars + REC_RSCAN]; }
inline int32_t &monom_mark(int32_t m) { return expon[m + nvars + REC_MARK]; }
inline int32_t record_size() { return nvars + REC_EXTRA; }
// Sets the mark of m from 0 to 1, for the workers of a parallel phase: true
// for the one caller that set it.
inline bool monom_claim(int32_t m) {
  std::atomic_ref<int32_t> mark(expon[m + nvars + REC_MARK]);
  int32_t zero = 0;
  return mark.load(std::memory_order_relaxed) == 0 && mark.compare_exchange_strong(zero, 1, std::memory_order_relaxed);
}

// Sets up an empty store for n variables and draws the hash weights.
void table_setup(int32_t n);
int32_t table_insert(const int32_t *e);
void table_enlarge();
void table_free();
// Index of the product of two records given by their addresses in expon.
int32_t table_insert_prod(const int32_t *a, const int32_t *b);
constexpr int32_t TABLE_FULL = -1;
// Opens the store to the workers of a parallel phase, up to the room left.
void table_share();
// Runs pass() with the store shared until a pass leaves no work refused
// (pass returns true), growing the store between passes.
template <class Pass>
void table_shared(Pass pass) {
  for (;;) {
    table_share();
    if (pass()) return;
    table_enlarge();
  }
}
// table_insert and table_insert_prod for the workers of a parallel phase;
// TABLE_FULL when the monomial is new and the block has no room left.
int32_t table_insert_shared(const int32_t *e);
int32_t table_insert_prod_shared(const int32_t *a, const int32_t *b);
// The quotient a / b of two records, b dividing a; their lcm.
int32_t table_insert_quot_shared(const int32_t *a, const int32_t *b);
int32_t table_insert_lcm_shared(const int32_t *a, const int32_t *b);

// Hints for a coming table_insert_prod(a, b): start fetching a factor's
// record, then the first slot of the probe sequence, then the record that
// slot names.  They change nothing; a loop over many products issues them
// some products ahead.
inline uint32_t table_prod_hash(const int32_t *a, const int32_t *b) {
  return static_cast<uint32_t>(a[nvars + REC_HASH]) + static_cast<uint32_t>(b[nvars + REC_HASH]);
}
inline void table_prefetch_record_of(int32_t m) {
  __builtin_prefetch(expon + m);
  __builtin_prefetch(expon + m + nvars + REC_HASH);
}
// The first slot of the probe sequence of h.
inline const uint64_t *table_first_slot(uint32_t h) { return table + (h & (static_cast<uint32_t>(tsize) - 1)); }
inline void table_prefetch_slot(uint32_t h) { __builtin_prefetch(table_first_slot(h)); }
// Serial phases only: a worker may be writing the slot.
inline void table_prefetch_record(uint32_t h) {
  uint32_t r = slot_index(*table_first_slot(h));
  if (r != 0) table_prefetch_record_of(static_cast<int32_t>(r));
}
// The same for the workers of a parallel phase.
inline void table_prefetch_record_shared(uint32_t h) {
  uint32_t r = slot_index(std::atomic_ref<uint64_t>(*const_cast<uint64_t *>(table_first_slot(h))).load(std::memory_order_relaxed));
  if (r != 0 && r != TABLE_BUSY) table_prefetch_record_of(static_cast<int32_t>(r));
}
