#pragma once

#include <gtest/gtest.h>

#include <string>

#include "error/talvo_error.hpp"

namespace talvo::testing {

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
