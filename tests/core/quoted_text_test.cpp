#include "core/quoted_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvo {
namespace {

TEST(QuotedText, EscapesAsMessagesNameTexts) {
  const struct {
    std::string text;
    const char* quoted;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},       // é stands as it is
      {"e\xcc\x81", "\"e\\u{301}\""},     // combining acute accent
      {"\xc2\xa0", "\"\\u{a0}\""},        // no-break space
      {"\xe2\x80\x8b", "\"\\u{200b}\""},  // zero-width space (format)
      {"\xef\xbf\xbf", "\"\\u{ffff}\""},  // noncharacter
      {"\xd9\xa3 \xe4\xb8\x80", "\"\xd9\xa3 \xe4\xb8\x80\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace talvo
