#include "core/parallel.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace talvo {
namespace {

TEST(Parallel, UsableCpusStayWithinTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const std::size_t cpus = usable_cpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<std::size_t>(CPU_COUNT(&set)));
  // A narrower mask narrows the count; the old mask comes back afterwards.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(usable_cpus(), 1u);
  EXPECT_EQ(parallel_workers(0), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(usable_cpus(), cpus);
}

TEST(Parallel, WorkerThreadsRunTheirLoopsThemselves) {
  EXPECT_FALSE(on_worker_thread());
  EXPECT_EQ(parallel_workers(6), 6u);
  {
    const ScopedProductThreads limit(5);
    EXPECT_EQ(product_workers(), 5u);
    const WorkerThreadMark mark;
    EXPECT_TRUE(on_worker_thread());
    EXPECT_EQ(parallel_workers(6), 1u);
    EXPECT_EQ(product_workers(), 1u);
  }
  EXPECT_FALSE(on_worker_thread());
  EXPECT_EQ(product_workers(), usable_cpus());
}

TEST(Parallel, RunPartsRunsEveryPartOnceOnMarkedThreads) {
  constexpr std::size_t kParts = 5;
  std::vector<std::atomic<int>> runs(kParts);
  std::vector<std::thread::id> ids(kParts);
  std::atomic<int> unmarked{0};
  run_parts(kParts, [&](std::size_t k) {
    ++runs[k];
    ids[k] = std::this_thread::get_id();
    if (!on_worker_thread()) ++unmarked;
  });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_EQ(ids[0], std::this_thread::get_id());
  EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), kParts);
  EXPECT_EQ(unmarked.load(), 0);
  EXPECT_FALSE(on_worker_thread());
}

}  // namespace
}  // namespace talvo
