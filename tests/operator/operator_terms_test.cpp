/*
 * Checks how a product of local operators keeps its species boundaries, how it is written as text
 * and read back, and which couplings and site relabellings a term accepts. OpProduct::with_splits
 * joins the factors with their boundaries, and text() shows each boundary as a vertical bar that
 * from_text reads again. OperatorSpec::from_product attaches couplings to such a product, and
 * with_site_permutation derives a relabelled term from it. Refusals are checked by error kind and
 * by messages that name the offending entry.
 */
#include "operator/operator_terms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "error/talvo_error.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::expect_error;

LocalOperators plus_minus() { return {LocalOperator::raising(), LocalOperator::lowering()}; }

TEST(OpProduct, TextsAndSingleBoundary) {
  struct Case {
    SpeciesSplits splits;
    const char* text;
    // What single_split() must return: the boundary if there is exactly one, and nothing for none
    // or several.
    std::optional<std::uint64_t> single;
  };
  // A boundary counts the factors before it, so 0 puts the bar in front, 1 between the two letters
  // and 2 at the end. Equal boundaries are allowed and enclose an empty species, as in "+||-".
  const Case cases[] = {
      {{}, "+-", std::nullopt},
      {{1}, "+|-", 1},
      {{0}, "|+-", 0},
      {{2}, "+-|", 2},
      {{1, 1}, "+||-", std::nullopt},
      {{0, 2}, "|+-|", std::nullopt},
  };
  for (const Case& c : cases) {
    const OpProduct p = OpProduct::with_splits(plus_minus(), c.splits);
    EXPECT_EQ(p.text(), c.text);
    EXPECT_EQ(p.single_split(), c.single) << c.text;
    EXPECT_EQ(p.arity(), 2u);
    ASSERT_EQ(p.symbols().size(), 2u);
    EXPECT_EQ(p.symbols()[0], U'+');
    EXPECT_EQ(p.symbols()[1], U'-');
    // Reading the text back gives the same product.
    const OpProduct again = OpProduct::from_text(c.text);
    EXPECT_EQ(again.text(), c.text);
    EXPECT_TRUE(again.splits() == p.splits());
  }
  // The overload taking an optional boundary must give the same product as a list with that one
  // entry.
  const OpProduct single = OpProduct::with_splits(plus_minus(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(single.text(), "+-|");
  EXPECT_EQ(single.single_split(), 2u);
}

TEST(OpProduct, LongProductsAndWideLetters) {
  LocalOperators nine;
  // Even positions hold x and odd ones z. Boundaries 4 and 9 then cut the nine letters into xzxz
  // and xzxzx, with a closing bar because 9 is the full length.
  for (int i = 0; i < 9; ++i) nine.push_back(i % 2 ? LocalOperator::z() : LocalOperator::x());
  const OpProduct p = OpProduct::with_splits(nine, SpeciesSplits{4, 9});
  EXPECT_EQ(p.text(), "xzxz|xzxzx|");
  EXPECT_EQ(p.local_operators().size(), 9u);
  EXPECT_EQ(p.local_operators()[8], LocalOperator::x());

  const OpProduct u =
      OpProduct::with_splits({LocalOperator::custom(U'\u00fc'), LocalOperator::number()}, SpeciesSplits{1});
  // The first letter takes two bytes in UTF-8, yet the boundary 1 falls after both of them,
  // because boundaries count factors and not bytes.
  EXPECT_EQ(u.text(), "\xc3\xbc|n");
  EXPECT_EQ(u.symbols()[0], U'\u00fc');
  EXPECT_EQ(u.local_operators()[0].kind(), LocalOperator::Kind::Custom);
  // A custom letter equal to a named one carries the same symbol.
  EXPECT_EQ(LocalOperator::custom(U'n').symbol(), LocalOperator::number().symbol());
}

TEST(OpProduct, Refusals) {
  const std::string order =
      "invalid or unregistered operator: operator factor boundaries must be ordered within the product arity";
  const auto I = ErrorKind::InvalidOperator;
  // A product of no letters is the identity; its boundaries are still read.
  const std::string beyond = " a boundary counts the factors before it, 0 to ";
  // The list {5, 1} is both out of range and out of order; the report names entry 0, the first one
  // at fault.
  expect_error([] { OpProduct::with_splits(LocalOperators{}, SpeciesSplits{5, 1}); }, I,
               order + "; `splits` entry 0, 5, is beyond the product's length, 0 factors in `local`:" + beyond +
                   "0");
  // Zero is within the range of an empty product, so this boundary is kept and written.
  EXPECT_EQ(OpProduct::with_splits(LocalOperators{}, SpeciesSplits{0}).text(), "|");
  EXPECT_EQ(OpProduct::from_text("").arity(), 0u);
  expect_error(
      [] {
        // Both the letter and the boundary 7 are invalid here, and the letter is the one reported.
        OpProduct::with_splits({LocalOperator::x(), LocalOperator::custom(U'|')}, SpeciesSplits{7});
      },
      I, "invalid or unregistered operator: the species separator is not a local operator");
  expect_error([] { OpProduct::with_splits(plus_minus(), SpeciesSplits{2, 1}); }, I,
               order + "; `splits` entry 1, 1, is below the entry before it, 2: give the boundaries in ascending "
                       "order");
  expect_error([] { OpProduct::with_splits(plus_minus(), SpeciesSplits{3}); }, I,
               order + "; `splits` entry 0, 3, is beyond the product's length, 2 factors in `local`:" +
                   beyond + "2");
  // Given as a single value, the boundary is called `split` in the message and has no entry
  // number.
  expect_error([] { OpProduct::with_splits(plus_minus(), std::optional<std::uint64_t>(3)); }, I,
               order + "; `split` 3 is beyond the product's length, 2 factors in `local`:" + beyond + "2");
}

TEST(OperatorSpec, CouplingChecks) {
  const OpProduct p = OpProduct::with_splits(plus_minus(), SpeciesSplits{});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto C = ErrorKind::InvalidCoupling;
  expect_error(
      [&] {
        // The first coupling fits the two factors and the second does not, so checking only the
        // first would let this pass.
        OperatorSpec::from_product(p, {{{0, 1}, {1, 0}}, {{0, 1, 2}, {1, 0}}});
      },
      C, "invalid coupling: operator \"+-\" has arity 2, but a coupling has 3 sites");
  // The site count is looked at before the coefficient.
  expect_error(
      [&] {
        OperatorSpec::from_product(p, {{{0}, {nan, 0}}});
      },
      C, "invalid coupling: operator \"+-\" has arity 2, but a coupling has 1 sites");
  expect_error(
      [&] {
        // One non-finite part is enough for a refusal, here the imaginary one.
        OperatorSpec::from_product(p, {{{0, 1}, {0, INFINITY}}});
      },
      C, "invalid coupling: coupling coefficients must be finite");
  // Quotes and backslashes in the text are escaped.
  const OpProduct q = OpProduct::with_splits({LocalOperator::custom(U'"')}, SpeciesSplits{});
  expect_error(
      [&] {
        OperatorSpec::from_product(q, {{{0, 1}, {1, 0}}});
      },
      C, "invalid coupling: operator \"\\\"\" has arity 1, but a coupling has 2 sites");
  // A term without couplings is valid.
  EXPECT_TRUE(OperatorSpec::from_product(p, {}).couplings().empty());
}

TEST(OperatorSpec, SitePermutation) {
  const OpProduct p = OpProduct::with_splits(plus_minus(), SpeciesSplits{1});
  // The second coupling uses site 1 twice, so the relabelling must change every occurrence.
  const OperatorSpec term = OperatorSpec::from_product(p, {{{0, 1}, {2, 0}}, {{1, 1}, {0, 3}}});
  const std::vector<std::uint64_t> swap{1, 0};
  // Swapping sites 0 and 1 turns [0, 1] into [1, 0] and [1, 1] into [0, 0]. Positions within a
  // coupling still match the factors, so the product, its boundary and the coefficients stay as
  // they were.
  const OperatorSpec moved = term.with_site_permutation(swap);
  EXPECT_EQ(moved.couplings()[0].sites, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(moved.couplings()[1].sites, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(moved.couplings()[1].coefficient, Complex(0, 3));
  EXPECT_EQ(moved.product().text(), "+|-");
  EXPECT_EQ(moved.product().single_split(), 1u);
  EXPECT_EQ(term.couplings()[0].sites, (std::vector<std::uint64_t>{0, 1}));  // unchanged

  // Both entries are in range but site 1 never appears, which is an options error. An entry beyond
  // the range, as in [0, 2] below, is a site error instead.
  expect_error(
      [&] {
        term.with_site_permutation(std::vector<std::uint64_t>{0, 0});
      },
      ErrorKind::InvalidOptions, "invalid options: site permutation must be bijective");
  expect_error(
      [&] {
        term.with_site_permutation(std::vector<std::uint64_t>{0, 2});
      },
      ErrorKind::SiteOutOfRange,
      "site 2 is outside the 2 sites that `site_permutation` [0, 2] relabels: a permutation of n sites holds "
      "each "
      "of 0 to n - 1 once");
  const OperatorSpec far = OperatorSpec::from_product(p, {{{5, 0}, {1, 0}}});
  // This is a proper permutation of three sites; it is refused only because the term acts on site
  // 5, which it does not cover.
  expect_error(
      [&] {
        far.with_site_permutation(std::vector<std::uint64_t>{2, 0, 1});
      },
      ErrorKind::SiteOutOfRange,
      "site 5 is outside the 3 sites that `site_permutation` [2, 0, 1] relabels, and a term acts on it: the "
      "permutation relabels every site a term acts on");
  expect_error(
      [&] { far.with_site_permutation(std::vector<std::uint64_t>{}); }, ErrorKind::SiteOutOfRange,
      "site 5 is outside the 0 sites that `site_permutation` [] relabels, and a term acts on it: the "
      "permutation relabels every site a term acts on");
  // With the lattice's site count the text says what permutation it takes;
  // a long permutation is shown by its first entries.
  std::vector<std::uint64_t> long_one(12);
  for (std::uint64_t i = 0; i < 12; ++i) long_one[i] = (i + 1) % 12;
  // The shift filled the list with 1 to 11 and then 0. Replacing that 0 by 12 puts one entry just
  // past the valid range of 0 to 11.
  long_one[11] = 12;
  expect_error(
      [&] { far.with_site_permutation(long_one, 1, 6); }, ErrorKind::SiteOutOfRange,
      "site 12 is outside the 12 sites that `site_permutation` [1, 2, 3, 4, 5, 6, 7, 8, ... (12 in all)] "
      "relabels: a permutation of n sites holds each of 0 to n - 1 once; the lattice has 6 sites: give a "
      "permutation of 0 to 5");
  // The same empty permutation that was refused above is accepted here, since no coupling names a
  // site.
  EXPECT_TRUE(OperatorSpec::from_product(p, {})
                  .with_site_permutation(std::vector<std::uint64_t>{})
                  .couplings()
                  .empty());
}

}  // namespace
}  // namespace talvo
