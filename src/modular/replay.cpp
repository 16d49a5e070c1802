// Replaying a trace.
#include "modular/replay.h"

#include <flint/ulong_extras.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "host/host.h"
#include "linalg/matrix.h"
#include "linalg/row.h"
#include "linalg/runtime.h"

uint32_t replay_inverse(uint64_t a, uint32_t p) { return static_cast<uint32_t>(n_invmod(a % p, p)); }

// The most columns for which a replay keeps a slice for the block kernel
// (MATRIX_BLOCK_MAX entries a column: 8 MiB).  Past it the plain kernel is
// as fast (its slice of one row outgrows the caches as well), and fifteen
// replays side by side each keep 64 bytes a column less (noon-9 over Q on
// 15 threads, 222k columns: 2.1 GB to 1.7 GB).
constexpr int64_t REPLAY_BLOCK_COLUMNS = int64_t{1} << 17;
constexpr int64_t REPLAY_POLL_TERMS = int64_t{1} << 14;

namespace {

// Rows that go with the end of a scope, a return or an exception (the null
// ones were taken).
struct rows_held {
  int32_t **rows;
  int n;
  ~rows_held() {
    for (int k = 0; k < n; k++) mem_free(rows[k]);
  }
};

// An element is a row of the first kind whose monomial words are left zero,
// [2n + 1, 0, c1, 0, c2, ..., 0, cn], so that the rows installed as they
// are share its coefficients (see linalg/row.h) instead of copying them.
using replay_element = mem_vector<int32_t>;
inline int32_t element_terms(const replay_element &e) { return static_cast<int32_t>((e.size() - 1) / 2); }
inline uint32_t element_coef(const replay_element &e, int32_t k) { return static_cast<uint32_t>(e[2 + 2 * static_cast<size_t>(k)]); }
// The element of the coefficients c times s modulo p.
replay_element replay_element_of(const mem_vector<uint32_t> &c, uint64_t s, uint32_t p) {
  replay_element e(2 * c.size() + 1, 0);
  e[ROW_LEN] = static_cast<int32_t>(e.size());
  // (Times 1, the coefficients of a new element, already below p.)
  if (s == 1)
    for (size_t k = 0; k < c.size(); k++) e[2 + 2 * k] = static_cast<int32_t>(c[k]);
  else
    for (size_t k = 0; k < c.size(); k++) e[2 + 2 * k] = static_cast<int32_t>(c[k] * s % p);
  return e;
}

// Rows installed as they are, made in chunks instead of a block a row (most
// rows of a matrix are such rows, and are only read).
struct replay_arena {
  static constexpr size_t CHUNK_WORDS = size_t{1} << 18;
  struct chunk_of {
    int32_t *words;
    size_t size;
  };
  mem_vector<chunk_of> chunks;  // left unset: every row's words are written
  size_t chunk = 0;             // the chunk rows are taken from
  size_t used = 0;              // its words taken

  // A block of the given words.
  int32_t *take(size_t words) {
    for (; chunk < chunks.size() && chunks[chunk].size - used < words; chunk++) used = 0;
    if (chunk == chunks.size()) {
      size_t size = std::max(CHUNK_WORDS, words);
      chunks.reserve(chunks.size() + 1);
      chunks.push_back({static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * size)), size});
      used = 0;
    }
    int32_t *row = chunks[chunk].words + used;
    used += words;
    return row;
  }
  // The last block taken keeps only its first words.
  void shorten(size_t taken, size_t words) { used -= taken - words; }
  // The rows taken are let go: the chunks are taken from again, or, with
  // release, given back.
  void reset(bool release) {
    if (release) {
      for (chunk_of &c : chunks) mem_free(c.words);
      chunks.clear();
    }
    chunk = 0;
    used = 0;
  }
  replay_arena() = default;
  replay_arena(const replay_arena &) = delete;
  replay_arena(replay_arena &&o) noexcept : chunks(std::move(o.chunks)), chunk(o.chunk), used(o.used) {
    o.chunks.clear();
  }
  ~replay_arena() { reset(true); }
};

// A worker's scratch in one replay: a plain accumulator slice, one for the
// block kernel (MATRIX_BLOCK_MAX entries a column), each made when first
// needed, zero between uses; an output's columns.  Both slices start on a
// cache line, as the matrix's do: a column's eight entries in the block
// kernel's then fill one line instead of straddling two (with the heap's
// 16-byte alignment the replays of katsura-10 over Q take a sixth longer).
struct replay_scratch {
  static constexpr size_t LINE_WORDS = 64 / sizeof(int64_t);
  replay_arena rows;
  mem_vector<int64_t> slice;
  mem_vector<int64_t> block;
  mem_vector<int32_t> columns;
  mem_vector<int32_t> block_columns[MATRIX_BLOCK_MAX];  // of outputs made side by side
  static int64_t *on_line(mem_vector<int64_t> &v, size_t n) {
    if (v.size() < n + LINE_WORDS) v.assign(n + LINE_WORDS, 0);
    auto at = reinterpret_cast<uintptr_t>(v.data()) / sizeof(int64_t);
    return v.data() + (LINE_WORDS - at % LINE_WORDS) % LINE_WORDS;
  }
  int64_t *plain(int64_t ncols) { return on_line(slice, static_cast<size_t>(ncols > 0 ? ncols : 1)); }
  int64_t *blocked(int64_t ncols) {
    return on_line(block, static_cast<size_t>(ncols > 0 ? ncols : 1) * MATRIX_BLOCK_MAX);
  }
  void drop() {
    mem_vector<int64_t>().swap(slice);
    mem_vector<int64_t>().swap(block);
  }
};

// The pivot table of the matrix being replayed, and which of its rows are
// an arena's (each set by the one worker that installs there).
struct replay_matrix {
  mem_vector<pivot_entry> pivots;
  mem_vector<uint8_t> arena;

  // Every entry is null here (the last release nulled them): the flags go
  // first, so that a failure between the two leaves a table of nulls.
  void reset(int32_t ncols) {
    auto n = static_cast<size_t>(ncols > 0 ? ncols : 1);
    arena.assign(n, 0);
    pivots.assign(n, nullptr);
  }
  // Every row of the table that is a block of its own: a block of rows
  // that failed part way installed some without saying where.
  void release() {
    for (size_t c = 0; c < pivots.size(); c++) {
      if (c >= arena.size() || arena[c] == 0) mem_free(pivots[c]);
      pivots[c] = nullptr;
    }
  }
  ~replay_matrix() { release(); }
};

// The coefficients of the pivot row at a leading column, aligned with the
// traced columns of that output; false when the row has a term at a column
// the trace does not have there.
bool replay_align(const int32_t *pivot, const int32_t *cols, int32_t n, mem_vector<uint32_t> *coefs) {
  coefs->assign(static_cast<size_t>(n), 0);
  int32_t k = 0;
  bool fits = true;
  row_each_term(pivot, [&](int32_t col, int32_t v) {
    while (k < n && cols[k] > col) k++;
    if (k == n || cols[k] != col) fits = false;
    if (fits) (*coefs)[k] = static_cast<uint32_t>(v);
  });
  return fits;
}

// The row of an element's coefficients at the traced columns of a list at
// *at (moved past it; its terms that vanish modulo this prime left out),
// with the list's first column in *lead: a block of its own.
int32_t *replay_row(const replay_element &c, const uint8_t **at, int32_t ncols, int32_t *lead) {
  int32_t n = element_terms(c);
  int32_t terms = 0;
  for (int32_t i = 0; i < n; i++) terms += element_coef(c, i) != 0 ? 1 : 0;
  int32_t *row = row_new(terms);
  *lead = ncols;
  int32_t *pos = row + 1;
  bool all = terms == n;  // as a rule no coefficient vanishes
  *at = trace_runs(*at, ncols, n, [&](int32_t k, int32_t col, int32_t len) {
    if (k == 0) *lead = col;
    for (int32_t j = 0; j < len; j++) {
      if (!all && element_coef(c, k + j) == 0) continue;
      pos[0] = col - j;
      pos[1] = static_cast<int32_t>(element_coef(c, k + j));
      pos += 2;
    }
  });
  return row;
}

// The same as a row of the arena that shares the element's coefficients
// (its terms that vanish stay: they change nothing it is subtracted from),
// packed when every gap between its columns fits (see linalg/row.h).  A
// run's gap is its byte's unless escaped, so only an escaped gap can fail
// to fit; each run writes sixteen gaps of 1 after its own (the next run's
// overwrite those past it), the block taken with room for them.
int32_t *replay_shared_row(const replay_element &c, const uint8_t **at, int32_t ncols, int32_t *lead,
                           replay_arena *arena) {
  static constexpr uint16_t ones[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  int32_t n = element_terms(c);
  size_t words = ROW_MONOMIALS + static_cast<size_t>(n) + (sizeof ones) / (sizeof(int32_t));
  int32_t *row = arena->take(words);
  row[ROW_LEN] = -n;
  *lead = ncols;
  auto element = reinterpret_cast<uintptr_t>(c.data());
  const uint8_t *list = *at;
  auto *gaps = reinterpret_cast<uint16_t *>(row + ROW_MONOMIALS);
  bool packed = true;
  int32_t col = ncols;  // the last column of the run before
  const uint8_t *w = list;
  for (int32_t k = 0; k < n;) {
    uint32_t b = *w++;
    uint32_t gap = (b >> 4) + 1;
    if (gap == TRACE_GAP_ESCAPE + 1) {
      gap += trace_number(&w);
      packed = packed && (k == 0 || gap <= ROW_GAP_MAX);
    }
    memcpy(gaps + k, ones, sizeof ones);
    gaps[k] = static_cast<uint16_t>(k == 0 ? 0 : gap);
    int32_t len = static_cast<int32_t>(b & 15) + 1;
    if (k == 0) *lead = col - static_cast<int32_t>(gap);
    col -= static_cast<int32_t>(gap) + len - 1;
    k += len;
  }
  *at = w;
  row[ROW_LEAD] = *lead;
  if (packed) {
    size_t used = ROW_MONOMIALS + (static_cast<size_t>(n) + 1) / 2;
    if (n % 2 != 0) gaps[n] = 0;
    arena->shorten(words, used);
    element |= ROW_PACKED;
  } else {
    arena->shorten(words, ROW_MONOMIALS + static_cast<size_t>(n));
    int32_t *cols = row + ROW_MONOMIALS;
    trace_runs(list, ncols, n, [cols](int32_t k, int32_t col, int32_t len) {
      for (int32_t j = 0; j < len; j++) cols[k + j] = col - j;
    });
  }
  memcpy(row + ROW_ELEMENT, &element, sizeof element);
  return row;
}

// The k (at most MATRIX_BLOCK_MAX) random combinations of the rows of tm
// that vanished in the run, summed side by side in acc (k entries a column,
// each congruent to the combination's coefficient there), as rows; acc is
// zero again on return.  The nonzero ones go to rows, their number is
// returned.
int replay_combinations(const trace_matrix &tm, uint32_t p, int k, int64_t *acc, int32_t **rows) {
  auto entries = static_cast<size_t>(tm.ncols) * static_cast<size_t>(k);
  int32_t terms[MATRIX_BLOCK_MAX] = {};
  for (size_t i = 0; i < entries; i++) {
    acc[i] = static_cast<int64_t>(static_cast<uint64_t>(acc[i]) % p);
    terms[i % static_cast<size_t>(k)] += acc[i] != 0 ? 1 : 0;
  }
  int32_t *made[MATRIX_BLOCK_MAX] = {};
  int32_t *pos[MATRIX_BLOCK_MAX] = {};
  int n = 0;
  try {
    for (int j = 0; j < k; j++)
      if (terms[j] > 0) pos[j] = (made[j] = row_new(terms[j])) + 1;
  } catch (...) {
    for (int j = 0; j < k; j++) mem_free(made[j]);
    std::fill(acc, acc + entries, 0);
    throw;
  }
  for (int32_t col = tm.ncols - 1; col >= 0; col--) {
    int64_t *a = acc + static_cast<size_t>(col) * static_cast<size_t>(k);
    for (int j = 0; j < k; j++) {
      if (a[j] == 0) continue;
      pos[j][0] = col;
      pos[j][1] = static_cast<int32_t>(a[j]);
      pos[j] += 2;
      a[j] = 0;
    }
  }
  for (int j = 0; j < k; j++)
    if (made[j] != nullptr) rows[n++] = made[j];
  return n;
}

// What the workers of one replay share: the matrix being replayed, the
// elements its rows are made of, and the first outcome other than done.
struct replay_job {
  const trace_matrix *tm;
  const mem_vector<replay_element> *elements;
  int32_t prime;
  bool blocks;  // rows reduced in no fixed order go through the block kernel
  const std::atomic<bool> *stop;
  replay_matrix m;
  mem_vector<replay_scratch> scratch;  // one a worker
  // Relaxed: only the value matters, read once the workers are done (or,
  // while they run, to end early); the first outcome set is kept.
  std::atomic<int> outcome{REPLAY_DONE};

  bool failed() const { return outcome.load(std::memory_order_relaxed) != REPLAY_DONE; }
  void fail(replay_status s) {
    int done = REPLAY_DONE;
    outcome.compare_exchange_strong(done, s, std::memory_order_relaxed);
  }
  size_t owner = 0;      // the scratch of the replay's own thread
  int64_t owner_cols = 0;  // the columns its slices are made for: every matrix's
  // The calling worker's scratch, and the columns its slices are made for
  // (the workers that help are given slices for the matrix, which they let
  // go with it; the replay's thread keeps its own for the whole replay).
  replay_scratch &own() { return scratch[scratch.size() == 1 ? 0 : static_cast<size_t>(runtime_worker())]; }
  int64_t cols(const replay_scratch &s) const { return &s == &scratch[owner] ? owner_cols : tm->ncols; }
  int64_t *plain(replay_scratch &s) { return s.plain(cols(s)); }
  int64_t *blocked(replay_scratch &s) { return s.blocked(cols(s)); }
};

// Adds the zero rows from to to of the matrix, whose list at z is at row
// first (first <= from), times their multipliers (k a row, mult[k q] ...
// for row q), into acc; false when a row names no element.  Entries stay
// below 2^63 and a product below 2^62: the sum fits, and is reduced modulo
// p only when it passes 2^63.
bool replay_zeros(const replay_job &job, const uint8_t *z, int64_t first, int64_t from, int64_t to,
                  const uint64_t *mult, int k, uint32_t p, int64_t *acc) {
  const trace_matrix &tm = *job.tm;
  const mem_vector<replay_element> &elements = *job.elements;
  for (int64_t q = first; q < to; q++) {
    uint32_t e = trace_number(&z);
    if (e >= elements.size()) return false;
    const replay_element &c = elements[e];
    int32_t n = element_terms(c);
    if (q < from) {
      z = trace_runs(z, tm.ncols, n, [](int32_t, int32_t, int32_t) {});
      continue;
    }
    const uint64_t *r = mult + q * k;
    z = trace_runs(z, tm.ncols, n, [&](int32_t i, int32_t col, int32_t len) {
      for (int32_t t = 0; t < len; t++) {
        int64_t *a = acc + static_cast<size_t>(col - t) * static_cast<size_t>(k);
        for (int j = 0; j < k; j++) {
          uint64_t v = static_cast<uint64_t>(a[j]) + r[j] * element_coef(c, i + t);
          a[j] = static_cast<int64_t>(v >= (uint64_t{1} << 63) ? v % p : v);
        }
      }
    });
  }
  return true;
}

// The sums of k random combinations of the zero rows of the matrix in the
// slice of the replay's own thread (see replay_combinations), the
// multipliers drawn in order; false (the slices zero) when a row names no
// element.  With spread, and the matrix's marks of zero rows there, the
// stretches between marks are summed by the workers, each in its own slice,
// and the slices then added into that one.
bool replay_sum_zeros(replay_job &job, bool spread, uint32_t p, std::mt19937_64 &rng, int k) {
  const trace_matrix &tm = *job.tm;
  auto slice = [&job](replay_scratch &s) { return job.blocks ? job.blocked(s) : job.plain(s); };
  int64_t *acc = slice(job.scratch[job.owner]);
  auto entries = static_cast<size_t>(tm.ncols) * static_cast<size_t>(k);
  mem_vector<uint64_t> mult(static_cast<size_t>(tm.dropped) * static_cast<size_t>(k));
  for (uint64_t &r : mult) r = 1 + rng() % (p - 1);
  size_t marks = static_cast<size_t>((tm.dropped + TRACE_MARK_ROWS - 1) / TRACE_MARK_ROWS);
  bool whole = true;
  if (!spread || tm.dropped < 2 * TRACE_MARK_ROWS || tm.zero_marks.size() != marks) {
    whole = replay_zeros(job, tm.zeros.data(), 0, 0, tm.dropped, mult.data(), k, p, acc);
  } else {
    std::atomic<bool> bad{false};  // relaxed: read once the workers are done
    mem_vector<uint8_t> summed(job.scratch.size(), 0);  // each set by its own worker
    runtime_isolated([&] {
      runtime_for(static_cast<int64_t>(marks), 1, [&](int64_t lo, int64_t hi) {
        replay_scratch &s = job.own();
        summed[static_cast<size_t>(&s - job.scratch.data())] = 1;
        for (int64_t b = lo; b < hi; b++) {
          int64_t first = b * TRACE_MARK_ROWS;
          if (!replay_zeros(job, tm.zeros.data() + tm.zero_marks[static_cast<size_t>(b)], first, first,
                            std::min<int64_t>(tm.dropped, first + TRACE_MARK_ROWS), mult.data(), k, p, slice(s)))
            bad.store(true, std::memory_order_relaxed);
        }
      });
    });
    whole = !bad.load(std::memory_order_relaxed);
    for (size_t w = 0; w < job.scratch.size(); w++) {
      if (summed[w] == 0 || w == job.owner) continue;
      int64_t *other = slice(job.scratch[w]);
      runtime_for(static_cast<int64_t>(entries), 4096, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; i++) {
          acc[i] = static_cast<int64_t>(static_cast<uint64_t>(acc[i]) % p + static_cast<uint64_t>(other[i]) % p);
          other[i] = 0;
        }
      });
    }
  }
  if (!whole) std::fill(acc, acc + entries, 0);
  return whole;
}

// Rows from to to of the matrix, the list read from *at, which is at row
// first (first <= from: the rows before from are passed over).  The first
// ninstalled rows are installed as they are; the others are reduced, in
// order (each must become its recorded pivot) or in no fixed order (none
// may vanish).  The stop is asked for by work done, a row counting its
// terms and 256 more, and at the first row.
replay_status replay_rows(replay_job &job, const uint8_t **at, int32_t first, int32_t from, int32_t to,
                          replay_scratch &s) {
  const trace_matrix &tm = *job.tm;
  pivot_entry *pivots = job.m.pivots.data();
  int32_t *block[MATRIX_BLOCK_MAX];
  int32_t got[MATRIX_BLOCK_MAX];
  int nblock = 0;
  // The rows waiting in the block go with a return or an exception.
  struct waiting {
    int32_t **rows;
    int *n;
    ~waiting() {
      for (int k = 0; k < *n; k++) mem_free(rows[k]);
    }
  } held{block, &nblock};
  // Reduces the rows waiting in the block (the kernel takes them at once);
  // false when one vanished.
  auto flush = [&] {
    if (nblock == 0) return true;
    int64_t *slice = job.blocked(s);  // (made while the rows are still held)
    int n = nblock;
    nblock = 0;
    matrix_reduce_block(block, n, pivots, slice, job.prime, got);
    return std::all_of(got, got + n, [](int32_t c) { return c >= 0; });
  };
  // The slice of the rows reduced one at a time, made before any row is.
  int64_t *plain = tm.in_order || !job.blocks ? job.plain(s) : nullptr;
  int64_t work = REPLAY_POLL_TERMS;
  const uint8_t *w = *at;
  for (int32_t r = first; r < to; r++) {
    uint32_t e = trace_number(&w);
    // (The rows of a matrix whose tails are reduced after them are
    // installed too: each at its own leading column.)
    bool installed = r < tm.ninstalled || tm.tails;
    int32_t below = r >= tm.ninstalled && tm.in_order ? static_cast<int32_t>(trace_number(&w)) : 0;
    const replay_element &c = (*job.elements)[e];
    if (r < from) {
      w = trace_runs(w, tm.ncols, element_terms(c), [](int32_t, int32_t, int32_t) {});
      continue;
    }
    if ((work += static_cast<int64_t>(element_terms(c)) + 256) >= REPLAY_POLL_TERMS) {
      work = 0;
      if (job.stop->load(std::memory_order_relaxed) || run_poll()) return REPLAY_STOPPED;
      if (job.failed()) return REPLAY_DONE;  // another worker's outcome stands
    }
    int32_t pivot;
    int32_t *row = installed ? replay_shared_row(c, &w, tm.ncols, &pivot, &s.rows) : replay_row(c, &w, tm.ncols, &pivot);
    pivot -= below;
    if (installed) {
      // Elements are monic: the row's leading term is the traced one.
      // Release: the row's words before the pointer, for the workers that
      // reduce against it.  A taken column needs no ordering (the arena's
      // row is left there).
      int32_t *expected = nullptr;
      if (!std::atomic_ref<int32_t *>(pivots[pivot]).compare_exchange_strong(expected, row, std::memory_order_release,
                                                                             std::memory_order_relaxed))
        return REPLAY_UNLUCKY;
      job.m.arena[pivot] = 1;
      continue;
    }
    if (!tm.in_order && job.blocks) {
      block[nblock++] = row;
      if (nblock == MATRIX_BLOCK_MAX && !flush()) return REPLAY_UNLUCKY;
    } else {
      int32_t g = matrix_reduce_row(row, pivots, plain, job.prime);
      // Reduced in order, each row becomes its recorded pivot; otherwise
      // only the set of pivots is fixed, and no row may vanish.
      if (tm.in_order ? g != pivot : g < 0) return REPLAY_UNLUCKY;
    }
  }
  if (!flush()) return REPLAY_UNLUCKY;
  *at = w;
  return REPLAY_DONE;
}

// Output k of the matrix, whose columns are read from at: the coefficients
// of its pivot row (its tail fully reduced when the matrix was reduced in
// no fixed order: new elements were recorded so; or when its rows were
// installed as they are, see trace_matrix::tails) at those columns; false
// when they do not fit.
// The traced columns of the output whose list is at at, into cols.
void replay_output_columns(const trace_matrix &tm, const uint8_t *at, mem_vector<int32_t> *cols) {
  auto n = static_cast<int32_t>(trace_number(&at));
  cols->resize(static_cast<size_t>(n));
  trace_runs(at, tm.ncols, n, [cols](int32_t i, int32_t col, int32_t len) {
    for (int32_t t = 0; t < len; t++) (*cols)[i + t] = col - t;
  });
}

bool replay_output(replay_job &job, const uint8_t *at, replay_scratch &s, mem_vector<uint32_t> *coefs) {
  const trace_matrix &tm = *job.tm;
  mem_vector<int32_t> &cols = s.columns;
  replay_output_columns(tm, at, &cols);
  auto n = static_cast<int32_t>(cols.size());
  pivot_entry *pivots = job.m.pivots.data();
  const int32_t *row = pivots[cols[0]];
  if (row == nullptr) return false;
  if (tm.in_order && !tm.tails) return replay_align(row, cols.data(), n, coefs);
  mem_guard full(matrix_reduce_tail(row, pivots, job.plain(s), job.prime));
  return replay_align(static_cast<int32_t *>(full.block), cols.data(), n, coefs);
}

// replay_output for n <= MATRIX_BLOCK_MAX outputs of a matrix whose tails
// are reduced, side by side by the block kernel.
bool replay_outputs(replay_job &job, const uint8_t *const *at, int n, replay_scratch &s,
                    mem_vector<uint32_t> *const *coefs) {
  const trace_matrix &tm = *job.tm;
  pivot_entry *pivots = job.m.pivots.data();
  const int32_t *rows[MATRIX_BLOCK_MAX];
  for (int r = 0; r < n; r++) {
    replay_output_columns(tm, at[r], &s.block_columns[r]);
    rows[r] = pivots[s.block_columns[r][0]];
    if (rows[r] == nullptr) return false;
  }
  int32_t *full[MATRIX_BLOCK_MAX];
  matrix_reduce_tails(rows, n, pivots, job.blocked(s), job.prime, full);
  rows_held held{full, n};
  bool fits = true;
  for (int r = 0; r < n && fits; r++) {
    const mem_vector<int32_t> &cols = s.block_columns[r];
    fits = replay_align(full[r], cols.data(), static_cast<int32_t>(cols.size()), coefs[r]);
  }
  return fits;
}

// The installed rows that start at the given places of the matrix's list,
// n of them from first on.
replay_status replay_listed(replay_job &job, const uint32_t *first, size_t n, replay_scratch &s) {
  const trace_matrix &tm = *job.tm;
  pivot_entry *pivots = job.m.pivots.data();
  int64_t work = 0;
  for (size_t i = 0; i < n; i++) {
    const uint8_t *w = tm.rows.data() + first[i];
    const replay_element &c = (*job.elements)[trace_number(&w)];
    if ((work += static_cast<int64_t>(element_terms(c)) + 256) >= REPLAY_POLL_TERMS) {
      work = 0;
      if (job.stop->load(std::memory_order_relaxed) || run_poll()) return REPLAY_STOPPED;
      if (job.failed()) return REPLAY_DONE;  // another worker's outcome stands
    }
    int32_t pivot;
    int32_t *row = replay_shared_row(c, &w, tm.ncols, &pivot, &s.rows);
    // As in replay_rows.
    int32_t *expected = nullptr;
    if (!std::atomic_ref<int32_t *>(pivots[pivot]).compare_exchange_strong(expected, row, std::memory_order_release,
                                                                           std::memory_order_relaxed))
      return REPLAY_UNLUCKY;
    job.m.arena[pivot] = 1;
  }
  return REPLAY_DONE;
}

// replay_listed for every installed row the replay uses (see trace_needs),
// with spread on the workers a mark's worth of rows at a time.
replay_status replay_needed(replay_job &job, bool spread, const mem_vector<uint32_t> &need) {
  auto n = static_cast<int64_t>(need.size());
  if (!spread || n < 2 * TRACE_MARK_ROWS) return replay_listed(job, need.data(), need.size(), job.own());
  runtime_isolated([&] {
    runtime_for((n + TRACE_MARK_ROWS - 1) / TRACE_MARK_ROWS, 1, [&](int64_t lo, int64_t hi) {
      replay_scratch &s = job.own();
      for (int64_t u = lo; u < hi && !job.failed(); u++) {
        int64_t from = u * TRACE_MARK_ROWS;
        replay_status got = replay_listed(job, need.data() + from,
                                          static_cast<size_t>(std::min<int64_t>(n - from, TRACE_MARK_ROWS)), s);
        if (got != REPLAY_DONE) job.fail(got);
      }
    });
  });
  return static_cast<replay_status>(job.outcome.load(std::memory_order_relaxed));
}

// Outputs a worker takes at least when a replay spreads over the workers.
constexpr int32_t REPLAY_SPREAD_OUTPUTS = 8;

// Rows from to to of the matrix, the list read from *at (at row from), and
// *at moved past them.  With spread, and the matrix's marks there, the rows
// are handed to the workers in stretches of unit rows (a divisor of
// TRACE_MARK_ROWS), each worker reading its rows from the mark before them;
// when rows are installed, all of them are before the call returns.
replay_status replay_range(replay_job &job, bool spread, int32_t unit, const uint8_t **at, int32_t from, int32_t to) {
  const trace_matrix &tm = *job.tm;
  size_t marks = static_cast<size_t>((tm.nrows + TRACE_MARK_ROWS - 1) / TRACE_MARK_ROWS);
  if (!spread || to - from < 2 * unit || tm.marks.size() != marks)
    return replay_rows(job, at, from, from, to, job.own());
  // The replay's thread waits only for its own stretches (not for another
  // replay's, which could hold it up far longer).
  runtime_isolated([&] {
    runtime_for((to - from + unit - 1) / unit, 1, [&](int64_t lo, int64_t hi) {
      replay_scratch &s = job.own();
      for (int64_t u = lo; u < hi && !job.failed(); u++) {
        auto start = static_cast<int32_t>(from + u * unit);
        int32_t first = start / TRACE_MARK_ROWS * TRACE_MARK_ROWS;
        const uint8_t *w = tm.rows.data() + tm.marks[static_cast<size_t>(start / TRACE_MARK_ROWS)];
        replay_status got = replay_rows(job, &w, first, start, std::min(to, start + unit), s);
        if (got != REPLAY_DONE) job.fail(got);
      }
    });
  });
  if (job.failed()) return static_cast<replay_status>(job.outcome.load(std::memory_order_relaxed));
  if (to == tm.nrows) {
    *at = tm.rows.data() + tm.rows.size();
  } else {
    const uint8_t *w = tm.rows.data() + tm.marks[static_cast<size_t>(to / TRACE_MARK_ROWS)];
    replay_rows(job, &w, to / TRACE_MARK_ROWS * TRACE_MARK_ROWS, to, to, job.own());
    *at = w;
  }
  return REPLAY_DONE;
}

}  // namespace

replay_status replay_run(const trace &t, const mem_vector<mem_vector<uint32_t>> &inputs, uint32_t p,
                         const std::atomic<bool> &stop, mem_vector<uint32_t> *residues, int certify, uint64_t seed,
                         bool spread) {
  mem_vector<replay_element> elements;
  for (int32_t i : t.inputs) {
    const mem_vector<uint32_t> &c = inputs[i];
    if (c.empty() || c[0] == 0) return REPLAY_UNLUCKY;
    elements.push_back(replay_element_of(c, replay_inverse(c[0], p), p));
  }
  residues->clear();
  std::mt19937_64 rng(p ^ seed);
  spread = spread && runtime_workers() > 1;
  replay_job job;
  job.elements = &elements;
  job.prime = static_cast<int32_t>(p);
  // Rows of a matrix reduced in no fixed order go through the block kernel,
  // MATRIX_BLOCK_MAX at a time, when its slice stays small.
  job.blocks = t.max_ncols() <= REPLAY_BLOCK_COLUMNS;
  job.stop = &stop;
  job.scratch.resize(static_cast<size_t>(spread ? runtime_workers() : 1));
  job.owner = job.scratch.size() == 1 ? 0 : static_cast<size_t>(runtime_worker());
  job.owner_cols = t.max_ncols();
  int32_t *block[MATRIX_BLOCK_MAX];
  int32_t block_got[MATRIX_BLOCK_MAX];
  replay_matrix &m = job.m;
  for (size_t s = 0; s < t.matrices.size(); s++) {
    if (stop.load(std::memory_order_relaxed) || run_poll()) return REPLAY_STOPPED;
    const trace_matrix &tm = t.matrices[s];
    job.tm = &tm;
    bool last = s + 1 == t.matrices.size();
    m.reset(tm.ncols);
    // The installed rows first, all of them: a row reduced before one of
    // them is installed could take its column.
    // Of those only the ones its reductions meet when the trace tells them.
    const uint8_t *w = tm.rows.data();
    const mem_vector<uint32_t> *need = tm.needs && certify == 0 ? &tm.needed : nullptr;
    // The installed rows are quickly made: a worker takes a mark's stretch
    // of them; the others a block's.
    replay_status got = REPLAY_DONE;
    if (need != nullptr) {
      got = replay_needed(job, spread, *need);
      w += tm.reduced_at;
    } else {
      got = replay_range(job, spread, TRACE_MARK_ROWS, &w, 0, tm.ninstalled);
    }
    if (got == REPLAY_DONE)
      got = replay_range(job, spread && !tm.in_order, MATRIX_BLOCK_MAX, &w, tm.ninstalled, tm.nrows);
    if (got != REPLAY_DONE) return got;
    if (!tm.in_order) {
      // The pivot columns, whichever rows took them; the installed rows
      // left out take theirs, which no other row reaches.
      auto set = tm.pivot_set.begin();
      size_t left = need != nullptr ? static_cast<size_t>(tm.ninstalled) - need->size() : 0;
      for (int32_t c = 0; c < tm.ncols; c++) {
        if (m.pivots[c] == nullptr) continue;
        while (left > 0 && set != tm.pivot_set.end() && *set < c) {
          ++set;
          left--;
        }
        if (set == tm.pivot_set.end() || *set != c) return REPLAY_UNLUCKY;
        ++set;
      }
      if (static_cast<size_t>(tm.pivot_set.end() - set) != left) return REPLAY_UNLUCKY;
    }
    // The rows that vanished in the run must lie in the span of the pivot
    // rows here too; so must then a random combination of them, which lies
    // outside it if one of them does, but for a chance of 1/(p - 1).  The
    // combinations are made and reduced a block at a time when the block
    // kernel's slice is there.
    replay_scratch &own = job.own();
    for (int done = 0; done < certify && !tm.zeros.empty();) {
      int k = job.blocks ? std::min(certify - done, MATRIX_BLOCK_MAX) : 1;
      done += k;
      if (!replay_sum_zeros(job, spread, p, rng, k)) return REPLAY_UNLUCKY;
      int n = replay_combinations(tm, p, k, job.blocks ? job.blocked(own) : job.plain(own), block);
      if (n == 0) continue;
      if (spread && n > 1) {
        // One combination a worker (n workers on a row each end well before
        // one on the block of n); one left when a worker failed is released
        // here.
        rows_held left{block, n};
        runtime_isolated([&] {
          runtime_for(n, 1, [&](int64_t lo, int64_t hi) {
            for (int64_t j = lo; j < hi; j++) {
              int64_t *slice = job.plain(job.own());  // (made while the row is still held)
              int32_t *row = block[j];
              block[j] = nullptr;  // the kernel consumes it
              block_got[j] = matrix_reduce_row(row, m.pivots.data(), slice, job.prime);
            }
          });
        });
      } else if (!job.blocks) {
        block_got[0] = matrix_reduce_row(block[0], m.pivots.data(), job.plain(own), job.prime);
      } else {
        matrix_reduce_block(block, n, m.pivots.data(), job.blocked(own), job.prime, block_got);
      }
      // A combination that does not vanish is installed in the table,
      // which releases it.
      if (std::any_of(block_got, block_got + n, [](int32_t g) { return g >= 0; })) return REPLAY_UNLUCKY;
    }
    // The outputs: where each one's columns start, then each made on its
    // own (on the workers when there are enough of them).
    mem_vector<const uint8_t *> outputs(static_cast<size_t>(tm.noutputs));
    const uint8_t *o = tm.outputs.data();
    for (int32_t k = 0; k < tm.noutputs; k++) {
      outputs[k] = o;
      auto n = static_cast<int32_t>(trace_number(&o));
      o = trace_runs(o, tm.ncols, n, [](int32_t, int32_t, int32_t) {});
    }
    // New elements are kept as they are; the reduced basis's rows go to
    // their places in the residues, one after another, each without its
    // leading coefficient.
    mem_vector<mem_vector<uint32_t>> made(static_cast<size_t>(last ? 0 : tm.noutputs));
    mem_vector<size_t> place;
    if (last) {
      if (t.basis_terms.size() != static_cast<size_t>(tm.noutputs)) return REPLAY_UNLUCKY;
      place.push_back(0);
      for (int32_t terms : t.basis_terms) place.push_back(place.back() + static_cast<size_t>(terms - 1));
      residues->assign(place.back(), 0);
    }
    auto make = [&](int64_t lo, int64_t hi) {
      replay_scratch &sc = job.own();
      mem_vector<uint32_t> coefs[MATRIX_BLOCK_MAX];
      int64_t work = REPLAY_POLL_TERMS;
      // Outputs of a matrix reduced in no fixed order go through the
      // block kernel MATRIX_BLOCK_MAX at a time where it is used.
      const int64_t width = (!tm.in_order || tm.tails) && job.blocks ? MATRIX_BLOCK_MAX : 1;
      for (int64_t k = lo; k < hi && !job.failed(); k += width) {
        const int64_t e = std::min(hi, k + width);
        for (int64_t i = k; i < e; i++) {
          const uint8_t *q = outputs[i];
          work += static_cast<int64_t>(trace_number(&q)) + 256;
        }
        if (work >= REPLAY_POLL_TERMS) {
          work = 0;
          if (stop.load(std::memory_order_relaxed) || run_poll()) job.fail(REPLAY_STOPPED);
        }
        if (job.failed()) break;
        mem_vector<uint32_t> *out[MATRIX_BLOCK_MAX];
        for (int64_t i = k; i < e; i++) out[i - k] = last ? &coefs[i - k] : &made[i];
        bool fits = width == 1 ? replay_output(job, outputs[k], sc, out[0])
                               : replay_outputs(job, &outputs[k], static_cast<int>(e - k), sc, out);
        for (int64_t i = k; i < e && fits && last; i++) fits = out[i - k]->size() - 1 == place[i + 1] - place[i];
        if (!fits) {
          job.fail(REPLAY_UNLUCKY);
          break;
        }
        for (int64_t i = k; i < e && last; i++)
          std::copy(out[i - k]->begin() + 1, out[i - k]->end(), residues->begin() + static_cast<ptrdiff_t>(place[i]));
      }
    };
    if (spread && tm.noutputs >= 2 * REPLAY_SPREAD_OUTPUTS)
      runtime_isolated([&] { runtime_for(tm.noutputs, REPLAY_SPREAD_OUTPUTS, make); });
    else
      make(0, tm.noutputs);
    if (job.failed()) return static_cast<replay_status>(job.outcome.load(std::memory_order_relaxed));
    for (mem_vector<uint32_t> &coefs : made) {
      elements.push_back(replay_element_of(coefs, 1, p));
      mem_vector<uint32_t>().swap(coefs);
    }
    m.release();
    // The replay's thread keeps its chunks for the next matrix (made anew
    // for each, they would cost a page fault a few KB); the helpers' go.
    for (replay_scratch &sc : job.scratch) {
      bool helper = &sc != &job.scratch[job.owner];
      sc.rows.reset(helper);
      if (helper) sc.drop();
    }
  }
  return REPLAY_DONE;
}
