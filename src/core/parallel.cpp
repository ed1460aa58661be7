#include "core/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/allocation_failure.hpp"
#include "core/load_mappings.hpp"
#include "core/system_files.hpp"
#include "core/thread_resources.hpp"

namespace talvo {
namespace {

[[gnu::tls_model("initial-exec")]] thread_local bool worker_thread = false;
[[gnu::tls_model("initial-exec")]] thread_local std::size_t product_limit = 0;

// A quota "Q P" (v2 cpu.max) or the two v1 numbers, as whole CPUs rounded
// up; 0 when there is none ("max", -1, unreadable).
std::size_t quota_cpus(const std::string& quota, const std::string& period) {
  long long q = 0;
  long long p = 0;
  if (std::from_chars(quota.data(), quota.data() + quota.size(), q).ec != std::errc() || q <= 0) return 0;
  if (std::from_chars(period.data(), period.data() + period.size(), p).ec != std::errc() || p <= 0) return 0;
  return static_cast<std::size_t>((q + p - 1) / p);
}

// The CPU quota of this process's control groups in whole CPUs, 0 when
// there is none.
std::size_t control_group_cpus() {
  std::size_t cpus = 0;
  auto take = [&](std::size_t c) {
    if (c > 0) cpus = cpus == 0 ? c : std::min(cpus, c);
  };
  for (const ControlGroup& group : own_control_groups()) {
    const bool unified = group.controllers.empty();
    if (!unified && ("," + group.controllers + ",").find(",cpu,") == std::string::npos) continue;
    // The group's own folder, then the mount root (a container often mounts
    // its group there).
    for (const std::string& path : {group.path, std::string()}) {
      std::size_t found = 0;
      if (unified) {
        const std::string text = read_small_file(("/sys/fs/cgroup" + path + "/cpu.max").c_str());
        const std::size_t space = text.find(' ');
        if (space != std::string::npos) found = quota_cpus(text.substr(0, space), text.substr(space + 1));
      } else {
        const std::string folder = "/sys/fs/cgroup/" + group.controllers + path;
        found = quota_cpus(read_small_file((folder + "/cpu.cfs_quota_us").c_str()),
                           read_small_file((folder + "/cpu.cfs_period_us").c_str()));
      }
      take(found);
      if (found > 0 || path.empty() || path == "/") break;
    }
  }
  return cpus;
}

}  // namespace

std::size_t usable_cpus() noexcept {
  // The quota is read once; the affinity mask may change and is asked each time.
  static const std::size_t quota = [] {
    try {
      return control_group_cpus();
    } catch (...) {
      return std::size_t{0};
    }
  }();
  std::size_t cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (quota > 0) cpus = cpus == 0 ? quota : std::min(cpus, quota);
  return std::max<std::size_t>(cpus, 1);
}

bool on_worker_thread() noexcept { return worker_thread; }

WorkerThreadMark::WorkerThreadMark() noexcept : previous_(worker_thread) { worker_thread = true; }

WorkerThreadMark::~WorkerThreadMark() { worker_thread = previous_; }

std::size_t parallel_workers(std::size_t requested) noexcept {
  if (worker_thread) return 1;
  return requested == 0 ? usable_cpus() : requested;
}

ScopedProductThreads::ScopedProductThreads(std::size_t threads) noexcept : previous_(product_limit) {
  product_limit = threads;
}

ScopedProductThreads::~ScopedProductThreads() { product_limit = previous_; }

std::size_t product_workers() noexcept { return parallel_workers(product_limit); }

namespace {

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

// The workers the pool starts: one per usable CPU beside the calling thread,
// as many as the room at load gives (core/load_mappings).
std::size_t pool_size() noexcept { return workers_at_load(); }

// The parallel workers of the process: threads started once, when the
// library is loaded, kept for its life and parked on a condition variable
// between jobs. Each worker claims, before it parks for the first time, the
// thread-local blocks of every loaded library and its malloc arena, so that
// no job finds a worker short of either. A job is one run_parts call; its
// parts are claimed one at a time, under the pool's lock, by its calling
// thread and by any idle worker, so a job whose workers are slow to wake (or
// could not be started) is finished by its calling thread alone. Several
// jobs from several calling threads may be open at once; workers serve the
// oldest. A call never starts a thread.
class PartPool {
 public:
  // The pool is never destroyed, so a late call (from a static destructor,
  // say) still finds it; the workers are stopped and joined when the
  // library's statics are destroyed (process exit or unloading), after which
  // every job runs on its calling thread.
  static PartPool& instance() {
    static PartPool* const pool = new PartPool;
    static const Reaper reaper{pool};
    return *pool;
  }

  std::size_t workers() {
    const std::lock_guard lock(mutex_);
    start_after_fork();
    return workers_.size();
  }

  void run(std::size_t parts, std::size_t threads, const std::function<void(std::size_t)>& part) {
    Job job{&part, parts, 0, 0, nullptr, std::nullopt};
    std::size_t wake = 0;
    {
      const std::lock_guard lock(mutex_);
      start_after_fork();
      // The calling thread takes part 0 itself; the others are open.
      job.next = 1;
      try {
        jobs_.push_back(&job);
        wake = std::min(threads - 1, workers_.size());
      } catch (...) {
        // Not published: the calling thread takes every part below.
      }
    }
    for (std::size_t w = 0; w < wake; ++w) work_.notify_one();
    run_part(job, 0);
    for (;;) {
      std::size_t k;
      {
        const std::lock_guard lock(mutex_);
        if (job.next >= job.parts) break;
        k = job.next++;
        if (job.next == job.parts) close(job);
      }
      run_part(job, k);
    }
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return job.done == job.parts; });
    if (job.failed_allocation) record_failed_allocation(*job.failed_allocation);
    if (job.error) std::rethrow_exception(job.error);
  }

  PartPool(const PartPool&) = delete;
  PartPool& operator=(const PartPool&) = delete;

 private:
  struct Job {
    const std::function<void(std::size_t)>* part;
    std::size_t parts;
    // Guarded by the pool's mutex.
    std::size_t next = 0;
    std::size_t done = 0;
    std::exception_ptr error;
    // The allocation that failed with the first error, if it was one.
    std::optional<FailedAllocation> failed_allocation;
  };

  // Stops and joins the workers when the statics are destroyed.
  struct Reaper {
    PartPool* pool;
    ~Reaper() { pool->stop(); }
  };

  PartPool() {
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    std::unique_lock lock(mutex_);
    start(pool_size());
    await_claims(lock);
  }

  // Waits until the workers have claimed their thread-local blocks and
  // arenas, so that the address space the pool takes is mapped by the time
  // the library is loaded (and a limit set then sees it). A guard of ten
  // seconds keeps a loader that holds back a worker from stopping the load.
  void await_claims(std::unique_lock<std::mutex>& lock) {
    claimed_.wait_for(lock, std::chrono::seconds(10), [&] { return ready_ >= workers_.size(); });
  }

  void stop() {
    std::vector<pthread_t> workers;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      workers.swap(workers_);
    }
    work_.notify_all();
    for (pthread_t t : workers) pthread_join(t, nullptr);
  }

  // With the lock held: starts `count` workers, fewer when a thread cannot
  // be started (the calling threads then take their share).
  void start(std::size_t count) noexcept {
    try {
      workers_.reserve(count);
    } catch (...) {
      return;
    }
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    while (workers_.size() < count && !stopping_) {
      pthread_t thread;
      if (pthread_create(&thread, &attributes, &PartPool::serve_entry, this) != 0) break;
      workers_.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
  }

  // With the lock held: a child of fork() has only the forking thread; it
  // starts its own workers once, as it is born (or, where that is not
  // possible, at its first job).
  void start_after_fork() noexcept {
    if (!forked_) return;
    forked_ = false;
    start(pool_size());
  }

  // Removes a job whose parts are all claimed from the open list.
  void close(Job& job) {
    const auto open = std::find(jobs_.begin(), jobs_.end(), &job);
    if (open != jobs_.end()) jobs_.erase(open);
  }

  // Runs part k of the job and records it as done; an exception (which the
  // parts are not meant to throw) is kept for the calling thread, the first
  // one to arrive.
  void run_part(Job& job, std::size_t k) {
    std::exception_ptr error;
    std::optional<FailedAllocation> failed;
    {
      const WorkerThreadMark mark;
      try {
        (*job.part)(k);
      } catch (const std::bad_alloc&) {
        error = std::current_exception();
        failed = last_failed_allocation();
      } catch (...) {
        error = std::current_exception();
      }
    }
    bool last;
    {
      const std::lock_guard lock(mutex_);
      if (error && !job.error) {
        job.error = error;
        job.failed_allocation = failed;
      }
      last = ++job.done == job.parts;
      // Notified under the lock: the job (on its caller's stack) may end as
      // soon as the lock is released.
      if (last) finished_.notify_all();
    }
  }

  static void* serve_entry(void* pool) {
    static_cast<PartPool*>(pool)->serve();
    return nullptr;
  }

  void serve() {
    claim_thread_resources();
    std::unique_lock lock(mutex_);
    ++ready_;
    claimed_.notify_all();
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      Job& job = *jobs_.front();
      const std::size_t k = job.next++;
      if (job.next == job.parts) close(job);
      lock.unlock();
      run_part(job, k);
      lock.lock();
    }
  }

  // fork(): the child has only the forking thread. The pool's lock is held
  // across the fork so that the child's copy of the pool is consistent; the
  // child then forgets the workers it does not have and starts its own at
  // once, before any call of the child meets a limit it sets. Jobs open at
  // the fork belong to threads that do not exist in the child either.
  static void before_fork() { instance().mutex_.lock(); }
  static void after_fork_in_parent() { instance().mutex_.unlock(); }
  static void after_fork_in_child() {
    PartPool& pool = instance();
    new (&pool.workers_) std::vector<pthread_t>();
    new (&pool.jobs_) std::vector<Job*>();
    new (&pool.work_) std::condition_variable();
    new (&pool.finished_) std::condition_variable();
    new (&pool.claimed_) std::condition_variable();
    new (&pool.mutex_) std::mutex();
    pool.ready_ = 0;
    pool.forked_ = true;
    // ThreadSanitizer supports no thread started in the child of a
    // multi-threaded fork: there the child starts them at its first job.
    if (!kThreadSanitizer) {
      std::unique_lock lock(pool.mutex_);
      pool.start_after_fork();
      pool.await_claims(lock);
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::condition_variable claimed_;
  // Workers that have claimed their thread's resources.
  std::size_t ready_ = 0;
  std::vector<Job*> jobs_;
  std::vector<pthread_t> workers_;
  bool stopping_ = false;
  bool forked_ = false;
};

// The pool starts with the library, before any call can meet a limit.
[[maybe_unused]] const bool pool_started = (PartPool::instance(), true);

}  // namespace

std::size_t pool_workers() { return PartPool::instance().workers(); }

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part) {
  run_parts(parts, parts, part);
}

void run_parts(std::size_t parts, std::size_t threads, const std::function<void(std::size_t)>& part) {
  if (parts == 0) return;
  threads = std::min(threads, parts);
  if (threads <= 1) {
    const WorkerThreadMark mark;
    std::exception_ptr error;
    for (std::size_t k = 0; k < parts; ++k) {
      try {
        part(k);
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    }
    if (error) std::rethrow_exception(error);
    return;
  }
  PartPool::instance().run(parts, threads, part);
}

}  // namespace talvo
