#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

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

// Runs f and checks that it throws a TalvoError of the kind, with the display
// text when one is given.
template <typename F>
void expect_error(F&& f, ErrorKind kind, const std::string& message = {}) {
  try {
    f();
    ADD_FAILURE() << "expected an error: " << message;
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    if (!message.empty()) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

}  // namespace talvo::testing
