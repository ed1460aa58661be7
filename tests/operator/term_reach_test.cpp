#include "operator/term_reach.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "basis/boson_basis.hpp"
#include "basis/packed_photon_basis.hpp"
#include "basis/packed_tensor_basis.hpp"
#include "basis/spin_basis.hpp"
#include "basis/spinful_fermion_basis.hpp"
#include "model_terms.hpp"

namespace talvo {
namespace {

using testing::term;

// What the walk of one coupling refuses on each state of the basis, in
// basis order; an empty text where the walk passes.
std::vector<std::string> walk_refusals(const PackedBasis& basis, const OperatorSpec& spec) {
  std::vector<std::string> out;
  const Coupling& coupling = spec.couplings().front();
  for (std::uint64_t i = 0; i < basis.len(); ++i) {
    try {
      basis.apply_local_transitions(basis.state(i), spec.product().text(), coupling.sites);
      out.emplace_back();
    } catch (const TalvoError& e) {
      out.emplace_back(e.what());
    }
  }
  return out;
}

std::string precheck_refusal(const PackedBasis& basis, const OperatorSpec& spec) {
  try {
    refuse_terms_off_lattice(basis, std::vector<OperatorSpec>{spec});
  } catch (const TalvoError& e) {
    return e.what();
  }
  return {};
}

PackedBasis spin(std::uint64_t sites, std::optional<std::uint64_t> up = std::nullopt) {
  SpinBasisBuilder builder(sites, 1);
  if (up) return PackedBasis(std::move(builder).magnetization(*up).build());
  return PackedBasis(std::move(builder).build());
}

struct Case {
  const char* name;
  PackedBasis basis;
  OperatorSpec spec;
  // Whether some state's walk ends before the fault (a vanishing factor).
  bool some_state_passes;
};

// The judgement made without states gives the very text the walk gives on
// a state that reaches the fault, also where other states' walks end
// before it: sites of a chain, of both species' orbitals or of one, of a
// tensor factor and of the photon mode, and letters the basis lacks.
TEST(TermReach, RefusesWhatTheWalkRefusesOnSomeState) {
  const std::vector<Case> cases = {
      {"chain site", spin(4, 2), term("-+", {Coupling{{7, 0}, 1.0}}), true},
      {"chain letter", spin(4, 2), term("n+", {Coupling{{1, 0}, 1.0}}), true},
      {"orbitals", PackedBasis(SpinfulFermionBasisBuilder(2).build()), term("-+", {Coupling{{4, 0}, 1.0}}), true},
      {"one species", PackedBasis(SpinfulFermionBasisBuilder(2).build()), term("-|+", {Coupling{{2, 0}, 1.0}}),
       true},
      {"tensor factor", PackedBasis(PackedTensorBasis::make({spin(2), spin(3)})),
       term("+|-", {Coupling{{0, 5}, 1.0}}), false},
      {"photon mode", PackedBasis(PackedPhotonBasis::make(spin(2), 3, std::nullopt)),
       term("z|+", {Coupling{{0, 1}, 1.0}}), false},
      {"boson letter", PackedBasis(BosonBasisBuilder(3, 3).build()), term("x-", {Coupling{{1, 0}, 1.0}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> walked = walk_refusals(c.basis, c.spec);
    std::string reached;
    bool passed = false;
    for (const std::string& text : walked) {
      if (text.empty()) passed = true;
      if (!text.empty() && reached.empty()) reached = text;
    }
    ASSERT_FALSE(reached.empty());
    EXPECT_EQ(passed, c.some_state_passes);
    EXPECT_EQ(precheck_refusal(c.basis, c.spec), reached);
  }
}

// Sites and letters that the basis takes pass, and a basis without states
// judges the terms all the same.
TEST(TermReach, JudgesWithoutStates) {
  EXPECT_EQ(precheck_refusal(spin(4, 2), term("-+", {Coupling{{3, 0}, 1.0}})), "");
  const PackedBasis empty(SpinBasisBuilder(4, 1).up(0).momentum(1).build());
  ASSERT_EQ(empty.len(), 0u);
  EXPECT_EQ(precheck_refusal(empty, term("-+", {Coupling{{3, 0}, 1.0}})), "");
  EXPECT_EQ(precheck_refusal(empty, term("-+", {Coupling{{18446744073709551615ull, 0}, 1.0}})),
            "site 18446744073709551615 is outside a lattice with 4 sites");
}

}  // namespace
}  // namespace talvo
