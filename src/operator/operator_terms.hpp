#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "basis/basis.hpp"
#include "basis/operator_letters.hpp"
#include "core/small_vector.hpp"
#include "operator/storage.hpp"

namespace talvo {

// One site-local operator. The named kinds carry their fixed letter; a custom
// operator carries any single character except the species separator '|'.
class LocalOperator {
 public:
  enum class Kind : std::uint8_t { Identity, Number, Z, Raising, Lowering, X, Y, Custom };

  constexpr LocalOperator() noexcept = default;
  static constexpr LocalOperator identity() noexcept { return LocalOperator(Kind::Identity, U'I'); }
  static constexpr LocalOperator number() noexcept { return LocalOperator(Kind::Number, U'n'); }
  static constexpr LocalOperator z() noexcept { return LocalOperator(Kind::Z, U'z'); }
  static constexpr LocalOperator raising() noexcept { return LocalOperator(Kind::Raising, U'+'); }
  static constexpr LocalOperator lowering() noexcept { return LocalOperator(Kind::Lowering, U'-'); }
  static constexpr LocalOperator x() noexcept { return LocalOperator(Kind::X, U'x'); }
  static constexpr LocalOperator y() noexcept { return LocalOperator(Kind::Y, U'y'); }
  // Any character; '|' is refused when a product is built from it.
  static constexpr LocalOperator custom(char32_t letter) noexcept {
    return LocalOperator(Kind::Custom, letter);
  }
  // The named operator of that letter, else a custom one.
  static constexpr LocalOperator from_letter(char32_t letter) noexcept {
    switch (letter) {
      case U'I':
        return identity();
      case U'n':
        return number();
      case U'z':
        return z();
      case U'+':
        return raising();
      case U'-':
        return lowering();
      case U'x':
        return x();
      case U'y':
        return y();
      default:
        return custom(letter);
    }
  }

  constexpr Kind kind() const noexcept { return kind_; }
  // The operator's one-character letter.
  constexpr char32_t symbol() const noexcept { return symbol_; }

  friend constexpr bool operator==(const LocalOperator&, const LocalOperator&) = default;

 private:
  constexpr LocalOperator(Kind kind, char32_t symbol) noexcept : kind_(kind), symbol_(symbol) {}
  Kind kind_ = Kind::Identity;
  char32_t symbol_ = U'I';
};

using LocalOperators = SmallVector<LocalOperator, 8>;
using SpeciesSplits = SmallVector<std::uint64_t, 4>;

// A product of site-local operators, immutable once built: its letters, the
// species boundaries between them and the display text with one '|' per
// boundary ("+|-" for "+-" split at 1).
class OpProduct {
 public:
  // InvalidOperator for a custom '|' letter, or boundaries that exceed the
  // arity or decrease. A product of no letters is the identity.
  static OpProduct with_splits(LocalOperators local_operators, SpeciesSplits splits);
  static OpProduct with_splits(LocalOperators local_operators, std::optional<std::uint64_t> split);
  // Letters of a text in order, each '|' a boundary before the next letter
  // ("+|-" is "+-" split at 1); the same checks.
  static OpProduct from_text(std::string_view text);

  const LocalOperators& local_operators() const noexcept { return local_operators_; }
  const LetterSequence& symbols() const noexcept { return symbols_; }
  const SpeciesSplits& splits() const noexcept { return splits_; }
  const std::string& text() const noexcept { return text_; }
  // The boundary when there is exactly one.
  std::optional<std::uint64_t> single_split() const noexcept { return single_split_; }
  std::size_t arity() const noexcept { return local_operators_.size(); }

 private:
  OpProduct() = default;
  static OpProduct build(LocalOperators local_operators, SpeciesSplits splits,
                         std::optional<std::uint64_t> single);

  LocalOperators local_operators_;
  LetterSequence symbols_;
  SpeciesSplits splits_;
  std::string text_;
  std::optional<std::uint64_t> single_split_;
};

// One placement of a product: the i-th letter acts on sites[i].
struct Coupling {
  std::vector<std::uint64_t> sites;
  Complex coefficient;
};

// SiteOutOfRange (entry, length) for the first entry at or past the
// permutation's length, "site E is outside the n sites that
// `site_permutation` [...] relabels: ...", then InvalidOptions "site
// permutation must be bijective" when an entry repeats. With the lattice's
// site count the text says what permutation the lattice takes.
void check_site_permutation(std::span<const std::uint64_t> permutation,
                            std::optional<std::uint64_t> lattice_sites = std::nullopt);

// SiteOutOfRange (site, length) for a term's site at or past the
// permutation's length, in the words of check_site_permutation.
[[noreturn]] void refuse_site_past_permutation(std::uint64_t site, std::span<const std::uint64_t> permutation,
                                               std::optional<std::uint64_t> lattice_sites);

// One term: a product and the couplings that place it on the lattice.

class OperatorSpec {
 public:
  // InvalidCoupling when a coupling's site count differs from the arity or
  // its coefficient is not finite (the first failing coupling decides).
  static OperatorSpec from_product(OpProduct product, std::vector<Coupling> couplings);

  // The term with every site s replaced by permutation[s]. SiteOutOfRange for
  // an entry or a site at or past the permutation's length, InvalidOptions
  // when the permutation repeats an entry. Only the first `leading` sites of
  // each coupling are relabelled (a photon basis's matter sites).
  OperatorSpec with_site_permutation(std::span<const std::uint64_t> permutation,
                                     std::size_t leading = static_cast<std::size_t>(-1),
                                     std::optional<std::uint64_t> lattice_sites = std::nullopt) const;

  const OpProduct& product() const noexcept { return product_; }
  const std::vector<Coupling>& couplings() const noexcept { return couplings_; }
  const LetterSequence& symbols() const noexcept { return product_.symbols(); }
  // The letters as the basis visitors take them, already split.
  PreparsedTerm preparsed() const noexcept {
    const auto single = product_.single_split();
    return PreparsedTerm{product_.text(), product_.symbols(), single.has_value(),
                         static_cast<std::size_t>(single.value_or(0))};
  }

 private:
  OperatorSpec(OpProduct product, std::vector<Coupling> couplings)
      : product_(std::move(product)), couplings_(std::move(couplings)) {}
  static void check_couplings(const OpProduct& product, const std::vector<Coupling>& couplings);

  OpProduct product_;
  std::vector<Coupling> couplings_;
};

// A coupling of a term as messages name it: the product's letters quoted,
// then its sites, `"+|-" on sites [0, 1]` (the first kShownListItems sites
// of a longer list, then "... (N in all)").
std::string describe_coupling(const OperatorSpec& term, const Coupling& coupling);

}  // namespace talvo
