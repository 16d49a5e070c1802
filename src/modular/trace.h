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

constexpr int32_t TRACE_REDUCED = 0;    // the row was reduced, then installed
constexpr int32_t TRACE_INSTALLED = 1;  // the row was installed as it was

struct trace_matrix {
  int32_t ncols = 0;
  // Reduced in order, every row in turn (the final reduction): then each row
  // becomes its recorded pivot.  Otherwise the rows were reduced on the
  // workers in no fixed order, and only the set of pivot columns and the
  // fully reduced new rows are fixed.
  bool in_order = false;
  mem_vector<int32_t> pivot_set;  // every pivot column, ascending
  int32_t nrows = 0;         // rows kept: those that did not reduce to zero
  // Per row: element, pivot column, how (TRACE_REDUCED or TRACE_INSTALLED),
  // n, then the n columns of its terms.
  mem_vector<int32_t> rows;
  // Per output (a new basis element, or a row of the reduced basis): its
  // leading column, n, then the n columns of its terms.
  mem_vector<int32_t> outputs;
  int32_t noutputs = 0;
  int64_t dropped = 0;       // rows that reduced to zero, left out of rows
  // Per row that reduced to zero: element, n, then the n columns of its
  // terms.  Replays leave them out; a replay that certifies its prime's
  // basis reduces a random combination of them after the pivot rows, which
  // must vanish again.
  mem_vector<int32_t> zeros;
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
  void row_installed(const int32_t *row) override;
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
  void output(const int32_t *row);
  void add_row(const int32_t *row, int32_t how);
  trace *t_;
  bool failed_ = false;  // an allocation failed: nothing more is recorded
  std::unordered_map<const int32_t *, int32_t, std::hash<const int32_t *>, std::equal_to<const int32_t *>,
                     mem_allocator<std::pair<const int32_t *const, int32_t>>>
      inputs_;
  // The rows made for the next matrix and their elements; sorted by address
  // when the matrix begins.
  mem_vector<std::pair<const int32_t *, int32_t>> made_;
  // The pivot rows of the last matrix (sorted by address) with where their
  // columns start in pivot_cols_, until the rows that are kept are known.
  mem_vector<std::pair<const int32_t *, size_t>> pivots_;
  mem_vector<int32_t> pivot_cols_;
  mem_vector<size_t> pending_;  // where each row being reduced starts in rows
};
