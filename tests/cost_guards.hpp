#pragma once

// How the tests judge cost on a shared, busy machine: by memory (the peak
// resident size, an address-space limit on a child) and by counted work,
// never by the clock. The one clock is the hang guard: an alarm that ends a
// process still running after kHangSeconds.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>

#include "test_support.hpp"

namespace talvo::testing {

inline constexpr unsigned kHangSeconds = 120;

// Arms the hang guard for its lifetime: SIGALRM's default action ends the
// process (the test fails) if it is still alive kHangSeconds later.
class HangGuard {
 public:
  HangGuard() : previous_(::signal(SIGALRM, SIG_DFL)) { ::alarm(kHangSeconds); }
  ~HangGuard() {
    ::alarm(0);
    ::signal(SIGALRM, previous_);
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  void (*previous_)(int);
};

// The peak resident size of this process so far, in KiB.
inline std::uint64_t peak_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

// Runs `f` under the hang guard; how far it raised the peak resident size of
// this process, in KiB.
template <typename F>
std::uint64_t peak_growth_kib(F&& f) {
  const HangGuard guard;
  const std::uint64_t before = peak_resident_kib();
  f();
  return peak_resident_kib() - before;
}

// The number that `format` reads first from the file at `path`, 0 when the
// file or the number is missing.
inline unsigned long long first_number(const char* path, const char* format) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  unsigned long long number = 0;
  const int found = std::fscanf(file, format, &number);
  std::fclose(file);
  return found == 1 ? number : 0;
}

// The address space this process maps now, in bytes.
inline std::uint64_t mapped_bytes() {
  return first_number("/proc/self/statm", "%llu") * static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
}

// The bytes this process has read so far through read-like system calls
// (rchar of /proc/self/io), counted by the kernel whatever the machine's load.
inline std::uint64_t bytes_read() { return first_number("/proc/self/io", "rchar: %llu"); }

// How a child of run_in_child ended.
struct ChildEnd {
  int code = -1;               // exit status, or 128 + the signal that ended it
  std::uint64_t peak_kib = 0;  // its peak resident size (wait4)
};

// Runs `body` in a forked child with the hang guard armed and, unless
// `address_limit` is 0 or a sanitizer runs (it reserves terabytes of shadow
// address space), its address space limited to that many bytes. The child
// exits 0, or 1 when an expectation failed in it (its messages print from
// the child), 2 when `body` threw, 3 when the limit could not be set.
inline ChildEnd run_in_child(const std::function<void()>& body, std::uint64_t address_limit = 0) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (child == 0) {
    ::alarm(kHangSeconds);
    if (address_limit != 0 && !kSanitized) {
      const rlimit limit{address_limit, address_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    }
    int code = 0;
    try {
      body();
    } catch (...) {
      code = 2;
    }
    if (code == 0 && ::testing::Test::HasFailure()) code = 1;
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) {
    ADD_FAILURE() << "wait4 failed";
    return {};
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          static_cast<std::uint64_t>(usage.ru_maxrss)};
}

}  // namespace talvo::testing
