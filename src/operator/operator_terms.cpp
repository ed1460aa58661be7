/*
 * Builds validated operator products and the terms that place them on lattice sites, and words the
 * errors for input it refuses. Text is cut at each '|' into letters and boundary positions, which
 * pass through with_splits for checking and then build, the one step that fills a product. A term
 * pairs such a product with couplings whose site counts must match its arity, so check_couplings
 * runs before a term is constructed. Relabelling sites validates the permutation first, then works
 * on a copy of the couplings and returns a new term.
 */
#include "operator/operator_terms.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/complex.hpp"
#include "core/quoted_text.hpp"
#include "core/utf8.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

namespace {

// Separator letters are refused before any boundary is read. A product of
// no letters is the identity (every basis applies its letters one by one).
void check_letters(const LocalOperators& local_operators) {
  // A '|' letter could not be told apart from a boundary in the text that build writes, and
  // LocalOperator::custom accepts it without complaint.
  for (const LocalOperator& op : local_operators) {
    if (op.symbol() == U'|') {
      throw TalvoError::invalid_operator("the species separator is not a local operator");
    }
  }
}

constexpr const char* kBoundaries = "operator factor boundaries must be ordered within the product arity";

std::string factors(std::uint64_t arity) {
  return std::to_string(arity) + (arity == 1 ? " factor" : " factors");
}

// A boundary beyond the product: `which` names it ("`split` 3",
// "`splits` entry 1, 3,").
[[noreturn]] void refuse_beyond(const std::string& which, std::uint64_t arity) {
  throw TalvoError::invalid_operator(std::string(kBoundaries) + "; " + which +
                                     " is beyond the product's length, " + factors(arity) +
                                     " in `local`: a boundary counts the factors before it, 0 to " +
                                     std::to_string(arity));
}

}  // namespace

OpProduct OpProduct::with_splits(LocalOperators local_operators, SpeciesSplits splits) {
  check_letters(local_operators);
  const std::uint64_t arity = local_operators.size();
  // The range check covers the whole list before the order check starts, so with two factors the
  // boundaries 1, 0, 3 are reported for the 3, not for the 0.
  for (std::size_t k = 0; k < splits.size(); ++k) {
    if (splits[k] > arity)
      refuse_beyond("`splits` entry " + std::to_string(k) + ", " + std::to_string(splits[k]) + ",", arity);
  }
  for (std::size_t k = 1; k < splits.size(); ++k) {
    // Equal neighbours pass: a repeated boundary marks a species with no letters, and the text
    // then shows "||".
    if (splits[k] < splits[k - 1]) {
      throw TalvoError::invalid_operator(std::string(kBoundaries) + "; `splits` entry " + std::to_string(k) +
                                         ", " + std::to_string(splits[k]) + ", is below the entry before it, " +
                                         std::to_string(splits[k - 1]) + ": give the boundaries in ascending order");
    }
  }
  // Stays empty for no boundary and for two or more, so single_split() has a value only when the
  // split is unique.
  std::optional<std::uint64_t> single;
  if (splits.size() == 1) single = splits[0];
  return build(std::move(local_operators), std::move(splits), single);
}

OpProduct OpProduct::with_splits(LocalOperators local_operators, std::optional<std::uint64_t> split) {
  check_letters(local_operators);
  // Checked here although the other overload checks the range too, so that the message names
  // `split`, the argument the caller gave, and not an entry of `splits`.
  if (split && *split > local_operators.size())
    refuse_beyond("`split` " + std::to_string(*split), local_operators.size());
  SpeciesSplits splits;
  if (split) splits.push_back(*split);
  return with_splits(std::move(local_operators), std::move(splits));
}

OpProduct OpProduct::from_text(std::string_view text) {
  LocalOperators ops;
  SpeciesSplits splits;
  // Decode by the same rules as the bases: the text without separators gives
  // the letters, each prefix up to a separator the boundary's position.
  std::size_t start = 0;
  while (true) {
    // A byte search is enough: in UTF-8 the bytes of a multibyte character are all 0x80 or above,
    // so none of them equals '|'.
    const std::size_t bar = text.find('|', start);
    const std::string_view piece =
        text.substr(start, bar == std::string_view::npos ? text.npos : bar - start);
    const LetterSequence letters = operator_chars(piece, letters_before_separator(piece));
    for (char32_t c : letters) ops.push_back(LocalOperator::from_letter(c));
    if (bar == std::string_view::npos) break;
    // The boundary counts letters, not bytes, so multibyte letters do not shift it. For "+|-" one
    // letter has been read at the bar, which gives boundary 1. A bar at the end takes one more
    // pass with an empty piece and leaves a boundary equal to the arity.
    splits.push_back(ops.size());
    start = bar + 1;
  }
  return with_splits(std::move(ops), std::move(splits));
}

// Relies on boundaries that are ascending and at most the arity: b only moves forward, so a
// boundary out of order would block itself and those after it from the text.
OpProduct OpProduct::build(LocalOperators local_operators, SpeciesSplits splits,
                           std::optional<std::uint64_t> single) {
  OpProduct product;
  const std::size_t arity = local_operators.size();
  std::string text;
  text.reserve(arity + splits.size());
  std::size_t b = 0;
  // Runs one step past the last letter so that a boundary equal to the arity is still written, as
  // in "+-|" for boundary 2.
  for (std::size_t p = 0; p <= arity; ++p) {
    // A loop rather than a single test, because several boundaries may share one position.
    while (b < splits.size() && splits[b] == p) {
      text.push_back('|');
      ++b;
    }
    if (p < arity) {
      const char32_t symbol = local_operators[p].symbol();
      product.symbols_.push_back(symbol);
      if (symbol < 0x80) {
        text.push_back(static_cast<char>(symbol));
      } else {
        text += utf8_text(symbol);
      }
    }
  }
  product.local_operators_ = std::move(local_operators);
  product.splits_ = std::move(splits);
  product.text_ = std::move(text);
  product.single_split_ = single;
  return product;
}

// Both ways of making a term pass through here. A product of no letters accepts only couplings
// with an empty site list.
void OperatorSpec::check_couplings(const OpProduct& product, const std::vector<Coupling>& couplings) {
  const std::size_t arity = product.arity();
  for (const Coupling& c : couplings) {
    if (c.sites.size() != arity) {
      throw TalvoError::invalid_coupling("operator " + quoted_text(product.text()) + " has arity " +
                                         std::to_string(arity) + ", but a coupling has " +
                                         std::to_string(c.sites.size()) + " sites");
    }
    if (!finite(c.coefficient)) {
      throw TalvoError::invalid_coupling("coupling coefficients must be finite");
    }
  }
}

OperatorSpec OperatorSpec::from_product(OpProduct product, std::vector<Coupling> couplings) {
  check_couplings(product, couplings);
  return OperatorSpec(std::move(product), std::move(couplings));
}

namespace {

// "[a, b, ...]": the first kShownListItems numbers, then ", ... (N in all)".
std::string shown_numbers(std::span<const std::uint64_t> numbers) {
  std::string out = "[";
  const std::size_t n = numbers.size();
  for (std::size_t i = 0; i < n && i < kShownListItems; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(numbers[i]);
  }
  if (n > kShownListItems) out += ", ... (" + std::to_string(n) + " in all)";
  return out + "]";
}

std::string site_count(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " site" : " sites"); }

// A site the permutation does not reach: the permutation's own sites and the
// lattice's are named apart, with the permutation the lattice takes.
[[noreturn]] void refuse_permutation_site(std::uint64_t site, std::span<const std::uint64_t> permutation,
                                          std::optional<std::uint64_t> lattice_sites, bool entry) {
  const std::uint64_t n = permutation.size();
  std::string text = "site " + std::to_string(site) + " is outside the " + site_count(n) +
                     " that `site_permutation` " + shown_numbers(permutation) + " relabels";
  text += entry ? ": a permutation of n sites holds each of 0 to n - 1 once"
                : ", and a term acts on it: the permutation relabels every site a term acts on";
  // The test for zero keeps the subtraction below from wrapping round to the largest unsigned
  // value.
  if (lattice_sites && *lattice_sites > 0) {
    text += "; the lattice has " + site_count(*lattice_sites) + ": give a permutation of 0 to " +
            std::to_string(*lattice_sites - 1);
  }
  throw TalvoError::site_out_of_range(site, n, std::move(text));
}

}  // namespace

void refuse_site_past_permutation(std::uint64_t site, std::span<const std::uint64_t> permutation,
                                  std::optional<std::uint64_t> lattice_sites) {
  refuse_permutation_site(site, permutation, lattice_sites, false);
}

void check_site_permutation(std::span<const std::uint64_t> permutation,
                            std::optional<std::uint64_t> lattice_sites) {
  const std::uint64_t n = permutation.size();
  for (std::uint64_t entry : permutation) {
    // Must finish before the repeat check, which uses each entry as an index into a bitmap of n
    // flags.
    if (entry >= n) refuse_permutation_site(entry, permutation, lattice_sites, true);
  }
  // Every entry is below n, so a bitmap finds a repeat.
  std::vector<bool> hit(n, false);
  for (std::uint64_t entry : permutation) {
    // With n entries below n and no repeat, each site from 0 to n - 1 appears exactly once. In [0,
    // 2, 2] the range check passes and the last entry finds its flag already set. An empty
    // permutation passes.
    if (hit[entry]) throw TalvoError::invalid_options("site permutation must be bijective");
    hit[entry] = true;
  }
}

OperatorSpec OperatorSpec::with_site_permutation(std::span<const std::uint64_t> permutation,
                                                 std::size_t leading,
                                                 std::optional<std::uint64_t> lattice_sites) const {
  check_site_permutation(permutation, lattice_sites);
  const std::uint64_t n = permutation.size();
  std::vector<Coupling> couplings = couplings_;
  for (Coupling& c : couplings) {
    // The default `leading` is the largest size, so the minimum then selects all sites of the
    // coupling.
    const std::size_t count = std::min(leading, c.sites.size());
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t& s = c.sites[i];
      // The permutation may be valid yet shorter than the sites a term uses, so this guards the
      // lookup below. Sites from `leading` on are neither checked nor changed.
      if (s >= n) refuse_site_past_permutation(s, permutation, lattice_sites);
      // With permutation [2, 0, 1], sites [0, 1] become [2, 0], or [2, 1] when `leading` is 1. The
      // order of the sites is kept, so the i-th letter still acts on the i-th site.
      s = permutation[s];
    }
  }
  check_couplings(product_, couplings);
  return OperatorSpec(product_, std::move(couplings));
}

std::string describe_coupling(const OperatorSpec& term, const Coupling& coupling) {
  return quoted_text(term.product().text()) + " on sites " + shown_numbers(coupling.sites);
}

}  // namespace talvo
