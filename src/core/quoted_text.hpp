#pragma once

#include <string>
#include <string_view>

namespace talvo {

// The quoted form in which messages name a text the caller gave: enclosed in
// double quotes; a double quote and a backslash are escaped with a backslash;
// tab, carriage return, line feed and NUL are written \t, \r, \n and \0;
// other control and non-printable characters and combining marks are written
// \u{hex} (lower-case hexadecimal, no leading zeros); every other character,
// non-ASCII letters included, stands as it is. A malformed UTF-8 sequence
// (each maximal subpart) stands as one U+FFFD.
std::string quoted_text(std::string_view text);

// The quoted form of one letter: the same rules between single quotes, with
// the single quote escaped instead of the double quote.
std::string letter_literal(char32_t letter);

}  // namespace talvo
