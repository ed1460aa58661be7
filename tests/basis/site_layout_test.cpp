#include "basis/site_layout.hpp"

#include <gtest/gtest.h>

#include <string>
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
  const PackedBasis spin_one_and_half(PackedTensorBasis::make({spins(1, 2), spins(2)}));
  const PackedBasis sector_factor(
      PackedTensorBasis::make({PackedBasis(SpinBasisBuilder(2, 1).up(1).build()), bosons(1, 3)}));
  const PackedBasis photon(PackedPhotonBasis::make(spins(2), 1, std::nullopt));
  const PackedBasis spinful(SpinfulFermionBasisBuilder(2).build());
  struct Case {
    const char* name;
    const PackedBasis& basis;
    std::vector<std::uint64_t> dims;
    std::string refusal;
  };
  const PackedBasis chain = spins(3);
  const PackedBasis reversed = PackedBasis::reversed(spins(2, 2));
  const PackedBasis sector(SpinBasisBuilder(4, 1).up(2).build());
  const PackedBasis momentum(SpinBasisBuilder(4, 1).momentum(0).build());
  const PackedBasis excitations(PackedPhotonBasis::make(spins(2), 1, 1));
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
      {"a photon of fixed excitations", excitations, {excitations.len()},
       "the parent is not the whole product space of its sites: the photon mode (cutoff 1) with spin chain of 2 "
       "sites (spin 1/2) holds 3 of its product states (a sector or a symmetry-reduced basis); give a parent "
       "without sectors or symmetries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = local_dimensions_mismatch(c.basis, c.dims);
    if (c.refusal.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.refusal);
    }
  }
}

}  // namespace
}  // namespace talvo
