// Sectors walked without listing them: a chain's sector of one or several
// particle counts and a spinful sector of one or several (up, down) count
// pairs. The
// views' states and indices are the listed sectors', in their order.

#include "operator/weight_sector_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "basis/boson_basis.hpp"
#include "basis/packed_photon_basis.hpp"
#include "basis/spin_basis.hpp"
#include "basis/spinful_fermion_basis.hpp"
#include "basis/spinless_fermion_basis.hpp"

namespace talvo {
namespace {

// Every index's state is the listed one, and each listed state's index its
// position.
template <class View, class Listed>
void expect_same_sector(const View& view, const Listed& listed) {
  ASSERT_EQ(view.len(), listed.len());
  for (std::uint64_t i = 0; i < listed.len(); ++i) {
    ASSERT_TRUE(view.state(i) == listed.state(i)) << "index " << i;
    ASSERT_EQ(view.find(listed.state(i)), std::optional<std::uint64_t>(i));
  }
}

TEST(WeightSectorView, StatesAndIndicesAreTheListedSectors) {
  struct Case {
    std::uint64_t sites;
    SectorList counts;
  };
  const Case table[] = {{1, {0}}, {6, {3}}, {8, {0, 8}}, {9, {5, 2, 7}}, {10, {4, 4, 5}}};
  for (const Case& c : table) {
    SCOPED_TRACE(testing::Message() << c.sites << " sites, " << c.counts.size() << " counts");
    const SpinBasis1D chain = SpinBasisBuilder(c.sites, 1).particle_sectors(c.counts).build();
    const auto view = WeightSectorView<SpinBasis1D>::make(chain, c.sites, c.counts, std::nullopt);
    ASSERT_TRUE(view.has_value());
    expect_same_sector(*view, chain);
    const SpinlessFermionBasis1D fermions = SpinlessFermionBasisBuilder(c.sites).particle_sectors(c.counts).build();
    const auto fermion_view =
        WeightSectorView<SpinlessFermionBasis1D>::make(fermions, c.sites, c.counts, std::nullopt);
    ASSERT_TRUE(fermion_view.has_value());
    expect_same_sector(*fermion_view, fermions);
    // A state of another count is not in the sector.
    EXPECT_EQ(view->find(chain.state(0) ^ PackedState{1}), std::nullopt);
  }
}

TEST(SpinfulUnionView, OnePairIsTheListedSector) {
  struct Case {
    std::uint64_t sites, up, down;
  };
  const Case table[] = {{1, 0, 1}, {4, 2, 2}, {5, 1, 3}, {6, 6, 0}, {7, 3, 4}};
  for (const Case& c : table) {
    SCOPED_TRACE(testing::Message() << c.sites << " sites, " << c.up << " up, " << c.down << " down");
    const SpinfulFermionBasis1D listed = SpinfulFermionBasisBuilder(c.sites, c.up, c.down).build();
    const auto view = SpinfulUnionView<SpinfulFermionBasis1D>::make(listed, c.sites, {{c.up, c.down}}, std::nullopt);
    ASSERT_TRUE(view.has_value());
    expect_same_sector(*view, listed);
    // A state of other counts is not in the sector.
    EXPECT_EQ(view->find(listed.state(0) ^ PackedState{1}), std::nullopt);
  }
}

TEST(SpinfulUnionView, StatesAndIndicesAreTheListedUnions) {
  struct Case {
    std::uint64_t sites;
    std::vector<SpinfulSector> pairs;
  };
  // Pairs of one up count and several down counts, repeats, and up counts
  // whose patterns interleave in the listed order.
  const Case table[] = {{4, {{2, 2}, {1, 3}}},
                        {5, {{0, 5}, {2, 1}, {2, 3}, {5, 0}}},
                        {6, {{3, 3}, {3, 3}, {2, 4}, {4, 2}}},
                        {7, {{1, 0}, {6, 7}, {3, 2}}}};
  for (const Case& c : table) {
    SCOPED_TRACE(testing::Message() << c.sites << " sites, " << c.pairs.size() << " pairs");
    const SpinfulFermionBasis1D listed = SpinfulFermionBasisBuilder(c.sites).particle_sectors(c.pairs).build();
    const auto view = SpinfulUnionView<SpinfulFermionBasis1D>::make(listed, c.sites, c.pairs, std::nullopt);
    ASSERT_TRUE(view.has_value());
    expect_same_sector(*view, listed);
    // A state of counts outside the union is not in it.
    EXPECT_EQ(view->find(listed.state(0) ^ PackedState{1}), std::nullopt);
  }
}

TEST(SpinfulRuleView, StatesAndIndicesAreTheListedSectorsUnderARule) {
  struct Case {
    std::uint64_t sites, up, down;
    std::vector<std::uint64_t> allowed;  // site patterns: bit 0 up, bit 1 down
  };
  // No double occupation (t-J), pairs only, every site singly occupied,
  // and no rule at all.
  const Case table[] = {{6, 2, 3, {0, 1, 2}}, {7, 3, 3, {0, 1, 2}}, {6, 3, 3, {0, 3}},
                        {6, 2, 4, {1, 2}},    {5, 2, 2, {0, 1, 2, 3}}, {4, 0, 4, {0, 1, 2}}};
  for (const Case& c : table) {
    SCOPED_TRACE(testing::Message() << c.sites << " sites, " << c.up << " up, " << c.down << " down, "
                                    << c.allowed.size() << " patterns");
    const SpinfulFermionBasis1D listed = SpinfulFermionBasisBuilder(c.sites, c.up, c.down)
                                             .local_occupation_constraint(LocalOccupationConstraint::make(2, c.allowed))
                                             .build();
    const auto allows = [&](std::uint64_t pattern) {
      return std::find(c.allowed.begin(), c.allowed.end(), pattern) != c.allowed.end() ? 1u : 0u;
    };
    const auto view = SpinfulRuleView<SpinfulFermionBasis1D>::make(
        listed, c.sites, c.up, c.down, allows(0) | (allows(2) << 1), allows(1) | (allows(3) << 1), std::nullopt);
    ASSERT_TRUE(view.has_value());
    expect_same_sector(*view, listed);
    // A doubly occupied site where the rule forbids it is not in the sector.
    if (!allows(3)) {
      EXPECT_EQ(view->find(listed.state(0) | (listed.state(0) << c.sites)), std::nullopt);
    }
  }
}

// A photon mode beside a matter chain of every state, at one total: the
// matter states of the numbers the total allows, each with its photon
// number, as the listed photon basis holds them.
TEST(PhotonTotalView, StatesAndIndicesAreTheListedPhotonBasis) {
  struct Case {
    std::uint64_t cutoff, total;
  };
  for (const Case c : {Case{3, 4}, Case{1, 0}, Case{6, 2}, Case{2, 9}}) {
    SCOPED_TRACE(testing::Message() << "cutoff " << c.cutoff << ", total " << c.total);
    const auto numbers = [&](std::uint64_t most) {
      SectorList out;
      for (std::uint64_t q = c.total > c.cutoff ? c.total - c.cutoff : 0; q <= std::min(c.total, most); ++q)
        out.push_back(q);
      return out;
    };
    // Spins one-half (a weight view) and bosons of three levels (a digit-sum
    // view) as the matter.
    const SpinBasis1D spins = SpinBasisBuilder(7, 1).build();
    const PackedPhotonBasis listed = PackedPhotonBasis::make(PackedBasis(spins), c.cutoff, c.total);
    const PackedPhotonBasis unlisted = PackedPhotonBasis::unlisted(PackedBasis(spins), c.cutoff, c.total);
    const auto* matter = std::get_if<SpinBasis1D>(&unlisted.matter().value());
    ASSERT_NE(matter, nullptr);
    const auto weights = WeightSectorView<SpinBasis1D>::make(*matter, 7, numbers(7), std::nullopt);
    ASSERT_TRUE(weights.has_value());
    expect_same_sector(PhotonTotalView(unlisted, *weights, std::nullopt), listed);

    const BosonBasis1D bosons = BosonBasisBuilder(4, 3).build();
    const PackedPhotonBasis listed_bosons = PackedPhotonBasis::make(PackedBasis(bosons), c.cutoff, c.total);
    const PackedPhotonBasis unlisted_bosons = PackedPhotonBasis::unlisted(PackedBasis(bosons), c.cutoff, c.total);
    const auto* boson_matter = std::get_if<BosonBasis1D>(&unlisted_bosons.matter().value());
    ASSERT_NE(boson_matter, nullptr);
    const auto sums = DigitSumSectorView<BosonBasis1D>::make(*boson_matter, 4, 3, numbers(8), std::nullopt);
    ASSERT_TRUE(sums.has_value());
    expect_same_sector(PhotonTotalView(unlisted_bosons, *sums, std::nullopt), listed_bosons);
  }
}

// A photon mode beside a matter chain of every state or a sector of it,
// without a total: every matter state with every photon number, as the
// listed photon basis holds them.
TEST(PhotonFreeView, StatesAndIndicesAreTheListedPhotonBasis) {
  for (const std::uint64_t cutoff : {0, 1, 4}) {
    SCOPED_TRACE(testing::Message() << "cutoff " << cutoff);
    const SpinBasis1D spins = SpinBasisBuilder(6, 1).build();
    const PackedPhotonBasis listed = PackedPhotonBasis::make(PackedBasis(spins), cutoff, std::nullopt);
    const PackedPhotonBasis unlisted = PackedPhotonBasis::unlisted(PackedBasis(spins), cutoff, std::nullopt);
    const auto whole = PhotonFreeView<PackedBasis>::make(unlisted, unlisted.matter(), std::nullopt);
    ASSERT_TRUE(whole.has_value());
    expect_same_sector(*whole, listed);

    const SpinBasis1D sector = SpinBasisBuilder(6, 1).up(2).build();
    const PackedPhotonBasis listed_sector = PackedPhotonBasis::make(PackedBasis(sector), cutoff, std::nullopt);
    const PackedPhotonBasis unlisted_spins = PackedPhotonBasis::unlisted(PackedBasis(spins), cutoff, std::nullopt);
    const auto* matter = std::get_if<SpinBasis1D>(&unlisted_spins.matter().value());
    ASSERT_NE(matter, nullptr);
    const SectorList two{2};
    const auto weights = WeightSectorView<SpinBasis1D>::make(*matter, 6, two, std::nullopt);
    ASSERT_TRUE(weights.has_value());
    const auto view = PhotonFreeView<WeightSectorView<SpinBasis1D>>::make(unlisted_spins, *weights, std::nullopt);
    ASSERT_TRUE(view.has_value());
    expect_same_sector(*view, listed_sector);
  }
}

}  // namespace
}  // namespace talvo
