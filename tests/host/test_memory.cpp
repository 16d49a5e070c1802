// Memory exhaustion: every allocation of a run may fail; each failure must
// end the call with "out of memory", leave nothing behind (LeakSanitizer
// checks the whole sweep in the sanitizer build) and let the next call work.
#include <gtest/gtest.h>

#include "basis/basis.h"
#include "host/memory.h"
#include "monomials/table.h"
#include "support.h"

namespace {

std::vector<ref::polynomial> system_of(const std::vector<const char *> &texts, int32_t n, int64_t p) {
  std::vector<ref::polynomial> out;
  for (const char *t : texts) out.push_back(support::poly(t, n, p));
  return out;
}

// Fails allocation 1, 1 + stride, 1 + 2 stride, ... of a whole run.
void sweep(const std::vector<ref::polynomial> &system, int32_t n, int64_t p, int threads, int64_t stride) {
  std::vector<ref::polynomial> expected = ref::groebner(system, static_cast<uint64_t>(p));
  mem_count_reset();
  support::outcome whole = support::run(system, n, p, threads, support::form::sum);
  int64_t allocations = mem_count();
  ASSERT_EQ(whole.basis, expected);
  ASSERT_GT(allocations, 10);
  int64_t failed = 0;
  for (int64_t k = 1; k <= allocations; k += stride) {
    mem_fail_after(k);
    support::outcome out = support::run(system, n, p, threads, support::form::sum);
    mem_fail_after(0);
    if (out.status == 0) continue;  // with several workers the count of a run varies a little
    failed++;
    EXPECT_EQ(out.error, "out of memory") << "allocation " << k;
    EXPECT_EQ(expon, nullptr);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(basis, nullptr);
    EXPECT_EQ(pairs, nullptr);
  }
  EXPECT_GT(failed, 0);
  support::outcome after = support::run(system, n, p, threads, support::form::sum);
  EXPECT_EQ(after.basis, expected);
}

std::vector<ref::polynomial> katsura(int32_t n, int64_t p) {
  // x0 + 2 (x1 + ... + xn) = 1, and for m < n: sum over l of x_|l| x_|m-l| = x_m.
  auto name = [](int32_t k) { return "x" + std::to_string(k < 0 ? -k : k); };
  std::vector<std::string> texts;
  std::string first = "x0";
  for (int32_t k = 1; k <= n; k++) first += " + 2*" + name(k);
  texts.push_back(first + " - 1");
  for (int32_t m = 0; m < n; m++) {
    std::string f;
    for (int32_t l = -n; l <= n; l++) {
      int32_t r = m - l;
      if (r < -n || r > n) continue;
      f += (f.empty() ? "" : " + ") + name(l) + "*" + name(r);
    }
    texts.push_back(f + " - " + name(m));
  }
  std::vector<ref::polynomial> out;
  for (const std::string &t : texts) out.push_back(support::poly(t, n + 1, p));
  return out;
}

TEST(Memory, EveryAllocationOfAWholeRunMayFail) {
  const int64_t p = 32003;
  sweep(katsura(5, p), 6, p, 1, 1);
  sweep(system_of({"x0 + x1 + x2 + x3 + x4", "x0*x1 + x1*x2 + x2*x3 + x3*x4 + x4*x0",
                   "x0*x1*x2 + x1*x2*x3 + x2*x3*x4 + x3*x4*x0 + x4*x0*x1",
                   "x0*x1*x2*x3 + x1*x2*x3*x4 + x2*x3*x4*x0 + x3*x4*x0*x1 + x4*x0*x1*x2", "x0*x1*x2*x3*x4 - 1"},
                  5, p),
        5, p, 1, 1);
}

// With several workers, failures land inside the parallel matrix reduction
// too; and every few allocations of a larger run.
// (Not among the thread-sanitizer tests: a failure cancels the task group, and
// the cancellation runs inside the uninstrumented task runtime, where the
// sanitizer cannot see the ordering that the runtime provides.)
TEST(MemoryWorkers, AllocationsFailInEveryPhaseWithWorkers) {
  const int64_t p = 32003;
  sweep(katsura(5, p), 6, p, 4, support::scale() > 1 ? 1 : 61);
  sweep(katsura(6, p), 7, p, 4, 499);
}

// The host's "maxmemory" ceiling fails a run like an allocation the system
// refuses; without it the same run is right.
TEST(Memory, TheHostsCeilingStopsTheRun) {
  const int64_t p = 32003;
  std::vector<ref::polynomial> system = katsura(5, p);
  standalone_set_maxmemory(100000);
  support::outcome limited = support::run(system, 6, p, 2, support::form::sum);
  standalone_set_maxmemory(0);
  EXPECT_EQ(limited.status, -1);
  EXPECT_EQ(limited.error, "out of memory");
  EXPECT_EQ(expon, nullptr);
  support::outcome free_run = support::run(system, 6, p, 2, support::form::sum);
  EXPECT_EQ(free_run.basis, ref::groebner(system, static_cast<uint64_t>(p)));
}

// The slices' pages: zero and writable, counted against a ceiling as
// other blocks are, and given back in full (the ceiling's count is back
// where it was, so a block of the same size fits again).
TEST(Memory, PagesAreZeroAndCountAgainstTheCeiling) {
  const size_t bytes = size_t{3} << 20;
  mem_begin_run(static_cast<int64_t>(bytes + bytes / 2));
  for (int round = 0; round < 3; round++) {
    auto *a = static_cast<int64_t *>(mem_calloc_pages(bytes));
    for (size_t i = 0; i < bytes / sizeof(int64_t); i += 512) ASSERT_EQ(a[i], 0) << i;
    a[bytes / sizeof(int64_t) - 1] = 1;
    mem_free_pages(a, bytes);
  }
  void *kept = mem_calloc_pages(bytes);
  EXPECT_THROW(mem_calloc_pages(bytes), std::bad_alloc);
  EXPECT_TRUE(mem_exhausted());
  mem_free_pages(kept, bytes);
  mem_begin_run(0);
  EXPECT_FALSE(mem_exhausted());
}

// Pages made longer and shorter keep what they held, count what they grow
// by against the ceiling and give back what they shrink by; past the
// ceiling the block stays as it was.
TEST(Memory, ResizedPagesKeepTheirWordsAndCountAgainstTheCeiling) {
  const size_t bytes = size_t{1} << 20, words = bytes / sizeof(int64_t);
  mem_begin_run(static_cast<int64_t>(8 * bytes));
  auto *a = static_cast<int64_t *>(mem_resize_pages(nullptr, 0, bytes));
  for (size_t i = 0; i < words; i++) a[i] = static_cast<int64_t>(i);
  a = static_cast<int64_t *>(mem_resize_pages(a, bytes, 2 * bytes));
  a[2 * words - 1] = -1;
  a = static_cast<int64_t *>(mem_resize_pages(a, 2 * bytes, bytes / 2));
  a = static_cast<int64_t *>(mem_resize_pages(a, bytes / 2, 2 * bytes));
  for (size_t i = 0; i < words / 2; i++) ASSERT_EQ(a[i], static_cast<int64_t>(i)) << i;
  // The ceiling leaves room to grow by one megabyte, and under the address
  // sanitizer (which copies the block) for that copy, but not by four.
  void *other = mem_calloc_pages(2 * bytes);
  a = static_cast<int64_t *>(mem_resize_pages(a, 2 * bytes, 3 * bytes));
  EXPECT_THROW(mem_resize_pages(a, 3 * bytes, 7 * bytes), std::bad_alloc);
  EXPECT_TRUE(mem_exhausted());
  EXPECT_EQ(a[words / 2 - 1], static_cast<int64_t>(words / 2 - 1));
  mem_free_pages(other, 2 * bytes);
  mem_free_pages(a, 3 * bytes);
  mem_begin_run(0);
  EXPECT_FALSE(mem_exhausted());
}

}  // namespace
