#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// The most of a caller's text that a message quotes, in bytes: a longer text
// is shown by its first whole characters within this many bytes, followed
// by an omission note, so that a message stays short whatever it names.
inline constexpr std::size_t kShownTextBytes = 256;

// The part of a text that a message shows: all of it up to kShownTextBytes
// bytes, else its longest prefix of whole UTF-8 sequences within that bound.
std::string_view shown_part(std::string_view text) noexcept;

// What follows the shown part of a text that was cut: "... (N bytes in
// all)"; empty for a text shown whole.
std::string omission_note(std::string_view text);

// A text the engine composed that grows with the request (the description of
// a basis of many factors, say) as a message shows it, unquoted: its shown
// part followed by the omission note.
std::string shown_text(std::string_view text);

// The quoted form in which messages name a text the caller gave: enclosed in
// double quotes; a double quote and a backslash are escaped with a backslash;
// tab, carriage return, line feed and NUL are written \t, \r, \n and \0;
// other control and non-printable characters and combining marks are written
// \u{hex} (lower-case hexadecimal, no leading zeros); every other character,
// non-ASCII letters included, stands as it is. A malformed UTF-8 sequence
// (each maximal subpart) stands as one U+FFFD. A text longer than
// kShownTextBytes is quoted by its shown part, and the omission note follows
// the closing quote.
std::string quoted_text(std::string_view text);

// The most items of a caller's list that a message shows.
inline constexpr std::size_t kShownListItems = 8;

// A list of the caller's texts as a message shows it: "[" then the items in
// their quoted form, separated by ", ", then "]". A longer list shows its
// first kShownListItems items followed by ", ... (N in all)".
std::string quoted_list(const std::vector<std::string>& items);

// The quoted form of one letter: the same rules between single quotes, with
// the single quote escaped instead of the double quote.
std::string letter_literal(char32_t letter);

}  // namespace talvo
