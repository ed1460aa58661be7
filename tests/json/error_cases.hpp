#pragma once

// Tables of request texts with the reader error each must give.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/test_records.hpp"

namespace talvo::json::testing {

struct ErrorCase {
  std::string text;
  std::string error;  // "" when the text reads
};

// Each text read as T fails with its error text (or reads).
template <class T>
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) EXPECT_EQ(read_error<T>(c.text), c.error) << c.text;
}

}  // namespace talvo::json::testing
