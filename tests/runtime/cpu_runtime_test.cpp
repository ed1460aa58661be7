/*
 * Checks how an ordered parallel map deals inputs to workers and which outcome the caller gets
 * when several inputs fail. Results come back in input order, while input i belongs to worker i
 * modulo the worker count, so the tests choose failing indices by the worker they land on. The
 * failure tests build up a ranking: exhausted memory or system resources come first, then any
 * other foreign exception, then the error of the lowest failing input.
 */
#include "runtime/cpu_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <system_error>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/allocation_failure.hpp"
#include "core/parallel.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using talvo::testing::expect_error;

using talvo::testing::process_threads;

// Each value equals its own position, so a task can use its argument as an index into per-input
// records.
std::vector<std::uint64_t> iota(std::uint64_t n) {
  std::vector<std::uint64_t> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Runs the map and records the thread of every input.
std::vector<std::thread::id> thread_ids(const CpuRuntime& runtime, std::uint64_t n) {
  const std::vector<std::uint64_t> inputs = iota(n);
  std::vector<std::thread::id> ids(n);
  const std::vector<std::uint64_t> out =
      runtime.map_ordered(std::span<const std::uint64_t>(inputs), [&](std::uint64_t i) {
        // Each call writes only its own element of a vector sized beforehand, so the workers need
        // no lock.
        ids[i] = std::this_thread::get_id();
        return i * i;
      });
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(out[i], i * i);
  return ids;
}

TEST(CpuRuntime, ProfileErrorsInTheirOrder) {
  struct Case {
    ExecutionProfile profile;
    ErrorKind kind;
    const char* message;
  };
  const char* zero = "invalid options: execution profiles require at least one rank and one thread per rank";
  const char* gpu =
      "unsupported backend: the built-in runtime is CPU-only; install a GPU runtime implementation";
  const char* mpi =
      "unsupported backend: the built-in runtime is single-rank; install an MPI runtime implementation";
  // Rows with two faults fix the order: zero ranks beats the named device, and the device beats
  // the second rank.
  const std::vector<Case> cases{
      {{std::nullopt, 1, 0}, ErrorKind::InvalidOptions, zero},
      {{"gpu0", 0, 4}, ErrorKind::InvalidOptions, zero},
      {{"gpu0", 2, 4}, ErrorKind::UnsupportedBackend, gpu},
      {{std::nullopt, 2, 4}, ErrorKind::UnsupportedBackend, mpi},
  };
  for (const Case& c : cases) expect_error([&] { CpuRuntime::from_profile(c.profile); }, c.kind, c.message);
  expect_error([] { CpuRuntime::make(0); }, ErrorKind::InvalidOptions, zero);
  EXPECT_EQ(CpuRuntime::make(3).threads(), 3u);
  EXPECT_GE(CpuRuntime::hardware_threads(), 1u);
}

TEST(CpuRuntime, WorkersTakeInputsByFixedStride) {
  // No inputs: nothing runs.
  {
    const std::vector<int> none;
    bool called = false;
    EXPECT_TRUE(CpuRuntime::make(8)
                    .map_ordered(std::span<const int>(none),
                                 [&](int) {
                                   called = true;
                                   return 0;
                                 })
                    .empty());
    EXPECT_FALSE(called);
  }
  // A worker's inputs run on one thread, whichever of the process's workers
  // (or the calling thread) takes it; no call starts a thread of its own.
  const std::size_t threads_before = process_threads();
  // With two workers the stride gives 0, 2, 4 to one and 1, 3 to the other. The two groups are not
  // required to differ, since one thread may take both workers' shares.
  const std::vector<std::thread::id> five = thread_ids(CpuRuntime::make(2), 5);
  EXPECT_EQ(five[0], five[2]);
  EXPECT_EQ(five[0], five[4]);
  EXPECT_EQ(five[1], five[3]);

  // A huge request is clamped to the input count and the worker ceiling.
  const CpuRuntime huge = CpuRuntime::make(1000000000);
  EXPECT_EQ(huge.worker_count(3), 3u);
  EXPECT_EQ(huge.worker_count(100000), CpuRuntime::kMaxWorkers);
  const std::vector<std::thread::id> many = thread_ids(huge, 300);
  // The extra one is the calling thread, which may take a share itself.
  EXPECT_LE(std::set<std::thread::id>(many.begin(), many.end()).size(), pool_workers() + 1);
  // Input `kMaxWorkers` is one full stride after input 0, so both belong to worker 0. This index
  // must stay below the 300 inputs mapped here.
  EXPECT_EQ(many[0], many[CpuRuntime::kMaxWorkers]);
  EXPECT_EQ(process_threads(), threads_before);
}

TEST(CpuRuntime, LowestFailingInputWinsAfterEveryInputRan) {
  // Inputs 1 and 3 fail in either order; the lower one is answered.
  const std::vector<std::uint64_t> inputs = iota(5);
  std::atomic<bool> third_done{false};
  std::vector<std::atomic<int>> calls(5);
  try {
    // Four workers over five inputs put 1 and 3 on different workers, so either may throw first;
    // the answer must depend on the index, not on timing.
    CpuRuntime::make(4).map_ordered(std::span<const std::uint64_t>(inputs), [&](std::uint64_t i) {
      ++calls[i];
      if (i == 1) throw TalvoError::invalid_options("input 1");
      if (i == 3) {
        third_done = true;
        throw TalvoError::invalid_options("input 3");
      }
      return i;
    });
    ADD_FAILURE() << "expected an error";
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.message(), "invalid options: input 1");
  }
  EXPECT_TRUE(third_done.load());
  // A failure stops no other input and causes no retry, so every count is exactly one.
  for (const std::atomic<int>& c : calls) EXPECT_EQ(c.load(), 1);
}

TEST(CpuRuntime, AbnormalWorkerEndsWinOverErrorResults) {
  const std::vector<std::uint64_t> inputs = iota(6);
  expect_error(
      [&] {
        // Three workers split the inputs as 0, 3 and 1, 4 and 2, 5. The error at input 0 has the
        // lowest index and sits on another worker than the foreign exception at 4, yet the latter
        // decides the answer.
        CpuRuntime::make(3).map_ordered(std::span<const std::uint64_t>(inputs), [](std::uint64_t i) {
          if (i == 0) throw TalvoError::rank_deficient();
          if (i == 4) throw std::runtime_error("not a TalvoError");
          return i;
        });
      },
      ErrorKind::UnsupportedBackend, "unsupported backend: a CPU runtime worker panicked");
}

// Memory or a system resource that runs out in a worker is no panic of the
// task: it reaches the caller as it was met, with the allocation that failed
// (which the answer then states), over any error result and any panic.
TEST(CpuRuntime, ExhaustionInAWorkerReachesTheCallerAsMet) {
  const std::vector<std::uint64_t> inputs = iota(6);
  // Clears any earlier record, so the byte count read below can only come from this run.
  forget_failed_allocation();
  try {
    // The three failures fall on three different workers, and the allocation failure has the
    // highest index, so neither position nor worker order can explain its win.
    CpuRuntime::make(3).map_ordered(std::span<const std::uint64_t>(inputs), [](std::uint64_t i) {
      if (i == 0) throw TalvoError::rank_deficient();
      if (i == 2) throw std::runtime_error("not a TalvoError");
      if (i == 4) throw_failed_allocation(123456789);
      return i;
    });
    ADD_FAILURE() << "expected std::bad_alloc";
  } catch (const std::bad_alloc&) {
    const std::optional<FailedAllocation> failed = last_failed_allocation();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->bytes, 123456789u);
  }
  // Input 3 is the second input of worker 1, so the exception leaves a worker that has already
  // finished one.
  const auto map_throwing = [&](const std::function<void()>& thrown) {
    CpuRuntime::make(2).map_ordered(std::span<const std::uint64_t>(inputs), [&](std::uint64_t i) {
      if (i == 3) thrown();
      return i;
    });
  };
  EXPECT_THROW(map_throwing([] { throw std::length_error("x"); }), std::length_error);
  // `std::system_error` derives from `std::runtime_error`, the type reported as a panic elsewhere,
  // so it has to be told apart before that general case to keep its own type.
  EXPECT_THROW(map_throwing([] {
                 throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
               }),
               std::system_error);
}

}  // namespace
}  // namespace talvo
