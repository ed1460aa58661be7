#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One decoded unit of a UTF-8 text: a code point and the bytes it spans.
// A malformed sequence (a stray or invalid byte, an overlong form, a
// surrogate, a value above U+10FFFF, a sequence cut short) decodes to
// U+FFFD spanning its maximal subpart: the longest prefix of a well-formed
// sequence starting at that byte, at least one byte. So each maximal
// subpart counts as one U+FFFD, never as the letter an overlong form spells.
struct Utf8Unit {
  char32_t code_point = 0;
  std::uint8_t length = 0;
  bool valid = false;
  // Malformed only because the text ends inside a well-formed prefix.
  bool truncated = false;
};

// Decodes the unit starting at text[pos] (pos < text.size()).
Utf8Unit decode_utf8(std::string_view text, std::size_t pos) noexcept;

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

// The UTF-8 form of a code point.
std::string utf8_text(char32_t code_point);

// The first malformed unit of a text: its byte index, its length (the
// maximal subpart) and whether the text ends inside it.
struct Utf8Fault {
  std::size_t index = 0;
  std::size_t length = 0;
  bool incomplete = false;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view text) noexcept;

}  // namespace talvo
