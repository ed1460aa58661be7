/*
 * Converts between UTF-8 bytes and code points and finds the first malformed spot in a text.
 * decode_utf8 holds the full well-formedness rules, while first_utf8_fault runs quick paths for
 * ASCII and two-byte letters and hands it whatever they don't settle. Encoding is separate and
 * keeps no state: utf8_text is append_utf8 on an empty string.
 */
#include "core/utf8.hpp"

#include <bit>
#include <cstring>

namespace talvo {

Utf8Unit decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, true, false};
  // Well-formed sequences: the lead fixes the length and the admissible range
  // of the second byte; later bytes are 80..BF.
  int extra;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) low = 0xA0;   // shorter forms are overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false, false};
  }
  // The mask strips the length marker from the lead: 0x1F, 0x0F or 0x07 for one, two or three
  // further bytes. E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
  char32_t value = lead & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    const std::size_t at = pos + static_cast<std::size_t>(i);
    if (at >= text.size()) return {kReplacementCharacter, static_cast<std::uint8_t>(i), false, true};
    const auto byte = static_cast<unsigned char>(text[at]);
    // The length i counts the bytes accepted before this one, so the offending byte is left to
    // start the next unit: E2 82 41 reports length 2 and 41 is decoded afresh.
    if (byte < low || byte > high) return {kReplacementCharacter, static_cast<std::uint8_t>(i), false, false};
    value = (value << 6) | (byte & 0x3F);
    // The narrowed range applies to the second byte alone.
    low = 0x80;
    high = 0xBF;
  }
  return {value, static_cast<std::uint8_t>(extra + 1), true, false};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_text(char32_t code_point) {
  std::string out;
  append_utf8(out, code_point);
  return out;
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) noexcept {
  std::size_t pos = 0;
  const std::size_t size = text.size();
  while (pos < size) {
    // Eight ASCII bytes at a time; in a word with a high byte, the ASCII
    // bytes before it in one step.
    if (size - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      const std::uint64_t high = word & 0x8080808080808080ull;
      if (high == 0) {
        pos += 8;
        continue;
      }
      // In little-endian order the first text byte is the lowest, so the trailing zeros count the
      // ASCII bytes ahead: a first high byte at offset 2 sets bit 23, and 23 / 8 = 2. Elsewhere
      // the loop passes them singly.
      if constexpr (std::endian::native == std::endian::little) pos += std::countr_zero(high) / 8;
    }
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      ++pos;
      continue;
    }
    // The common two-byte letters without the general decoder.
    if (lead >= 0xC2 && lead <= 0xDF && pos + 1 < size &&
        (static_cast<unsigned char>(text[pos + 1]) & 0xC0) == 0x80) {
      pos += 2;
      continue;
    }
    const Utf8Unit unit = decode_utf8(text, pos);
    if (!unit.valid) return Utf8Fault{pos, unit.length, unit.truncated};
    // A valid unit spans at least one byte, so the loop advances.
    pos += unit.length;
  }
  return std::nullopt;
}

}  // namespace talvo
