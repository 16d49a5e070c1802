// The task runtime layer and the worker set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <functional>
#include <new>
#include <random>
#include <vector>

#include "linalg/runtime.h"
#include "support.h"

namespace {

struct numbering {
  std::atomic<int> running{0};
  std::vector<std::atomic<int>> busy;  // per worker number: tasks running with it
  std::atomic<bool> clash{false};
  std::atomic<bool> out_of_range{false};
  std::atomic<int> done{0};
  int count = 0;
};

void spawn_many(void *arg) {
  auto &n = *static_cast<numbering *>(arg);
  runtime_tasks tasks;
  for (int t = 0; t < 2000; t++) {
    runtime_spawn(tasks, [&n] {
      int w = runtime_worker();
      if (w < 0 || w >= n.count) {
        n.out_of_range = true;
        return;
      }
      if (n.busy[w].fetch_add(1) != 0) n.clash = true;
      for (int spin = 0; spin < 2000; spin++) asm volatile("");
      n.busy[w].fetch_sub(1);
      n.done.fetch_add(1);
    });
  }
  runtime_sync(tasks);
}

TEST(RuntimeConcurrent, WorkersRunningAtOnceHaveDistinctNumbersBelowTheCount) {
  for (const char *count : {"1\n", "3\n", "8\n"}) {
    runtime_end();
    ASSERT_EQ(runtime_set("nworkers", count), 0);
    numbering n;
    n.count = runtime_workers();
    n.busy = std::vector<std::atomic<int>>(static_cast<size_t>(n.count));
    runtime_section(spawn_many, &n);
    EXPECT_EQ(n.done.load(), 2000);
    EXPECT_FALSE(n.clash.load()) << count;
    EXPECT_FALSE(n.out_of_range.load()) << count;
  }
  EXPECT_EQ(runtime_set("nworkers", "0\n"), 0);
  EXPECT_EQ(runtime_workers(), 1);
  EXPECT_EQ(runtime_set("other", "3"), -1);
}

// A task that throws: the exception comes out of the section on the thread
// that entered it, on one worker (where the tasks run as they are spawned)
// as on several, and the next section runs as ever.
TEST(RuntimeConcurrent, ATaskExceptionReachesTheSectionsCaller) {
  for (const char *count : {"1\n", "4\n"}) {
    runtime_end();
    ASSERT_EQ(runtime_set("nworkers", count), 0);
    bool caught = false;
    try {
      runtime_run([&] {
        runtime_tasks tasks;
        for (int t = 0; t < 64; t++)
          runtime_spawn(tasks, [t] {
            if (t == 5) throw std::bad_alloc();
          });
        runtime_sync(tasks);
      });
    } catch (const std::bad_alloc &) {
      caught = true;
    }
    EXPECT_TRUE(caught) << count;
    numbering n;
    n.count = runtime_workers();
    n.busy = std::vector<std::atomic<int>>(static_cast<size_t>(n.count));
    runtime_section(spawn_many, &n);
    EXPECT_EQ(n.done.load(), 2000) << count;
  }
  runtime_end();
  ASSERT_EQ(runtime_set("nworkers", "1\n"), 0);
}

// A served pool: tasks posted from the main thread run on the workers and
// spread what they spawn over them (in their own arena, of the count set),
// with distinct numbers below the count;
// a section that another thread enters while every worker holds a posted
// task still ends (it runs on workers of its own), before those tasks do.
TEST(RuntimeConcurrent, ServedPoolRunsPostedTasksAndOtherSectionsBesideThem) {
  for (int count : {1, 3}) {
    runtime_end();
    ASSERT_EQ(runtime_set("nworkers", std::to_string(count).c_str()), 0);
    runtime_serve();
    ASSERT_EQ(runtime_workers(), count + 1);
    struct posted_state {
      numbering n;
      std::atomic<bool> release{false};
      std::atomic<int> ended{0};
      std::atomic<int> elsewhere{0};  // sections of a posted task run in another arena
      int count = 0;
    } posted;
    posted.count = count;
    posted.n.count = runtime_workers();
    posted.n.busy = std::vector<std::atomic<int>>(static_cast<size_t>(posted.n.count));
    for (int k = 0; k < count; k++)
      runtime_post(
          [](void *arg) {
            auto &st = *static_cast<posted_state *>(arg);
            runtime_section(spawn_many, &st.n);
            runtime_run([&st] {
              if (tbb::this_task_arena::max_concurrency() != st.count) st.elsewhere.fetch_add(1);
            });
            while (!st.release.load()) std::this_thread::yield();
            st.ended.fetch_add(1);
          },
          &posted);
    numbering side;
    side.count = runtime_workers();
    side.busy = std::vector<std::atomic<int>>(static_cast<size_t>(side.count));
    std::atomic<bool> side_over{false};
    std::thread other([&] {
      runtime_section(spawn_many, &side);
      side_over = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!side_over.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    bool ended_first = side_over.load() && posted.ended.load() == 0;
    posted.release = true;
    other.join();
    while (posted.ended.load() < count) std::this_thread::yield();
    EXPECT_TRUE(ended_first) << count;
    EXPECT_EQ(posted.elsewhere.load(), 0) << count;
    EXPECT_EQ(side.done.load(), 2000) << count;
    EXPECT_EQ(posted.n.done.load(), 2000 * count) << count;
    EXPECT_FALSE(posted.n.clash.load() || side.clash.load()) << count;
    EXPECT_FALSE(posted.n.out_of_range.load() || side.out_of_range.load()) << count;
  }
  runtime_end();
  ASSERT_EQ(runtime_set("nworkers", "1\n"), 0);
  EXPECT_EQ(runtime_workers(), 1);
}

// Sorting on the workers, with more workers than merges at the last levels
// (each merge then cut into pieces): the same order as std::sort, for runs
// of distinct values and of many equal ones, and for lengths that leave an
// odd run or a short last block.
TEST(RuntimeConcurrent, SortOnTheWorkersAgreesWithStdSort) {
  std::mt19937 rng(7);
  for (const char *count : {"2\n", "5\n", "15\n"}) {
    runtime_end();
    ASSERT_EQ(runtime_set("nworkers", count), 0);
    for (int64_t n : {int64_t{4095}, int64_t{20000}, int64_t{100003}}) {
      for (uint32_t range : {1u << 30, 50u}) {
        std::vector<uint32_t> v(static_cast<size_t>(n));
        for (uint32_t &x : v) x = rng() % range;
        std::vector<uint32_t> expect = v;
        std::sort(expect.begin(), expect.end());
        runtime_run([&] { runtime_sort(v.data(), v.data() + n, std::less<uint32_t>()); });
        EXPECT_EQ(v, expect) << "workers " << count << " n " << n << " range " << range;
      }
    }
  }
  runtime_end();
  ASSERT_EQ(runtime_set("nworkers", "1\n"), 0);
}

struct velt_case {
  int64_t numcpus;
  int printed;
  int workers;
};

TEST(Velt, CountFromNumcpusCappedAt64) {
  const velt_case cases[] = {{8, 8, 8}, {64, 64, 64}, {200, 64, 64}, {1, 1, 1}, {0, 0, 1}, {-3, -3, 1}};
  for (const velt_case &c : cases) {
    standalone_set_numcpus(c.numcpus);
    void **kernel = standalone_kernel();
    // The standalone host answers at least 1; ask through a kernel of our own.
    static int64_t answer;
    answer = c.numcpus;
    void *table[GBASIS_KERNEL_SLOTS];
    for (int s = 0; s < GBASIS_KERNEL_SLOTS; s++) table[s] = kernel[s];
    table[GBASIS_SLOT_QUERY_OPTION] =
        reinterpret_cast<void *>(+[](const char *, int64_t) -> uint64_t { return standalone_int(answer); });
    support::capture_start();
    velt_init(table);
    std::string out = support::capture_stop();
    EXPECT_EQ(out, "using " + std::to_string(c.printed) + " threads\n");
    EXPECT_EQ(runtime_workers(), c.workers) << c.numcpus;
  }
}

}  // namespace
