/*
 * Tests UTF-8 decoding from single units up to the operator layer. One table of malformed byte
 * strings feeds two tests: the first decodes and quotes each string, the second passes it to a
 * basis as operator text, so both paths must arrive at the same replacement letters. The actual
 * units come from walking a text with the decoder, the expected ones from the byte lengths in the
 * table. Separate tests cover well-formed boundaries and the position of the first fault.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "basis/packed_basis.hpp"
#include "basis/spin_basis.hpp"
#include "core/quoted_text.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator_terms.hpp"

namespace talvo {
namespace {

// Code points and byte lengths of the units of a text.
std::vector<std::pair<char32_t, unsigned>> units(std::string_view text) {
  std::vector<std::pair<char32_t, unsigned>> out;
  // The step is the length the decoder reports, so the loop ends only if malformed units also take
  // at least one byte.
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = decode_utf8(text, pos);
    out.push_back({unit.code_point, unit.length});
    pos += unit.length;
  }
  return out;
}

// The cases sit at the edges of the sequence lengths and on both sides of the surrogate gap,
// U+D7FF and U+E000. For example E0 A0 80 carries 0x20 << 6 = 0x800, the first value that needs
// three bytes.
TEST(Utf8, WellFormedSequencesAtTheirBoundaries) {
  const struct {
    const char* text;
    char32_t code_point;
  } cases[] = {
      {"z", U'z'},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBD", 0xFFFD},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    EXPECT_EQ(units(text), (std::vector<std::pair<char32_t, unsigned>>{{c.code_point, text.size()}})) << text;
    EXPECT_EQ(utf8_text(c.code_point), text);
    EXPECT_FALSE(first_utf8_fault(text));
  }
}

// Each maximal subpart of a malformed sequence is one U+FFFD letter: never
// the letter or separator an overlong form spells, never a surrogate or a
// value above U+10FFFF.
struct MalformedCase {
  const char* name;
  std::string text;
  std::vector<unsigned> lengths;  // byte length of each U+FFFD
};

// A subpart runs as long as its bytes could still begin a valid sequence. F0 9F 98 is such a
// prefix and counts once with length 3, while A0 cannot follow ED, so ED A0 80 gives three units
// of length 1.
const MalformedCase kMalformed[] = {
    {"overlong two-byte z", "\xC1\xBA", {1, 1}},
    {"overlong two-byte bar", "\xC1\xBC", {1, 1}},
    {"overlong three-byte z", "\xE0\x81\xBA", {1, 1, 1}},
    {"overlong three-byte bar", "\xE0\x81\xBC", {1, 1, 1}},
    {"overlong four-byte z", "\xF0\x80\x81\xBA", {1, 1, 1, 1}},
    {"surrogate", "\xED\xA0\x80", {1, 1, 1}},
    {"above U+10FFFF", "\xF4\x90\x80\x80", {1, 1, 1, 1}},
    {"lead byte F5", "\xF5\x80", {1, 1}},
    {"stray continuation", "\x80", {1}},
    {"truncated three-byte", "\xE2\x82", {2}},
    {"truncated four-byte", "\xF0\x9F\x98", {3}},
    {"interrupted four-byte", "\xF0\x9F\x98z", {3, 0}},
};

// The units a malformed case decodes to: U+FFFD of each listed length, and
// the letter z where the length is 0.
std::vector<std::pair<char32_t, unsigned>> expected_units(const MalformedCase& c) {
  std::vector<std::pair<char32_t, unsigned>> out;
  for (unsigned length : c.lengths)
    out.push_back({length == 0 ? U'z' : kReplacementCharacter, std::max(length, 1u)});
  return out;
}

TEST(Utf8, MalformedSequencesCountOneReplacementPerMaximalSubpart) {
  for (const auto& c : kMalformed) {
    SCOPED_TRACE(c.name);
    const auto expected = expected_units(c);
    EXPECT_EQ(units(c.text), expected);
    std::string replaced;
    for (const auto& unit : expected) append_utf8(replaced, unit.first);
    EXPECT_EQ(quoted_text(c.text), "\"" + replaced + "\"");
  }
}

TEST(Utf8, MalformedLettersAreUnknownLettersNamingTheReplacement) {
  const PackedBasis chain(SpinBasisBuilder(6, 1).build());
  for (const auto& c : kMalformed) {
    SCOPED_TRACE(c.name);
    const auto expected = expected_units(c);
    const OpProduct product = OpProduct::from_text(c.text);
    // C1 BC would spell the bar 0x7C if overlong forms were accepted, and the text would then
    // split there.
    EXPECT_TRUE(product.splits().empty());
    ASSERT_EQ(product.arity(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(product.symbols()[i], expected[i].first);
    // One site per letter, so a mismatch of the counts cannot be the reason for the error.
    std::vector<std::uint64_t> sites;
    for (std::uint64_t i = 0; i < expected.size(); ++i) sites.push_back(i);
    try {
      chain.apply_local_transitions(0, c.text, sites);
      ADD_FAILURE() << "accepted";
    } catch (const TalvoError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidOperator);
      // The replacement letter, then the letters the basis takes.
      EXPECT_EQ(e.text().rfind("\xEF\xBF\xBD; this basis accepts [", 0), 0u) << e.text();
    }
  }
}

// The index counts bytes: after the two-byte é the fault is at 2. A fault is incomplete only when
// the text ends inside a sequence that more bytes could finish; a following z makes the same F0 9F
// 98 a plain fault.
TEST(Utf8, FirstFaultGivesIndexLengthAndTruncation) {
  const struct {
    std::string text;
    std::size_t index;
    std::size_t length;
    bool incomplete;
  } cases[] = {
      {"abc\xFF", 3, 1, false},        {"abcde\xC3", 5, 1, true},     {"\xC3\xA9\xE0\x81", 2, 1, false},
      {"a\xF0\x9F\x98z", 1, 3, false}, {"a\xF0\x9F\x98", 1, 3, true},
  };
  for (const auto& c : cases) {
    const auto fault = first_utf8_fault(c.text);
    ASSERT_TRUE(fault) << c.text;
    EXPECT_EQ(fault->index, c.index) << c.text;
    EXPECT_EQ(fault->length, c.length) << c.text;
    EXPECT_EQ(fault->incomplete, c.incomplete) << c.text;
  }
}

}  // namespace
}  // namespace talvo
