/*
 * Exercises a basis of bosons on a chain, in which a state is one integer whose base-d digits are
 * the site occupations, site 0 being the lowest digit. A builder takes the lattice size, the local
 * dimension and optional limits on the total particle number, and refuses bad input when build()
 * runs. The tests go from state lists and their indices, through operator strings acting on a
 * single state, to a hopping matrix that the shared helpers assemble and diagonalise. Each test
 * builds its own bases, so they can run in any order.
 */
#include "basis/boson_basis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "basis/chain_test_support.hpp"

namespace talvo {
namespace {

using testing::expect_error;
using testing::expect_term_images;
using testing::TermCase;

// One row of the dimension table. An empty optional means the matching builder call is skipped,
// which leaves the total free; no row sets both limits.
struct DimensionCase {
  std::uint64_t sites, d;
  std::optional<std::uint64_t> particles;
  std::optional<SectorList> sectors;
  std::uint64_t expected;
};

TEST(BosonBasis, DimensionsOrderAndIndices) {
  // The sector rows count by hand: {3, 1, 3} on four two-level sites gives C(4,1) + C(4,3) = 8, so
  // the repeated 3 counts once, and {0, 15} on five sites with d = 4 keeps just the empty and the
  // full lattice.
  const DimensionCase cases[] = {
      {8, 9, 8, std::nullopt, 6435},  // no cutoff: binomial(15, 7)
      {8, 3, 8, std::nullopt, 1107},  // local dimension 3
      {3, 3, 2, std::nullopt, 6},
      {3, 3, 6, std::nullopt, 1},  // exactly the capacity
      {2, 3, std::nullopt, std::nullopt, 9},
      {4, 2, std::nullopt, SectorList{3, 1, 3}, 8},
      {1, 1, std::nullopt, std::nullopt, 1},
      {5, 4, std::nullopt, SectorList{0, 15}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sites << " sites, d=" << c.d);
    BosonBasisBuilder builder(c.sites, c.d);
    if (c.particles) builder = std::move(builder).particles(*c.particles);
    if (c.sectors) builder = std::move(builder).particle_sectors(*c.sectors);
    const BosonBasis1D basis = std::move(builder).build();
    ASSERT_EQ(basis.len(), c.expected);
    for (std::uint64_t i = 0; i < basis.len(); ++i) {
      const PackedState s = basis.state(i);
      if (i > 0) {
        // Strict order also rules out duplicates. With the length check above and the totals
        // below, it shows that the list is exactly the sector.
        EXPECT_LT(basis.state(i - 1), s);
      }
      EXPECT_EQ(basis.index(s), i);
      std::uint64_t total = 0;
      for (std::uint64_t site = 0; site < c.sites; ++site) total += basis.occupation(s, site);
      if (c.particles) {
        EXPECT_EQ(total, *c.particles);
      }
      if (c.sectors) {
        EXPECT_TRUE(std::find(c.sectors->begin(), c.sectors->end(), total) != c.sectors->end());
      }
    }
    // d^sites is one past the largest code, e.g. 27 for three sites with d = 3, whose codes run
    // from 0 to 26. find reports it as absent instead of throwing.
    EXPECT_EQ(basis.find(*checked_power(c.d, c.sites)), std::nullopt);
  }

  const auto small = BosonBasisBuilder(3, 3).particles(2).build();
  // Place values are 1, 3 and 9, so two bosons give 2 = (2,0,0), 4 = (1,1,0), 6 = (0,2,0), 10 =
  // (1,0,1), 12 = (0,1,1) and 18 = (0,0,2).
  const std::vector<PackedState> expected{2, 4, 6, 10, 12, 18};
  for (std::uint64_t i = 0; i < expected.size(); ++i) EXPECT_EQ(small.state(i), expected[i]);
  EXPECT_EQ(small.index(10), 3u);
  // Code 9 is (0,0,1), a valid digit string with one boson, so it lies outside the sector. The
  // next line asks for position 6, one past the last.
  expect_error([&] { small.index(9); }, ErrorKind::StateNotInBasis);
  expect_error([&] { small.state(6); }, ErrorKind::StateNotInBasis);
  EXPECT_FALSE(small.reduction_image(9).has_value());
  EXPECT_EQ(small.reduction_image(10)->representative(), PackedState(10));
  EXPECT_EQ(BosonBasisBuilder(3, 3).particles(6).build().state(0), PackedState(26));
}

// Orbit counting under the cyclic translation: an orbit of period p carries
// momentum k exactly when k p is a multiple of L.
TEST(BosonBasis, MomentumSectorDimensionsOfTheTranslationOrbits) {
  const std::uint64_t L = 8;
  const auto basis = BosonBasisBuilder(L, 9).particles(8).build();
  // Rebuilds the code with the digit of site i placed at site i + 1, the last site wrapping to 0.
  // The total is unchanged and d = 9 lets one site hold all 8 bosons, so the result stays in the
  // basis.
  auto translate = [&](PackedState s) {
    PackedState out = 0;
    for (std::uint64_t i = 0; i < L; ++i)
      out += static_cast<PackedState>(basis.occupation(s, i)) * basis.place_value((i + 1) % L);
    return out;
  };
  std::vector<std::uint64_t> dims(L, 0);
  for (std::uint64_t i = 0; i < basis.len(); ++i) {
    const PackedState s = basis.state(i);
    PackedState t = translate(s);
    // Starts at 1 because t has already been moved once. One boson on every site gives t == s at
    // once, so the loop is skipped and the period is 1.
    std::uint64_t period = 1;
    bool smallest = true;
    for (; t != s; t = translate(t), ++period) {
      ASSERT_TRUE(basis.find(t).has_value());
      if (t < s) smallest = false;
    }
    // Only the smallest member speaks for its orbit; otherwise an orbit would be counted once per
    // state.
    if (!smallest) continue;
    for (std::uint64_t k = 0; k < L; ++k)
      if ((k * period) % L == 0) ++dims[k];
  }
  // There are 800 orbits of period 8, 8 of period 4, and one each of periods 2 and 1. Thus k = 0
  // gets 810, k = 4 gets 809, k = 2 and 6 get 808 and odd k get 800. The sum is 6435, the size of
  // the basis.
  EXPECT_EQ(dims, (std::vector<std::uint64_t>{810, 800, 808, 800, 809, 800, 808, 800}));
}

TEST(BosonBasis, LetterTable) {
  const auto basis = BosonBasisBuilder(3, 3).particles(2).build();
  const double r2 = std::sqrt(2.0);
  // Letters act from right to left: "+-" on sites {1, 0} first takes 2 to 1 with sqrt(2), then
  // adds 3 to reach 4. For d = 3, z is the occupation minus 1. Codes such as 0, 1 and 11 lie
  // outside the two-boson sector, yet apply_local accepts them as source or image.
  const TermCase cases[] = {
      {2, "-", {0}, Transition<PackedState>{1, r2}},
      {2, "+", {0}, std::nullopt},  // digit 2 is the cutoff
      {2, "+-", {1, 0}, Transition<PackedState>{4, r2}},
      {10, "+", {0}, Transition<PackedState>{11, r2}},
      {0, "-", {2}, std::nullopt},
      {18, "n", {2}, Transition<PackedState>{18, 2.0}},
      {18, "I", {1}, Transition<PackedState>{18, 1.0}},
      {0, "z", {0}, Transition<PackedState>{0, -1.0}},
      {1, "z", {0}, Transition<PackedState>{1, 0.0}},
      {2, "z", {0}, Transition<PackedState>{2, 1.0}},
      {0, "q-", {0, 1}, std::nullopt},  // '-' on an empty site ends the term first
  };
  expect_term_images(basis, cases);
  // With two levels z is the occupation minus one half, in line with n - (d - 1) / 2.
  const auto two = BosonBasisBuilder(1, 2).build();
  const std::vector<std::uint64_t> site0{0};
  EXPECT_EQ(two.apply_local(0, "z", Sites(site0))->amplitude, Complex(-0.5));
  EXPECT_EQ(two.apply_local(1, "z", Sites(site0))->amplitude, Complex(0.5));
  // With a single level, occupation 0 is both floor and cutoff, so raising and lowering both end
  // the term. The diagonal letters still return an image, with amplitude zero.
  const auto one = BosonBasisBuilder(1, 1).build();
  EXPECT_FALSE(one.apply_local(0, "+", Sites(site0)));
  EXPECT_FALSE(one.apply_local(0, "-", Sites(site0)));
  EXPECT_EQ(one.apply_local(0, "n", Sites(site0))->amplitude, Complex(0.0));
  EXPECT_EQ(one.apply_local(0, "z", Sites(site0))->amplitude, Complex(0.0));
  // The default list form keeps a zero amplitude.
  EXPECT_EQ(one.apply_local_transitions(0, "n", Sites(site0)).size(), 1u);

  // The braces list elements: three holds the single site 3, one past the end of a three-site
  // lattice.
  const std::vector<std::uint64_t> one_site{0}, three{3}, pair{0, 1};
  expect_error([&] { basis.apply_local(2, "x", Sites(one_site)); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: x"
               "; this basis accepts [\"identity\", \"number\", \"z\", \"raising\", \"lowering\"]");
  expect_error([&] { basis.apply_local(2, "y", Sites(one_site)); }, ErrorKind::InvalidOperator);
  expect_error([&] { basis.apply_local(2, "+-", Sites(one_site)); }, ErrorKind::InvalidCoupling,
               "invalid coupling: operator arity 2 does not match 1 sites");
  expect_error([&] { basis.apply_local(2, "n", Sites(three)); }, ErrorKind::SiteOutOfRange,
               "site 3 is outside a lattice with 3 sites");
  // Unlike "q-" on state 0 above, the '+' on site 1 succeeds here, so the unknown letter is
  // reached and reported.
  expect_error([&] { basis.apply_local(2, "q+", Sites(pair)); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: q"
               "; this basis accepts [\"identity\", \"number\", \"z\", \"raising\", \"lowering\"]");
}

TEST(BosonBasis, IndexTransitionIsTheReductionImageIndexed) {
  // Every state is its own representative: index_transition agrees with
  // reduction_image followed by index, and is absent for an outside state.
  const auto basis = BosonBasisBuilder(3, 3).particles(2).build();
  for (std::uint64_t i = 0; i < basis.len(); ++i) {
    const PackedState s = basis.state(i);
    const auto image = basis.reduction_image(s);
    ASSERT_TRUE(image.has_value());
    // The second argument is the orbit size of the source, as assemble passes it. A value of 4
    // should scale the factor by sqrt(4) = 2.
    const auto t = basis.index_transition(s, 4);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->index, basis.index(image->representative()));
    EXPECT_EQ(t->factor, std::conj(image->phase()) * 2.0);
    // The equality above treats -0.0 and 0.0 as equal, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(t->factor.imag()));  // conj(1) * 2, to the sign of its zero
  }
  EXPECT_FALSE(basis.index_transition(0, 1).has_value());
  EXPECT_FALSE(basis.reduction_image(0).has_value());
}

// Each row must fail in build() with the given kind. The limits are hit closely: three sites with
// d = 3 hold at most 6 bosons, so 7 is refused, and 3^81 is the first power of 3 beyond 128 bits.
TEST(BosonBasis, BuildFailures) {
  struct Case {
    std::uint64_t sites, d;
    std::optional<std::uint64_t> particles;
    std::optional<SectorList> sectors;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {0, 3, std::nullopt, std::nullopt, ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: boson sites and states_per_site must be positive"},
      {3, 0, 1, std::nullopt, ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: boson sites and states_per_site must be positive"},
      {3, 3, 7, std::nullopt, ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: particle count exceeds the local cutoff"},
      {3, 3, std::nullopt, SectorList{7}, ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: boson particle sector exceeds the local capacity"},
      {3, 3, std::nullopt, SectorList{}, ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: boson particle-sector union must be nonempty"},
      {81, 3, 1, std::nullopt, ErrorKind::UnsupportedBackend,
       "unsupported backend: mixed-radix state encoding overflow"},
      {1ull << 32, 1, 0, std::nullopt, ErrorKind::UnsupportedBackend,
       "unsupported backend: site count is too large"},
      // sites x (d - 1) = 2^64 must not wrap to 0 and refuse the count.
      {1ull << 33, (1ull << 31) + 1, 1, std::nullopt, ErrorKind::UnsupportedBackend,
       "unsupported backend: site count is too large"},
      // Far too many states to hold: refused before allocating.
      {40, 3, 40, std::nullopt, ErrorKind::UnsupportedBackend, nullptr},
      {60, 4, 90, std::nullopt, ErrorKind::UnsupportedBackend, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sites << " sites, d=" << c.d);
    BosonBasisBuilder builder(c.sites, c.d);
    if (c.particles) builder = std::move(builder).particles(*c.particles);
    if (c.sectors) builder = std::move(builder).particle_sectors(*c.sectors);
    // Only build() runs inside the checked lambda, so the constructor and setters must take the
    // bad values without throwing.
    expect_error([&] { std::move(builder).build(); }, c.kind, c.message ? c.message : "");
  }
  // The chain of every state lists none, however many it has.
  EXPECT_EQ(BosonBasisBuilder(40, 3).build().len(), 12157665459056928801ull);
}

TEST(BosonBasis, CapacityBeyondSixtyFourBitsIsNotRefused) {
  // Two sites with d = 2^63 + 1: d^2 fits in 128 bits but sites x (d - 1)
  // does not fit in 64.
  const std::uint64_t d = (1ull << 63) + 1;
  // One boson sits on site 0 (code 1) or on site 1 (code d). Raising the first gives code 2 with
  // amplitude sqrt(2), although two bosons are outside this sector.
  const auto basis = BosonBasisBuilder(2, d).particles(1).build();
  ASSERT_EQ(basis.len(), 2u);
  EXPECT_EQ(basis.state(0), PackedState(1));
  EXPECT_EQ(basis.state(1), PackedState(d));
  const std::vector<std::uint64_t> site0{0};
  const auto image = basis.apply_local(1, "+", Sites(site0));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->state, PackedState(2));
  EXPECT_DOUBLE_EQ(image->amplitude.real(), std::sqrt(2.0));
  EXPECT_TRUE(basis.operator_preserves_particle_sector("+-"));
  EXPECT_FALSE(basis.operator_preserves_particle_sector("+"));
  EXPECT_EQ(BosonBasisBuilder(2, d).particle_sectors({1, 1}).build().len(), 2u);
}

// An operator preserves the sector if no allowed total is carried to one that is not allowed.
// Terms that must vanish do no harm.
TEST(BosonBasis, ParticleSectorPreservation) {
  const auto fixed = BosonBasisBuilder(3, 3).particles(2).build();
  EXPECT_TRUE(fixed.operator_preserves_particle_sector("+-"));
  EXPECT_TRUE(fixed.operator_preserves_particle_sector("nz"));
  EXPECT_FALSE(fixed.operator_preserves_particle_sector("+"));
  // Six bosons fill the lattice, so "+" has no image and cannot leave the sector.
  EXPECT_TRUE(BosonBasisBuilder(3, 3).particles(6).build().operator_preserves_particle_sector("+"));
  EXPECT_TRUE(BosonBasisBuilder(3, 3).build().operator_preserves_particle_sector("+"));
  const auto sectors = BosonBasisBuilder(3, 3).particle_sectors({1, 2}).build();
  // 1 goes to 2, which is allowed, but 2 goes to 3, which is not.
  EXPECT_FALSE(sectors.operator_preserves_particle_sector("+"));
  // Totals 0 to 4 land on 2 to 6, and from 5 or 6 there is no room for two more bosons.
  EXPECT_TRUE(BosonBasisBuilder(3, 3)
                  .particle_sectors({0, 1, 2, 3, 4, 5, 6})
                  .build()
                  .operator_preserves_particle_sector("++"));
  expect_error([&] { fixed.operator_preserves_particle_sector("q"); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: q"
               "; this basis accepts [\"identity\", \"number\", \"z\", \"raising\", \"lowering\"]");
}

// One boson hopping on a ring of 4 sites: energies -2 cos(2 pi k / 4).
TEST(BosonBasis, HoppingMatrixHasAnalyticSpectrum) {
  const auto basis = BosonBasisBuilder(4, 3).particles(1).build();
  std::vector<testing::Term> terms;
  // Each bond is added in both directions, which makes the matrix Hermitian; the modulo closes the
  // ring from site 3 to site 0.
  for (std::uint64_t i = 0; i < 4; ++i) {
    terms.push_back({"+-", {i, (i + 1) % 4}, -1.0});
    terms.push_back({"+-", {(i + 1) % 4, i}, -1.0});
  }
  const auto h = testing::assemble(basis, terms);
  // Checked before diagonalising because the eigenvalue helper passes 'L' to LAPACK, which then
  // reads only the lower triangle and would not notice a mismatch.
  EXPECT_LT(testing::max_hermiticity_defect(h, 4), 1e-14);
  const auto w = testing::eigenvalues(h, 4);
  // k = 0 gives -2, k = 1 and 3 both give 0, and k = 2 gives 2, listed in the ascending order the
  // helper returns.
  const std::vector<double> expected{-2.0, 0.0, 0.0, 2.0};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(w[i], expected[i], 1e-12);
}

}  // namespace
}  // namespace talvo
