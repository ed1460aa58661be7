/*
 * Checks how operator texts are split into letters and what change of particle number follows from
 * them. The tests go from single letters to the net change of a text, then to the set of possible
 * changes, and last to whether a sector or a union of sectors is kept. They share no state.
 */
#include "basis/operator_letters.hpp"

#include <gtest/gtest.h>

#include "core/utf8.hpp"
#include "error/talvo_error.hpp"

namespace talvo {
namespace {

TEST(OperatorLetters, SplitsLettersWithoutSeparators) {
  auto letters = operator_chars("+|-", 2);
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0], U'+');
  EXPECT_EQ(letters[1], U'-');
  EXPECT_EQ(operator_chars("", 0).size(), 0u);
  // The first letter takes two bytes, so these three bytes make two letters: arity counts code
  // points, not bytes.
  auto accent = operator_chars("\xC3\xA9z", 2);
  EXPECT_EQ(accent[0], U'\u00E9');
  EXPECT_EQ(utf8_text(accent[0]), "\xC3\xA9");
  try {
    operator_chars("+|-", 3);
    FAIL();
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidCoupling);
    EXPECT_STREQ(e.what(), "invalid coupling: operator arity 2 does not match 3 sites");
  }
  // Nine letters spill to the heap and keep their order.
  auto long_term = operator_chars("zzzzzzzz+", 9);
  EXPECT_EQ(long_term[8], U'+');
}

TEST(OperatorLetters, NumberChange) {
  EXPECT_EQ(operator_number_change("+-"), 0);
  EXPECT_EQ(operator_number_change(""), 0);
  EXPECT_EQ(operator_number_change("++|n"), 2);
  EXPECT_EQ(operator_number_change("x"), std::nullopt);
  EXPECT_EQ(operator_number_change("+y"), std::nullopt);
  // Letter order matters: x already rules out a single change before the unknown q is reached,
  // while "qx" below meets q first and throws.
  EXPECT_EQ(operator_number_change("xq"), std::nullopt);
  for (const char* bad : {"qx", "\xC3\xA9"}) {
    try {
      operator_number_change(bad);
      FAIL() << bad;
    } catch (const TalvoError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidOperator);
      EXPECT_EQ(e.text(), std::string(bad) + "; the built-in bases accept [\"identity\", \"number\", \"z\", \"raising\", "
                                "\"lowering\", \"x\", \"y\"]");
    }
  }
}

TEST(OperatorLetters, NumberChanges) {
  using V = std::vector<std::int32_t>;
  // Each x adds or removes one, so the four sign choices give -2, 0, 0 and 2; duplicates merge and
  // the list ascends.
  EXPECT_EQ(operator_number_changes("xx"), (V{-2, 0, 2}));
  EXPECT_EQ(operator_number_changes("x+"), (V{0, 2}));
  EXPECT_EQ(operator_number_changes("+-|z"), (V{0}));
  EXPECT_EQ(operator_number_changes(""), (V{0}));
  EXPECT_EQ(operator_number_changes("xyx").size(), 4u);
  // Collecting the set needs the whole text, so q throws here even after x.
  EXPECT_THROW(operator_number_changes("xq"), TalvoError);
  EXPECT_THROW(operator_number_changes("\xC3\xA9"), TalvoError);
}

TEST(OperatorLetters, SectorUnionTest) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> single;
    std::optional<std::vector<std::uint64_t>> list;
    bool expected;
  };
  // With a capacity of 4, x takes 1 to 0 and 3 to 4, both outside {1, 2, 3}, while {0, 1, 2, 3, 4}
  // holds every count in range.
  const Case cases[] = {
      {"+-", 2, std::nullopt, true},
      {"z", 2, std::nullopt, true},
      {"+", 2, std::nullopt, false},
      {"x", 2, std::nullopt, false},
      {"x", std::nullopt, std::vector<std::uint64_t>{1, 2, 3}, false},
      {"x", std::nullopt, std::vector<std::uint64_t>{0, 1, 2, 3, 4}, true},
      {"+", 4, std::nullopt, true},  // leaving the physical range annihilates
      {"x", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sector_union_preserved(c.text, c.single, c.list, 4), c.expected) << c.text;
}

}  // namespace
}  // namespace talvo
