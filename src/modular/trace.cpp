// Recording a run.
#include "modular/trace.h"

#include <algorithm>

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
    b += static_cast<int64_t>(m.rows.size() + m.outputs.size()) * static_cast<int64_t>(sizeof(int32_t));
  return b + static_cast<int64_t>(basis_exponents.size() * sizeof(int32_t));
}

void trace_recorder::matrix_begin(int32_t ncols) {
  pivots_.clear();
  t_->matrices.emplace_back();
  t_->matrices.back().ncols = ncols;
}

void trace_recorder::add_row(const int32_t *row, int32_t how) {
  trace_matrix &m = t_->matrices.back();
  pending_ = m.rows.size();
  auto it = made_.find(row);
  m.rows.push_back(it != made_.end() ? it->second : -1);
  m.rows.push_back(how == TRACE_INSTALLED ? row[ROW_LEAD] : -1);
  m.rows.push_back(how);
  m.rows.push_back(row_terms(row));
  for (int32_t k = 1; k < row[ROW_LEN]; k += 2) m.rows.push_back(row[k]);
}

void trace_recorder::row_installed(const int32_t *row) {
  add_row(row, TRACE_INSTALLED);
  t_->matrices.back().nrows++;
}

void trace_recorder::row_reducing(const int32_t *row) { add_row(row, TRACE_REDUCED); }

void trace_recorder::row_reduced(int32_t installed) {
  trace_matrix &m = t_->matrices.back();
  if (installed < 0) {
    m.rows.resize(pending_);
    m.dropped++;
    return;
  }
  m.rows[pending_ + 1] = installed;
  m.nrows++;
}

void trace_recorder::matrix_end(const uint64_t *rows) {
  made_.clear();
  for (int64_t i = 1; i <= list_count(rows); i++) {
    const int32_t *row = list_row(rows, i);
    std::vector<int32_t> &cols = pivots_[row];
    for (int32_t k = 1; k < row[ROW_LEN]; k += 2) cols.push_back(row[k]);
  }
}

void trace_recorder::output(const int32_t *row) {
  trace_matrix &m = t_->matrices.back();
  const std::vector<int32_t> &cols = pivots_.at(row);
  m.outputs.push_back(cols[0]);
  m.outputs.push_back(static_cast<int32_t>(cols.size()));
  m.outputs.insert(m.outputs.end(), cols.begin(), cols.end());
  m.noutputs++;
}

void trace_recorder::entered(const int32_t *row) {
  auto it = inputs_.find(row);
  if (it != inputs_.end()) {
    t_->inputs.push_back(it->second);
    return;
  }
  output(row);
}

void trace_recorder::retained(const uint64_t *rows) {
  for (int64_t i = 1; i <= list_count(rows); i++) {
    const int32_t *row = list_row(rows, i);
    output(row);
    t_->basis_terms.push_back(row_terms(row));
    for (int32_t k = 1; k < row[ROW_LEN]; k += 2)
      t_->basis_exponents.insert(t_->basis_exponents.end(), expon + row[k], expon + row[k] + nvars);
  }
}
