// Micro-benchmarks of the row reduction kernel, one worker.
//
// BM_reduce: a pivot table with a pivot at every other column, each a
// random monic row whose tail holds the given share of the columns below its
// leading column; the row reduced is a combination of every pivot of the
// upper half, so it vanishes (the table stays as it is from one iteration to
// the next) and the work is dominated by the pivot terms subtracted.
// Counters: pivot terms subtracted per second and columns swept per second,
// counted once by a plain replica of the reduction (one worker is
// deterministic).
//
// BM_reduce_block: the same with MATRIX_BLOCK_MAX such rows, each with
// multipliers of its own, reduced side by side in one sweep; the counter
// counts the updates of every row.
//
// BM_reduce_block_shared: BM_reduce_block on 1, 8 and 15 threads of one
// process that all read one pivot table (each with its own slice and rows),
// as the workers of a matrix do: the processor time per iteration against
// that of one thread is what the memory system takes from the kernel when
// every core runs it.  At 3000 columns a worker's slice (192 KB) fits its
// L2 and the table (2 MB) the L3: the loss that remains is that of the
// shared caches alone.
//
// BM_sweep_zero: a row with entries at its top and bottom columns only, and
// no pivots: the sweep over a zero stretch, in columns per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "linalg/matrix.h"
#include "linalg/row.h"
#include "linalg/runtime.h"

namespace {

// A zero slice of n entries starting on a cache line, as the engine's do.
struct slice_words {
  std::vector<int64_t> words;
  explicit slice_words(size_t n) : words(n + 64 / sizeof(int64_t), 0) {}
  int64_t *data() {
    auto at = reinterpret_cast<uintptr_t>(words.data());
    return reinterpret_cast<int64_t *>((at + 63) & ~uintptr_t{63});
  }
};

struct fixture {
  int32_t ncols;
  int32_t p;
  std::vector<pivot_entry> pivots;
  slice_words dense;
  // Rows to reduce, each (column, coefficient) pairs in decreasing order.
  std::vector<std::vector<std::pair<int32_t, int32_t>>> rows;
  int64_t updates = 0;  // pivot terms subtracted per reduction of every row
  int64_t swept = 0;    // columns visited per reduction of the first row
};

fixture make(int32_t ncols, double density, int32_t p, int nrows) {
  std::mt19937_64 rng(12345);
  fixture f{ncols, p, std::vector<pivot_entry>(ncols, nullptr),
            slice_words(static_cast<size_t>(ncols) * MATRIX_BLOCK_MAX), {}, 0, 0};
  for (int32_t c = 1; c < ncols; c += 2) {
    std::vector<int32_t> cols;
    int32_t tail = static_cast<int32_t>(density * c);
    for (int32_t k = 0; k < tail; k++) cols.push_back(static_cast<int32_t>(rng() % static_cast<uint64_t>(c)));
    std::sort(cols.begin(), cols.end(), std::greater<int32_t>());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    int32_t *r = row_new(static_cast<int32_t>(cols.size()) + 1);
    r[1] = c;
    r[2] = 1;
    for (size_t k = 0; k < cols.size(); k++) {
      r[3 + 2 * k] = cols[k];
      r[4 + 2 * k] = 1 + static_cast<int32_t>(rng() % static_cast<uint64_t>(p - 1));
    }
    f.pivots[c] = r;
  }
  for (int n = 0; n < nrows; n++) {
    // A combination of every pivot of the upper half.
    std::vector<int64_t> acc(ncols, 0);
    for (int32_t c = (ncols / 2) | 1; c < ncols; c += 2) {
      int64_t m = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(p - 1));
      const int32_t *r = f.pivots[c];
      for (int32_t i = 1; i < r[0]; i += 2) acc[r[i]] = (acc[r[i]] + m * r[i + 1]) % p;
    }
    std::vector<std::pair<int32_t, int32_t>> row;
    for (int32_t c = ncols - 1; c >= 0; c--)
      if (acc[c] != 0) row.emplace_back(c, static_cast<int32_t>(acc[c]));
    // Replica of one reduction, counting.
    std::vector<int64_t> a(ncols, 0);
    for (auto [c, v] : row) a[c] = v;
    int32_t lead = row.front().first;
    if (n == 0) f.swept = lead + 1;
    for (int32_t j = lead; j >= 0; j--) {
      a[j] %= p;
      if (a[j] == 0 || f.pivots[j] == nullptr) continue;
      const int32_t *r = f.pivots[j];
      int64_t m = a[j];
      for (int32_t i = 3; i < r[0]; i += 2) a[r[i]] = ((a[r[i]] - m * r[i + 1]) % p + p) % p;
      a[j] = 0;
      f.updates += row_terms(r) - 1;
    }
    f.rows.push_back(row);
  }
  return f;
}

int32_t *row_block(const std::vector<std::pair<int32_t, int32_t>> &row) {
  int32_t *r = row_new(static_cast<int32_t>(row.size()));
  for (size_t k = 0; k < row.size(); k++) {
    r[1 + 2 * k] = row[k].first;
    r[2 + 2 * k] = row[k].second;
  }
  return r;
}

// Frees the pivots; an error when a row was installed (it should vanish).
void release(benchmark::State &state, fixture &f) {
  for (int32_t c = 0; c < f.ncols; c++) {
    if (c % 2 == 0 && f.pivots[c] != nullptr) state.SkipWithError("a row did not vanish");
    free(f.pivots[c]);
  }
  state.counters["updates/s"] =
      benchmark::Counter(static_cast<double>(f.updates), benchmark::Counter::kIsIterationInvariantRate);
}

// The fixture of a benchmark's arguments (columns, density in percent,
// prime) with nrows rows to reduce, on one worker.
fixture make_for(const benchmark::State &state, int nrows) {
  runtime_set("nworkers", "1");
  return make(static_cast<int32_t>(state.range(0)), static_cast<double>(state.range(1)) / 100.0,
              static_cast<int32_t>(state.range(2)), nrows);
}

void BM_reduce(benchmark::State &state) {
  fixture f = make_for(state, 1);
  // Copying the row in (a few hundred words at most) is timed with it; pausing
  // the clock would cost more than the copy.
  for (auto _ : state) matrix_insert_row(row_block(f.rows[0]), f.pivots.data(), f.dense.data(), f.ncols, f.p);
  release(state, f);
  state.counters["columns/s"] =
      benchmark::Counter(static_cast<double>(f.swept), benchmark::Counter::kIsIterationInvariantRate);
}

// One reduction of the fixture's MATRIX_BLOCK_MAX rows together, in slice.
void reduce_rows(fixture &f, int64_t *slice) {
  int32_t *rows[MATRIX_BLOCK_MAX];
  int32_t installed[MATRIX_BLOCK_MAX];
  for (int r = 0; r < MATRIX_BLOCK_MAX; r++) rows[r] = row_block(f.rows[static_cast<size_t>(r)]);
  matrix_reduce_block(rows, MATRIX_BLOCK_MAX, f.pivots.data(), slice, f.p, installed);
}

void BM_reduce_block(benchmark::State &state) {
  fixture f = make_for(state, MATRIX_BLOCK_MAX);
  for (auto _ : state) reduce_rows(f, f.dense.data());
  release(state, f);
}

void BM_reduce_block_shared(benchmark::State &state) {
  // One table per argument set, made by the first thread that asks; the
  // tables live as long as the program.
  static std::mutex made_lock;
  static std::map<std::vector<int64_t>, fixture *> made;
  fixture *f;
  {
    std::lock_guard<std::mutex> hold(made_lock);
    fixture *&slot = made[{state.range(0), state.range(1), state.range(2)}];
    if (slot == nullptr) slot = new fixture(make_for(state, MATRIX_BLOCK_MAX));
    f = slot;
  }
  slice_words slice(static_cast<size_t>(f->ncols) * MATRIX_BLOCK_MAX);
  for (auto _ : state) reduce_rows(*f, slice.data());
}

void BM_sweep_zero(benchmark::State &state) {
  runtime_set("nworkers", "1");
  int32_t ncols = static_cast<int32_t>(state.range(0));
  std::vector<pivot_entry> pivots(ncols, nullptr);
  std::vector<int64_t> dense(ncols, 0);
  for (auto _ : state) {
    int32_t *r = row_new(2);
    r[1] = ncols - 1;
    r[2] = 1;
    r[3] = 0;
    r[4] = 1;
    matrix_insert_row(r, pivots.data(), dense.data(), ncols, 65521);
    free(pivots[ncols - 1]);
    pivots[ncols - 1] = nullptr;
  }
  // The sweep and the gather each pass over every column once.
  state.counters["columns/s"] = benchmark::Counter(2.0 * ncols, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_reduce)
    ->ArgsProduct({{10000, 100000}, {1, 10}, {65521, 2147483647}})
    ->ArgNames({"ncols", "density%", "p"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_reduce_block)
    ->ArgsProduct({{10000, 100000}, {1, 10}, {65521, 2147483647}})
    ->ArgNames({"ncols", "density%", "p"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_reduce_block_shared)
    ->ArgsProduct({{3000, 10000, 20000}, {10}, {65521}})
    ->ArgNames({"ncols", "density%", "p"})
    ->Threads(1)
    ->Threads(8)
    ->Threads(15)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sweep_zero)->Arg(10000)->Arg(100000)->ArgName("ncols")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
