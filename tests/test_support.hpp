#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "error/talvo_error.hpp"

namespace talvo::testing {

// Whether the tests run under AddressSanitizer or ThreadSanitizer, which
// reserve terabytes of shadow address space (so no address-space limit can
// be set) and slow every check down.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Whether n bytes at a and b are equal; empty ranges (whose pointers may be
// null) are equal.
inline bool same_bytes(const void* a, const void* b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

// Whether a refusal's text is `expected`; a basis too large to hold goes on
// with its bytes against this machine's memory, which any figure passes.
inline bool same_refusal(const std::string& actual, const std::string& expected) {
  constexpr std::string_view kUnholdable = "states is too large to hold";
  return actual == expected ||
         (expected.ends_with(kUnholdable) && actual.starts_with(expected + ": they take "));
}

// Runs f and checks that it throws a TalvoError of the kind, with the display
// text when one is given (as same_refusal reads it).
template <typename F>
void expect_error(F&& f, ErrorKind kind, const std::string& message = {}) {
  try {
    f();
    ADD_FAILURE() << "expected an error: " << message;
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    if (!message.empty()) {
      EXPECT_PRED2(same_refusal, e.message(), message);
    }
  }
}

// Site maps of a chain of L sites, as destination lists: the translation
// i -> i + 1 (mod L), the reflection i -> L - 1 - i, and the identity.
inline std::vector<std::uint64_t> translated_sites(std::uint64_t L) {
  std::vector<std::uint64_t> d(L);
  for (std::uint64_t i = 0; i < L; ++i) d[i] = (i + 1) % L;
  return d;
}
inline std::vector<std::uint64_t> reflected_sites(std::uint64_t L) {
  std::vector<std::uint64_t> d(L);
  for (std::uint64_t i = 0; i < L; ++i) d[i] = L - 1 - i;
  return d;
}
inline std::vector<std::uint64_t> unmoved_sites(std::uint64_t L) {
  std::vector<std::uint64_t> d(L);
  for (std::uint64_t i = 0; i < L; ++i) d[i] = i;
  return d;
}

// "signal N (its name)".
inline std::string signal_text(int signal) {
  const char* name = ::strsignal(signal);
  return "signal " + std::to_string(signal) + " (" + (name != nullptr ? name : "unknown") + ")";
}

// How a child ended, from the status waitpid reported: "exited with status
// N" or "ended by signal N (its name)", so that a failed child says what
// happened to it.
inline std::string child_end_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by " + signal_text(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// The threads of this process.
inline std::size_t process_threads() {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  return threads;
}

}  // namespace talvo::testing
