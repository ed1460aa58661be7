#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/talvo_error.hpp"

namespace talvo {

// Where a run executes: an optional accelerator device, a number of ranks
// and a number of threads per rank.
struct ExecutionProfile {
  std::optional<std::string> device;
  std::uint64_t ranks = 1;
  std::uint64_t threads_per_rank = 1;
};

// The engine's ordered parallel map over a fixed number of workers, run on
// the process's worker threads. Immutable; it owns no threads.
class CpuRuntime {
 public:
  // No call ever runs more workers than this, whatever the profile asks.
  static constexpr std::uint64_t kMaxWorkers = 256;

  // `from_profile` of (no device, 1 rank, `threads` per rank).
  static CpuRuntime make(std::uint64_t threads);
  // Checks in this order: InvalidOptions "execution profiles require at
  // least one rank and one thread per rank"; UnsupportedBackend "the
  // built-in runtime is CPU-only; install a GPU runtime implementation";
  // UnsupportedBackend "the built-in runtime is single-rank; install an MPI
  // runtime implementation".
  static CpuRuntime from_profile(ExecutionProfile profile);
  // The CPUs this process may use (affinity mask and control-group CPU
  // quota), or 1 when their number is unknown.
  static std::uint64_t hardware_threads() noexcept;

  const ExecutionProfile& profile() const noexcept { return profile_; }
  std::uint64_t threads() const noexcept { return profile_.threads_per_rank; }
  // The workers a map over `inputs` items runs: min(threads, inputs, kMaxWorkers).
  std::uint64_t worker_count(std::uint64_t inputs) const noexcept;

  // f(inputs[i]) for every i, in input order. Worker w of W takes the inputs
  // w, w + W, ... in increasing order; every input is processed even when
  // some fail, and the error of the lowest failing index is thrown. Memory
  // or a system resource that runs out in a worker (std::bad_alloc,
  // std::length_error, std::system_error) is rethrown as met; a worker that
  // ends through any other exception makes the call fail with
  // UnsupportedBackend "a CPU runtime worker panicked". The workers are parts
  // run on the process's worker threads (core/parallel), as many at once as
  // it has; nothing runs for an empty input. f must allow concurrent calls.
  template <typename Input, typename F>
  auto map_ordered(std::span<const Input> inputs, const F& f) const
      -> std::vector<std::invoke_result_t<const F&, const Input&>> {
    using Result = std::invoke_result_t<const F&, const Input&>;
    const std::uint64_t n = inputs.size();
    std::vector<Result> out;
    if (n == 0) return out;
    std::vector<std::optional<Result>> results(n);
    std::vector<std::optional<TalvoError>> errors(n);
    run_workers(n, [&](std::uint64_t i) {
      try {
        results[i].emplace(f(inputs[i]));
      } catch (const TalvoError& error) {
        errors[i].emplace(error);
      }
    });
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (errors[i]) throw *errors[i];
      if (!results[i]) throw TalvoError::unsupported_backend("a CPU runtime worker did not return a result");
      out.push_back(std::move(*results[i]));
    }
    return out;
  }

 private:
  explicit CpuRuntime(ExecutionProfile profile) : profile_(std::move(profile)) {}

  // Runs task(i) for i in 0..n in worker_count(n) parts by fixed stride,
  // returning when every part has run.
  void run_workers(std::uint64_t n, const std::function<void(std::uint64_t)>& task) const;

  ExecutionProfile profile_;
};

}  // namespace talvo
