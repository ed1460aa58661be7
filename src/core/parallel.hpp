#pragma once

#include <cstddef>
#include <functional>

namespace talvo {

// The CPUs this process may run on: its affinity mask, capped by the CPU
// quota of its control group (rounded up), at least 1.
std::size_t usable_cpus() noexcept;

// Whether the calling thread is one of the engine's workers. Loops that
// would spread over threads stay on a worker thread, so that work already
// spread over the CPUs does not start threads of its own.
bool on_worker_thread() noexcept;

// Marks the calling thread as a worker for the mark's lifetime.
class WorkerThreadMark {
 public:
  WorkerThreadMark() noexcept;
  ~WorkerThreadMark();
  WorkerThreadMark(const WorkerThreadMark&) = delete;
  WorkerThreadMark& operator=(const WorkerThreadMark&) = delete;

 private:
  bool previous_;
};

// Workers for a loop when `requested` are asked for (0: one per usable CPU):
// 1 on a worker thread.
std::size_t parallel_workers(std::size_t requested) noexcept;

// Limits the workers of the operator products that the calling thread starts
// to `threads` (0 lifts the limit: one per usable CPU) for the scope's
// lifetime. The products' results do not depend on it.
class ScopedProductThreads {
 public:
  explicit ScopedProductThreads(std::size_t threads) noexcept;
  ~ScopedProductThreads();
  ScopedProductThreads(const ScopedProductThreads&) = delete;
  ScopedProductThreads& operator=(const ScopedProductThreads&) = delete;

 private:
  std::size_t previous_;
};

// The product workers of the calling thread: parallel_workers of its limit.
std::size_t product_workers() noexcept;

// The worker threads of the process: started once, when the library is
// loaded (one per usable CPU beside the calling thread, fewer where the
// address space left is short), and never again; a child of fork() starts
// its own at its first job.
std::size_t pool_workers();

// Runs part(k) for every k in [0, parts) and returns when all have run.
// The calling thread takes part 0 and then, with the process's workers,
// whichever parts are still open; every part runs on a thread marked as a
// worker. The workers are parked, without spinning, between calls; several
// threads may call at once. No call starts a thread, and parts may run one
// after another on one thread: a part must not wait for another part. Which
// thread runs a part must not change its result. `part` should not throw: an exception
// that escapes a part is caught on its thread, every other part still runs,
// and the first one caught is rethrown on the calling thread.
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part);
// The same with at most `threads` threads (the calling one included) taking
// the parts, for loops with more parts than threads.
void run_parts(std::size_t parts, std::size_t threads, const std::function<void(std::size_t)>& part);

}  // namespace talvo
