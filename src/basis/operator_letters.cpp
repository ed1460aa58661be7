/*
 * Reads operator texts letter by letter and works out what they do to particle numbers. Counting
 * and listing letters goes through a UTF-8 decoder, so a multi-byte letter counts once, while the
 * number-change and ladder functions scan plain bytes, which is enough because the built-in
 * letters are ASCII. The sector test builds on the set of possible changes, and refusals of
 * unknown letters name the accepted ones. Nothing is kept between calls.
 */
#include "basis/operator_letters.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/quoted_text.hpp"
#include "core/utf8.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

namespace {

// Decodes one letter; each maximal malformed subpart is one U+FFFD letter.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
  // The caller must ensure pos < text.size(). The cast matters where char is signed: a byte of
  // 0x80 or more would be negative and pass the ASCII test below.
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  const Utf8Unit unit = decode_utf8(text, pos);
  pos += unit.length;
  return unit.code_point;
}

}  // namespace

void check_arity(std::size_t letters, std::size_t sites) {
  if (letters != sites)
    throw TalvoError::invalid_coupling("operator arity " + std::to_string(letters) + " does not match " +
                                       std::to_string(sites) + " sites");
}

LetterSequence operator_chars(std::string_view text, std::size_t site_count) {
  LetterSequence letters;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    // Dropping the separator before the arity check means "+|-" needs two sites, not three.
    if (c != U'|') letters.push_back(c);
  }
  check_arity(letters.size(), site_count);
  return letters;
}

std::vector<std::string> local_operator_names(std::u32string_view letters) {
  static constexpr std::pair<char32_t, const char*> kNamed[] = {
      {U'I', "identity"}, {U'n', "number"}, {U'z', "z"}, {U'+', "raising"},
      {U'-', "lowering"}, {U'x', "x"},      {U'y', "y"},
  };
  std::vector<std::string> names;
  names.reserve(letters.size());
  for (const char32_t c : letters) {
    const auto* named =
        std::find_if(std::begin(kNamed), std::end(kNamed), [c](const auto& e) { return e.first == c; });
    names.push_back(named != std::end(kNamed) ? std::string(named->second) : "custom:" + utf8_text(c));
  }
  return names;
}

namespace {

[[noreturn]] void throw_listing(std::string shown, const char* holder, std::u32string_view accepted) {
  throw TalvoError::invalid_operator(std::move(shown) + "; " + holder + " " +
                                     quoted_list(local_operator_names(accepted)));
}

}  // namespace

void throw_unknown_letter(char32_t letter, std::u32string_view accepted) {
  throw_listing(utf8_text(letter), "this basis accepts", accepted);
}

void throw_unknown_text(std::string_view text, std::u32string_view accepted) {
  throw_listing(std::string(text), "this basis accepts", accepted);
}

void throw_unknown_builtin_text(std::string_view text) {
  // Every built-in letter is a fermion letter; spins and bosons refuse some.
  throw_listing(std::string(text), "the built-in bases accept", kFermionLetters);
}

void check_expanded_letters(std::string_view text, const LetterSequence& letters, std::string_view what) {
  std::uint64_t expanded = 0;
  // Exactly kMaxExpandedLetters such letters still pass; with two branches each, 20 of them
  // already mean 2^20 = 1048576 parts.
  for (const char32_t c : letters) expanded += (c == U'x' || c == U'y') ? 1 : 0;
  if (expanded > kMaxExpandedLetters)
    throw TalvoError::invalid_operator(quoted_text(text) + " has more than " +
                                       std::to_string(kMaxExpandedLetters) +
                                       " x or y letters to expand into " + std::string(what));
}

std::size_t letters_before_separator(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The separator has been consumed but not counted, so "+-|n" gives 2.
    if (next_code_point(text, pos) == U'|') break;
    ++count;
  }
  return count;
}

std::optional<std::int32_t> operator_number_change(std::string_view text) {
  std::int32_t change = 0;
  for (char c : text) {
    switch (c) {
      case '+':
        ++change;
        break;
      case '-':
        --change;
        break;
      case 'I':
      case 'n':
      case 'z':
      case '|':
        break;
      case 'x':
      case 'y':
        return std::nullopt;
      default:
        // The whole text goes into the message, so a multi-byte letter met here by its first byte
        // is not shown cut in half.
        throw_unknown_builtin_text(text);
    }
  }
  return change;
}

bool ladder_part_vanishes(std::string_view text, std::span<const std::uint64_t> sites, std::uint64_t levels) {
  if (text.size() != sites.size() || levels == 0) return false;
  std::size_t ladders = 0;
  for (char c : text) ladders += (c == '+' || c == '-') ? 1 : 0;
  // A single ladder letter moves its site by one step, which some state survives once there are
  // two levels; with one level even that step leaves the range.
  if (ladders == 0 || (ladders == 1 && levels > 1)) return false;
  // The ladder letters by site, each site's rightmost (first acting) first.
  std::vector<std::pair<std::uint64_t, std::size_t>> order;
  order.reserve(ladders);
  // Walking from the right stores each letter's distance from the end of the text. Sorting the
  // pairs then groups them by site and, within a site, puts the first acting letter first.
  for (std::size_t p = text.size(); p-- > 0;)
    if (text[p] == '+' || text[p] == '-') order.push_back({sites[p], text.size() - 1 - p});
  std::sort(order.begin(), order.end());
  // A state survives a site's letters when its value v stays within
  // 0 .. levels - 1 at every step: some v does when the steps' range is
  // narrower than the levels.
  std::int64_t at = 0, low = 0, high = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // A new site starts again from its own unknown value, so the running offset and its range
    // return to zero.
    if (k > 0 && order[k].first != order[k - 1].first) at = low = high = 0;
    at += text[text.size() - 1 - order[k].second] == '+' ? 1 : -1;
    low = std::min(low, at);
    high = std::max(high, at);
    // With two levels, "++" on one site reaches offsets 1 and 2, a range of 2, so no starting
    // value survives. "+-" reaches -1 and then 0, a range of 1, and the state with value 1
    // survives.
    if (static_cast<std::uint64_t>(high - low) >= levels) return true;
  }
  return false;
}

std::vector<std::int32_t> operator_number_changes(std::string_view text) {
  std::vector<std::int32_t> set{0};
  for (char c : text) {
    switch (c) {
      case '+':
        for (auto& v : set) ++v;
        break;
      case '-':
        for (auto& v : set) --v;
        break;
      case 'I':
      case 'n':
      case 'z':
      case '|':
        break;
      case 'x':
      case 'y': {
        std::vector<std::int32_t> next;
        next.reserve(set.size() * 2);
        for (auto v : set) {
          next.push_back(v + 1);
          next.push_back(v - 1);
        }
        // Neighbouring changes meet when they branch: "xx" goes from {0} to {-1, 1} and then to
        // -2, 0, 0, 2, kept as {-2, 0, 2}. Removing duplicates here holds the set to one more
        // value than there are x and y letters, instead of doubling it each time.
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        set = std::move(next);
        break;
      }
      default:
        throw_unknown_builtin_text(text);
    }
  }
  return set;
}

bool sector_union_preserved(std::string_view text, std::optional<std::uint64_t> single,
                            const std::optional<std::vector<std::uint64_t>>& sectors, std::uint64_t maximum) {
  // Runs before the restrictions are looked at, so an unknown letter throws even when no sector is
  // selected.
  const auto changes = operator_number_changes(text);
  // Gives the count reached from n, or false when it would fall below zero or when a non-negative
  // change passes the maximum. The tests compare before adding or subtracting, so the unsigned
  // arithmetic cannot wrap.
  auto in_range = [maximum](std::uint64_t n, std::int32_t d, std::uint64_t& target) {
    if (d < 0) {
      auto down = static_cast<std::uint64_t>(-static_cast<std::int64_t>(d));
      if (down > n) return false;
      target = n - down;
    } else {
      auto up = static_cast<std::uint64_t>(d);
      if (n > maximum || up > maximum - n) return false;
      target = n + up;
    }
    return true;
  };
  if (sectors) {
    for (auto n : *sectors)
      for (auto d : changes) {
        std::uint64_t target;
        // Changes that reach no valid count do not matter. With maximum 1 and sectors {0, 1}, "+"
        // takes 0 to 1, which is listed, and 1 to 2, which is out of range, so the answer is true.
        // The binary search relies on the list being ascending.
        if (in_range(n, d, target) && !std::binary_search(sectors->begin(), sectors->end(), target))
          return false;
      }
    return true;
  }
  if (single) {
    for (auto d : changes) {
      std::uint64_t target;
      // A single count is left by a non-zero change that has a valid target; at n equal to the
      // maximum, "+" has none and the text still counts as preserving.
      if (d != 0 && in_range(*single, d, target)) return false;
    }
  }
  return true;
}

}  // namespace talvo
