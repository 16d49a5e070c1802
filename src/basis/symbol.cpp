// Symbolic preprocessing: for every monomial below a leading term of the
// list, the multiple of the first live basis element whose leading monomial
// divides it is appended, and appended rows are walked in turn.
//
// The walk goes in rounds, each on the workers: the monomials of the rows
// added last that no row had before are claimed (the mark of a monomial is
// taken by compare-and-swap, so each is claimed once), their reducers are
// searched, and the reducers are made; they are the next round's rows.  The
// claims of a round are put in monomial order first, so the list comes out
// the same whatever the worker count.
//
// rscan of a monomial: no live entry below it has a leading monomial that
// divides the monomial, so the search resumes there from call to call.
//
// A step's reducers are mostly the last step's: the same monomials, and
// for each the same entry, since its search resumes at rscan and finds
// that entry again until the entry is flagged.  The monomials of every
// reducer made are kept until the next call, by (entry, multiplier), and a
// reducer found there is copied instead of being multiplied out (a copy
// costs far less than a lookup of each product in the store).  Indices of
// the store and the basis's rows do not change during a run, so the copy
// is the product term for term.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "basis/basis.h"
#include "basis/recorder.h"
#include "host/host.h"
#include "host/memory.h"
#include "linalg/row.h"
#include "linalg/runtime.h"
#include "linalg/staging.h"
#include "monomials/monom.h"
#include "monomials/monom_sort.h"
#include "stats/stats.h"

// Blocks of the three loops of a round: rows walked for new monomials,
// monomials searched for a reducer, reducers made.
constexpr int64_t SYMBOL_WALK_GRAIN = 16;
constexpr int64_t SYMBOL_SEARCH_GRAIN = 32;
constexpr int64_t SYMBOL_MAKE_GRAIN = 4;
constexpr int32_t SYMBOL_AGAIN = -2;  // a search to resume

namespace {

// The monomials of the last call's reducers, by (entry, multiplier) in an
// open-addressing table of a power-of-two size; they lie in blocks, one a
// round, which the table owns.
struct reducer_slot {
  uint64_t key;  // 0: empty (the entry's index is stored plus one)
  const int32_t *monomials;
};
// Kept in lex and block orders only: in the degree orders a step's matrix
// is mostly reducers (katsura-10 in grevlex: 10269 rows for 1086 pairs),
// and their copies would raise the peak by a half or more (katsura-10
// grevlex 24 to 35 MB, deglex 60 to 120 MB, one thread) for a tenth of the
// time.
bool symbol_keeps() { return run_order.kind == FORM_LEX || run_order.kind == FORM_BLOCK; }

struct reducer_table {
  reducer_slot *slots = nullptr;
  int64_t nslots = 0;
  int32_t **blocks = nullptr;
  int64_t nblocks = 0;
  int64_t block_room = 0;

  void release() {
    for (int64_t b = 0; b < nblocks; b++) mem_free(blocks[b]);
    mem_free(blocks);
    mem_free(slots);
    *this = reducer_table{};
  }
  static uint64_t key_of(int32_t element, int32_t q) {
    return (static_cast<uint64_t>(element) + 1) << 32 | static_cast<uint32_t>(q);
  }
  static int64_t hash_of(uint64_t key, int64_t nslots) {
    return static_cast<int64_t>((key * 0x9e3779b97f4a7c15ULL) >> 20) & (nslots - 1);
  }
  const int32_t *find(uint64_t key) const {
    if (nslots == 0) return nullptr;
    for (int64_t s = hash_of(key, nslots);; s = (s + 1) & (nslots - 1)) {
      if (slots[s].key == key) return slots[s].monomials;
      if (slots[s].key == 0) return nullptr;
    }
  }
  void keep_block(int32_t *block) {
    if (nblocks == block_room) {
      int64_t r = std::max<int64_t>(8, 2 * block_room);
      blocks = static_cast<int32_t **>(mem_realloc(blocks, sizeof(int32_t *) * static_cast<size_t>(r)));
      block_room = r;
    }
    blocks[nblocks++] = block;
  }
};
reducer_table reducers_last;  // what the next call may copy

// What the rounds share: the list, the basis's leading monomials in the
// form the divisor test wants, and the scratch of a round.
struct prepro {
  uint64_t *rows;
  int64_t count;     // rows in the list, counting word 0
  int64_t capacity;  // words of the list
  uint64_t *lead_mask = nullptr;
  int32_t *lead_deg = nullptr;
  staging stage;               // the claims of a round
  int32_t *todo = nullptr;     // the round's claims, then its reducers' multipliers
  int32_t *element = nullptr;  // the basis entry of each reducer, -1 for none
  int64_t room = 0;            // entries of todo and element
  int32_t top_degree = 0;      // of the list's monomials: of a leading one
  int32_t *marked = nullptr;   // every monomial whose mark is set, for clearing
  int64_t nmarked = 0;
  int64_t marked_room = 0;
  bool keeping = false;          // the reducers are kept for the next call
  reducer_table made;            // their blocks, the table made at the end
  uint64_t *made_keys = nullptr;  // key of every reducer made, beside its monomials
  int32_t **made_monomials = nullptr;
  int64_t nmade = 0;
  int64_t made_room = 0;

  explicit prepro(uint64_t *list)
      : rows(list), count(static_cast<int64_t>(list[0])), capacity(static_cast<int64_t>(list[0])) {}
  ~prepro() {
    mem_free(todo);
    mem_free(element);
    mem_free(lead_mask);
    mem_free(lead_deg);
    mem_free(marked);
    mem_free(made_keys);
    mem_free(made_monomials);
    made.release();
  }

  // Notes monomials whose marks are set.
  void note_marked(const int32_t *m, int64_t n) {
    if (nmarked + n > marked_room) {
      int64_t r = std::max(2 * marked_room, nmarked + n);
      marked = static_cast<int32_t *>(mem_realloc(marked, sizeof(int32_t) * static_cast<size_t>(r)));
      marked_room = r;
    }
    std::copy(m, m + n, marked + nmarked);
    nmarked += n;
  }

  // Clears the marks that the walk set, each once: walking the rows again
  // would touch a record for every term.
  void clear_marks() {
    runtime_for(nmarked, SYMBOL_SEARCH_GRAIN, [this](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; i++)
        std::atomic_ref<int32_t>(monom_mark(marked[i])).store(0, std::memory_order_relaxed);
    });
    nmarked = 0;
  }

  // Gives the list of marked monomials to the caller, marks left set.
  void hand_over(symbol_monomials *to) {
    to->list = marked;
    to->count = nmarked;
    marked = nullptr;
    nmarked = marked_room = 0;
  }

  // Claims the new monomials of rows from .. count - 1 into todo; returns
  // how many.
  int64_t claim(int64_t from) {
    runtime_for(count - from, SYMBOL_WALK_GRAIN, [this, from](int64_t b, int64_t e) {
      for (int64_t i = from + b; i < from + e; i++) {
        row_tail_monomials(list_row(rows, i), [this](int32_t m) {
          if (monom_claim(m)) stage.push(m);
        });
      }
    });
    int64_t n = stage.size();
    if (n > room) {
      todo = static_cast<int32_t *>(mem_realloc(todo, sizeof(int32_t) * static_cast<size_t>(n)));
      element = static_cast<int32_t *>(mem_realloc(element, sizeof(int32_t) * static_cast<size_t>(n)));
      room = n;
    }
    stage.gather(todo);
    note_marked(todo, n);
    monom_sort(todo, n, top_degree, true);
    return n;
  }

  // For each claimed monomial, the first live entry whose leading monomial
  // divides it: todo[i] becomes the multiplier and element[i] the entry, or
  // -1 when there is none.  A search whose quotient found the store full
  // (element -2) is resumed once the store has grown.
  void search(int64_t n) {
    std::fill(element, element + n, SYMBOL_AGAIN);
    table_shared([this, n] {
      runtime_for(n, SYMBOL_SEARCH_GRAIN, [this](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; i++)
          if (element[i] == SYMBOL_AGAIN) element[i] = search_one(todo + i);
      });
      return std::find(element, element + n, SYMBOL_AGAIN) == element + n;
    });
  }

  int32_t search_one(int32_t *todo_i) {
    int32_t m = *todo_i;
    int32_t l = monom_rscan(m);
    uint64_t m_mask = l < bload ? monom_mask(m) : 0;
    int32_t m_deg = monom_tdeg(m);
    for (; l < bload; l++) {
      if (basis_redundant(l) || lead_deg[l] > m_deg || (lead_mask[l] & ~m_mask) != 0) continue;
      int32_t q = monom_div_shared(m, basis_lead(l));
      if (q == 0) continue;
      monom_rscan(m) = l;
      if (q == TABLE_FULL) return SYMBOL_AGAIN;
      *todo_i = q;
      return l;
    }
    monom_rscan(m) = bload;
    return -1;
  }

  // Appends the reducers found by search, in the order of the claims.
  void make(int64_t n) {
    int64_t f = 0;
    for (int64_t i = 0; i < n; i++) {
      if (element[i] < 0) continue;
      todo[f] = todo[i];
      element[f] = element[i];
      f++;
    }
    if (f == 0) return;
    if (count + f > capacity) {
      int64_t c = std::max(2 * capacity, count + f);
      rows = static_cast<uint64_t *>(mem_realloc(rows, sizeof(uint64_t) * static_cast<size_t>(c)));
      capacity = c;
    }
    std::fill(rows + count, rows + count + f, uint64_t{0});
    if (keeping) keep(f);
    try {
      // A reducer that found the store full is made again once it has grown.
      table_shared([this, f] {
        runtime_for(f, SYMBOL_MAKE_GRAIN, [this](int64_t b, int64_t e) {
          for (int64_t j = b; j < e; j++) {
            if (rows[count + j] != 0) continue;
            int32_t *row = reducer(todo[j], element[j]);
            list_set(rows, count + j, row);
            if (keeping && row != nullptr)
              memcpy(made_monomials[nmade + j], row + ROW_MONOMIALS,
                     sizeof(int32_t) * static_cast<size_t>(row_terms(row)));
          }
        });
        return std::find(rows + count, rows + count + f, uint64_t{0}) == rows + count + f;
      });
    } catch (...) {
      for (int64_t j = 0; j < f; j++) mem_free(list_row(rows, count + j));
      throw;
    }
    if (keeping) nmade += f;
    if (run_recording != nullptr)
      for (int64_t j = 0; j < f; j++) run_recording->row_made(list_row(rows, count + j), element[j]);
    count += f;
  }

  // The multiple q * entry: a copy of the last call's when it made it.
  int32_t *reducer(int32_t q, int32_t entry) const {
    const int32_t *row = basis_row(entry);
    const int32_t *kept = keeping ? reducers_last.find(reducer_table::key_of(entry, q)) : nullptr;
    if (kept == nullptr) return poly_scale_shared(q, row);
    int32_t *out = row_new_shared(row);
    memcpy(out + ROW_MONOMIALS, kept, sizeof(int32_t) * static_cast<size_t>(row_terms(row)));
    out[ROW_LEAD] = out[ROW_MONOMIALS];
    return out;
  }

  // Room for the monomials of the f reducers about to be made (rows count
  // ..), in a block of their own, and their keys, for the next call.
  void keep(int64_t f) {
    if (nmade + f > made_room) {
      int64_t r = std::max(2 * made_room, nmade + f);
      made_keys = static_cast<uint64_t *>(mem_realloc(made_keys, sizeof(uint64_t) * static_cast<size_t>(r)));
      made_monomials =
          static_cast<int32_t **>(mem_realloc(made_monomials, sizeof(int32_t *) * static_cast<size_t>(r)));
      made_room = r;
    }
    size_t words = 0;
    for (int64_t j = 0; j < f; j++) words += static_cast<size_t>(row_terms(basis_row(element[j])));
    auto *block = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * (words > 0 ? words : 1)));
    try {
      made.keep_block(block);
    } catch (...) {
      mem_free(block);
      throw;
    }
    for (int64_t j = 0; j < f; j++) {
      made_keys[nmade + j] = reducer_table::key_of(element[j], todo[j]);
      made_monomials[nmade + j] = block;
      block += row_terms(basis_row(element[j]));
    }
  }

  // The reducers made become the next call's, in place of the last's.
  void hand_on() {
    int64_t nslots = 16;
    while (nslots < 2 * nmade) nslots *= 2;
    made.slots = static_cast<reducer_slot *>(mem_calloc(static_cast<size_t>(nslots), sizeof(reducer_slot)));
    made.nslots = nslots;
    for (int64_t i = 0; i < nmade; i++) {
      int64_t s = reducer_table::hash_of(made_keys[i], nslots);
      while (made.slots[s].key != 0) s = (s + 1) & (nslots - 1);
      made.slots[s] = {made_keys[i], made_monomials[i]};
    }
    reducers_last.release();
    reducers_last = made;
    made = reducer_table{};
  }
};

}  // namespace

void symbol_forget() { reducers_last.release(); }

uint64_t *symbol_prepro(uint64_t *rows, bool may_stop, symbol_monomials *monomials) {
  phase_clock start = phase_start();
  prepro job(rows);
  bool hand = false;  // the monomials go to the caller
  try {
    if (job.count > 1) {
      // Degree and variable mask of every leading monomial of the basis: an
      // entry that fails either test cannot divide, and its division (which
      // would add nothing) is not tried.
      size_t entries = static_cast<size_t>(bload > 0 ? bload : 1);
      job.lead_mask = static_cast<uint64_t *>(mem_alloc(sizeof(uint64_t) * entries));
      job.lead_deg = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * entries));
      for (int32_t l = 0; l < bload; l++) {
        job.lead_mask[l] = monom_mask(basis_lead(l));
        job.lead_deg[l] = monom_tdeg(basis_lead(l));
      }
      job.stage.open();
      job.keeping = symbol_keeps();
      for (int64_t i = 1; i < job.count; i++) {
        int32_t lead = list_row(job.rows, i)[ROW_LEAD];
        job.top_degree = std::max(job.top_degree, monom_tdeg(lead));
        if (monom_mark(lead) == 0) {
          monom_mark(lead) = 1;
          job.note_marked(&lead, 1);
        }
      }
      bool complete = true;
      for (int64_t from = 1; from < job.count;) {
        // A stop asked for here ends the step after this phase.
        if (may_stop && run_poll()) {
          complete = false;
          break;
        }
        int64_t n = job.claim(from);
        from = job.count;
        job.search(n);
        job.make(n);
      }
      // Every term of every row was walked: the marked monomials are the
      // list's, each once, and go to the caller at the end.
      hand = monomials != nullptr && complete && job.nmarked > 0;
      if (!hand) job.clear_marks();
      if (job.keeping) job.hand_on();
    }
    job.rows = static_cast<uint64_t *>(mem_realloc(job.rows, sizeof(uint64_t) * static_cast<size_t>(job.count)));
  } catch (...) {
    // The list and the reducers made so far go with the step, and so do
    // the last call's.
    reducers_last.release();
    job.rows[0] = static_cast<uint64_t>(job.count);
    list_free(job.rows);
    throw;
  }
  job.rows[0] = static_cast<uint64_t>(job.count);
  if (hand) job.hand_over(monomials);
  phase_end(start, "symbol", &symbol_time, &symbol_cput);
  return job.rows;
}
