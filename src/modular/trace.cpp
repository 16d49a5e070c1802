// Recording a run.
#include "modular/trace.h"

#include <algorithm>
#include <climits>

#include "linalg/row.h"
#include "monomials/table.h"

int64_t trace::max_ncols() const {
  int64_t n = 0;
  for (const trace_matrix &m : matrices) n = std::max<int64_t>(n, m.ncols);
  return n;
}

// Adds up the words of rows, outputs and zeros over the matrices, plus the exponents; inputs,
// pivot_set and basis_terms are not in the sum.
int64_t trace::bytes() const {
  int64_t b = 0;
  for (const trace_matrix &m : matrices)
    b += static_cast<int64_t>(m.rows.size() + m.outputs.size() + m.zeros.size()) *
         static_cast<int64_t>(sizeof(int32_t));
  return b + static_cast<int64_t>(basis_exponents.size() * sizeof(int32_t));
}

void trace_recorder::matrix_begin(int32_t ncols, bool in_order) {
  guarded([&] {
    pivots_.clear();
    pivot_cols_.clear();
    // add_row finds a row's element by binary search on its address, so the rows of this matrix
    // must have been passed to row_made before this point.
    std::sort(made_.begin(), made_.end());
    t_->matrices.emplace_back();
    t_->matrices.back().ncols = ncols;
    t_->matrices.back().in_order = in_order;
  });
}

void trace_recorder::add_row(const int32_t *row, int32_t how) {
  trace_matrix &m = t_->matrices.back();
  // INT32_MIN sorts before any element number, so the search lands on the entry for this address
  // if there is one.
  auto it = std::lower_bound(made_.begin(), made_.end(), std::make_pair(row, INT32_MIN));
  int32_t n = row_terms(row);
  size_t at = m.rows.size();
  m.rows.resize(at + 4 + static_cast<size_t>(n));
  int32_t *w = m.rows.data() + at;
  // An element of -1 marks a row that row_made did not announce; replay_combination gives up on a
  // zero row marked so.
  w[0] = it != made_.end() && it->first == row ? it->second : -1;
  w[1] = how == TRACE_INSTALLED ? row[ROW_LEAD] : -1;
  w[2] = how;
  w[3] = n;
  // A row alternates column and coefficient from index 1 on. Only the columns are kept, since a
  // replay fills in its own coefficients.
  for (int32_t k = 0; k < n; k++) w[4 + k] = row[1 + 2 * k];
}

void trace_recorder::row_installed(const int32_t *row) {
  guarded([&] {
    add_row(row, TRACE_INSTALLED);
    t_->matrices.back().nrows++;
  });
}

void trace_recorder::rows_reducing(const uint64_t *rows) {
  guarded([&] {
    pending_.clear();
    for (int64_t i = 1; i <= list_count(rows); i++) {
      // The start is noted before add_row grows rows. nrows stays as it is until rows_reduced
      // knows which of these rows survive.
      pending_.push_back(t_->matrices.back().rows.size());
      add_row(list_row(rows, i), TRACE_REDUCED);
    }
  });
}

// Keeps the rows that became pivots, and notes every pivot column.
void trace_recorder::rows_reduced(const int32_t *installed) {
  guarded([&] {
    trace_matrix &m = t_->matrices.back();
    // Compacts in place, starting at the first pending row so that rows installed earlier stay
    // put. With starts 0, 6, 13, a size of 18 and installed = {5, -1, 2}, the first row stays at
    // 0..5, the second moves to zeros, the third is copied to 6..10 and rows shrinks to 11. As out
    // never passes from, no row is overwritten before it is read.
    size_t out = pending_.empty() ? m.rows.size() : pending_[0];
    for (size_t r = 0; r < pending_.size(); r++) {
      size_t from = pending_[r];
      size_t to = r + 1 < pending_.size() ? pending_[r + 1] : m.rows.size();
      if (installed[r] < 0) {
        m.dropped++;
        m.zeros.push_back(m.rows[from]);
        // Starting at from + 3 copies n and the columns, leaving out the pivot and how words that
        // zeros has no place for.
        m.zeros.insert(m.zeros.end(), m.rows.begin() + static_cast<int64_t>(from + 3),
                       m.rows.begin() + static_cast<int64_t>(to));
        continue;
      }
      m.rows[from + 1] = installed[r];
      std::copy(m.rows.begin() + static_cast<int64_t>(from), m.rows.begin() + static_cast<int64_t>(to),
                m.rows.begin() + static_cast<int64_t>(out));
      out += to - from;
      m.nrows++;
    }
    m.rows.resize(out);
    m.rows.shrink_to_fit();
    m.zeros.shrink_to_fit();
    m.pivot_set.clear();
    // Walks all the kept rows, those installed unreduced included, because a replay compares this
    // set with every pivot it installed.
    for (size_t w = 0; w < m.rows.size(); w += 4 + static_cast<size_t>(m.rows[w + 3])) m.pivot_set.push_back(m.rows[w + 1]);
    std::sort(m.pivot_set.begin(), m.pivot_set.end());
  });
}

void trace_recorder::matrix_end(const uint64_t *rows) {
  guarded([&] {
    // Rows made from here on belong to the next matrix. The columns are copied now because output
    // needs them later, when it is given only a row's address.
    made_.clear();
    for (int64_t i = 1; i <= list_count(rows); i++) {
      const int32_t *row = list_row(rows, i);
      int32_t n = row_terms(row);
      pivots_.emplace_back(row, pivot_cols_.size());
      size_t at = pivot_cols_.size();
      pivot_cols_.resize(at + 1 + static_cast<size_t>(n));
      int32_t *w = pivot_cols_.data() + at;
      w[0] = n;
      for (int32_t k = 0; k < n; k++) w[1 + k] = row[1 + 2 * k];
    }
    std::sort(pivots_.begin(), pivots_.end());
  });
}

void trace_recorder::output(const int32_t *row) {
  trace_matrix &m = t_->matrices.back();
  // The row must be among those given to matrix_end since the last matrix_begin: the entry found
  // is used without a further check.
  auto it = std::lower_bound(pivots_.begin(), pivots_.end(), std::make_pair(row, size_t{0}));
  const int32_t *w = pivot_cols_.data() + it->second;
  int32_t n = w[0];
  m.outputs.push_back(w[1]);
  m.outputs.push_back(n);
  m.outputs.insert(m.outputs.end(), w + 1, w + 1 + n);
  m.noutputs++;
}

void trace_recorder::entered(const int32_t *row) {
  guarded([&] {
    // An input row is known by its address and adds its polynomial's number to inputs; any other
    // row becomes an output of the current matrix. Replays number elements in this same order, so
    // the order of these calls matters.
    auto it = inputs_.find(row);
    if (it != inputs_.end()) {
      t_->inputs.push_back(it->second);
      return;
    }
    output(row);
  });
}

void trace_recorder::retained(const uint64_t *rows) {
  guarded([&] {
    for (int64_t i = 1; i <= list_count(rows); i++) {
      const int32_t *row = list_row(rows, i);
      output(row);
      t_->basis_terms.push_back(row_terms(row));
      // Here the row's entries index expon and are no longer matrix columns, which is why output
      // takes the columns from pivot_cols_.
      for (int32_t k = 1; k < row[ROW_LEN]; k += 2)
        t_->basis_exponents.insert(t_->basis_exponents.end(), expon + row[k], expon + row[k] + nvars);
    }
  });
}
