/*
 * Checks the sites and letters of every coupling against the structure of a basis, without
 * visiting states, and throws at the first one that does not fit. Each coupling descends through
 * the refuse_part overloads: wrappers are peeled off, and tensor and photon bases split the text
 * and hand each part its own share of the sites. The descent ends at a basis with its own site
 * count and letter set. A normal return does not vouch for the arity, because some mismatches just
 * end the descent.
 */
#include "operator/term_reach.hpp"

#include <concepts>
#include <string_view>

#include "basis/operator_letters.hpp"
#include "basis/packed_photon_basis.hpp"
#include "basis/packed_tensor_basis.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

namespace {

// The term being read: its whole text, and whether a letter no built-in
// basis knows is refused as the particle-conservation check refuses it.
struct Reading {
  // Stays whole while the text arguments shrink to parts, so a refusal deep inside a factor can
  // still quote the full term.
  std::string_view text;
  bool builtin_letters;
};

// A letter of a built-in basis outside `accepted`.
[[noreturn]] void refuse_builtin_letter(char32_t letter, std::u32string_view accepted, const Reading& reading) {
  // The fermion letters serve as the test for being known to some built-in basis; a letter found
  // only in another set would be refused here with the whole text.
  if (reading.builtin_letters && kFermionLetters.find(letter) == std::u32string_view::npos)
    throw_unknown_builtin_text(reading.text);
  throw_unknown_letter(letter, accepted);
}

// A chain whose every letter indexes its sites and is one of `accepted`,
// read from the last letter.
void refuse_chain_part(std::uint64_t sites, std::u32string_view accepted, std::string_view text, Sites at,
                       const Reading& reading) {
  const LetterSequence letters = operator_chars(text, at);
  // The test precedes the decrement, so three letters are read as 2, 1, 0 and an empty sequence is
  // not entered.
  for (std::size_t p = letters.size(); p-- > 0;) {
    // The site is tested before the letter, so a position wrong in both is reported for its site.
    if (at[p] >= sites) throw TalvoError::site_out_of_range(at[p], sites);
    if (accepted.find(letters[p]) == std::u32string_view::npos) refuse_builtin_letter(letters[p], accepted, reading);
  }
}

// Declared ahead because the tensor and photon overloads recurse into bases that only this
// template takes.
template <typename B>
void refuse_part(const B& basis, std::string_view text, Sites at, const Reading& reading);

void refuse_part(const PackedTensorBasis& basis, std::string_view text, Sites at, const Reading& reading) {
  const PackedTensorBasis::Parts parts = PackedTensorBasis::operator_factors(basis.factors().size(), text);
  std::size_t offset = 0;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::size_t letters = letters_before_separator(parts[k]);
    // Keeps the subspan below in range. With parts of two letters each and three sites, the first
    // part is checked on sites 0 and 1, then 2 + 2 > 3 ends the check.
    if (offset + letters > at.size()) return;  // an arity the walk refuses on every state
    if (letters > 0) refuse_part(basis.factors()[k], parts[k], at.subspan(offset, letters), reading);
    offset += letters;
  }
}

void refuse_part(const PackedPhotonBasis& basis, std::string_view text, Sites at, const Reading& reading) {
  const auto [matter_text, photon_text] = PackedPhotonBasis::operator_parts(text);
  const std::size_t matter = letters_before_separator(matter_text);
  const std::size_t photon = letters_before_separator(photon_text);
  // Exact equality makes first(matter) and last(photon) split the sites with no gap or overlap.
  if (matter + photon != at.size()) return;  // an arity the walk refuses on every state
  if (matter > 0) refuse_part(basis.matter(), matter_text, at.first(matter), reading);
  if (photon > 0) refuse_part(basis.photon_mode(), photon_text, at.last(photon), reading);
}

void refuse_part(const SpinfulFermionBasis1D& basis, std::string_view text, Sites at, const Reading& reading) {
  const LetterSequence letters = operator_chars(text, at);
  const bool separated = text.find('|') != std::string_view::npos;
  // For a basis of 4 sites, site 5 is accepted in a text without a separator, where the limit is
  // 8, and refused in one with a separator, where it is 4.
  const std::uint64_t sites = separated ? basis.sites() : 2 * basis.sites();
  for (std::size_t p = letters.size(); p-- > 0;) {
    if (at[p] >= sites) throw TalvoError::site_out_of_range(at[p], sites);
    if (kFermionLetters.find(letters[p]) == std::u32string_view::npos)
      refuse_builtin_letter(letters[p], kFermionLetters, reading);
  }
}

// The reading is unused because the basis itself decides which letters exist.
void refuse_part(const UserBasis& basis, std::string_view text, Sites at, const Reading&) {
  const LetterSequence letters = operator_chars(text, at);
  for (std::size_t p = letters.size(); p-- > 0;) {
    if (at[p] >= basis.sites()) throw TalvoError::site_out_of_range(at[p], basis.sites());
    if (basis.operator_for(letters[p]) == nullptr) basis.unknown_letter(letters[p]);
  }
}

// The overloads above must stay declared before this definition: argument-dependent lookup does
// not search the unnamed namespace, so a later one would be passed over for this template. A new
// basis type with neither inner() nor parent() falls to the last branch and is held to the fermion
// letters.
template <typename B>
void refuse_part(const B& basis, std::string_view text, Sites at, const Reading& reading) {
  if constexpr (std::same_as<B, PackedBasis> || std::same_as<B, WidePackedBasis>) {
    // The visit yields the concrete type, for which a matching non-template overload wins over
    // this template.
    basis.visit([&](const auto& b) { refuse_part(b, text, at, reading); });
  } else if constexpr (requires { basis.inner(); }) {
    refuse_part(basis.inner(), text, at, reading);
  } else if constexpr (requires { basis.parent(); }) {
    refuse_part(basis.parent(), text, at, reading);
  } else if constexpr (std::same_as<B, SpinBasis1D>) {
    refuse_chain_part(basis.sites(), kSpinLetters, text, at, reading);
  } else if constexpr (std::same_as<B, BosonBasis1D>) {
    refuse_chain_part(basis.sites(), kBosonLetters, text, at, reading);
  } else {
    // Spinless fermions and the wide spin chains take the fermion letters.
    refuse_chain_part(basis.sites(), kFermionLetters, text, at, reading);
  }
}

template <typename B>
void refuse_all(const B& basis, std::span<const OperatorSpec> terms, bool builtin_letters) {
  for (const OperatorSpec& term : terms) {
    const Reading reading{term.product().text(), builtin_letters};
    // A term without couplings is not checked at all, not even for its letters.
    for (const Coupling& coupling : term.couplings()) refuse_part(basis, reading.text, coupling.sites, reading);
  }
}

}  // namespace

void refuse_terms_off_lattice(const PackedBasis& basis, std::span<const OperatorSpec> terms, bool builtin_letters) {
  refuse_all(basis, terms, builtin_letters);
}

void refuse_terms_off_lattice(const WidePackedBasis& basis, std::span<const OperatorSpec> terms,
                              bool builtin_letters) {
  refuse_all(basis, terms, builtin_letters);
}

void refuse_terms_off_lattice(const UserBasis& basis, std::span<const OperatorSpec> terms) {
  // The flag has no effect here, since the UserBasis overload ignores the reading.
  refuse_all(basis, terms, false);
}

}  // namespace talvo
