// Recording a run.
#include "modular/trace.h"

#include <algorithm>
#include <climits>

#include "host/host.h"
#include "linalg/row.h"
#include "monomials/table.h"

int64_t trace::max_ncols() const {
  int64_t n = 0;
  for (const trace_matrix &m : matrices) n = std::max<int64_t>(n, m.ncols);
  return n;
}

int64_t trace::bytes() const {
  int64_t b = 0;
  for (const trace_matrix &m : matrices)
    b += static_cast<int64_t>(m.rows.size() + m.outputs.size() + m.zeros.size() + m.pivot_set.size() * sizeof(int32_t));
  return b + static_cast<int64_t>(basis_exponents.size() * sizeof(int32_t));
}

void trace_mark(trace *t, const std::vector<int32_t> &input_terms) {
  std::vector<int32_t> terms = input_terms;  // of every element, in order of entry
  for (trace_matrix &m : t->matrices) {
    m.marks.clear();
    const uint8_t *at = m.rows.data();
    for (int32_t k = 0; k < m.nrows; k++) {
      if (k % TRACE_MARK_ROWS == 0) m.marks.push_back(static_cast<size_t>(at - m.rows.data()));
      uint32_t e = trace_number(&at);
      if (k >= m.ninstalled && m.in_order) trace_number(&at);
      at = trace_runs(at, m.ncols, terms[e], [](int32_t, int32_t, int32_t) {});
    }
    m.zero_marks.clear();
    const uint8_t *z = m.zeros.data();
    for (int64_t k = 0; k < m.dropped; k++) {
      if (k % TRACE_MARK_ROWS == 0) m.zero_marks.push_back(static_cast<size_t>(z - m.zeros.data()));
      uint32_t e = trace_number(&z);
      z = trace_runs(z, m.ncols, terms[e], [](int32_t, int32_t, int32_t) {});
    }
    const uint8_t *o = m.outputs.data();
    for (int32_t k = 0; k < m.noutputs; k++) {
      auto n = static_cast<int32_t>(trace_number(&o));
      o = trace_runs(o, m.ncols, n, [](int32_t, int32_t, int32_t) {});
      terms.push_back(n);
    }
  }
}

void trace_put_columns(mem_vector<uint8_t> *out, int32_t ncols, const int32_t *cols, int32_t n, int stride) {
  int32_t before = ncols;  // the column before the next run
  for (int32_t k = 0; k < n;) {
    int32_t first = cols[static_cast<ptrdiff_t>(k) * stride];
    int32_t len = 1;
    while (len < 16 && k + len < n && cols[static_cast<ptrdiff_t>(k + len) * stride] == first - len) len++;
    auto gap = static_cast<uint32_t>(before - first);
    uint32_t high = gap - 1 < TRACE_GAP_ESCAPE ? gap - 1 : TRACE_GAP_ESCAPE;
    out->push_back(static_cast<uint8_t>(high << 4 | static_cast<uint32_t>(len - 1)));
    if (high == TRACE_GAP_ESCAPE) trace_put_number(out, gap - (TRACE_GAP_ESCAPE + 1));
    before = first - (len - 1);
    k += len;
  }
}

// The lists of a matrix recorded in full, without the room they grew by.
static void trace_shrink(trace_matrix *m) {
  m->outputs.shrink_to_fit();
  m->marks.shrink_to_fit();
  m->zero_marks.shrink_to_fit();
  m->pivot_set.shrink_to_fit();
}

void trace_recorder::matrix_begin(int32_t ncols, bool in_order) {
  guarded([&] {
    pivots_.clear();
    pivot_cols_.clear();
    std::sort(made_.begin(), made_.end());
    if (!t_->matrices.empty()) trace_shrink(&t_->matrices.back());
    t_->matrices.emplace_back();
    t_->matrices.back().ncols = ncols;
    t_->matrices.back().in_order = in_order;
  });
}

int32_t trace_recorder::element(const int32_t *row) const {
  auto it = std::lower_bound(made_.begin(), made_.end(), std::make_pair(row, INT32_MIN));
  return it != made_.end() && it->first == row ? it->second : -1;
}

void trace_recorder::row_installed(const int32_t *row) {
  guarded([&] {
    trace_matrix &m = t_->matrices.back();
    if (m.nrows % TRACE_MARK_ROWS == 0) m.marks.push_back(m.rows.size());
    trace_put_number(&m.rows, static_cast<uint32_t>(element(row)));
    trace_put_columns(&m.rows, m.ncols, row + 1, row_terms(row), 2);
    m.pivot_set.push_back(row[ROW_LEAD]);
    m.nrows++;
    m.ninstalled++;
  });
}

void trace_recorder::rows_reducing(const uint64_t *rows) {
  guarded([&] {
    pending_.clear();
    for (int64_t i = 1; i <= list_count(rows); i++) {
      const int32_t *row = list_row(rows, i);
      int32_t n = row_terms(row);
      pending_.push_back(element(row));
      pending_.push_back(n);
      for (int32_t k = 0; k < n; k++) pending_.push_back(row[1 + 2 * k]);
    }
  });
}

// Keeps the rows that became pivots, and notes every pivot column.
void trace_recorder::rows_reduced(const int32_t *installed) {
  guarded([&] {
    trace_matrix &m = t_->matrices.back();
    const int32_t *w = pending_.data();
    for (int64_t r = 0; w != pending_.data() + pending_.size(); r++) {
      int32_t e = w[0], n = w[1];
      const int32_t *cols = w + 2;
      w += 2 + n;
      mem_vector<uint8_t> &to = installed[r] < 0 ? m.zeros : m.rows;
      if (installed[r] >= 0 && m.nrows % TRACE_MARK_ROWS == 0) m.marks.push_back(m.rows.size());
      if (installed[r] < 0 && m.dropped % TRACE_MARK_ROWS == 0) m.zero_marks.push_back(m.zeros.size());
      trace_put_number(&to, static_cast<uint32_t>(e));
      if (installed[r] < 0) {
        m.dropped++;
      } else {
        // A reduced row's pivot lies at or below its leading column.
        if (m.in_order) trace_put_number(&to, static_cast<uint32_t>(cols[0] - installed[r]));
        m.pivot_set.push_back(installed[r]);
        m.nrows++;
      }
      trace_put_columns(&to, m.ncols, cols, n, 1);
    }
    mem_vector<int32_t>().swap(pending_);
    m.rows.shrink_to_fit();
    m.zeros.shrink_to_fit();
    std::sort(m.pivot_set.begin(), m.pivot_set.end());
  });
}

void trace_recorder::matrix_end(const uint64_t *rows) {
  guarded([&] {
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
  auto it = std::lower_bound(pivots_.begin(), pivots_.end(), std::make_pair(row, size_t{0}));
  const int32_t *w = pivot_cols_.data() + it->second;
  trace_put_number(&m.outputs, static_cast<uint32_t>(w[0]));
  trace_put_columns(&m.outputs, m.ncols, w + 1, w[0], 1);
  m.noutputs++;
}

void trace_recorder::entered(const int32_t *row) {
  guarded([&] {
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
    size_t terms = 0;
    for (int64_t i = 1; i <= list_count(rows); i++) terms += static_cast<size_t>(row_terms(list_row(rows, i)));
    t_->basis_terms.reserve(t_->basis_terms.size() + static_cast<size_t>(list_count(rows)));
    t_->basis_exponents.reserve(t_->basis_exponents.size() + terms * static_cast<size_t>(nvars));
    for (int64_t i = 1; i <= list_count(rows); i++) {
      // A stop abandons the run, and the trace with it.
      if (i % 64 == 0 && run_poll()) return;
      const int32_t *row = list_row(rows, i);
      output(row);
      t_->basis_terms.push_back(row_terms(row));
      for (int32_t k = 1; k < row[ROW_LEN]; k += 2)
        t_->basis_exponents.insert(t_->basis_exponents.end(), expon + row[k], expon + row[k] + nvars);
    }
    if (!t_->matrices.empty()) trace_shrink(&t_->matrices.back());
    // The last rows of the run are recorded: the scratch goes.
    mem_vector<std::pair<const int32_t *, size_t>>().swap(pivots_);
    mem_vector<int32_t>().swap(pivot_cols_);
    mem_vector<std::pair<const int32_t *, int32_t>>().swap(made_);
    t_->inputs.shrink_to_fit();
    t_->matrices.shrink_to_fit();
  });
}
