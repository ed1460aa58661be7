#include "core/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/system_files.hpp"

namespace talvo {
namespace {

thread_local bool worker_thread = false;
thread_local std::size_t product_limit = 0;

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

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part) {
  if (parts == 0) return;
  std::vector<std::thread> threads;
  std::vector<std::size_t> left;
  try {
    threads.reserve(parts - 1);
    left.reserve(parts - 1);
  } catch (...) {
    for (std::size_t k = 0; k < parts; ++k) part(k);
    return;
  }
  for (std::size_t k = 1; k < parts; ++k) {
    try {
      threads.emplace_back([&part, k] {
        const WorkerThreadMark mark;
        part(k);
      });
    } catch (const std::system_error&) {
      left.push_back(k);
    }
  }
  {
    const WorkerThreadMark mark;
    part(0);
    for (std::size_t k : left) part(k);
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace talvo
