// The monomial store: records, hash table, growth and the hash weights.
//
// Probe sequence for hash h: slot h & (tsize-1), then each next slot is the
// previous one plus the probe number (triangular offsets), which covers every
// slot of a power-of-two table.  Less than half of the slots are ever in use.
// A slot holds the record index and, beside it, the record's hash, so that a
// probe past a record of another hash does not read the record.
#include "monomials/table.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/gbasis.h"
#include "host/memory.h"
#include "monomials/order.h"

// The two words the workers of a parallel phase write, the words in use and
// the records they may still add before the block is full, have a cache
// line of their own: beside the read-mostly words every lookup reads (the
// block, the table, their sizes), each new record would take that line
// from every other worker.
namespace {
struct alignas(64) table_counters {
  int32_t load = 0;
  std::atomic<int64_t> room{0};
};
table_counters counters;
}  // namespace

int32_t nvars;
int32_t *expon;
int32_t esize;
int32_t &eload = counters.load;
uint64_t *table;
int32_t tsize;
uint32_t *trand;
// Exponent scratch of nvars words for monomial arithmetic on many variables.
int32_t *table_scratch;
bool table_overflow;

extern "C" {
GBASIS_API uint64_t rseed = 88172645463325252ULL;
}

static constexpr int32_t TABLE_INITIAL_RECORDS = 16384;

void table_setup(int32_t n) {
  tsize = TABLE_INITIAL_SLOTS;
  nvars = n;
  table_overflow = false;
  trand = static_cast<uint32_t *>(mem_alloc(sizeof(uint32_t) * (n > 0 ? n : 1)));
  table_scratch = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * (n > 0 ? n : 1)));
  table = static_cast<uint64_t *>(mem_alloc(sizeof(uint64_t) * tsize));
  eload = n + REC_EXTRA;
  esize = (n + REC_EXTRA) * TABLE_INITIAL_RECORDS;
  expon = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * esize));
  memset(expon, 0, sizeof(int32_t) * (n + REC_EXTRA));
  // xorshift64 with shifts 13, 7, 17; each weight is odd.
  uint64_t x = rseed;
  for (int32_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    trand[i] = static_cast<uint32_t>(x) | 1;
  }
  rseed = x;
  memset(table, 0, sizeof(uint64_t) * tsize);
}

// Adds a record at index eload whose first nvars + 1 words (exponents and
// tdeg) have already been written, and names it from slot s.
static int32_t table_add(uint32_t s, uint32_t h) {
  int32_t m = eload;
  expon[m + nvars + REC_HASH] = static_cast<int32_t>(h);
  expon[m + nvars + REC_RSCAN] = 0;
  expon[m + nvars + REC_MARK] = 0;
  eload += nvars + REC_EXTRA;
  table[s] = table_slot(h, static_cast<uint32_t>(m));
  if (eload >= esize) table_enlarge();
  return m;
}

// The exponents of e and their degree into rec; a degree beyond 2^31 - 1 is
// flagged, and the computation stops at the end of the phase (the record's
// degree is meaningless).
static inline void table_write(int32_t *rec, const int32_t *e) {
  for (int32_t k = 0; k < nvars; k++) rec[k] = e[k];
  int64_t d = order_degree(run_order, e, nvars);
  if (d > INT32_MAX) std::atomic_ref<bool>(table_overflow).store(true, std::memory_order_relaxed);
  rec[nvars + REC_TDEG] = static_cast<int32_t>(d);
}

// Walks the probe sequence of h.  Returns the index of the record whose hash
// is h and whose exponent k equals exponent(k) for every k, or 0 with *slot
// set to the first empty slot.
template <class Exponent>
static inline int32_t table_find(uint32_t h, Exponent exponent, uint32_t *slot) {
  uint32_t mask = static_cast<uint32_t>(tsize) - 1;
  uint32_t s = h & mask;
  for (int32_t i = 1; i <= tsize; i++) {
    uint64_t w = table[s];
    if (w == 0) break;
    if (slot_hash(w) == h) {
      const int32_t *rec = expon + slot_index(w);
      int32_t k = 0;
      while (k < nvars && static_cast<uint32_t>(rec[k]) == exponent(k)) k++;
      if (k == nvars) return static_cast<int32_t>(slot_index(w));
    }
    s = (s + static_cast<uint32_t>(i)) & mask;
  }
  *slot = s;
  return 0;
}

void table_share() {
  counters.room.store((esize - eload) / (nvars + REC_EXTRA) - 1, std::memory_order_relaxed);
}

// The shared form of find-or-add: walks the probe sequence of h; a record
// of hash h with the exponents of exponent(k) is returned, an empty slot is
// claimed (TABLE_BUSY) when there is room, the record written by write(rec)
// at a fresh index, then published with the slot.  A slot another worker is filling is
// waited for when its hash is h.
template <class Exponent, class Write>
static inline int32_t table_find_shared(uint32_t h, Exponent exponent, Write write) {
  uint32_t mask = static_cast<uint32_t>(tsize) - 1;
  uint32_t s = h & mask;
  for (uint32_t i = 1;; i++) {
    std::atomic_ref<uint64_t> slot(table[s]);
    // Acquire: a published record's words are read after this load.
    uint64_t w = slot.load(std::memory_order_acquire);
    if (w == 0) {
      if (counters.room.fetch_sub(1, std::memory_order_relaxed) <= 0) {
        counters.room.fetch_add(1, std::memory_order_relaxed);
        return TABLE_FULL;
      }
      if (slot.compare_exchange_strong(w, table_slot(h, TABLE_BUSY), std::memory_order_relaxed,
                                       std::memory_order_acquire)) {
        int32_t m = std::atomic_ref<int32_t>(eload).fetch_add(nvars + REC_EXTRA, std::memory_order_relaxed);
        int32_t *rec = expon + m;
        write(rec);
        rec[nvars + REC_HASH] = static_cast<int32_t>(h);
        rec[nvars + REC_RSCAN] = 0;
        rec[nvars + REC_MARK] = 0;
        slot.store(table_slot(h, static_cast<uint32_t>(m)), std::memory_order_release);
        return m;
      }
      // Lost the slot: w is what the winner put there.
      counters.room.fetch_add(1, std::memory_order_relaxed);
    }
    if (slot_hash(w) == h) {
      while (slot_index(w) == TABLE_BUSY) {
        __builtin_ia32_pause();
        w = slot.load(std::memory_order_acquire);
      }
      const int32_t *rec = expon + slot_index(w);
      int32_t k = 0;
      while (k < nvars && static_cast<uint32_t>(rec[k]) == exponent(k)) k++;
      if (k == nvars) return static_cast<int32_t>(slot_index(w));
    }
    s = (s + i) & mask;
  }
}

int32_t table_insert(const int32_t *e) {
  uint32_t h = 0;
  for (int32_t i = 0; i < nvars; i++) h += trand[i] * static_cast<uint32_t>(e[i]);
  uint32_t s = 0;
  int32_t r = table_find(h, [e](int32_t k) { return static_cast<uint32_t>(e[k]); }, &s);
  if (r != 0) return r;
  table_write(expon + eload, e);
  return table_add(s, h);
}

int32_t table_insert_shared(const int32_t *e) {
  uint32_t h = 0;
  for (int32_t i = 0; i < nvars; i++) h += trand[i] * static_cast<uint32_t>(e[i]);
  return table_find_shared(
      h, [e](int32_t k) { return static_cast<uint32_t>(e[k]); }, [e](int32_t *rec) { table_write(rec, e); });
}

int32_t table_insert_prod_shared(const int32_t *a, const int32_t *b) {
  return table_find_shared(
      table_prod_hash(a, b), [a, b](int32_t k) { return static_cast<uint32_t>(a[k]) + static_cast<uint32_t>(b[k]); },
      [a, b](int32_t *rec) {
        for (int32_t k = 0; k <= nvars; k++)
          rec[k] = static_cast<int32_t>(static_cast<uint32_t>(a[k]) + static_cast<uint32_t>(b[k]));
      });
}

int32_t table_insert_quot_shared(const int32_t *a, const int32_t *b) {
  // The hash is linear in the exponents: that of a / b is h(a) - h(b).
  uint32_t h = static_cast<uint32_t>(a[nvars + REC_HASH]) - static_cast<uint32_t>(b[nvars + REC_HASH]);
  return table_find_shared(
      h, [a, b](int32_t k) { return static_cast<uint32_t>(a[k]) - static_cast<uint32_t>(b[k]); },
      [a, b](int32_t *rec) {
        for (int32_t k = 0; k <= nvars; k++) rec[k] = a[k] - b[k];
      });
}

int32_t table_insert_lcm_shared(const int32_t *a, const int32_t *b) {
  uint32_t h = 0;
  int64_t d = 0;
  const int32_t *w = run_order.weights;
  for (int32_t k = 0; k < nvars; k++) {
    int32_t e = a[k] > b[k] ? a[k] : b[k];
    h += trand[k] * static_cast<uint32_t>(e);
    d += w == nullptr ? e : static_cast<int64_t>(w[k]) * e;
  }
  return table_find_shared(
      h, [a, b](int32_t k) { return static_cast<uint32_t>(a[k] > b[k] ? a[k] : b[k]); },
      [a, b, d](int32_t *rec) {
        for (int32_t k = 0; k < nvars; k++) rec[k] = a[k] > b[k] ? a[k] : b[k];
        if (d > INT32_MAX) std::atomic_ref<bool>(table_overflow).store(true, std::memory_order_relaxed);
        rec[nvars + REC_TDEG] = static_cast<int32_t>(d);
      });
}

int32_t table_insert_prod(const int32_t *a, const int32_t *b) {
  uint32_t h = table_prod_hash(a, b);
  uint32_t s = 0;
  int32_t r = table_find(
      h, [a, b](int32_t k) { return static_cast<uint32_t>(a[k]) + static_cast<uint32_t>(b[k]); }, &s);
  if (r != 0) return r;
  // Exponents and tdeg: nvars + 1 words, so the degree is the sum of degrees.
  int32_t *rec = expon + eload;
  for (int32_t k = 0; k <= nvars; k++)
    rec[k] = static_cast<int32_t>(static_cast<uint32_t>(a[k]) + static_cast<uint32_t>(b[k]));
  return table_add(s, h);
}

void table_enlarge() {
  // Indices are 32-bit word offsets: the block cannot pass 2^31 words.  A
  // store that would is out of memory like any other allocation that
  // fails: the run ends and releases what it holds, the host lives on.
  if (esize > INT32_MAX / 2) throw std::bad_alloc();
  esize *= 2;
  expon = static_cast<int32_t *>(mem_realloc(expon, sizeof(int32_t) * esize));
  tsize *= 2;
  table = static_cast<uint64_t *>(mem_realloc(table, sizeof(uint64_t) * tsize));
  memset(table, 0, sizeof(uint64_t) * tsize);
  uint32_t mask = static_cast<uint32_t>(tsize) - 1;
  for (int32_t m = nvars + REC_EXTRA; m < eload; m += nvars + REC_EXTRA) {
    uint32_t h = static_cast<uint32_t>(expon[m + nvars + REC_HASH]);
    uint32_t s = h & mask;
    for (int32_t i = 1; table[s] != 0; i++) s = (s + static_cast<uint32_t>(i)) & mask;
    table[s] = table_slot(h, static_cast<uint32_t>(m));
  }
}

void table_free() {
  mem_free(table);
  mem_free(trand);
  mem_free(expon);
  mem_free(table_scratch);
  table_scratch = nullptr;
  nvars = eload = esize = tsize = 0;
  table = nullptr;
  trand = nullptr;
  expon = nullptr;
}
