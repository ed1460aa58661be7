/*
 * Checks how a list of sites is split into a retained part and its environment, and which exchange
 * phases that split brings. Small hand-written tables fix the index and phase conventions, and
 * larger layouts recompute the digits of the full index F independently. The in-place appliers are
 * then compared with the phase table. Refusals are checked by message and kind, including layouts
 * far too large to tabulate, where the size check has to come before any allocation.
 */
#include "measure/bipartition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "measure/measure_fixtures.hpp"

namespace talvo {
namespace {

using testing::expect_invalid;
using testing::expect_mismatch;
using Dims = std::vector<std::uint64_t>;
using Phases = std::vector<Complex>;

// Site 0 is the fastest digit of F, and the first listed retained site is the fastest digit of the
// retained index. For dims {2, 3}, F = 3 has digits x0 = 1 and x1 = 1: retaining {1} gives the
// pair (1, 1), while retaining {1, 0} gives x1 + 3 * x0 = 4 with environment index 0.
TEST(Bipartition, IndexTables) {
  struct Case {
    Dims dims, retained, retained_index, environment_index;
    std::uint64_t retained_dimension, environment_dimension;
  };
  const std::vector<Case> cases{
      {{2, 3}, {1}, {0, 0, 1, 1, 2, 2}, {0, 1, 0, 1, 0, 1}, 3, 2},
      {{2, 3}, {1, 0}, {0, 3, 1, 4, 2, 5}, {0, 0, 0, 0, 0, 0}, 6, 1},
      {{2, 3}, {}, {0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5}, 1, 6},
      {{3, 1, 2}, {2}, {0, 0, 0, 1, 1, 1}, {0, 1, 2, 0, 1, 2}, 2, 3},
  };
  for (const Case& c : cases) {
    const SubsystemIndexMap map = measure::subsystem_index_map(c.dims, c.retained);
    EXPECT_EQ(map.retained_index, c.retained_index);
    EXPECT_EQ(map.environment_index, c.environment_index);
    EXPECT_EQ(map.full_dimension, c.retained_index.size());
    EXPECT_EQ(map.retained_dimension, c.retained_dimension);
    EXPECT_EQ(map.environment_dimension, c.environment_dimension);
    EXPECT_EQ(measure::subsystem_dimensions(c.dims, c.retained),
              std::make_pair(c.retained_dimension, c.environment_dimension));
  }
}

// On a larger mixed layout every F maps to a distinct pair (a, b) that
// reproduces F's digits.
TEST(Bipartition, IndexMapIsABijectionOnMixedDimensions) {
  const Dims dims{3, 2, 4, 2, 5};
  const Dims retained{4, 1, 2};
  const SubsystemIndexMap map = measure::subsystem_index_map(dims, retained);
  ASSERT_EQ(map.full_dimension, 240u);
  std::vector<bool> seen(240, false);
  for (std::uint64_t f = 0; f < 240; ++f) {
    // The strides are the running products 1, 3, 6, 24 and 48. The last digit needs no modulo
    // because f stays below 240 = 48 * 5.
    const std::uint64_t x0 = f % 3, x1 = f / 3 % 2, x2 = f / 6 % 4, x3 = f / 24 % 2, x4 = f / 48;
    // The retained digits follow the caller's order 4, 1, 2 with weights 1, 5 and 10; the
    // environment keeps ascending site order, 0 then 3.
    EXPECT_EQ(map.retained_index[f], x4 + 5 * (x1 + 2 * x2));
    EXPECT_EQ(map.environment_index[f], x0 + 3 * x3);
    // With 40 retained and 6 environment values the pair number covers 0 to 239, so 240 distinct
    // hits prove the map is one to one.
    const std::uint64_t pair = map.retained_index[f] * map.environment_dimension + map.environment_index[f];
    EXPECT_FALSE(seen[pair]);
    seen[pair] = true;
  }
}

TEST(Bipartition, LayoutErrors) {
  for (const Dims& dims : {Dims{}, Dims{2, 0}}) {
    expect_invalid([&] { measure::subsystem_dimensions(dims, Dims{}); },
                   "local dimensions must be a nonempty list of positive values");
  }
  expect_invalid(
      [] {
        measure::subsystem_index_map(Dims{2, 2}, Dims{0, 0});
      },
      "retained subsystem sites must be unique");
  try {
    measure::subsystem_index_map(Dims{2, 2}, Dims{5});
    ADD_FAILURE();
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SiteOutOfRange);
    EXPECT_EQ(e.site(), 5u);
    EXPECT_EQ(e.sites(), 2u);
  }
  // 2^65 states do not fit in 64 bits, so the product itself has to be refused.
  expect_mismatch([] { measure::subsystem_dimensions(Dims(65, 2), Dims{0}); }, "Hilbert-space size overflow");
  // Dimensions that fit in 64 bits need no table; the table itself cannot be held.
  EXPECT_EQ(measure::subsystem_dimensions(Dims(62, 2), Dims{3, 4}),
            std::make_pair(std::uint64_t{4}, std::uint64_t{1} << 60));
  expect_mismatch(
      [] {
        measure::subsystem_index_map(Dims(62, 2), Dims{3, 4});
      },
      "subsystem index map of 4611686018427387904 entries is too large to hold");
}

// The canonical order puts the environment sites first, then the retained sites as listed. Each
// pair of occupied group sites whose order is reversed contributes one factor of the phase.
// Retaining {2, 0} of three sites gives the order 1, 2, 0, which reverses (0, 1) and (0, 2): F = 7
// gets i * i = -1, while F = 6, with sites 1 and 2 occupied, stays 1.
TEST(Bipartition, ExchangePhaseTables) {
  const Complex i(0.0, 1.0);
  struct Case {
    Dims dims, retained;
    Complex phase;
    Phases expected;
  };
  const std::vector<Case> cases{
      {{2, 2}, {0}, -1.0, {1, 1, 1, -1}},
      {{2, 2}, {1}, -1.0, {1, 1, 1, 1}},
      {{2, 2, 2}, {2, 0}, -1.0, {1, 1, 1, -1, 1, -1, 1, 1}},
      {{2, 2, 2}, {2, 1, 0}, i, {1, 1, 1, i, 1, i, i, -i}},
      {{2, 2, 2}, {2, 0}, i, {1, 1, 1, i, 1, i, 1, -1}},
  };
  for (const Case& c : cases) {
    Dims all(c.dims.size());
    for (std::uint64_t s = 0; s < all.size(); ++s) all[s] = s;
    const std::vector<NoncommutingGroup> groups{NoncommutingGroup(all, c.phase)};
    EXPECT_EQ(measure::noncommuting_subsystem_exchange_phases(c.dims, c.retained, groups), c.expected);
  }
  // No group: every phase is exactly 1.
  EXPECT_EQ(measure::noncommuting_subsystem_exchange_phases(Dims{2, 3}, Dims{1}, {}), Phases(6, 1.0));
}

// Two groups multiply; a site of dimension 1 or 3 outside the groups does not
// disturb the occupations.
TEST(Bipartition, SeveralGroupsOnMixedDimensions) {
  const Dims dims{2, 3, 2, 2, 1, 2};
  const Dims retained{5, 0};
  // The second group has a single site, hence no pair to reverse, so its phase i must not show up
  // in the result.
  const std::vector<NoncommutingGroup> groups{NoncommutingGroup({0, 3, 5}, -1.0),
                                              NoncommutingGroup({2}, Complex(0.0, 1.0))};
  const Phases phases = measure::noncommuting_subsystem_exchange_phases(dims, retained, groups);
  // Canonical order (1, 2, 3, 4, 5, 0): site 0 moves behind 3 and 5, site 3 and 5 keep their order.
  for (std::uint64_t f = 0; f < phases.size(); ++f) {
    // Strides 12 and 24 follow from dims: 2 * 3 * 2 lies below site 3, and site 4 of dimension 1
    // adds nothing before site 5.
    const bool n0 = f % 2 == 1, n3 = f / 12 % 2 == 1, n5 = f / 24 % 2 == 1;
    const int inversions = (n0 && n3) + (n0 && n5);
    EXPECT_EQ(phases[f], inversions % 2 == 0 ? Complex(1.0) : Complex(-1.0)) << "F = " << f;
  }
}

TEST(Bipartition, GroupErrors) {
  const Complex minus(-1.0, 0.0);
  expect_invalid(
      [&] {
        measure::noncommuting_subsystem_exchange_phases(Dims{2, 3}, Dims{0},
                                                        {{NoncommutingGroup({0, 1}, minus)}});
      },
      "noncommuting site 1 must have binary local dimension");
  expect_invalid(
      [&] {
        // The group is built inside the lambda, so a refusal by its constructor is caught just
        // like one by the call.
        measure::noncommuting_subsystem_exchange_phases(Dims{2, 2}, Dims{0},
                                                        {{NoncommutingGroup({0, 0}, minus)}});
      },
      "a noncommuting group cannot repeat a site");
  expect_invalid(
      [&] {
        const std::vector<NoncommutingGroup> groups{NoncommutingGroup({0, 1}, minus),
                                                    NoncommutingGroup({1, 2}, minus)};
        measure::noncommuting_subsystem_exchange_phases(Dims{2, 2, 2}, Dims{0}, groups);
      },
      "noncommuting groups must be disjoint");
  try {
    measure::noncommuting_subsystem_exchange_phases(Dims{2, 2}, Dims{0}, {{NoncommutingGroup({7}, minus)}});
    ADD_FAILURE();
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SiteOutOfRange);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The magnitude tolerance lies between the refused deviation of 1e-11 here and the accepted
  // 1e-13 below.
  for (const Complex phase : {Complex(1.0 + 1e-11, 0.0), Complex(nan, 0.0), Complex(0.0, inf)}) {
    expect_invalid([&] { NoncommutingGroup({0}, phase); },
                   "a noncommuting exchange phase must be finite and have unit magnitude");
  }
  EXPECT_NO_THROW(NoncommutingGroup({0}, 1.0 + 1e-13));
}

TEST(Bipartition, AppliersMatchThePhaseTable) {
  const Dims dims{2, 2, 2};
  const Dims retained{2, 0};
  const std::vector<NoncommutingGroup> groups{NoncommutingGroup({0, 1, 2}, Complex(0.0, 1.0))};
  const Phases table = measure::noncommuting_subsystem_exchange_phases(dims, retained, groups);
  std::vector<Complex> psi(8);
  for (std::size_t f = 0; f < 8; ++f) psi[f] = Complex(1.0 + f, 2.0 - f);
  std::vector<Complex> density(64);
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t c = 0; c < 8; ++c) density[r * 8 + c] = psi[r] * std::conj(psi[c]);

  measure::apply_noncommuting_subsystem_exchange_phases(psi, dims, retained, groups);
  measure::apply_noncommuting_subsystem_exchange_phases_density(density, dims, retained, groups);
  for (std::size_t r = 0; r < 8; ++r) {
    EXPECT_EQ(psi[r], Complex(1.0 + r, 2.0 - r) * table[r]);
    for (std::size_t c = 0; c < 8; ++c) {
      // psi already carries its phases here, so the density must have received the row's phase
      // times the conjugate of the column's phase.
      const Complex expected = psi[r] * std::conj(psi[c]);
      EXPECT_NEAR(std::abs(density[r * 8 + c] - expected), 0.0, 1e-13);
    }
  }

  // Refusals leave the input untouched and come before any table of 2^60 entries.
  const std::vector<Complex> before = psi;
  expect_mismatch(
      [&] {
        measure::apply_noncommuting_subsystem_exchange_phases(std::span(psi).first(7), dims, retained,
                                                              groups);
      },
      "state length does not match the noncommuting subsystem layout");
  expect_mismatch(
      [&] { measure::apply_noncommuting_subsystem_exchange_phases(psi, Dims(60, 2), Dims{0}, groups); },
      "state length does not match the noncommuting subsystem layout");
  expect_mismatch(
      [&] {
        // The side would be 2^40 and its square 2^80, beyond 64 bits, yet the answer must still be
        // a shape mismatch.
        measure::apply_noncommuting_subsystem_exchange_phases_density(psi, Dims(40, 2), Dims{0}, groups);
      },
      "density matrix does not match the noncommuting subsystem layout");
  EXPECT_EQ(psi, before);
}

}  // namespace
}  // namespace talvo
