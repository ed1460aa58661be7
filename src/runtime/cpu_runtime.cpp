#include "runtime/cpu_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "core/parallel.hpp"

namespace talvo {

namespace {

// The test hook's state for the calling thread: 0 fails nothing.
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t failing_start = 0;
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t start_attempts = 0;

}  // namespace

CpuRuntime CpuRuntime::make(std::uint64_t threads) {
  return from_profile(ExecutionProfile{std::nullopt, 1, threads});
}

CpuRuntime CpuRuntime::from_profile(ExecutionProfile profile) {
  if (profile.ranks == 0 || profile.threads_per_rank == 0) {
    throw TalvoError::invalid_options("execution profiles require at least one rank and one thread per rank");
  }
  if (profile.device) {
    throw TalvoError::unsupported_backend(
        "the built-in runtime is CPU-only; install a GPU runtime implementation");
  }
  if (profile.ranks != 1) {
    throw TalvoError::unsupported_backend(
        "the built-in runtime is single-rank; install an MPI runtime implementation");
  }
  return CpuRuntime(std::move(profile));
}

std::uint64_t CpuRuntime::hardware_threads() noexcept { return usable_cpus(); }

std::uint64_t CpuRuntime::worker_count(std::uint64_t inputs) const noexcept {
  return std::min({profile_.threads_per_rank, inputs, kMaxWorkers});
}

void CpuRuntime::run_workers(std::uint64_t n, const std::function<void(std::uint64_t)>& task) const {
  const std::uint64_t workers = worker_count(n);
  // Each worker writes only its own flag; the calling thread reads them
  // after the joins.
  std::vector<char> panicked(workers, 0);
  std::atomic<bool> stop{false};
  auto body = [&](std::uint64_t w) noexcept {
    // Products inside a task stay on this worker: the tasks already spread
    // over the CPUs.
    const WorkerThreadMark mark;
    try {
      for (std::uint64_t i = w; i < n; i += workers) {
        if (stop.load(std::memory_order_relaxed)) return;
        task(i);
      }
    } catch (...) {
      panicked[w] = 1;
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  bool start_failed = false;
  for (std::uint64_t w = 0; w < workers; ++w) {
    try {
      ++start_attempts;
      if (failing_start != 0 && start_attempts == failing_start) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      threads.emplace_back(body, w);
    } catch (const std::system_error&) {
      stop.store(true, std::memory_order_relaxed);
      start_failed = true;
      break;
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (start_failed) throw TalvoError::unsupported_backend("a CPU runtime worker could not be started");
  if (std::find(panicked.begin(), panicked.end(), 1) != panicked.end()) {
    throw TalvoError::unsupported_backend("a CPU runtime worker panicked");
  }
}

namespace testing {

ScopedThreadStartFault::ScopedThreadStartFault(std::uint64_t failing)
    : previous_failing_(failing_start), previous_attempts_(start_attempts) {
  failing_start = failing;
  start_attempts = 0;
}

ScopedThreadStartFault::~ScopedThreadStartFault() {
  failing_start = previous_failing_;
  start_attempts = previous_attempts_;
}

std::uint64_t ScopedThreadStartFault::attempts() const noexcept { return start_attempts; }

}  // namespace testing
}  // namespace talvo
