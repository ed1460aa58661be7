#include "runtime/cpu_runtime.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/allocation_failure.hpp"
#include "core/parallel.hpp"

namespace talvo {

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
  // Each part writes only its own slots; the calling thread reads them after
  // the parts have run. The parts run on the process's workers, which are
  // marked as such, so products inside a task stay on its thread.
  std::vector<char> panicked(workers, 0);
  // Memory or a system resource that ran out is no fault of the task: it is
  // handed to the calling thread as it was met (with the allocation that
  // failed), to be answered as memory, not as a panic.
  std::vector<std::exception_ptr> exhausted(workers);
  std::vector<std::optional<FailedAllocation>> failed(workers);
  run_parts(workers, [&](std::size_t w) noexcept {
    try {
      for (std::uint64_t i = w; i < n; i += workers) task(i);
    } catch (const std::bad_alloc&) {
      exhausted[w] = std::current_exception();
      failed[w] = last_failed_allocation();
    } catch (const std::length_error&) {
      exhausted[w] = std::current_exception();
    } catch (const std::system_error&) {
      exhausted[w] = std::current_exception();
    } catch (...) {
      panicked[w] = 1;
    }
  });
  for (std::uint64_t w = 0; w < workers; ++w) {
    if (!exhausted[w]) continue;
    if (failed[w]) record_failed_allocation(*failed[w]);
    std::rethrow_exception(exhausted[w]);
  }
  if (std::find(panicked.begin(), panicked.end(), 1) != panicked.end()) {
    throw TalvoError::unsupported_backend("a CPU runtime worker panicked");
  }
}

}  // namespace talvo
