#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/complex.hpp"
#include "core/small_vector.hpp"

namespace talvo {

// The per-site letters of an operator text (code points), inline up to eight.
using LetterSequence = SmallVector<char32_t, 8>;

// Letters of the text in order, without the species separator '|'. The letter
// count must equal the number of sites.
LetterSequence operator_chars(std::string_view text, std::size_t site_count);
inline LetterSequence operator_chars(std::string_view text, std::span<const std::uint64_t> sites) {
  return operator_chars(text, sites.size());
}

// Number of letters before the first species separator '|' (all letters when
// there is none), decoded as operator_chars decodes them.
std::size_t letters_before_separator(std::string_view text);

// The most x and y letters one operator text may expand into branches; each
// doubles the number of parts or images it expands into.
inline constexpr std::uint64_t kMaxExpandedLetters = 20;

// InvalidOperator `"<text>" has more than 20 x or y letters to expand into
// <what>` when the letters hold more than kMaxExpandedLetters x or y.
void check_expanded_letters(std::string_view text, const LetterSequence& letters, std::string_view what);

// An x and a y letter written as raising and lowering parts on one site:
// x = x_raising (+) + x_lowering (-), y = y_raising (+) + y_lowering (-),
// in the basis's own letters. The defaults are those of a fermion's
// ladder letters without the y convention: x = (+) + (-), y = -i(+) + i(-).
struct XyLadderWeights {
  Complex x_raising{1.0, 0.0};
  Complex x_lowering{1.0, 0.0};
  Complex y_raising{0.0, -1.0};
  Complex y_lowering{0.0, 1.0};
};

// The parts of a spin's x and y, each ladder letter weighted `g` (1/2, or 1
// for the Cartesian Pauli convention): x = g(+) + g(-), y = -ig(+) + ig(-).
inline XyLadderWeights spin_xy_ladder_weights(double g) {
  return {Complex(g, 0.0), Complex(g, 0.0), Complex(0.0, -g), Complex(0.0, g)};
}

// The parts of a fermion's x and y: x = c+ + c, y = i c+ - i c.
inline XyLadderWeights fermion_xy_ladder_weights() {
  return {Complex(1.0, 0.0), Complex(1.0, 0.0), Complex(0.0, 1.0), Complex(0.0, -1.0)};
}

// The x and y parts of a basis on the letters after `segment` species
// boundaries '|'; a basis without x and y letters (or that gives none) has
// the defaults.
template <typename Basis>
XyLadderWeights xy_ladder_weights_of(const Basis& basis, std::size_t segment) {
  if constexpr (requires { basis.xy_ladder_weights(segment); }) {
    return basis.xy_ladder_weights(segment);
  } else {
    return XyLadderWeights{};
  }
}

// Throws the arity error when the letter count differs from the site count.
void check_arity(std::size_t letters, std::size_t sites);

// The letters of the built-in bases, in the order their names are listed.
inline constexpr std::u32string_view kSpinLetters = U"Iz+-xy";
inline constexpr std::u32string_view kFermionLetters = U"Inz+-xy";
inline constexpr std::u32string_view kBosonLetters = U"Inz+-";

// The request names of letters: "identity", "number", "z", "raising",
// "lowering", "x", "y", and "custom:<letter>" for any other.
std::vector<std::string> local_operator_names(std::u32string_view letters);

// InvalidOperator "<letter>; this basis accepts [names]" (the names bounded
// as every list a message shows). Kept out of line: the letter loops call it
// only to fail.
[[noreturn]] void throw_unknown_letter(char32_t letter, std::u32string_view accepted);

// InvalidOperator "<text>; this basis accepts [names]" for an operator text
// holding a letter outside `accepted`.
[[noreturn]] void throw_unknown_text(std::string_view text, std::u32string_view accepted);

// InvalidOperator "<text>; the built-in bases accept [names]" for a text
// holding a letter that no built-in basis knows.
[[noreturn]] void throw_unknown_builtin_text(std::string_view text);

// Net particle-number change of a text; absent when an 'x' or 'y' comes
// before any unknown letter.
std::optional<std::int32_t> operator_number_change(std::string_view text);

// Whether a text of letters I, n, z, +, - (one per entry of `sites`) is the
// zero operator because on some site its ladder letters, acting right to
// left, step past the `levels` local values of every state (two raisings of
// one spin one-half or orbital, say). Only the ladder letters are read; any
// other text, or one whose length is not that of `sites`, answers false.
bool ladder_part_vanishes(std::string_view text, std::span<const std::uint64_t> sites, std::uint64_t levels);

// All possible total changes, ascending and distinct.
std::vector<std::int32_t> operator_number_changes(std::string_view text);

// Whether a text keeps a chain inside its selected counts: `single` is one
// selected count, `sectors` an ascending list, neither means unrestricted.
bool sector_union_preserved(std::string_view text, std::optional<std::uint64_t> single,
                            const std::optional<std::vector<std::uint64_t>>& sectors, std::uint64_t maximum);

}  // namespace talvo
