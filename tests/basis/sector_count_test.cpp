#include "basis/sector_count.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <set>

#include "basis/general_basis.hpp"
#include "basis/particle_sectors.hpp"
#include "basis/spin_basis.hpp"
#include "basis/spinless_fermion_basis.hpp"
#include "basis/symmetry_map.hpp"
#include "basis/symmetry_reducer.hpp"
#include "core/root_of_unity.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::reflected_sites;
using testing::translated_sites;
using testing::unmoved_sites;

CountingGenerator translation(std::uint64_t L, std::uint64_t k) {
  return {translated_sites(L), {}, root_of_unity(k % L, L)};
}

CountingSectors sector(std::optional<std::uint64_t> n) {
  if (!n) return std::nullopt;
  return std::vector<std::array<std::uint64_t, 2>>{{*n, 0}};
}

// Binary necklaces of length L (momentum 0 of the spin one-half chain):
// (1 / L) sum over d | L of phi(d) 2^(L / d).
std::uint64_t necklaces(std::uint64_t L) {
  std::uint64_t sum = 0;
  for (std::uint64_t d = 1; d <= L; ++d) {
    if (L % d != 0) continue;
    std::uint64_t phi = 0;
    for (std::uint64_t j = 1; j <= d; ++j) phi += std::gcd(j, d) == 1 ? 1 : 0;
    sum += phi * (std::uint64_t{1} << (L / d));
  }
  return sum / L;
}

TEST(SectorCount, MomentumZeroCountsNecklaces) {
  const CountingLattice lattice{0, 2, false, {}};
  for (std::uint64_t L = 1; L <= 27; ++L) {
    CountingLattice chain = lattice;
    chain.sites = L;
    const CountingGenerator t = translation(L, 0);
    EXPECT_EQ(symmetric_sector_dimension(chain, std::span(&t, 1), std::nullopt), necklaces(L)) << L;
  }
}

// Every momentum and parity sector counts what the chain's own builder
// lists, for spins, sectors of one and several magnetisations, and larger
// spins; the sectors of one chain add up to its states.
TEST(SectorCount, SpinChainSectorsMatchTheirBuilds) {
  struct Case {
    std::uint64_t sites;
    std::uint16_t spin_twice;
    std::optional<std::uint64_t> up;
  };
  const Case cases[] = {{6, 1, std::nullopt}, {8, 1, 4}, {9, 1, 3}, {5, 2, std::nullopt}, {6, 2, 6}, {4, 3, 5}};
  for (const Case& c : cases) {
    const std::uint64_t L = c.sites;
    const CountingLattice lattice{L, std::uint64_t{c.spin_twice} + 1, false, {}};
    for (const int parity : {0, 1, -1}) {
      std::uint64_t total = 0;
      for (std::uint64_t k = 0; k < L; ++k) {
        if (parity != 0 && k != 0 && 2 * k != L) continue;
        std::vector<CountingGenerator> generators{translation(L, k)};
        SpinBasisBuilder builder = SpinBasisBuilder(L, c.spin_twice).momentum(static_cast<std::int32_t>(k));
        if (parity != 0) {
          generators.push_back({reflected_sites(L), {}, Complex(parity, 0.0)});
          builder = std::move(builder).parity(static_cast<std::int8_t>(parity));
        }
        if (c.up) builder = std::move(builder).magnetization(*c.up);
        const std::uint64_t built = std::move(builder).build().len();
        EXPECT_EQ(symmetric_sector_dimension(lattice, generators, sector(c.up)), built)
            << L << " sites, spin_twice " << c.spin_twice << ", k " << k << ", parity " << parity;
        total += built;
      }
      if (parity == 0) {
        EXPECT_EQ(total, c.up ? fixed_digit_sum_count(L, std::uint64_t{c.spin_twice} + 1, true, *c.up)
                              : fixed_digit_sum_count(L, std::uint64_t{c.spin_twice} + 1, false, 0));
      }
    }
  }
}

// Fermionic translations carry the reordering sign: odd particle numbers on
// even rings move their zero-momentum orbits to momentum L / 2.
TEST(SectorCount, FermionMomentaMatchTheirBuilds) {
  for (const std::uint64_t L : {4u, 6u, 7u}) {
    const CountingLattice lattice{L, 2, true, {}};
    for (std::uint64_t n = 0; n <= L; ++n)
      for (std::uint64_t k = 0; k < L; ++k) {
        const CountingGenerator t = translation(L, k);
        const std::uint64_t built = SpinlessFermionBasisBuilder(L)
                                        .particles(n)
                                        .momentum(static_cast<std::int32_t>(k))
                                        .build()
                                        .len();
        EXPECT_EQ(symmetric_sector_dimension(lattice, std::span(&t, 1), sector(n)), built)
            << L << " sites, " << n << " particles, k " << k;
      }
  }
}

// Lattice maps with local-value maps (spin inversion) reduce a general
// sector as the reducer does.
TEST(SectorCount, GeneralSectorsMatchTheReducer) {
  const std::uint64_t L = 6;
  const std::vector<std::vector<std::uint64_t>> flip(L, {1, 0});
  const CountingLattice lattice{L, 2, false, {}};
  for (const std::int32_t k : {0, 1, 3})
    for (const std::int32_t z : {0, 1}) {
      SymmetryReducer<PackedState> reducer;
      reducer = std::move(reducer).with_map(
          shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, translated_sites(L), std::nullopt, false)), k);
      reducer = std::move(reducer).with_map(
          shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, unmoved_sites(L), flip, false)), z);
      const auto basis = GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(L, 1).magnetization(3).build(),
                                                                      reducer, false, false);
      const std::vector<CountingGenerator> generators{
          translation(L, static_cast<std::uint64_t>(k)), {unmoved_sites(L), flip, root_of_unity(z, 2)}};
      EXPECT_EQ(symmetric_sector_dimension(lattice, generators, sector(3)), basis.len()) << k << " " << z;
    }
}

// A group too large to list, or characters that are no character of the
// group, leave the count unknown.
TEST(SectorCount, UncountableSectorsAreAbsent) {
  const std::uint64_t L = 8;
  const CountingLattice lattice{L, 2, false, {}};
  std::vector<std::uint64_t> swap(L);
  std::iota(swap.begin(), swap.end(), 0);
  std::swap(swap[0], swap[1]);
  const std::vector<CountingGenerator> everything{translation(L, 0), {swap, {}, Complex(1.0, 0.0)}};
  EXPECT_FALSE(symmetric_sector_dimension(lattice, everything, std::nullopt, 1000));
  EXPECT_EQ(symmetric_sector_dimension(lattice, everything, sector(3), 50000), 1u);
  // T^2 = 1 on two sites, but a character of order 4 is not one of the group.
  const CountingLattice pair{2, 2, false, {}};
  const CountingGenerator quarter{{1, 0}, {}, root_of_unity(1, 4)};
  EXPECT_FALSE(symmetric_sector_dimension(pair, std::span(&quarter, 1), std::nullopt));
}

// The group order bound is a true lower bound and exact for these groups.
TEST(SectorCount, PermutationGroupOrders) {
  const auto order = [](std::vector<std::vector<std::uint64_t>> generators, std::uint64_t n) {
    return std::exp2(permutation_group_log2_order_at_least(generators, n, 1e9));
  };
  std::vector<std::uint64_t> swap{1, 0, 2, 3, 4, 5};
  EXPECT_NEAR(order({translated_sites(6)}, 6), 6.0, 1e-9);
  EXPECT_NEAR(order({translated_sites(6), reflected_sites(6)}, 6), 12.0, 1e-9);
  EXPECT_NEAR(order({translated_sites(6), swap}, 6), 720.0, 1e-6);
  EXPECT_NEAR(order({}, 6), 1.0, 1e-12);
  // Every permutation of 128 sites: log2(128!) = 716.16.
  std::vector<std::uint64_t> swap128(128);
  std::iota(swap128.begin(), swap128.end(), 0);
  std::swap(swap128[0], swap128[1]);
  const double all = permutation_group_log2_order_at_least({translated_sites(128), swap128}, 128, 1e9);
  EXPECT_LE(all, 716.17);
  EXPECT_GT(all, 700.0);
  // Stops once beyond the cap.
  EXPECT_GT(permutation_group_log2_order_at_least({translated_sites(6), swap}, 6, 3.0), 3.0);
}

// The streamed sector visits every state its list holds, once.
TEST(SectorCount, StreamedSectorsVisitTheirLists) {
  struct Case {
    std::uint64_t sites, d;
    bool restricted;
    std::uint64_t count;
    std::optional<SectorList> sectors;
  };
  const Case cases[] = {{10, 2, false, 0, std::nullopt}, {10, 2, true, 4, std::nullopt}, {70, 2, true, 2, std::nullopt},
                        {9, 2, true, 0, SectorList{1, 8}}, {5, 3, true, 4, std::nullopt}, {4, 4, false, 0, std::nullopt},
                        {5, 3, true, 0, SectorList{2, 7}}};
  for (const Case& c : cases) {
    std::vector<PackedState> visited;
    for_each_sector_state(c.sites, c.d, c.restricted, c.count, c.sectors,
                          [&](PackedState s) { visited.push_back(s); });
    std::sort(visited.begin(), visited.end());
    const std::vector<PackedState> listed =
        c.d == 2 ? fixed_weight_sector_states(c.sites, c.restricted, c.count, c.sectors)
                 : fixed_digit_sum_sector_states(c.sites, c.d, c.restricted, c.count, c.sectors);
    EXPECT_EQ(visited, listed) << c.sites << " " << c.d;
    EXPECT_EQ(smallest_sector_state(c.d, c.restricted, c.count, c.sectors), listed.front());
  }
}

// A sector too large to table finds each orbit entry when asked, with the
// values the table holds.
TEST(SectorCount, UntabledSectorsAnswerAsTabled) {
  for (const auto& sector : std::vector<std::pair<std::int32_t, std::int8_t>>{{0, 1}, {1, 0}, {5, 0}, {5, -1}}) {
    const std::int32_t k = sector.first;
    const std::int8_t parity = sector.second;
    auto build = [&](std::uint64_t limit) {
      SpinBasisBuilder b = SpinBasisBuilder(10, 1).momentum(k).orbit_table_limit(limit);
      if (parity != 0) b = std::move(b).parity(parity);
      return std::move(b).build();
    };
    const SpinBasis1D tabled = build(kSpinOrbitTableStates);
    const SpinBasis1D traced = build(0);
    ASSERT_EQ(tabled.len(), traced.len());
    for (PackedState s = 0; s < 1024 + 4; ++s) {
      const auto a = tabled.reduction_image(s);
      const auto b = traced.reduction_image(s);
      ASSERT_EQ(a.has_value(), b.has_value()) << static_cast<std::uint64_t>(s);
      if (!a) continue;
      EXPECT_EQ(a->representative(), b->representative());
      EXPECT_EQ(a->phase(), b->phase());
      EXPECT_EQ(a->orbit_size(), b->orbit_size());
      const auto x = tabled.index_transition(s, 2);
      const auto y = traced.index_transition(s, 2);
      ASSERT_TRUE(x && y);
      EXPECT_EQ(x->index, y->index);
      EXPECT_EQ(x->factor, y->factor);
    }
  }
}

// The dihedral group of a ring of L sites (L even): its four
// one-dimensional representations and its L / 2 - 1 two-dimensional ones
// (the translation a rotation by 2 pi m / L, the reflection diag(1, -1))
// hold every state of a particle sector, each copy of a two-dimensional
// one twice: sum over representations of dimension times copies.
TEST(SectorCount, DihedralRepresentationsHoldEveryState) {
  for (const std::uint64_t L : {4u, 6u, 8u, 10u}) {
    const CountingLattice lattice{L, 2, false, {}};
    std::vector<std::uint64_t> reflected(L);
    for (std::uint64_t i = 0; i < L; ++i) reflected[i] = (L - i) % L;
    for (std::uint64_t up = 0; up <= L; ++up) {
      std::uint64_t held = 0;
      for (const double t : {1.0, -1.0}) {
        for (const double r : {1.0, -1.0}) {
          const std::vector<CountingGenerator> generators{{translated_sites(L), {}, Complex(t, 0.0)},
                                                          {reflected, {}, Complex(r, 0.0)}};
          held += symmetric_sector_dimension(lattice, generators, sector(up)).value();
        }
      }
      for (std::uint64_t m = 1; m < L / 2; ++m) {
        const double angle = 2.0 * M_PI * static_cast<double>(m) / static_cast<double>(L);
        const std::vector<CountingGenerator> maps{{translated_sites(L), {}, {}}, {reflected, {}, {}}};
        const std::vector<std::vector<Complex>> matrices{
            {std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle)}, {1.0, 0.0, 0.0, -1.0}};
        const std::optional<std::uint64_t> copies = matrix_sector_dimension(lattice, maps, matrices, 2, sector(up));
        ASSERT_TRUE(copies.has_value()) << L << " " << m;
        held += 2 * *copies;
      }
      std::uint64_t states = 1;
      for (std::uint64_t k = 0; k < up; ++k) states = states * (L - k) / (k + 1);
      EXPECT_EQ(held, states) << "L " << L << ", up " << up;
    }
  }
}

// Matrices that are no representation of the group the maps make (a
// reflection whose matrix commutes with the rotation) count nothing.
TEST(SectorCount, MatricesOfNoRepresentationAreAbsent) {
  const std::uint64_t L = 6;
  const CountingLattice lattice{L, 2, false, {}};
  std::vector<std::uint64_t> reflected(L);
  for (std::uint64_t i = 0; i < L; ++i) reflected[i] = (L - i) % L;
  const double angle = 2.0 * M_PI / static_cast<double>(L);
  const std::vector<CountingGenerator> maps{{translated_sites(L), {}, {}}, {reflected, {}, {}}};
  const std::vector<std::vector<Complex>> matrices{
      {std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle)}, {-1.0, 0.0, 0.0, -1.0}};
  EXPECT_FALSE(matrix_sector_dimension(lattice, maps, matrices, 2, std::nullopt).has_value());
}

}  // namespace
}  // namespace talvo
