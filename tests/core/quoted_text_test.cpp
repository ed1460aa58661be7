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

// A long text is quoted by its first whole characters within the bound,
// followed by a note of its length, so a message stays short.
TEST(QuotedText, LongTextsAreCutAtACharacter) {
  const std::string at_bound(kShownTextBytes, 'a');
  EXPECT_EQ(quoted_text(at_bound), "\"" + at_bound + "\"");
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {at_bound + "b", "\"" + at_bound + "\"... (257 bytes in all)"},
      // A two-byte letter across the bound is left out whole.
      {std::string(kShownTextBytes - 1, 'a') + "\xc3\xa9" + std::string(1000, 'z'),
       "\"" + std::string(kShownTextBytes - 1, 'a') + "\"... (1257 bytes in all)"},
      {std::string(100'000'000, '\n'), "\"" +
                                           [] {
                                             std::string escaped;
                                             for (std::size_t k = 0; k < kShownTextBytes; ++k)
                                               escaped += "\\n";
                                             return escaped;
                                           }() +
                                           "\"... (100000000 bytes in all)"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted);
  EXPECT_EQ(shown_part("short"), "short");
  EXPECT_EQ(omission_note("short"), "");
  // An engine-made text is cut the same way, unquoted and unescaped.
  EXPECT_EQ(shown_text("a \"b\"\n"), "a \"b\"\n");
  EXPECT_EQ(shown_text(std::string(kShownTextBytes - 1, 'a') + "\xc3\xa9" + std::string(1000, 'z')),
            std::string(kShownTextBytes - 1, 'a') + "... (1257 bytes in all)");
}

// A list shows its first kShownListItems items, each quoted (and cut) as a
// single text is, then how many there are.
TEST(QuotedText, ListsAreCutAfterTheShownItems) {
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"J", "h\""}), "[\"J\", \"h\\\"\"]");
  std::vector<std::string> names;
  for (int k = 0; k < 1000; ++k) names.push_back(std::string(1000, static_cast<char>('a' + k % 26)));
  const std::string shown = quoted_list(names);
  std::string expected = "[";
  for (std::size_t k = 0; k < kShownListItems; ++k) expected += quoted_text(names[k]) + ", ";
  EXPECT_EQ(shown, expected + "... (1000 in all)]");
  EXPECT_LT(shown.size(), kShownListItems * (kShownTextBytes + 40));
  names.resize(kShownListItems);
  EXPECT_EQ(quoted_list(names).find(", ... ("), std::string::npos);
}

}  // namespace
}  // namespace talvo
