/*
 * Pins down how a list of local dimensions is read against a parent basis, starting from the least
 * significant digit. The first test sends lists for chains, tensors, photon modes and reduced
 * sectors through local_dimensions_mismatch and compares acceptance or the exact refusal text. The
 * second shows that a list fits before passing it to site_readings, then checks which entries are
 * plain digits, single fermion orbitals or groups of orbitals. At the end, BasisSites answers the
 * same questions for a basis it was built from.
 */
#include "basis/site_layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "basis/packed_basis.hpp"

namespace talvo {
namespace {

PackedBasis spins(std::uint64_t sites, std::uint16_t spin_twice = 1) {
  return PackedBasis(SpinBasisBuilder(sites, spin_twice).build());
}
PackedBasis bosons(std::uint64_t sites, std::uint64_t states) {
  return PackedBasis(BosonBasisBuilder(sites, states).build());
}

// Which lists of local dimensions read a parent's states site by site: an
// empty expectation accepts the list, else the refusal's text.
TEST(SiteLayout, ListsAreReadSiteBySiteAgainstEveryParentKind) {
  // One spin-one site and two spin-1/2 sites, 12 states in all. Reading starts at the last factor,
  // giving 2, 2, 3; taking that factor whole gives 4, 3, since 2 * 2 = 4.
  const PackedBasis spin_one_and_half(PackedTensorBasis::make({spins(1, 2), spins(2)}));
  // One up spin on two sites leaves 2 of the 4 product states, so this factor has no digit per
  // site and is read whole, as one entry of 2. The boson site comes before it because it is the
  // last factor.
  const PackedBasis sector_factor(
      PackedTensorBasis::make({PackedBasis(SpinBasisBuilder(2, 1).up(1).build()), bosons(1, 3)}));
  const PackedBasis photon(PackedPhotonBasis::make(spins(2), 1, std::nullopt));
  const PackedBasis spinful(SpinfulFermionBasisBuilder(2).build());
  // Cases hold references, so the bases must be locals that outlive the table; a temporary written
  // into the vector would be gone when the loop runs.
  struct Case {
    const char* name;
    const PackedBasis& basis;
    std::vector<std::uint64_t> dims;
    std::string refusal;
  };
  const PackedBasis chain = spins(3);
  const PackedBasis reversed = PackedBasis::reversed(spins(2, 2));
  // Two up spins on four sites give C(4, 2) = 6 states. The momentum-zero chain below also holds
  // 6, one for each translation orbit of the 16 product states, so both refusals quote the same
  // number for different reasons.
  const PackedBasis sector(SpinBasisBuilder(4, 1).up(2).build());
  const PackedBasis momentum(SpinBasisBuilder(4, 1).momentum(0).build());
  // One excitation in total is either the photon or one of two up spins, so 3 of the 8 product
  // states remain.
  const PackedBasis excitations(PackedPhotonBasis::make(spins(2), 1, 1));
  // A spin 1/2, then a tensor of a spinless fermion and a spin 1; and a
  // tensor nested two deep, (spin 1/2, (spin 1, 3 boson states)), then a
  // spin 1/2.
  const PackedBasis nested(PackedTensorBasis::make(
      {spins(1), PackedBasis(PackedTensorBasis::make(
                     {PackedBasis(SpinlessFermionBasisBuilder(1).build()), spins(1, 2)}))}));
  // Reading takes the last factor first at both levels of nesting: the outer spin 1/2 (2), the
  // bosons (3), the spin one (3), then the inner spin 1/2 (2). Merged entries multiply: 3 * 3 = 9
  // for the inner tensor, 2 * 9 = 18 for the whole first factor.
  const PackedBasis deep(PackedTensorBasis::make(
      {PackedBasis(PackedTensorBasis::make(
           {spins(1), PackedBasis(PackedTensorBasis::make({spins(1, 2), bosons(1, 3)}))})),
       spins(1)}));
  // The index in local_dimensions follows reading order, while factors[i] follows the order passed
  // to make, so entry 0 can point at factors[1]. A sector parent is refused even when a single
  // entry equals its length, as with {6}; a sector is accepted here only as a factor of a tensor.
  const std::vector<Case> cases{
      {"chain", chain, {2, 2, 2}, ""},
      {"chain in pairs", chain, {4, 2},
       "local_dimensions[0] is 4 where the parent's next site, site 0 of the spin chain of 3 sites (spin 1/2), "
       "has local dimension 2"},
      {"a trailing site of one state", chain, {2, 2, 2, 1},
       "local_dimensions[3] is 1 where the parent has no further site"},
      {"reversed spin one", reversed, {3, 3}, ""},
      // The last factor is the least significant: its sites come first.
      {"tensor by sites", spin_one_and_half, {2, 2, 3}, ""},
      {"tensor by factors", spin_one_and_half, {4, 3}, ""},
      {"tensor in the factors' order", spin_one_and_half, {3, 4},
       "local_dimensions[0] is 3 where the parent's next site, site 0 of factors[1] (spin chain of 2 sites "
       "(spin 1/2)), has local dimension 2"},
      {"tensor, one site moved", spin_one_and_half, {2, 3, 2},
       "local_dimensions[1] is 3 where the parent's next site, site 1 of factors[1] (spin chain of 2 sites "
       "(spin 1/2)), has local dimension 2"},
      {"a sector factor as one site", sector_factor, {3, 2}, ""},
      {"a sector factor by its sites", sector_factor, {3, 2, 1},
       "local_dimensions[2] is 1 where the parent has no further site"},
      {"a sector factor first", sector_factor, {2, 3},
       "local_dimensions[0] is 2 where the parent's next site, site 0 of factors[1] (boson chain of 1 site (3 "
       "states per site)), has local dimension 3"},
      {"photon by sites", photon, {2, 2, 2}, ""},
      {"photon and its matter", photon, {2, 4}, ""},
      {"matter first", photon, {4, 2},
       "local_dimensions[0] is 4 where the parent's next site, the photon mode (cutoff 1), has local dimension 2"},
      {"spinful orbitals", spinful, {2, 2, 2, 2}, ""},
      {"spinful sites", spinful, {4, 4},
       "local_dimensions[0] is 4 where the parent's next site, up orbital of site 0 of the spinful fermion chain "
       "of 2 sites, has local dimension 2"},
      {"a particle sector", sector, {6},
       "the parent is not the whole product space of its sites: the spin chain of 4 sites (spin 1/2) holds 6 of "
       "its product states (a sector or a symmetry-reduced basis); give a parent without sectors or symmetries"},
      {"a momentum sector", momentum, {static_cast<std::uint64_t>(momentum.len())},
       "the parent is not the whole product space of its sites: the spin chain of 4 sites (spin 1/2) holds 6 of "
       "its product states (a sector or a symmetry-reduced basis); give a parent without sectors or symmetries"},
      {"a nested tensor as one site", nested, {6, 2}, ""},
      {"a nested tensor by sites", nested, {3, 2, 2}, ""},
      {"a nested tensor out of order", nested, {2, 3, 2},
       "local_dimensions[0] is 2 where the parent's next site, site 0 of factors[1].factors[1] (spin chain of 1 "
       "site (spin 1)), has local dimension 3"},
      {"after a nested tensor", nested, {6, 3},
       "local_dimensions[1] is 3 where the parent's next site, site 0 of factors[0] (spin chain of 1 site (spin "
       "1/2)), has local dimension 2"},
      {"two deep by sites", deep, {2, 3, 3, 2}, ""},
      {"two deep, the inner tensor as one site", deep, {2, 9, 2}, ""},
      {"two deep, the outer nested tensor as one site", deep, {2, 18}, ""},
      {"two deep out of order", deep, {2, 3, 2, 3},
       "local_dimensions[2] is 2 where the parent's next site, site 0 of factors[0].factors[1].factors[0] (spin "
       "chain of 1 site (spin 1)), has local dimension 3"},
      {"a photon of fixed excitations", excitations, {excitations.len()},
       "the parent is not the whole product space of its sites: the photon mode (cutoff 1) with spin chain of 2 "
       "sites (spin 1/2) holds 3 of its product states (a sector or a symmetry-reduced basis); give a parent "
       "without sectors or symmetries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = local_dimensions_mismatch(c.basis, c.dims);
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when got holds a
      // value, so an empty optional is not dereferenced.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.refusal);
    }
  }
}

// What each entry stands for when exchange signs are taken: a fermion
// factor's digits carry the factor's Jordan–Wigner place (a spinful factor's
// up orbitals first, though its positions list the down ones first) and read
// empty at 1 when the factor is reversed; a chain read by its state integers
// keeps ascending order; spins and the photon mode are plain digits, and a
// fermion factor read as one site stands for several orbitals.
TEST(SiteLayout, EntriesReadFermionOrbitalsInTheirChainsOrder) {
  using Kind = EntryReading::Kind;
  const PackedBasis spinful(SpinfulFermionBasisBuilder(2).build());
  const PackedBasis reversed_spinless = PackedBasis::reversed(PackedBasis(SpinlessFermionBasisBuilder(2).build()));
  // The spin is read first, then the down orbitals with places 2 and 3, then the up ones with 0
  // and 1. The same chain on its own counts 0 to 3 straight up.
  const PackedBasis tensor(PackedTensorBasis::make({spinful, spins(1)}));
  // Reversal shows once the chain is a factor: its orbitals are then empty at digit 1, whereas
  // read alone by its state integers they are empty at 0.
  const PackedBasis reversed_in_tensor(PackedTensorBasis::make({spins(1), reversed_spinless}));
  const PackedBasis photon(PackedPhotonBasis::make(spinful, 1, std::nullopt));
  const PackedBasis photon_in_tensor(
      PackedTensorBasis::make({PackedBasis(PackedPhotonBasis::make(reversed_spinless, 1, std::nullopt)), spins(1)}));
  // One particle on two sites leaves two states that do not split into orbital digits, so the
  // entry is of kind Orbitals although its dimension is 2, like that of a single orbital.
  const PackedBasis sector_factor(
      PackedTensorBasis::make({PackedBasis(SpinlessFermionBasisBuilder(2).particles(1).build()), spins(1)}));
  // Reads as spin one, down orbital (place 1), up orbital (place 0), spin 1/2. Taken whole, the
  // nested factor has 4 * 3 = 12 states and counts as Orbitals because it contains a fermion
  // chain.
  const PackedBasis nested(PackedTensorBasis::make(
      {spins(1),
       PackedBasis(PackedTensorBasis::make({PackedBasis(SpinfulFermionBasisBuilder(1).build()), spins(1, 2)}))}));
  struct Case {
    const char* name;
    const PackedBasis& basis;
    std::vector<std::uint64_t> dims;
    // Per entry: kind, Jordan–Wigner place, empty at 1.
    std::vector<std::tuple<Kind, std::uint64_t, bool>> want;
  };
  // Place 0 and false are fillers: the loop below compares those two fields for Orbital entries
  // only.
  const auto digit = std::make_tuple(Kind::Digit, std::uint64_t{0}, false);
  const auto orbital = [](std::uint64_t rank, bool empty) { return std::make_tuple(Kind::Orbital, rank, empty); };
  const std::vector<Case> cases{
      {"spinful chain", spinful, {2, 2, 2, 2},
       {orbital(0, false), orbital(1, false), orbital(2, false), orbital(3, false)}},
      {"reversed chain by state", reversed_spinless, {2, 2}, {orbital(0, false), orbital(1, false)}},
      {"spinful factor", tensor, {2, 2, 2, 2, 2},
       {digit, orbital(2, false), orbital(3, false), orbital(0, false), orbital(1, false)}},
      {"spinful factor as one site", tensor, {2, 16}, {digit, {Kind::Orbitals, 0, false}}},
      {"reversed factor", reversed_in_tensor, {2, 2, 2}, {orbital(0, true), orbital(1, true), digit}},
      {"photon by state", photon, {2, 2, 2, 2, 2},
       {digit, orbital(0, false), orbital(1, false), orbital(2, false), orbital(3, false)}},
      {"reversed matter of a photon factor", photon_in_tensor, {2, 2, 2, 2},
       {digit, digit, orbital(0, true), orbital(1, true)}},
      {"a sector factor as one site", sector_factor, {2, 2}, {digit, {Kind::Orbitals, 0, false}}},
      {"spinful factor of a nested tensor", nested, {3, 2, 2, 2},
       {digit, orbital(1, false), orbital(0, false), digit}},
      {"a nested tensor as one site", nested, {12, 2}, {{Kind::Orbitals, 0, false}, digit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(local_dimensions_mismatch(c.basis, c.dims).has_value());
    const SiteReadings got = site_readings(c.basis, c.dims);
    ASSERT_FALSE(got.hidden.has_value());
    ASSERT_EQ(got.entries.size(), c.want.size());
    for (std::size_t k = 0; k < c.want.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(got.entries[k].kind, std::get<0>(c.want[k]));
      if (got.entries[k].kind != Kind::Orbital) continue;
      EXPECT_EQ(got.entries[k].rank, std::get<1>(c.want[k]));
      EXPECT_EQ(got.entries[k].empty_at_one, std::get<2>(c.want[k]));
    }
  }
  // The two fermion chains of a tensor are told apart.
  const PackedBasis two(PackedTensorBasis::make({reversed_spinless, spinful}));
  // Entries 0 to 3 belong to the spinful factor, which is read first, and 4 and 5 to the spinless
  // one. Entries 0 and 3 are a down and an up orbital, yet they share one chain.
  const SiteReadings readings = site_readings(two, std::vector<std::uint64_t>(6, 2));
  EXPECT_NE(readings.entries.front().chain, readings.entries.back().chain);
  EXPECT_EQ(readings.entries[0].chain, readings.entries[3].chain);
  // Entries name a nested factor as the request wrote it; a kept reading
  // answers as the basis does.
  const BasisSites kept(nested);
  const std::vector<std::uint64_t> by_sites{3, 2, 2, 2};
  EXPECT_TRUE(kept.holds_fermions());
  EXPECT_EQ(kept.readings(by_sites).entries[1].what,
            "down orbital of site 0 of factors[1].factors[0] (spinful fermion chain of 1 site)");
  EXPECT_EQ(kept.readings(std::vector<std::uint64_t>{12, 2}).entries[0].what,
            "factors[1] (tensor of (spinful fermion chain of 1 site; spin chain of 1 site (spin 1)))");
  EXPECT_FALSE(BasisSites(spins(2)).holds_fermions());
  EXPECT_FALSE(kept.local_dimensions_mismatch(by_sites).has_value());
}

}  // namespace
}  // namespace talvo
