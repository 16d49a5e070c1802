// Recording a run.
#include "modular/trace.h"

#include <algorithm>
#include <functional>

#include "host/host.h"
#include "linalg/row.h"
#include "linalg/runtime.h"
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

// Marks the columns of the list at at (n columns) in reach; returns the
// end of the list.
static const uint8_t *trace_reach(const uint8_t *at, int32_t ncols, int32_t n, uint8_t *reach) {
  return trace_runs(at, ncols, n, [reach](int32_t, int32_t col, int32_t len) {
    for (int32_t j = 0; j < len; j++) reach[col - j] = 1;
  });
}

void trace_needs(trace *t, const std::vector<int32_t> &input_terms) {
  constexpr uint32_t NONE = UINT32_MAX;
  // First the outputs, in order: the term counts of every element (in order
  // of entry; a matrix's rows name elements entered before it) and each
  // matrix's outputs' leading columns.  Then the matrices on the workers,
  // each on its own.
  std::vector<int32_t> terms = input_terms;
  std::vector<std::vector<int32_t>> leads(t->matrices.size());
  for (size_t q = 0; q < t->matrices.size(); q++) {
    const trace_matrix &m = t->matrices[q];
    const uint8_t *o = m.outputs.data();
    for (int32_t k = 0; k < m.noutputs; k++) {
      auto n = static_cast<int32_t>(trace_number(&o));
      o = trace_runs(o, m.ncols, n, [&](int32_t i, int32_t col, int32_t) {
        if (i == 0) leads[q].push_back(col);
      });
      terms.push_back(n);
    }
  }
  runtime_for(static_cast<int64_t>(t->matrices.size()), 1, [&](int64_t begin, int64_t end) {
    for (auto q = static_cast<size_t>(begin); q < static_cast<size_t>(end); q++) {
      trace_matrix &m = t->matrices[q];
      m.tails = m.in_order && m.ninstalled == 0 && m.dropped == 0 && m.nrows > 0;
      const uint8_t *r = m.rows.data();
      for (int32_t k = 0, last = -1; k < m.nrows && m.tails; k++) {
        uint32_t e = trace_number(&r);
        uint32_t below = trace_number(&r);
        int32_t lead = -1;
        r = trace_runs(r, m.ncols, terms[e], [&lead](int32_t i, int32_t col, int32_t) {
          if (i == 0) lead = col;
        });
        m.tails = below == 0 && lead > last;
        last = lead;
      }
      m.needs = m.ninstalled > 0 && m.needed.size() == static_cast<size_t>(m.ninstalled) && m.rows.size() < NONE;
      if (!m.needs) {
        mem_vector<uint32_t>().swap(m.needed);
        continue;
      }
      auto ncols = static_cast<size_t>(m.ncols);
      mem_vector<uint8_t> reach(ncols, 0);
      const uint8_t *at = m.rows.data() + m.reduced_at;
      for (int32_t k = m.ninstalled; k < m.nrows; k++) {
        uint32_t e = trace_number(&at);
        if (m.in_order) trace_number(&at);
        at = trace_reach(at, m.ncols, terms[e], reach.data());
      }
      for (int32_t col : leads[q]) reach[static_cast<size_t>(col)] = 1;
      // The installed row at each column: its list's first column.
      mem_vector<uint32_t> lead(ncols, NONE);
      for (uint32_t start : m.needed) {
        const uint8_t *w = m.rows.data() + start;
        trace_number(&w);
        trace_runs(w, m.ncols, 1, [&](int32_t, int32_t col, int32_t) { lead[static_cast<size_t>(col)] = start; });
      }
      // A row installed at a column reached reaches its own columns, all
      // below it.
      m.needed.clear();
      for (size_t c = ncols; c-- > 0;) {
        if (reach[c] == 0 || lead[c] == NONE) continue;
        m.needed.push_back(lead[c]);
        const uint8_t *w = m.rows.data() + lead[c];
        uint32_t e = trace_number(&w);
        trace_reach(w, m.ncols, terms[e], reach.data());
      }
      std::reverse(m.needed.begin(), m.needed.end());
      m.needed.shrink_to_fit();
    }
  });
}

void trace_put_columns(mem_vector<uint8_t> *out, int32_t ncols, const int32_t *cols, int32_t n, int stride) {
  // The bytes go through a buffer on the stack, a run at most a byte and a
  // five-byte number.
  constexpr int RUN_BYTES_MAX = 6;
  uint8_t buf[256];
  uint8_t *w = buf;
  int32_t before = ncols;  // the column before the next run
  for (int32_t k = 0; k < n;) {
    int32_t first = cols[static_cast<ptrdiff_t>(k) * stride];
    int32_t most = std::min(16, n - k);
    int32_t len = 1;
    while (len < most && cols[static_cast<ptrdiff_t>(k + len) * stride] == first - len) len++;
    auto gap = static_cast<uint32_t>(before - first);
    if (gap - 1 < TRACE_GAP_ESCAPE) {
      *w++ = static_cast<uint8_t>((gap - 1) << 4 | static_cast<uint32_t>(len - 1));
    } else {
      *w++ = static_cast<uint8_t>(TRACE_GAP_ESCAPE << 4 | static_cast<uint32_t>(len - 1));
      uint32_t v = gap - (TRACE_GAP_ESCAPE + 1);
      for (; v >= 0x80; v >>= 7) *w++ = static_cast<uint8_t>(v | 0x80);
      *w++ = static_cast<uint8_t>(v);
    }
    before = first - (len - 1);
    k += len;
    if (w > buf + sizeof buf - RUN_BYTES_MAX) {
      out->insert(out->end(), buf, w);
      w = buf;
    }
  }
  out->insert(out->end(), buf, w);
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
    // A table of the rows made, open addressing at most half full.
    int bits = 4;
    while ((size_t{1} << bits) < 2 * made_.size()) bits++;
    made_shift_ = 64 - bits;
    made_slots_.assign(size_t{1} << bits, {nullptr, -1});
    size_t mask = made_slots_.size() - 1;
    for (const auto &m : made_) {
      size_t at = made_slot(m.first);
      while (made_slots_[at].first != nullptr) at = (at + 1) & mask;
      made_slots_[at] = m;
    }
    made_.clear();
    if (!t_->matrices.empty()) trace_shrink(&t_->matrices.back());
    t_->matrices.emplace_back();
    t_->matrices.back().ncols = ncols;
    t_->matrices.back().in_order = in_order;
  });
}

int32_t trace_recorder::element(const int32_t *row) const {
  size_t mask = made_slots_.size() - 1;
  for (size_t at = made_slot(row);; at = (at + 1) & mask) {
    if (made_slots_[at].first == row) return made_slots_[at].second;
    if (made_slots_[at].first == nullptr) return -1;
  }
}

// The columns of a row of any kind (see row.h) into w, in order.
static void trace_row_columns(const int32_t *row, int32_t *w) {
  if (!row_shared(row)) {
    for (int32_t k = 0, n = row_terms(row); k < n; k++) w[k] = row[1 + 2 * k];
    return;
  }
  *w++ = row[ROW_LEAD];
  row_tail_monomials(row, [&w](int32_t c) { *w++ = c; });
}

// Rows a block of the recording's parallel loops takes at least.
constexpr int64_t TRACE_GRAIN = 256;

// The columns of the rows of a list that keep(row) takes into *out, each
// row as {head..., n, its n columns} with the given head words, on the
// workers; where each row starts goes into (*starts)[i - 1] when starts is
// set (rows left out take no room).
template <class Keep, class Head>
static void trace_copy_columns(const uint64_t *rows, Keep &&keep, int heads, Head &&head, mem_vector<int32_t> *out,
                               mem_vector<size_t> *starts) {
  int64_t count = list_count(rows);
  mem_vector<size_t> at(static_cast<size_t>(count) + 1);
  for (int64_t i = 1; i <= count; i++) {
    const int32_t *row = list_row(rows, i);
    at[static_cast<size_t>(i)] =
        at[static_cast<size_t>(i - 1)] + (keep(row) ? static_cast<size_t>(heads + 1 + row_terms(row)) : 0);
  }
  out->resize(at.back());
  runtime_for(count, TRACE_GRAIN, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; i++) {
      const int32_t *row = list_row(rows, i + 1);
      if (!keep(row)) continue;
      int32_t *w = out->data() + at[static_cast<size_t>(i)];
      head(row, w);
      w[heads] = row_terms(row);
      trace_row_columns(row, w + heads + 1);
    }
  });
  if (starts != nullptr) {
    at.pop_back();
    starts->swap(at);
  }
}

void trace_recorder::rows_reducing(const uint64_t *rows) {
  guarded([&] {
    auto all = [](const int32_t *) { return true; };
    auto element_first = [this](const int32_t *row, int32_t *w) { w[0] = element(row); };
    trace_copy_columns(rows, all, 1, element_first, &pending_, &pending_starts_);
  });
}

// Appends count rows to the matrix, row r a zero row when zero(r), each
// encoded by put(r, bytes).  On several workers the rows are encoded in
// pieces side by side, each piece's kept rows and zero rows apart, and the
// pieces are joined in order: the bytes and marks are those of one pass
// over the rows, which one worker makes in place.
template <class Zero, class Put>
static void trace_append(trace_matrix *m, int64_t count, Zero &&zero, Put &&put, mem_vector<uint32_t> *starts = nullptr) {
  struct piece {
    mem_vector<uint8_t> rows, zeros;
    mem_vector<size_t> marks, zero_marks;  // within rows and zeros
    mem_vector<uint32_t> starts;           // within rows
    int64_t kept = 0, dropped = 0;         // the matrix's rows of each kind before the next one
  };
  // Encodes rows [begin, end) into the given lists.
  auto encode = [&](int64_t begin, int64_t end, int64_t *kept, int64_t *dropped, mem_vector<uint8_t> *rows,
                    mem_vector<uint8_t> *zeros, mem_vector<size_t> *marks, mem_vector<size_t> *zero_marks,
                    mem_vector<uint32_t> *row_starts) {
    for (int64_t r = begin; r < end; r++) {
      if (zero(r)) {
        if ((*dropped)++ % TRACE_MARK_ROWS == 0) zero_marks->push_back(zeros->size());
        put(r, zeros);
      } else {
        if ((*kept)++ % TRACE_MARK_ROWS == 0) marks->push_back(rows->size());
        // (Past 2^32 bytes the places are of no use; trace_needs sees it.)
        if (starts != nullptr) row_starts->push_back(static_cast<uint32_t>(rows->size()));
        put(r, rows);
      }
    }
  };
  int64_t kept = m->nrows, dropped = m->dropped;
  int64_t pieces = runtime_workers() == 1 ? 1 : std::min<int64_t>(count / TRACE_GRAIN, 8 * runtime_workers());
  if (pieces <= 1) {
    encode(0, count, &kept, &dropped, &m->rows, &m->zeros, &m->marks, &m->zero_marks, starts);
  } else {
    mem_vector<piece> parts(static_cast<size_t>(pieces));
    auto first = [&](int64_t k) { return count * k / pieces; };
    for (int64_t k = 0; k < pieces; k++) {
      parts[static_cast<size_t>(k)].kept = kept;
      parts[static_cast<size_t>(k)].dropped = dropped;
      for (int64_t r = first(k); r < first(k + 1); r++) (zero(r) ? dropped : kept)++;
    }
    runtime_for(pieces, 1, [&](int64_t begin, int64_t end) {
      for (int64_t k = begin; k < end; k++) {
        piece &q = parts[static_cast<size_t>(k)];
        encode(first(k), first(k + 1), &q.kept, &q.dropped, &q.rows, &q.zeros, &q.marks, &q.zero_marks, &q.starts);
      }
    });
    size_t rows_bytes = m->rows.size(), zeros_bytes = m->zeros.size();
    for (const piece &q : parts) {
      rows_bytes += q.rows.size();
      zeros_bytes += q.zeros.size();
    }
    m->rows.reserve(rows_bytes);
    m->zeros.reserve(zeros_bytes);
    for (piece &q : parts) {
      for (size_t at : q.marks) m->marks.push_back(m->rows.size() + at);
      for (size_t at : q.zero_marks) m->zero_marks.push_back(m->zeros.size() + at);
      if (starts != nullptr)
        for (uint32_t at : q.starts) starts->push_back(static_cast<uint32_t>(m->rows.size() + at));
      m->rows.insert(m->rows.end(), q.rows.begin(), q.rows.end());
      m->zeros.insert(m->zeros.end(), q.zeros.begin(), q.zeros.end());
      mem_vector<uint8_t>().swap(q.rows);
      mem_vector<uint8_t>().swap(q.zeros);
    }
  }
  m->nrows = static_cast<int32_t>(kept);
  m->dropped = dropped;
}

void trace_recorder::rows_installed(const uint64_t *rows) {
  guarded([&] {
    trace_matrix &m = t_->matrices.back();
    int64_t count = list_count(rows);
    trace_append(
        &m, count, [](int64_t) { return false; },
        [&](int64_t r, mem_vector<uint8_t> *to) {
          const int32_t *row = list_row(rows, r + 1);
          trace_put_number(to, static_cast<uint32_t>(element(row)));
          if (!row_shared(row)) {
            trace_put_columns(to, m.ncols, row + 1, row_terms(row), 2);
          } else if (!row_packed(row)) {
            trace_put_columns(to, m.ncols, row + ROW_MONOMIALS, row_terms(row), 1);
          } else {
            mem_vector<int32_t> cols(static_cast<size_t>(row_terms(row)));
            trace_row_columns(row, cols.data());
            trace_put_columns(to, m.ncols, cols.data(), row_terms(row), 1);
          }
        },
        &m.needed);
    for (int64_t i = 1; i <= count; i++) m.pivot_set.push_back(list_row(rows, i)[ROW_LEAD]);
    m.ninstalled += static_cast<int32_t>(count);
    m.reduced_at = m.rows.size();
  });
}

// Keeps the rows that became pivots, and notes every pivot column.
void trace_recorder::rows_reduced(const int32_t *installed) {
  guarded([&] {
    trace_matrix &m = t_->matrices.back();
    auto count = static_cast<int64_t>(pending_starts_.size());
    trace_append(
        &m, count, [installed](int64_t r) { return installed[r] < 0; },
        [&](int64_t r, mem_vector<uint8_t> *to) {
          const int32_t *w = pending_.data() + pending_starts_[static_cast<size_t>(r)];
          int32_t n = w[1];
          const int32_t *cols = w + 2;
          trace_put_number(to, static_cast<uint32_t>(w[0]));
          // A reduced row's pivot lies at or below its leading column.
          if (installed[r] >= 0 && m.in_order) trace_put_number(to, static_cast<uint32_t>(cols[0] - installed[r]));
          trace_put_columns(to, m.ncols, cols, n, 1);
        });
    for (int64_t r = 0; r < count; r++)
      if (installed[r] >= 0) m.pivot_set.push_back(installed[r]);
    mem_vector<int32_t>().swap(pending_);
    mem_vector<size_t>().swap(pending_starts_);
    m.rows.shrink_to_fit();
    m.zeros.shrink_to_fit();
    runtime_sort(m.pivot_set.data(), m.pivot_set.data() + m.pivot_set.size(), std::less<>());
  });
}

void trace_recorder::matrix_end(const uint64_t *rows) {
  guarded([&] {
    made_.clear();
    mem_vector<std::pair<const int32_t *, int32_t>>().swap(made_slots_);
    mem_vector<size_t> starts;
    // Rows that share an element's coefficients never leave the matrix
    // phases (see row.h): they are no output.
    auto own = [](const int32_t *row) { return !row_shared(row); };
    trace_copy_columns(rows, own, 0, [](const int32_t *, int32_t *) {}, &pivot_cols_, &starts);
    pivots_.clear();
    pivots_.reserve(starts.size());
    for (size_t i = 0; i < starts.size(); i++) {
      const int32_t *row = list_row(rows, static_cast<int64_t>(i) + 1);
      if (own(row)) pivots_.emplace_back(row, starts[i]);
    }
    runtime_sort(pivots_.data(), pivots_.data() + pivots_.size(), std::less<>());
  });
}

// The output of row, a pivot of the last matrix, appended to *to.
void trace_recorder::output(const int32_t *row, mem_vector<uint8_t> *to) const {
  const trace_matrix &m = t_->matrices.back();
  auto it = std::lower_bound(pivots_.begin(), pivots_.end(), std::make_pair(row, size_t{0}));
  const int32_t *w = pivot_cols_.data() + it->second;
  trace_put_number(to, static_cast<uint32_t>(w[0]));
  trace_put_columns(to, m.ncols, w + 1, w[0], 1);
}

void trace_recorder::entered(const int32_t *row) {
  guarded([&] {
    auto it = inputs_.find(row);
    if (it != inputs_.end()) {
      t_->inputs.push_back(it->second);
      return;
    }
    output(row, &t_->matrices.back().outputs);
    t_->matrices.back().noutputs++;
  });
}

void trace_recorder::retained(const uint64_t *rows) {
  guarded([&] {
    int64_t n = list_count(rows);
    size_t before = t_->basis_terms.size();
    // Where each row's exponents start: they are copied on the workers,
    // each row's to its place.
    mem_vector<size_t> first(static_cast<size_t>(n) + 1, t_->basis_exponents.size());
    t_->basis_terms.resize(before + static_cast<size_t>(n));
    // The outputs are encoded in pieces on the workers, joined in order
    // (each output's bytes stand alone).
    int64_t pieces = runtime_workers() == 1 ? 1 : std::min<int64_t>(n / 16, 4 * runtime_workers());
    if (n == 0) {
    } else if (pieces <= 1) {
      for (int64_t i = 1; i <= n; i++) output(list_row(rows, i), &t_->matrices.back().outputs);
    } else {
      mem_vector<mem_vector<uint8_t>> parts(static_cast<size_t>(pieces));
      runtime_for(pieces, 1, [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; k++)
          for (int64_t i = n * k / pieces; i < n * (k + 1) / pieces; i++)
            output(list_row(rows, i + 1), &parts[static_cast<size_t>(k)]);
      });
      mem_vector<uint8_t> &to = t_->matrices.back().outputs;
      for (const mem_vector<uint8_t> &q : parts) to.insert(to.end(), q.begin(), q.end());
    }
    if (n > 0) t_->matrices.back().noutputs += static_cast<int32_t>(n);
    // A stop abandons the run, and the trace with it.
    if (run_poll()) return;
    for (int64_t i = 1; i <= n; i++) {
      const int32_t *row = list_row(rows, i);
      t_->basis_terms[before + static_cast<size_t>(i - 1)] = row_terms(row);
      first[static_cast<size_t>(i)] =
          first[static_cast<size_t>(i - 1)] + static_cast<size_t>(row_terms(row)) * static_cast<size_t>(nvars);
    }
    t_->basis_exponents.resize(first.back());
    runtime_for(n, 16, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; i++) {
        const int32_t *row = list_row(rows, i + 1);
        int32_t *x = t_->basis_exponents.data() + first[static_cast<size_t>(i)];
        for (int32_t k = 1; k < row[ROW_LEN]; k += 2, x += nvars) std::copy(expon + row[k], expon + row[k] + nvars, x);
      }
    });
    if (!t_->matrices.empty()) trace_shrink(&t_->matrices.back());
    // The last rows of the run are recorded: the scratch goes.
    mem_vector<std::pair<const int32_t *, size_t>>().swap(pivots_);
    mem_vector<int32_t>().swap(pivot_cols_);
    mem_vector<std::pair<const int32_t *, int32_t>>().swap(made_);
    mem_vector<std::pair<const int32_t *, int32_t>>().swap(made_slots_);
    t_->inputs.shrink_to_fit();
    t_->matrices.shrink_to_fit();
  });
}
