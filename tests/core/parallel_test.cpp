#include "core/parallel.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <pthread.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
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

// Waits until `count` reaches `target`; whether it did before the hang guard
// (a minute: a busy machine may be slow to start threads, never that slow).
bool await_count(const std::atomic<std::size_t>& count, std::size_t target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count.load() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Parallel, RunPartsRunsEveryPartOnceOnMarkedThreads) {
  // One part for the calling thread and one for each worker.
  const std::size_t kParts = pool_workers() + 1;
  std::vector<std::atomic<int>> runs(kParts);
  std::vector<std::thread::id> ids(kParts);
  std::atomic<int> unmarked{0};
  std::atomic<std::size_t> started{0};
  std::atomic<int> timeouts{0};
  // Every part waits for all the others to start: the parts can only
  // finish when each has a thread of its own, so every worker serves.
  run_parts(kParts, [&](std::size_t k) {
    ++runs[k];
    ids[k] = std::this_thread::get_id();
    if (!on_worker_thread()) ++unmarked;
    ++started;
    if (!await_count(started, kParts)) ++timeouts;
  });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_EQ(ids[0], std::this_thread::get_id());
  EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), kParts);
  EXPECT_EQ(unmarked.load(), 0);
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_FALSE(on_worker_thread());
}

TEST(Parallel, RunPartsReusesItsWorkers) {
  // The workers of one call serve the next ones: over many calls, a part
  // runs on a thread that never ran a part before at most once per worker,
  // not once per call.
  constexpr std::size_t kParts = 4;
  constexpr int kCalls = 200;
  static thread_local bool ran_before = false;
  std::atomic<std::size_t> fresh{0};
  for (int call = 0; call < kCalls; ++call) {
    run_parts(kParts, [&](std::size_t) {
      if (!ran_before) ++fresh;
      ran_before = true;
    });
  }
  EXPECT_LE(fresh.load(), std::size_t{256});
  EXPECT_LT(fresh.load(), std::size_t{kCalls});
}

// CPU time that the threads of the given clocks have used, in seconds.
double cpu_seconds(const std::vector<clockid_t>& clocks) {
  double total = 0.0;
  for (clockid_t clock : clocks) {
    timespec t{};
    if (clock_gettime(clock, &t) == 0) total += static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }
  return total;
}

TEST(Parallel, IdleWorkersTakeNoCpuTime) {
  // The workers that have just served a job are parked: while the calling
  // thread sleeps, they use (almost) no CPU time.
  const std::size_t kParts = pool_workers() + 1;
  std::vector<clockid_t> clocks(kParts);
  std::vector<int> found(kParts, 0);
  std::atomic<std::size_t> started{0};
  run_parts(kParts, [&](std::size_t k) {
    found[k] = pthread_getcpuclockid(pthread_self(), &clocks[k]) == 0 ? 1 : 0;
    ++started;
    await_count(started, kParts);
  });
  std::vector<clockid_t> workers;
  for (std::size_t k = 1; k < kParts; ++k) {
    if (found[k]) workers.push_back(clocks[k]);
  }
  ASSERT_EQ(workers.size(), kParts - 1);
  const double before = cpu_seconds(workers);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(cpu_seconds(workers) - before, 0.01);
}

using talvo::testing::process_threads;

TEST(Parallel, TheWorkersAreStartedOnceForTheUsableCpus) {
  // Started with the library: at most one per usable CPU beside the caller,
  // and no call starts another, however many parts it has.
  const std::size_t workers = pool_workers();
  EXPECT_LE(workers, usable_cpus() - 1);
  const std::size_t threads = process_threads();
  for (const std::size_t parts : {2, 64, 1000}) {
    std::atomic<std::size_t> ran{0};
    run_parts(parts, [&](std::size_t) { ++ran; });
    EXPECT_EQ(ran.load(), parts);
  }
  EXPECT_EQ(process_threads(), threads);
  EXPECT_EQ(pool_workers(), workers);
}

TEST(Parallel, RunPartsRunsEveryPartAndRethrowsTheFirstError) {
  constexpr std::size_t kParts = 6;
  std::vector<std::atomic<int>> runs(kParts);
  try {
    run_parts(kParts, [&](std::size_t k) {
      ++runs[k];
      if (k == 2) throw std::runtime_error("part 2");
    });
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "part 2");
  }
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  // The pool still serves after a failed part.
  std::atomic<std::size_t> sum{0};
  run_parts(kParts, [&](std::size_t k) { sum += k; });
  EXPECT_EQ(sum.load(), std::size_t{15});
}

// ThreadSanitizer cannot start threads in the child of a multi-threaded
// fork.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST(Parallel, RunPartsInAForkedChild) {
  if (kThreadSanitizer) GTEST_SKIP() << "no threads after a fork under ThreadSanitizer";
  // The child of a fork has none of the parent's workers; its calls still
  // run every part.
  std::atomic<std::size_t> warm{0};
  run_parts(3, [&](std::size_t) { ++warm; });
  ASSERT_EQ(warm.load(), 3u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<std::size_t> sum{0};
    for (int call = 0; call < 3; ++call) run_parts(4, [&](std::size_t k) { sum += k; });
    _exit(sum.load() == 18 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << talvo::testing::child_end_text(status);
}

TEST(ParallelConcurrent, CallersShareThePool) {
  // Several threads run jobs at once; each job sees all its parts run once.
  constexpr std::size_t kCallers = 4;
  constexpr std::size_t kParts = 6;
  std::vector<int> failures(kCallers, 0);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int call = 0; call < 50; ++call) {
        std::vector<std::size_t> out(kParts, 0);
        run_parts(kParts, [&](std::size_t k) { out[k] = (c + 1) * 100 + k; });
        for (std::size_t k = 0; k < kParts; ++k) {
          if (out[k] != (c + 1) * 100 + k) ++failures[c];
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(failures, std::vector<int>(kCallers, 0));
}

}  // namespace
}  // namespace talvo
