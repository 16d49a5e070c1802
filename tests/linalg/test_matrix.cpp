// The row reduction kernel and the reduction of whole matrices, against a
// plain dense elimination.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "linalg/dense.h"
#include "linalg/matrix.h"
#include "linalg/row.h"
#include "linalg/runtime.h"
#include "support.h"

namespace {

using dense::sparse_row;

constexpr int32_t P31 = 2147483647;

bool slice_zero(const std::vector<int64_t> &d) {
  for (int64_t v : d)
    if (v != 0) return false;
  return true;
}

void set_workers(int n) {
  runtime_end();
  runtime_set("nworkers", std::to_string(n).c_str());
}

TEST(MatrixRow, OneTermRowIsInstalledAsANewMonicBlock) {
  set_workers(1);
  std::vector<pivot_entry> pivots(5, nullptr);
  std::vector<int64_t> acc(5, 0);
  matrix_insert_row(dense::to_block({{3, 4}}), pivots.data(), acc.data(), 5, 7);
  ASSERT_NE(pivots[3], nullptr);
  EXPECT_EQ(dense::from_block(pivots[3]), (sparse_row{{3, 1}}));
  EXPECT_TRUE(slice_zero(acc));
  free(pivots[3]);
}

TEST(MatrixRow, MultipleOfAPivotVanishes) {
  set_workers(1);
  std::vector<pivot_entry> pivots(6, nullptr);
  std::vector<int64_t> acc(6, 0);
  pivots[5] = dense::to_block({{5, 1}, {2, 3}, {0, 6}});
  matrix_insert_row(dense::to_block({{5, 4}, {2, 5}, {0, 3}}), pivots.data(), acc.data(), 6, 7);  // 4 * pivot
  for (int c = 0; c < 5; c++) EXPECT_EQ(pivots[c], nullptr);
  EXPECT_TRUE(slice_zero(acc));
  free(pivots[5]);
}

TEST(MatrixRow, SurvivorsStayAndTheResultIsReducedExactly) {
  // Pivots at 4 and 2; the row reduces to a row leading at 3.
  set_workers(1);
  std::vector<pivot_entry> pivots(5, nullptr);
  std::vector<int64_t> acc(5, 0);
  pivots[4] = dense::to_block({{4, 1}, {3, 2}, {2, 1}});
  pivots[2] = dense::to_block({{2, 1}, {0, 5}});
  matrix_insert_row(dense::to_block({{4, 3}, {1, 1}}), pivots.data(), acc.data(), 5, 11);
  // row - 3*p4 = -6 x3 - 3 x2 + x1, then + 3*p2: -6 x3 + x1 + 15 x0; monic
  // (times 9 = -1/6 mod 11): x3 + 9 x1 + 3 x0.
  ASSERT_NE(pivots[3], nullptr);
  EXPECT_EQ(dense::from_block(pivots[3]), (sparse_row{{3, 1}, {1, 9}, {0, 3}}));
  EXPECT_TRUE(slice_zero(acc));
  for (auto *r : pivots) free(r);
}

TEST(MatrixRow, ExactAtTheValueBound) {
  // Every pivot and the row carry p - 1 everywhere, so each update subtracts
  // (p-1)^2 and accumulator entries stay near p^2.
  for (int32_t p : {P31, 2, 65521}) {
    set_workers(1);
    const int32_t n = 40;
    std::vector<pivot_entry> pivots(n + 1, nullptr);
    std::vector<int64_t> acc(n + 1, 0);
    std::vector<sparse_row> rows;
    for (int32_t c = n; c >= 1; c -= 2) {
      sparse_row r{{c, 1}};
      for (int32_t k = 0; k < c; k++) r[k] = static_cast<uint64_t>(p - 1);
      rows.push_back(r);
      pivots[c] = dense::to_block(r);
    }
    sparse_row target;
    for (int32_t k = 0; k <= n; k++) target[k] = static_cast<uint64_t>(p - 1);
    if (p == 2) target.erase(n - 3);
    matrix_insert_row(dense::to_block(target), pivots.data(), acc.data(), n + 1, p);
    EXPECT_TRUE(slice_zero(acc));
    // The pivots stand at the even columns from 2 up; the new row can only
    // lead at an odd column or at 0.
    int installed = -1;
    for (int32_t c = 0; c <= n; c++)
      if (pivots[c] != nullptr && (c % 2 == 1 || c == 0)) installed = c;
    std::vector<sparse_row> span = rows;
    span.push_back(target);
    if (installed >= 0) {
      sparse_row got = dense::from_block(pivots[installed]);
      EXPECT_EQ(got.rbegin()->second, 1u);
      for (const auto &[c, v] : got) EXPECT_LT(v, static_cast<uint64_t>(p));
      if (p == 2) {
        for (const auto &[c, v] : got) EXPECT_EQ(v, 1u);
      }
      EXPECT_TRUE(dense::in_span(dense::echelon(span, static_cast<uint64_t>(p)), got, static_cast<uint64_t>(p))) << p;
      // Reduced against every pivot it passed: no entry at a pivot column.
      for (const auto &[c, v] : got) EXPECT_TRUE(c % 2 == 1 || c == 0) << c;
    }
    EXPECT_EQ(installed >= 0, dense::pivot_columns(span, static_cast<uint64_t>(p)).size() > rows.size()) << p;
    for (auto *r : pivots) free(r);
  }
}

TEST(MatrixRow, ManySubtractionsIntoOneEntryStayExact) {
  // With p = 16777213 an entry can take 65536 unreduced subtractions of
  // (p-1)^2 before it would pass 2^64; here column 0 takes 70000.  Pivots
  // x_c + x_1 - x_0 for c = 2..N+1, the row the sum of x_2..x_{N+1}: it
  // reduces to -N (x_1 - x_0), installed at column 1 as x_1 + (p-1) x_0.
  constexpr int32_t p = 16777213;
  constexpr int32_t n = 70000;
  set_workers(1);
  std::vector<pivot_entry> pivots(n + 2, nullptr);
  std::vector<int64_t> acc(n + 2, 0);
  int32_t *row = row_new(n);
  for (int32_t c = 2; c <= n + 1; c++) {
    pivots[c] = dense::to_block({{c, 1}, {1, 1}, {0, p - 1}});
    row[1 + 2 * (n + 1 - c)] = c;
    row[2 + 2 * (n + 1 - c)] = 1;
  }
  matrix_insert_row(row, pivots.data(), acc.data(), n + 2, p);
  ASSERT_NE(pivots[1], nullptr);
  EXPECT_EQ(dense::from_block(pivots[1]), (sparse_row{{1, 1}, {0, p - 1}}));
  EXPECT_EQ(pivots[0], nullptr);
  EXPECT_TRUE(slice_zero(acc));
  for (auto *r : pivots) free(r);
}

TEST(MatrixNormal, MonicWithEveryCoefficientInRange) {
  struct normal_case {
    int32_t p;
    sparse_row in;
    sparse_row out;
  };
  const normal_case cases[] = {
      {7, {{2, 1}, {1, static_cast<uint64_t>(-1 & 0xffffffff)}}, {{2, 1}, {1, 6}}},  // -1 becomes p - 1
      {7, {{2, static_cast<uint64_t>(-3 & 0xffffffff)}, {0, 5}}, {{2, 1}, {0, 3}}},  // residue 4, inverse 2
      {7, {{2, 14}, {0, 5}}, {{2, 0}, {0, 0}}},                                       // leading 0 mod p
      {P31, {{3, P31 - 1}, {0, 2}}, {{3, 1}, {0, P31 - 2}}},
  };
  for (const normal_case &c : cases) {
    int32_t *r = dense::to_block(c.in);
    matrix_normal_row(r, c.p);
    EXPECT_EQ(dense::from_block(r), c.out);
    free(r);
  }
  int32_t empty[1] = {1};
  matrix_normal_row(empty, 7);
  EXPECT_EQ(empty[0], 1);
}

// A random matrix whose rows share few leading columns.
std::vector<sparse_row> random_matrix(std::mt19937_64 &rng, int32_t ncols, int32_t nrows, int32_t leads, uint64_t p) {
  std::vector<sparse_row> rows;
  for (int32_t r = 0; r < nrows; r++) {
    int32_t lead = ncols - 1 - static_cast<int32_t>(rng() % static_cast<uint64_t>(leads));
    sparse_row row{{lead, 1}};
    int terms = 1 + static_cast<int>(rng() % 6);
    for (int t = 0; t < terms && lead > 0; t++) {
      uint64_t v = rng() % p;
      if (v != 0) row[static_cast<int32_t>(rng() % static_cast<uint64_t>(lead))] = v;
    }
    rows.push_back(row);
  }
  return rows;
}

uint64_t *to_list(const std::vector<sparse_row> &rows) {
  std::vector<int32_t *> blocks;
  for (const auto &r : rows) blocks.push_back(dense::to_block(r));
  return support::list_of(blocks);
}

// Checks a result of matrix_ref: one monic row per leading column, ascending,
// spanning the input's row space.
void expect_echelon(const std::vector<sparse_row> &input, uint64_t *result, uint64_t p, bool reduced) {
  std::set<int32_t> leads;
  std::vector<sparse_row> rows;
  int32_t last = -1;
  for (int64_t i = 1; i <= list_count(result); i++) {
    sparse_row r = dense::from_block(list_row(result, i));
    ASSERT_FALSE(r.empty());
    EXPECT_GT(r.rbegin()->first, last);
    last = r.rbegin()->first;
    EXPECT_EQ(r.rbegin()->second, 1u);
    leads.insert(last);
    rows.push_back(r);
  }
  EXPECT_EQ(leads, dense::pivot_columns(input, p));
  dense::echelon_basis span = dense::echelon(input, p);
  for (const auto &r : rows) EXPECT_TRUE(dense::in_span(span, r, p));
  if (!reduced) return;
  for (const auto &r : rows) {
    for (const auto &[c, v] : r) {
      if (c != r.rbegin()->first) {
        EXPECT_EQ(leads.count(c), 0u) << "entry at another leading column " << c;
      }
    }
  }
}

TEST(MatrixParallel, ManyWorkersInstallOneRowPerColumn) {
  std::mt19937_64 rng(7);
  const uint64_t p = 32003;
  int rounds = 300 * support::scale();
  for (int round = 0; round < rounds; round++) {
    set_workers(round % 2 == 0 ? 8 : 3);
    std::vector<sparse_row> input = random_matrix(rng, 48, 120, 6, p);
    uint64_t *result = matrix_ref(to_list(input), static_cast<int32_t>(p), 1);
    SCOPED_TRACE("round " + std::to_string(round));
    expect_echelon(input, result, p, false);
    list_free(result);
    if (HasFailure()) break;
  }
}

TEST(MatrixParallel, SameLeadingColumnsWithOneWorkerAndMany) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; round++) {
    uint64_t p = round % 2 == 0 ? 65521 : P31;
    std::vector<sparse_row> input = random_matrix(rng, 200, 300, 60, p);
    std::vector<int64_t> counts;
    for (int workers : {1, 8}) {
      set_workers(workers);
      support::capture_start();
      uint64_t *result = matrix_ref(to_list(input), static_cast<int32_t>(p), 1);
      support::capture_stop();
      expect_echelon(input, result, p, false);
      counts.push_back(list_count(result));
      list_free(result);
    }
    EXPECT_EQ(counts[0], counts[1]);
  }
}

// Monic rows that are sums of multiples of dense rows leading at five
// columns only: rows next to each other are reduced together in blocks,
// most of them vanish, and the others, reduced by the few pivots installed
// as they came, often end at the same new leading column as another row of
// their block, so that all but one must be reduced further on their own
// for the rank to come out right.  The result must be the same whatever the
// worker count (and so however the rows fell into blocks and which of them
// won a column).
TEST(MatrixParallel, DenseRowsOfLowRankGiveOneResultForEveryWorkerCount) {
  std::mt19937_64 rng(13);
  const int32_t ncols = 150;
  for (int round = 0; round < 12; round++) {
    uint64_t p = round % 2 == 0 ? 65521 : P31;
    std::vector<sparse_row> base;
    for (int b = 0; b < 60; b++) {
      int32_t lead = ncols - 1 - static_cast<int32_t>(rng() % 5);
      sparse_row row{{lead, 1 + rng() % (p - 1)}};
      for (int32_t c = 0; c < lead; c++)
        if (rng() % 10 < 7) row[c] = 1 + rng() % (p - 1);
      base.push_back(row);
    }
    std::vector<sparse_row> input;
    for (int r = 0; r < 500 + round; r++) {
      sparse_row sum;
      for (int k = 0; k < 3; k++) {
        uint64_t f = 1 + rng() % (p - 1);
        for (const auto &[c, v] : base[rng() % base.size()]) sum[c] = (sum[c] + f * v) % p;
      }
      std::erase_if(sum, [](const auto &e) { return e.second == 0; });
      if (sum.empty()) continue;
      // The rows of a matrix are monic.
      int32_t *row = dense::to_block(sum);
      matrix_normal_row(row, static_cast<int32_t>(p));
      input.push_back(dense::from_block(row));
      free(row);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::vector<sparse_row>> results;
    for (int workers : {1, 3, 8}) {
      set_workers(workers);
      support::capture_start();
      uint64_t *result = matrix_ref(to_list(input), static_cast<int32_t>(p), 1);
      support::capture_stop();
      expect_echelon(input, result, p, false);
      std::vector<sparse_row> rows;
      for (int64_t i = 1; i <= list_count(result); i++) rows.push_back(dense::from_block(list_row(result, i)));
      results.push_back(rows);
      list_free(result);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
    if (HasFailure()) break;
  }
}

// Pivots that are multiples of basis elements: a shared row (its columns,
// its element's coefficients) and its packed form (16-bit gaps between
// columns) must reduce every row exactly as a copy of the same terms does,
// one row at a time, in blocks and in the tail reduction, one row at a time
// or in blocks (which must give the rows of the former).  A gap beyond 16
// bits leaves the row unpacked.  Rows of many terms leave a block entries
// at more columns than its sweep lists, so that the gather passes over the
// columns instead.
struct shared_case {
  const char *name;
  int32_t ncols;
  int32_t p;
  bool wide_gap;      // one pivot with a gap that does not fit
  int row_terms = 30;  // of each row to reduce, at most
};

void PrintTo(const shared_case &c, std::ostream *os) { *os << c.name; }

class MatrixShared : public testing::TestWithParam<shared_case> {};

// The three forms of each pivot, and the reductions against one form.
struct pivot_forms {
  std::vector<int32_t *> blocks;  // everything to release
  std::vector<pivot_entry> copy, shared, packed;
};

std::vector<sparse_row> reduce_all(const std::vector<sparse_row> &rows, std::vector<pivot_entry> table, int32_t ncols,
                                   int32_t p, int how) {
  std::vector<int64_t> slice(static_cast<size_t>(ncols) * MATRIX_BLOCK_MAX, 0);
  std::vector<sparse_row> out;
  std::vector<pivot_entry> given = table;
  if (how == 0) {
    for (const auto &r : rows) matrix_reduce_row(dense::to_block(r), table.data(), slice.data(), p);
  } else if (how == 1) {
    for (size_t i = 0; i < rows.size(); i += MATRIX_BLOCK_MAX) {
      int n = static_cast<int>(std::min<size_t>(MATRIX_BLOCK_MAX, rows.size() - i));
      int32_t *block[MATRIX_BLOCK_MAX];
      int32_t at[MATRIX_BLOCK_MAX];
      for (int r = 0; r < n; r++) block[r] = dense::to_block(rows[i + r]);
      matrix_reduce_block(block, n, table.data(), slice.data(), p, at);
    }
  } else if (how == 2) {
    for (const auto &r : rows) {
      int32_t *row = dense::to_block(r);
      int32_t *t = matrix_reduce_tail(row, table.data(), slice.data(), p);
      out.push_back(dense::from_block(t));
      free(t);
      free(row);
    }
  } else {
    for (size_t i = 0; i < rows.size(); i += MATRIX_BLOCK_MAX) {
      int n = static_cast<int>(std::min<size_t>(MATRIX_BLOCK_MAX, rows.size() - i));
      int32_t *block[MATRIX_BLOCK_MAX];
      int32_t *t[MATRIX_BLOCK_MAX];
      for (int r = 0; r < n; r++) block[r] = dense::to_block(rows[i + r]);
      matrix_reduce_tails(block, n, table.data(), slice.data(), p, t);
      for (int r = 0; r < n; r++) {
        out.push_back(dense::from_block(t[r]));
        free(t[r]);
        free(block[r]);
      }
    }
  }
  EXPECT_TRUE(slice_zero(slice));
  for (int32_t c = 0; c < ncols; c++) {
    if (table[c] == given[c]) continue;
    out.push_back(dense::from_block(table[c]));
    free(table[c]);
  }
  return out;
}

TEST_P(MatrixShared, PackedAndSharedPivotsReduceAsTheirCopies) {
  const shared_case &c = GetParam();
  set_workers(1);
  std::mt19937_64 rng(17);
  const uint64_t p = static_cast<uint64_t>(c.p);
  pivot_forms f;
  f.copy.assign(static_cast<size_t>(c.ncols), nullptr);
  f.shared = f.packed = f.copy;
  int unpacked = 0;
  bool made_wide = false;
  for (int32_t lead = 1; lead < c.ncols; lead += 1 + static_cast<int32_t>(rng() % 7)) {
    // Columns from lead down, each gap below 2^16 but for the one wide gap.
    std::vector<int32_t> cols{lead};
    int terms = static_cast<int>(rng() % 40);
    bool wide = c.wide_gap && !made_wide && lead > ROW_GAP_MAX + 1;
    made_wide |= wide;
    for (int t = 0; t < terms; t++) {
      int32_t below = cols.back() - 1 - static_cast<int32_t>(rng() % 5000);
      if (below < 0) break;
      cols.push_back(below);
    }
    sparse_row row;
    for (int32_t col : cols) row[col] = col == lead ? 1 : 1 + rng() % (p - 1);
    if (wide) {
      row.clear();
      row[lead] = 1;
      row[0] = 1 + rng() % (p - 1);
      cols = {lead, 0};
    }
    int32_t *copy = dense::to_block(row);
    int32_t *element = dense::to_block(row);
    int32_t *shared = row_new_shared(element);
    for (size_t t = 0; t < cols.size(); t++) shared[ROW_MONOMIALS + t] = cols[t];
    shared[ROW_LEAD] = lead;
    int32_t *packed = row_pack(shared);
    if (packed == nullptr) {
      unpacked++;
      packed = row_copy(copy);  // stands in, so that the tables stay alike
    } else {
      EXPECT_TRUE(row_packed(packed));
      std::vector<std::pair<int32_t, int32_t>> a, b;
      row_each_term(shared, [&a](int32_t m, int32_t v) { a.emplace_back(m, v); });
      row_each_term(packed, [&b](int32_t m, int32_t v) { b.emplace_back(m, v); });
      EXPECT_EQ(a, b);
      std::vector<int32_t> tail;
      row_tail_monomials(packed, [&tail](int32_t m) { tail.push_back(m); });
      EXPECT_EQ(tail, std::vector<int32_t>(cols.begin() + 1, cols.end()));
    }
    f.blocks.insert(f.blocks.end(), {copy, element, shared, packed});
    f.copy[lead] = copy;
    f.shared[lead] = shared;
    f.packed[lead] = packed;
  }
  EXPECT_EQ(unpacked, c.wide_gap ? 1 : 0);
  std::vector<sparse_row> rows;
  for (int r = 0; r < 60; r++) {
    sparse_row row;
    int32_t lead = c.ncols - 1 - static_cast<int32_t>(rng() % 50);
    row[lead] = 1;
    for (int t = 0; t < c.row_terms; t++)
      row[static_cast<int32_t>(rng() % static_cast<uint64_t>(lead))] = 1 + rng() % (p - 1);
    rows.push_back(row);
  }
  std::vector<sparse_row> tails;
  for (int how : {0, 1, 2, 3}) {
    SCOPED_TRACE("reduction " + std::to_string(how));
    std::vector<sparse_row> expected = reduce_all(rows, f.copy, c.ncols, c.p, how);
    EXPECT_FALSE(expected.empty());
    if (how == 2) tails = expected;
    if (how == 3) {
      EXPECT_EQ(expected, tails);
    }
    EXPECT_EQ(reduce_all(rows, f.shared, c.ncols, c.p, how), expected);
    EXPECT_EQ(reduce_all(rows, f.packed, c.ncols, c.p, how), expected);
  }
  for (int32_t *b : f.blocks) free(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatrixShared,
                         testing::Values(shared_case{"small_prime", 20000, 65521, false},
                                         shared_case{"large_prime", 20000, P31, false},
                                         shared_case{"gap_beyond_16_bits", 70001, 65521, true},
                                         shared_case{"blocks_keep_many_columns", 20000, P31, false, 1500}),
                         [](const testing::TestParamInfo<shared_case> &info) { return std::string(info.param.name); });

// Rows tie on leading column and length all the time; the order of the
// tied rows decides which becomes the pivot, so it must not depend on how
// the sort was split among the workers.
TEST(MatrixSort, ByLeadingColumnThenLengthTiesInListOrderWithOneWorkerAndMany) {
  std::mt19937_64 rng(3);
  const int64_t n = 20000;  // several blocks of the parallel sort
  for (int workers : {1, 5, 8}) {
    set_workers(workers);
    uint64_t *rows = list_new(n);
    for (int64_t i = 0; i < n; i++) {
      auto lead = static_cast<int32_t>(3 + rng() % 40);
      auto terms = static_cast<int32_t>(1 + rng() % 3);
      int32_t *row = row_new(terms);
      for (int32_t t = 0; t < terms; t++) {
        row[1 + 2 * t] = lead - t;
        row[2 + 2 * t] = static_cast<int32_t>(i);  // the row's place in the list
      }
      rows[0]++;
      list_set(rows, list_count(rows), row);
    }
    matrix_sort(rows);
    SCOPED_TRACE(std::to_string(workers) + " workers");
    for (int64_t i = 2; i <= n; i++) {
      const int32_t *a = list_row(rows, i - 1);
      const int32_t *b = list_row(rows, i);
      bool tie = a[ROW_LEAD] == b[ROW_LEAD] && a[ROW_LEN] == b[ROW_LEN];
      bool before = a[ROW_LEAD] < b[ROW_LEAD] || (a[ROW_LEAD] == b[ROW_LEAD] && a[ROW_LEN] < b[ROW_LEN]);
      ASSERT_TRUE(before || (tie && a[ROW_LCOEF] < b[ROW_LCOEF])) << "at " << i;
    }
    list_free(rows);
  }
}

TEST(MatrixRef, InOrderModeGivesAReducedEchelonForm) {
  std::mt19937_64 rng(5);
  set_workers(4);
  for (int round = 0; round < 40; round++) {
    std::vector<sparse_row> input = random_matrix(rng, 30, 40, 30, 7);
    // In order mode needs rows with distinct leading columns to be fully
    // reduced; the final reduction gives it such rows.
    std::map<int32_t, sparse_row> distinct;
    for (const auto &r : input) distinct.emplace(r.rbegin()->first, r);
    std::vector<sparse_row> rows;
    for (const auto &[c, r] : distinct) rows.push_back(r);
    support::capture_start();
    uint64_t *result = matrix_ref(to_list(rows), 7, 0);
    support::capture_stop();
    expect_echelon(rows, result, 7, true);
    EXPECT_EQ(list_count(result), static_cast<int64_t>(rows.size()));
    list_free(result);
  }
}

struct ref_case {
  const char *name;
  int32_t parallel;
  std::vector<sparse_row> rows;
  std::vector<sparse_row> expected;  // in order of the result
  int zero;
};

void PrintTo(const ref_case &c, std::ostream *os) { *os << c.name; }

class MatrixRefCases : public testing::TestWithParam<ref_case> {};

TEST_P(MatrixRefCases, ResultAndSizeLines) {
  const ref_case &c = GetParam();
  set_workers(3);
  uint64_t *list = to_list(c.rows);
  std::vector<int32_t *> blocks;
  for (int64_t i = 1; i <= list_count(list); i++) blocks.push_back(list_row(list, i));
  support::capture_start();
  uint64_t *result = matrix_ref(list, 7, c.parallel);
  std::string out = support::capture_stop();
  ASSERT_EQ(list_count(result), static_cast<int64_t>(c.expected.size()));
  for (size_t i = 0; i < c.expected.size(); i++)
    EXPECT_EQ(dense::from_block(list_row(result, static_cast<int64_t>(i) + 1)), c.expected[i]) << i;
  std::vector<std::string> lines = support::lines(out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(", " + std::to_string(c.zero) + " zero"), std::string::npos) << lines[1];
  if (std::string(c.name) == "all_distinct_parallel") {
    // Installed in advance: the very same blocks come back.
    for (int64_t i = 1; i <= list_count(result); i++) EXPECT_NE(std::find(blocks.begin(), blocks.end(), list_row(result, i)), blocks.end());
  }
  if (c.rows.empty()) {
    EXPECT_EQ(lines[0], "matrix:   0 x 0,   0.0 per row,   0.0 MB");
    EXPECT_EQ(lines[1], "matrix:   0 x 0,   0.0 per row,   0.0 MB, 0 zero");
  }
  list_free(result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixRefCases,
    testing::Values(
        ref_case{"all_distinct_parallel", 1, {{{2, 1}, {0, 3}}, {{0, 1}}, {{1, 1}}}, {{{0, 1}}, {{1, 1}}, {{2, 1}, {0, 3}}}, 0},
        ref_case{"equal_rows_parallel", 1, {{{2, 1}, {1, 3}}, {{2, 1}, {1, 3}}}, {{{2, 1}, {1, 3}}}, 1},
        ref_case{"shorter_row_installed_first", 1, {{{2, 1}, {1, 1}, {0, 1}}, {{2, 1}, {0, 2}}},
                 {{{1, 1}, {0, 6}}, {{2, 1}, {0, 2}}}, 0},
        ref_case{"one_row_in_order", 0, {{{2, 1}, {0, 5}}}, {{{2, 1}, {0, 5}}}, 0},
        ref_case{"empty_parallel", 1, {}, {}, 0}, ref_case{"empty_in_order", 0, {}, {}, 0}),
    [](const testing::TestParamInfo<ref_case> &info) { return std::string(info.param.name); });

}  // namespace
