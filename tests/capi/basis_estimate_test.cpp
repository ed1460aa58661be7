/*
 * Checks the size estimate of a basis request, which is computed without building the basis,
 * against the real builder and against known counts. JSON text is parsed into a request,
 * `estimate_basis` gives a dimension, a parent size and the bytes held, and for small requests
 * `build_basis_with_reducer` supplies the reference length. The large requests are only estimated,
 * so their expected values come from arithmetic.
 */
#include "capi/basis_estimate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "capi/basis_from_request.hpp"
#include "json/record.hpp"

namespace talvo::capi {
namespace {

BasisRequest basis_request(const std::string& text) { return json::read_request<BasisRequest>(text); }

// The counted dimension of every request that can be counted is the number
// of states its build lists.
TEST(BasisEstimate, CountedDimensionsAreTheBuilds) {
  // Site i goes to site i + 1 and site 5 wraps round to 0, so six applications give the identity.
  const char* const translation6 = R"({"destinations":[1,2,3,4,5,0],"sector":1})";
  // Site i goes to site 5 - i, so two applications give the identity.
  const char* const reflection6 = R"({"destinations":[5,4,3,2,1,0],"sector":0})";
  // The requests are kept small enough to enumerate. For example, the photon case with two up
  // spins on four sites has 6 matter states and photon numbers 0 to 3, so 6 * 4 = 24 states. For
  // spinful fermions the maps list two orbitals per site: `[1,2,0,4,5,3]` shifts both halves of
  // three, while `[3,4,5,0,1,2]` exchanges the halves.
  const std::string cases[] = {
      R"({"kind":"spin","sites":12})",
      R"({"kind":"spin","sites":12,"up":5})",
      R"({"kind":"spin","sites":12,"up_sectors":[2,7,7]})",
      R"({"kind":"spin","sites":12,"momentum":3})",
      R"({"kind":"spin","sites":12,"up":6,"momentum":0,"parity":-1})",
      R"({"kind":"spin","sites":7,"spin_twice":2,"up":7,"momentum":2})",
      R"({"kind":"spin","sites":6,"symmetries":[{"destinations":[1,2,3,4,5,0],"sector":3},)" +
          std::string(reflection6) + "]}",
      R"({"kind":"spin","sites":6,"up":3,"symmetries":[)" + std::string(translation6) + "]}",
      R"({"kind":"boson","sites":6,"states_per_site":3,"particles":4,"symmetries":[)" + std::string(translation6) +
          "]}",
      R"({"kind":"spinless_fermion","sites":8,"particles":3,"momentum":2})",
      R"({"kind":"spinless_fermion","sites":6,"particles":2,"symmetries":[)" + std::string(translation6) + "]}",
      R"({"kind":"spinful_fermion","sites":3,"particles_up":1,"particles_down":2,
          "symmetries":[{"destinations":[1,2,0,4,5,3],"sector":1}]})",
      R"({"kind":"spinful_fermion","sites":3,"particle_sectors":[[1,2],[2,1]],
          "symmetries":[{"destinations":[3,4,5,0,1,2],"sector":1}]})",
      R"({"kind":"tensor","factors":[{"kind":"spin","sites":4,"momentum":1},{"kind":"boson","sites":2,"states_per_site":3}]})",
      R"({"kind":"photon","matter":{"kind":"spin","sites":4,"up":2},"photon_cutoff":3})",
      // Local occupation rules and excitation totals.
      R"({"kind":"spinful_fermion","sites":4,"particles_up":2,"particles_down":1,
          "allowed_local_occupancies":[0,1,2]})",
      R"({"kind":"spinful_fermion","sites":3,"particle_sectors":[[1,1],[2,2]],
          "allowed_local_occupancies":[0,3,1]})",
      R"({"kind":"spinful_fermion","sites":3,"allowed_local_occupancies":[0,1,2,3]})",
      R"({"kind":"spinful_fermion","sites":3,"particles_down":1,"allowed_local_occupancies":[0,1]})",
      R"({"kind":"photon","matter":{"kind":"spin","sites":5},"photon_cutoff":2,"total_excitations":3})",
      R"({"kind":"photon","matter":{"kind":"boson","sites":3,"states_per_site":3,"particle_sectors":[1,2]},
          "photon_cutoff":1,"total_excitations":2})",
      R"({"kind":"photon","matter":{"kind":"spin","sites":6,"symmetries":[)" + std::string(translation6) +
          R"(]},"photon_cutoff":4,"total_excitations":4})",
      R"({"kind":"photon","matter":{"kind":"spin","sites":6,"reverse":true,"symmetries":[)" +
          std::string(reflection6) + R"(]},"photon_cutoff":1,"total_excitations":4})",
      R"({"kind":"photon","matter":{"kind":"spinful_fermion","sites":2,"allowed_local_occupancies":[0,1,2]},
          "photon_cutoff":3,"total_excitations":2})",
      R"({"kind":"photon","matter":{"kind":"tensor","factors":[{"kind":"spin","sites":2},
          {"kind":"spinless_fermion","sites":3,"particles":1}]},"photon_cutoff":2,"total_excitations":2})",
      R"({"kind":"tensor","factors":[{"kind":"spin","sites":2},{"kind":"spinful_fermion","sites":2,
          "particles_up":1,"allowed_local_occupancies":[0,1,2]}]})",
  };
  for (const std::string& text : cases) {
    const BasisRequest request = basis_request(text);
    const BasisEstimate estimate = estimate_basis(request);
    // `exact` is required as well as the right number, so an estimate that is merely a matching
    // bound does not pass.
    EXPECT_TRUE(estimate.exact) << text;
    EXPECT_EQ(estimate.dimension, build_basis_with_reducer(request).len()) << text;
  }
}

// What a momentum sector's build holds grows with its representatives, not
// with the states it streams over; a sector of a chain past 2^48 states is
// still counted exactly (the binary necklaces of 60 beads).
TEST(BasisEstimate, MomentumSectorsHoldTheirRepresentatives) {
  const BasisEstimate lean = estimate_basis(basis_request(R"({"kind":"spin","sites":27,"momentum":0})"));
  EXPECT_TRUE(lean.exact);
  // Averaging the states fixed by each of the 27 rotations gives (2^27 + 2 * 2^9 + 6 * 2^3 + 18 *
  // 2) / 27 = 134218836 / 27 = 4971068.
  EXPECT_EQ(lean.dimension, 4971068u);
  EXPECT_EQ(lean.parent, std::uint64_t{1} << 27);
  // At 16 bytes per representative this is about 80 MB, although the parent has 134217728 states.
  EXPECT_EQ(lean.held_bytes, lean.dimension * 16);
  // With 2^60 parent states this sector can be counted but not enumerated, so the count has to
  // come from a formula and must not overflow 64 bits on the way to its result.
  const BasisEstimate huge = estimate_basis(basis_request(R"({"kind":"spin","sites":60,"momentum":0})"));
  EXPECT_TRUE(huge.exact);
  EXPECT_EQ(huge.dimension, 19215358428046176u);
  // A general sector holds a representative and a phase for every state of
  // its chain.
  const BasisEstimate general = estimate_basis(basis_request(
      R"({"kind":"spin","sites":4,"spin_twice":100,"symmetries":[{"destinations":[1,2,3,0],"sector":0}]})"));
  EXPECT_TRUE(general.exact);
  // `spin_twice` 100 gives 101 states per site, and 101^4 = 104060401.
  EXPECT_EQ(general.parent, 104060401u);
  // This is a lower bound of 24 bytes per parent state, about 2.5 GB here. Unlike the lean sector
  // above, the cost follows the parent and not the smaller number of representatives.
  EXPECT_GE(general.held_bytes, general.parent * 24);
}

}  // namespace
}  // namespace talvo::capi
