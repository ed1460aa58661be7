/*
 * Exercises the code that decides whether a sum of operator terms keeps the particle number, and
 * the code that applies a sum between two number sectors without building a matrix. Texts with x
 * and y are first split into ladder parts, each with a fixed change in particle number. Parts with
 * equal text and sites are then added up, and the parts that survive are put to a predicate or
 * judged against a basis's selected sector. The tests follow that path: the splitting by
 * hand-written values, the summing against a brute-force map, and the sector shift against an
 * assembled matrix.
 */
#include "operator/particle_sector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <tuple>

#include "basis/spin_basis.hpp"
#include "basis/spinless_fermion_basis.hpp"
#include "operator/model_terms.hpp"
#include "operator/operator_builder.hpp"

namespace talvo {
namespace {

using testing::expect_error;
using testing::term;

TEST(ParticleSector, ComponentsOfXAndY) {
  const auto xy = definite_number_change_components("xy");
  ASSERT_EQ(xy.size(), 4u);
  const char* texts[] = {"++", "+-", "-+", "--"};
  // With x = (+) + (-) and y = -i(+) + i(-), a part's coefficient is the product of its letters'
  // factors: "+-" takes 1 from x and i from y, giving i. The first letter varies slowest and +
  // comes before -.
  const Complex coefficients[] = {{0, -1}, {0, 1}, {0, -1}, {0, 1}};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(xy[k].text, texts[k]);
    EXPECT_EQ(xy[k].coefficient, coefficients[k]);
    EXPECT_EQ(xy[k].expanded_letters, 2u);
  }
  // The separator stays in its place in every part and does not count as a letter to expand, so
  // two letters still give four parts.
  const auto split = definite_number_change_components("x|y");
  ASSERT_EQ(split.size(), 4u);
  EXPECT_EQ(split[0].text, "+|+");
  EXPECT_EQ(split[3].text, "-|-");
  // A text without x or y comes back as a single part with coefficient 1, so callers need no
  // separate path for it.
  const auto plain = definite_number_change_components("nz+-I");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].text, "nz+-I");
  EXPECT_EQ(plain[0].coefficient, Complex(1, 0));
  EXPECT_EQ(plain[0].expanded_letters, 0u);

  // The two bytes of the non-ASCII character must reach the message unchanged. The z that follows
  // is not a hex digit, so it ends the escape.
  expect_error([] { definite_number_change_components("x\xc3\xbcz"); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: x\xc3\xbcz"
               "; the built-in bases accept [\"identity\", \"number\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
  // Each x or y doubles the parts: beyond twenty letters the test refuses.
  EXPECT_EQ(definite_number_change_components(std::string(12, 'x')).size(), 4096u);
  // Twelve letters above give 2^12 = 4096 parts; twenty-one would give 2^21 = 2097152, and the
  // refusal must name the text and the limit.
  expect_error([] { definite_number_change_components(std::string(21, 'y')); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: \"" + std::string(21, 'y') +
                   "\" has more than 20 x or y letters to expand into particle-number parts");
}

TEST(ParticleSector, CancellationDecides) {
  const SpinBasis1D basis = SpinBasisBuilder(4, 1).up(2).build();
  const SpinlessFermionBasis1D fermions = SpinlessFermionBasisBuilder(4).particles(2).build();
  const Coupling b01{{0, 1}, 1.0};
  const Coupling b10{{1, 0}, 1.0};
  struct Case {
    std::vector<OperatorSpec> terms;
    // Expected answer for the spin basis, and for the fermions too unless the next field overrides
    // it.
    bool preserved;
    // Where the fermions' x and y (x = c+ + c, y = i c+ - i c) decide
    // otherwise than the spins' (x = (+ + -)/2, y = (-i(+) + i(-))/2).
    std::optional<bool> fermions = std::nullopt;
  };
  // The first two rows differ only in the sign of yy. In the spins' ladder letters xx is (++ + +-
  // + -+ + --)/4 and yy is (-++ + +- + -+ - --)/4. Their sum leaves (+- + -+)/2, which keeps the
  // number, while their difference leaves (++ + --)/2, which changes it by two.
  const std::vector<Case> cases = {
      {{term("xx", {b01}), term("yy", {b01})}, true},
      {{term("xx", {b01}), term("yy", {{{0, 1}, -1.0}})}, false},
      {{term("x", {{{0}, 1.0}})}, false},
      // Parts of x and y meet explicit ladder letters, each basis writing
      // x and y in its own ladder letters: xx - yy is (++ + --)/2 for
      // spins, 2(++ + --) for fermions.
      {{term("xx", {b01}), term("yy", {{{0, 1}, -1.0}}), term("++", {{{0, 1}, -2.0}}),
        term("--", {{{0, 1}, -2.0}})},
       false,
       true},
      {{term("xx", {b01}), term("yy", {{{0, 1}, -1.0}}), term("++", {{{0, 1}, -0.5}}),
        term("--", {{{0, 1}, -0.5}})},
       true,
       false},
      {{term("x", {{{0}, 1.0}}), term("+", {{{0}, -0.5}}), term("-", {{{0}, -0.5}})}, true, false},
      {{term("y", {{{2}, 1.0}}), term("+", {{{2}, Complex(0, -1)}}), term("-", {{{2}, Complex(0, 1)}})},
       false,
       true},
      // Sites are compared as written.
      {{term("xx", {b01}), term("xx", {{{1, 0}, -1.0}})}, false},
      {{term("xy", {b01}), term("yx", {b01}), term("xy", {{{0, 1}, -1.0}}), term("yx", {{{0, 1}, -1.0}})},
       true},
      // Parts of different texts meet when their letters agree: "++" of
      // x+ and +x cancels, "-+" and "+-" remain.
      {{term("x+", {b01}), term("+x", {{{0, 1}, -1.0}})}, true},
      {{term("x+", {b01}), term("+x", {b01})}, false},
      {{term("q", {})}, true},
      {{}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(operator_sum_preserves_particle_sector(basis, std::span<const OperatorSpec>(c.terms)),
              c.preserved);
    EXPECT_EQ(operator_sum_preserves_particle_sector(fermions, std::span<const OperatorSpec>(c.terms)),
              c.fermions.value_or(c.preserved));
  }
  // The "q" row of the table has no couplings and passes, whereas this unknown letter comes with a
  // coupling and is refused.
  const std::vector<OperatorSpec> custom{term("zq", {{{0, 1}, 1.0}})};
  expect_error([&] { operator_sum_preserves_particle_sector(basis, std::span<const OperatorSpec>(custom)); },
               ErrorKind::InvalidOperator, "invalid or unregistered operator: zq"
               "; the built-in bases accept [\"identity\", \"number\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
  // Without a selected sector every part passes.
  const SpinBasis1D free = SpinBasisBuilder(4, 1).build();
  const std::vector<OperatorSpec> lone{term("x", {{{0}, 1.0}})};
  EXPECT_TRUE(operator_sum_preserves_particle_sector(free, std::span<const OperatorSpec>(lone)));
}

// The parts asked about are the keys whose sums survive when every part of
// every term and coupling is added up by (text, sites), x and y written as
// (+) + (-) and -i(+) + i(-) where no basis weighs them.
TEST(ParticleSector, AskedPartsAreTheSurvivingSums) {
  using Asked = std::vector<std::pair<std::string, std::vector<std::uint64_t>>>;
  // Adds every part under its (text, sites) key without any shortcut, so the result depends only
  // on the splitting checked in the first test.
  const auto reference = [](const std::vector<OperatorSpec>& terms) {
    std::map<std::pair<std::string, std::vector<std::uint64_t>>, Complex> sums;
    for (const OperatorSpec& t : terms)
      for (const Coupling& c : t.couplings())
        for (const auto& part : definite_number_change_components(t.product().text()))
          sums[{part.text, c.sites}] += part.coefficient * c.coefficient;
    Asked kept;
    // The coefficients drawn below are multiples of 1/2 and the part factors are powers of i, so a
    // sum is either exactly zero or at least 0.5 in size. The 2^-52 threshold therefore never has
    // to judge a borderline value.
    for (const auto& [key, sum] : sums)
      if (std::hypot(sum.real(), sum.imag()) > 0x1p-52) kept.emplace_back(key.first, key.second);
    std::sort(kept.begin(), kept.end());
    return kept;
  };
  std::mt19937_64 random(7);
  // The engine has a fixed seed and the draw is a plain remainder, so every run sees the same
  // sums. The argument must not be zero; the result lies in 0 to n - 1.
  const auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(random() % n); };
  const Complex coefficients[] = {1.0, -1.0, Complex(0, 1), Complex(0, -1), 0.5, -0.5};
  // (0, 1) and (1, 0) are different keys. With only three tuples, terms often meet on the same key
  // and cancel.
  const std::vector<std::vector<std::uint64_t>> tuples2 = {{0, 1}, {1, 0}, {2, 3}};
  const std::string letters = "xy+-znI";
  for (int sum = 0; sum < 300; ++sum) {
    std::vector<OperatorSpec> terms;
    const bool long_texts = sum % 5 == 0;  // 26 letters: the parts are sorted, not tabled
    for (std::uint64_t t = 0, n = 1 + pick(6); t < n; ++t) {
      std::string text;
      if (long_texts) {
        text.assign(26, '+');
        // Only the first four letters, x, y, + and -, are drawn here. At most three positions
        // change, so a long text splits into at most eight parts.
        for (int j = 0; j < 3; ++j) text[pick(26)] = letters[pick(4)];
      } else {
        const char first = letters[pick(letters.size())];
        const char second = letters[pick(letters.size())];
        text = pick(3) == 0 ? std::string{first, '|', second} : std::string{first, second};
      }
      std::vector<Coupling> couplings;
      // The count may be zero, which leaves a term that contributes no part at all.
      for (std::uint64_t c = 0, m = pick(4); c < m; ++c) {
        std::vector<std::uint64_t> sites = tuples2[pick(tuples2.size())];
        if (long_texts) {
          // A coupling needs one site per letter. The first two sites stay as drawn and the other
          // 24 become 4 to 27, so long terms collide on the same keys as short ones would.
          sites.resize(26);
          std::iota(sites.begin() + 2, sites.end(), 4);
        }
        couplings.push_back({sites, coefficients[pick(6)]});
      }
      terms.push_back(term(text, couplings));
    }
    Asked asked;
    // The predicate accepts everything, so the call has to go through all surviving parts and
    // return true.
    EXPECT_TRUE(
        all_sector_parts_pass(std::span<const OperatorSpec>(terms), [&](std::string_view text, Sites s) {
          asked.emplace_back(std::string(text), std::vector<std::uint64_t>(s.begin(), s.end()));
          return true;
        }));
    // The order of asking is left open, but a part asked twice or missed still makes the lists
    // differ.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, reference(terms)) << "sum " << sum;
  }
  // The first refused part ends the test.
  const std::vector<OperatorSpec> three{term("x", {{{0}, 1.0}, {{1}, 1.0}, {{2}, 1.0}})};
  // Three couplings of x give six surviving parts, so a count of one shows that the walk stops at
  // the first refusal.
  int calls = 0;
  EXPECT_FALSE(all_sector_parts_pass(std::span<const OperatorSpec>(three), [&](std::string_view, Sites) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

// The sector shift agrees with the matrix the builder assembles between the
// same bases.
TEST(ParticleSector, SectorShiftMatchesTheBuiltMatrix) {
  const SpinlessFermionBasis1D two = SpinlessFermionBasisBuilder(6).particles(2).build();
  const SpinlessFermionBasis1D three = SpinlessFermionBasisBuilder(6).particles(3).build();
  // The first two terms add one particle and lead from two to three. The "-" term leads to one
  // particle, which has no row in the target, so it must add nothing.
  const std::vector<OperatorSpec> terms{term("+", {{{0}, 1.0}, {{3}, Complex(0, 0.5)}}),
                                        term("+-+", {{{1, 2, 4}, -0.75}}), term("-", {{{5}, 2.0}})};
  // The matrix has 20 rows and 15 columns, and its terms change the particle number, so both
  // checks are switched off.
  const Operator m = OperatorBuilder<SpinlessFermionBasis1D>(two, three)
                         .terms(terms)
                         .hermiticity(false)
                         .particle_conservation(false)
                         .build(MatrixFormat::Csr);
  std::vector<Complex> x(two.len());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = Complex(std::cos(1.0 + i), 0.25 * i);
  std::vector<Complex> expected(three.len());
  m.apply(x, expected);
  // The nonzero start value shows that the shift overwrites its output instead of adding to it.
  std::vector<Complex> y(three.len(), Complex(9, 9));
  apply_sector_shift(two, three, std::span<const OperatorSpec>(terms), x, y);
  testing::expect_dense_near(y, expected, 1e-14);

  // Reuses the filled output: a zero input must still clear every entry.
  std::vector<Complex> zeros(two.len(), Complex(0, 0));
  apply_sector_shift(two, three, std::span<const OperatorSpec>(terms), zeros, y);
  EXPECT_EQ(y, std::vector<Complex>(three.len(), Complex(0, 0)));

  std::vector<Complex> kept(three.len(), Complex(7, 0));
  expect_error(
      [&] {
        // Only 3 of the 15 source amplitudes are passed. The lengths have to be checked before
        // anything is written, as the untouched output below confirms.
        apply_sector_shift(two, three, std::span<const OperatorSpec>(terms), std::span(x).first(3), kept);
      },
      ErrorKind::DimensionMismatch,
      "dimension mismatch: sector-shift state dimensions do not match source and target bases");
  EXPECT_EQ(kept, std::vector<Complex>(three.len(), Complex(7, 0)));
}

}  // namespace
}  // namespace talvo
