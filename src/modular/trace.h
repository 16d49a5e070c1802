// The trace of a run modulo one prime: for every matrix, the rows that
// mattered (which basis element, at which columns) in the order they were
// reduced and the column each became a pivot at; which pivot rows entered
// the basis; the rows that reduced to zero; and the rows of the reduced
// basis.  Replaying it for another prime rebuilds every matrix without pair
// bookkeeping or criteria.
//
// Elements are numbered in order of entry into the basis, as the run
// numbers its basis entries: the input polynomials first, then the new rows
// of every step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <unordered_map>
#include <vector>

#include "basis/recorder.h"
#include "host/memory.h"

// Column lists.  The columns of a row, in decreasing order, are stored as
// runs of consecutive columns, one byte a run: its high four bits are the
// gap from the column before it (ncols for the first run) less one, its low
// four bits its length less one.  A longer run is several runs with gap 1;
// a gap of 16 or more has 15 in the high bits and gap - 16 follows the byte
// as a variable-length number.  The rows of the run's matrices are mostly
// such runs: a column list takes about half a byte a column.
//
// Variable-length numbers: seven bits a byte, lowest first, the high bit
// set on every byte but the last.
constexpr int TRACE_GAP_ESCAPE = 15;

inline void trace_put_number(mem_vector<uint8_t> *out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out->push_back(static_cast<uint8_t>(v | 0x80));
  out->push_back(static_cast<uint8_t>(v));
}

// A number written by trace_put_number, at *at (moved past it), in a list
// that was checked (see learn_file.h) or recorded.
inline uint32_t trace_number(const uint8_t **at) {
  const uint8_t *p = *at;
  uint32_t v = *p & 0x7f;
  for (int shift = 7; *p++ & 0x80; shift += 7) v |= static_cast<uint32_t>(*p & 0x7f) << shift;
  *at = p;
  return v;
}

// Appends the n columns cols[0], cols[stride], ... (decreasing, below
// ncols) as runs.
void trace_put_columns(mem_vector<uint8_t> *out, int32_t ncols, const int32_t *cols, int32_t n, int stride);

// Calls f(k, column, len) for each run of the n columns of a list at at,
// in order (columns k to k + len - 1 of the list are column, column - 1,
// ...); returns the end of the list.
template <class F>
inline const uint8_t *trace_runs(const uint8_t *at, int32_t ncols, int32_t n, F &&f) {
  int32_t col = ncols;  // the column before the next run
  for (int32_t k = 0; k < n;) {
    uint32_t b = *at++;
    int32_t gap = static_cast<int32_t>(b >> 4) + 1;
    if (gap == TRACE_GAP_ESCAPE + 1) gap += static_cast<int32_t>(trace_number(&at));
    col -= gap;
    int32_t len = static_cast<int32_t>(b & 15) + 1;
    f(k, col, len);
    k += len;
    col -= len - 1;
  }
  return at;
}

// Rows between two marks of a matrix's list of rows (see trace_matrix).
constexpr int32_t TRACE_MARK_ROWS = 64;

struct trace_matrix {
  int32_t ncols = 0;
  // Reduced in order, every row in turn (the final reduction): then each row
  // becomes its recorded pivot.  Otherwise the rows were reduced on the
  // workers in no fixed order, and only the set of pivot columns and the
  // fully reduced new rows are fixed.
  bool in_order = false;
  mem_vector<int32_t> pivot_set;  // every pivot column, ascending
  int32_t nrows = 0;         // rows kept: those that did not reduce to zero
  int32_t ninstalled = 0;    // the first rows, installed as pivots as they were
  // Per row: its element (a number), for a reduced row of a matrix reduced
  // in order how far below its leading column its pivot lies (a number),
  // then its columns, as many as its element has terms.
  mem_vector<uint8_t> rows;
  // Where row k * TRACE_MARK_ROWS starts in rows, for every k: a replay
  // hands out the rows from these marks to several workers.  The trace
  // file does not hold them (its reader makes them).
  mem_vector<size_t> marks;
  // Per output (a new basis element, or a row of the reduced basis): its
  // number of terms, then their columns (the first is its leading one).
  mem_vector<uint8_t> outputs;
  int32_t noutputs = 0;
  int64_t dropped = 0;       // rows that reduced to zero, left out of rows
  // Per row that reduced to zero: its element, then its columns.  Replays
  // leave them out; a replay that certifies its prime's basis reduces a
  // random combination of them after the pivot rows, which must vanish
  // again.
  mem_vector<uint8_t> zeros;
  mem_vector<size_t> zero_marks;  // as marks, for zeros
  // The installed rows a replay that does not certify meets (see
  // trace_needs), once that is known (needs set): where each starts in
  // rows, in order.  While the run is recorded, where every installed row
  // starts.  And where the first row not installed starts.
  bool needs = false;
  mem_vector<uint32_t> needed;
  size_t reduced_at = 0;
  // Reduced in order, but of rows that each became the pivot at its own
  // leading column, in ascending order of those columns, none vanishing
  // (set by trace_needs): each row then met every pivot below its leading
  // column, fully reduced, so that its pivot row was the one row of the
  // span with that leading term and no other pivot column.  A replay may
  // install the rows as they are and reduce the tails after.
  bool tails = false;
};

struct trace {
  int32_t nvars = 0;
  mem_vector<int32_t> inputs;          // input polynomial of each input element, in order of entry
  mem_vector<trace_matrix> matrices;   // the last one is the final reduction's
  // The reduced basis: per row, its number of terms and the exponents of
  // each term (nvars words a term), terms in decreasing order.
  mem_vector<int32_t> basis_terms;
  mem_vector<int32_t> basis_exponents;
  int64_t max_ncols() const;
  int64_t bytes() const;
};

// Makes the marks of every matrix of a checked trace whose input elements
// have the given term counts (in order of entry).
void trace_mark(trace *t, const std::vector<int32_t> &input_terms);

// Notes, for every matrix of a trace just recorded (with the places of its
// installed rows) whose input elements have the given term counts (in
// order of entry), which installed rows a replay that does not certify
// meets: those at the columns that the other rows and the outputs' leading
// columns reach, directly or through the columns of installed rows
// reached.  A row's reduction only meets entries at such columns, so it
// meets every pivot it would meet with all rows installed; the others are
// never read.  Also notes the matrices whose tails a replay may reduce
// after the rows (see trace_matrix::tails).
void trace_needs(trace *t, const std::vector<int32_t> &input_terms);

// Records a run into a trace.  The caller names the input rows before they
// enter the basis.  The phases that call the recorder cannot take an
// exception where they call it: a failed allocation of the recording marks
// the run exhausted (it ends at the next safe point) and the rest of the
// run goes unrecorded.
class trace_recorder final : public run_recorder {
 public:
  explicit trace_recorder(trace *t) : t_(t) {}
  void input(const int32_t *row, int32_t polynomial) { inputs_[row] = polynomial; }

  void row_made(const int32_t *row, int32_t element) override {
    guarded([&] { made_.emplace_back(row, element); });
  }
  void matrix_begin(int32_t ncols, bool in_order) override;
  void rows_installed(const uint64_t *rows) override;
  void rows_reducing(const uint64_t *rows) override;
  void rows_reduced(const int32_t *installed) override;
  void matrix_end(const uint64_t *rows) override;
  void entered(const int32_t *row) override;
  void retained(const uint64_t *rows) override;

 private:
  template <class F>
  void guarded(F &&f) {
    if (failed_) return;
    try {
      f();
    } catch (const std::bad_alloc &) {
      failed_ = true;
      mem_exhaust();
    }
  }
  void output(const int32_t *row, mem_vector<uint8_t> *to) const;
  int32_t element(const int32_t *row) const;
  trace *t_;
  bool failed_ = false;  // an allocation failed: nothing more is recorded
  std::unordered_map<const int32_t *, int32_t, std::hash<const int32_t *>, std::equal_to<const int32_t *>,
                     mem_allocator<std::pair<const int32_t *const, int32_t>>>
      inputs_;
  // The rows made for the next matrix and their elements; when the matrix
  // begins they go into a hash table of their addresses (null: a free slot),
  // made_shift_ the shift that takes a hash to a slot.
  mem_vector<std::pair<const int32_t *, int32_t>> made_;
  mem_vector<std::pair<const int32_t *, int32_t>> made_slots_;
  int made_shift_ = 60;
  size_t made_slot(const int32_t *row) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(row) >> 3) * 0x9e3779b97f4a7c15ULL >> made_shift_);
  }
  // The pivot rows of the last matrix (sorted by address) with where their
  // columns start in pivot_cols_, until the rows that are kept are known.
  mem_vector<std::pair<const int32_t *, size_t>> pivots_;
  mem_vector<int32_t> pivot_cols_;
  // The rows being reduced: per row its element, n, then its n columns;
  // and where each row starts.
  mem_vector<int32_t> pending_;
  mem_vector<size_t> pending_starts_;
};
