/*
 * Runs one set of checks over several kinds of basis held in a PackedBasis, both directly and
 * through reversed views. The case table supplies factories, and the tests compare each view with
 * its inner basis by position, transition and spectrum. Other tests cover additive quantum
 * numbers, operators on a callback-defined basis, and whether using a basis calls host code. The
 * helpers at the top build a one-site translation symmetry and a user-defined spin chain for these
 * tests.
 */
#include "basis/packed_basis.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "basis/symmetry_map.hpp"
#include "chain_test_support.hpp"

namespace talvo {
namespace {

using testing::expect_complex_near;
using testing::expect_error;

// Builds a reducer from one generator, the shift of site i to i + 1 with the last site wrapping to
// 0. The sector number picks the translation eigenvalue, so 0 means zero momentum.
SymmetryReducer<PackedState> translation(std::uint64_t sites, std::int32_t sector) {
  std::vector<std::uint64_t> destinations(sites);
  for (std::uint64_t i = 0; i < sites; ++i) destinations[i] = (i + 1) % sites;
  return SymmetryReducer<PackedState>().with_map(
      shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, destinations, std::nullopt, false)),
      sector);
}

// Lists in ascending order the masks of the given site count that have exactly `up` bits set, and
// attaches a "+" callback. The callback emits nothing when the bit is already set. Otherwise its
// result has one bit more and so lies outside the basis, which later tests rely on. The 64-bit
// shift requires fewer than 64 sites.
PackedBasis user_spin_chain(std::uint64_t sites, int up) {
  std::vector<PackedState> states;
  for (std::uint64_t s = 0; s < (1ull << sites); ++s)
    if (__builtin_popcountll(s) == up) states.push_back(s);
  UserBasis user =
      UserBasisBuilder(sites)
          .states(std::move(states))
          .with_operator(U'+', UserOperator([](PackedState s, std::uint64_t site, UserEmit emit) {
                           if (!((s >> site) & 1)) emit(s | (PackedState{1} << site), 1.0);
                         }))
          .build();
  return PackedBasis(GeneralBasis<UserBasis>::from_reducer_impl(std::move(user), {}, true, false));
}

// Holds a factory instead of a basis, so a test can build independent copies, one to keep and one
// to hand to reversed().
struct Case {
  std::string name;
  std::function<PackedBasis()> make;
};

std::vector<Case> cases() {
  return {
      {"spin", [] { return PackedBasis(SpinBasisBuilder(6, 1).up(3).build()); }},
      {"boson", [] { return PackedBasis(BosonBasisBuilder(3, 3).build()); }},
      {"spinless momentum",
       [] { return PackedBasis(SpinlessFermionBasisBuilder(6).particles(3).momentum(1).build()); }},
      {"spinful", [] { return PackedBasis(SpinfulFermionBasisBuilder(3, 1, 2).build()); }},
      {"general spin",
       [] {
         return PackedBasis(GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(8, 1).up(4).build(),
                                                                         translation(8, 2), false, false));
       }},
      {"user", [] { return user_spin_chain(5, 2); }},
  };
}

// A view must map position i to L - 1 - i in every lookup, while orbit sizes and transition
// factors stay those of the inner basis.
TEST(PackedBasisTest, ReversedViewsRenumber) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const PackedBasis inner = c.make();
    const PackedBasis view = PackedBasis::reversed(c.make());
    const std::uint64_t L = inner.len();
    ASSERT_GT(L, 1u);
    EXPECT_TRUE(view.is_reversed());
    EXPECT_EQ(view.len(), L);
    for (std::uint64_t i = 0; i < L; ++i) {
      ASSERT_EQ(view.state(i), inner.state(L - 1 - i));
      ASSERT_EQ(view.index(inner.state(i)), L - 1 - i);
      ASSERT_EQ(view.find(inner.state(i)), L - 1 - i);
    }
    // L is one past the end. In unsigned arithmetic L - 1 - i would wrap to 2^64 - 1 here, so the
    // view has to report an error.
    expect_error([&] { view.state(L); }, ErrorKind::StateNotInBasis);
    const PackedState first = inner.state(0);
    // The orbit size goes into index_transition together with the state. Renumbering moves the
    // target from position 0 to L - 1 but must leave the factor alone.
    const std::uint64_t n = inner.transition_orbit_size(first);
    EXPECT_EQ(view.transition_orbit_size(first), n);
    const auto a = inner.index_transition(first, n);
    const auto b = view.index_transition(first, n);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->index, 0u);
    EXPECT_EQ(b->index, L - 1);
    EXPECT_EQ(b->factor, a->factor);
    // Reversing twice gives back the alternative, not a view of a view.
    const PackedBasis back = PackedBasis::reversed(PackedBasis::reversed(c.make()));
    EXPECT_FALSE(back.is_reversed());
    EXPECT_EQ(back.value().index(), inner.value().index());
    // The same unwrapping must work when the argument is a named view that stays in use, as it
    // does for the copy below.
    EXPECT_EQ(PackedBasis::reversed(view).value().index(), inner.value().index());
    // A copy holds its own inner basis.
    const PackedBasis copy = view;
    EXPECT_EQ(copy.state(0), inner.state(L - 1));
  }
}

// A visitor receives the concrete type, and a reversed basis arrives as ReversedView around it.
// Code that branches on SpinBasis1D alone therefore does not catch the view.
TEST(PackedBasisTest, VisitHandsOverTheConcreteBasis) {
  const PackedBasis chain(SpinBasisBuilder(4, 1).up(2).build());
  const PackedBasis view = PackedBasis::reversed(chain);
  auto kind = [](const auto& b) -> std::string {
    using B = std::decay_t<decltype(b)>;
    if constexpr (std::is_same_v<B, SpinBasis1D>) return "spin";
    if constexpr (std::is_same_v<B, ReversedView<SpinBasis1D>>) return "reversed spin";
    return "other";
  };
  EXPECT_EQ(chain.visit(kind), "spin");
  EXPECT_EQ(view.visit(kind), "reversed spin");
}

TEST(PackedBasisTest, SpectraAgreeAcrossAlternativesAndViews) {
  // The k = 0 sector of the 12-site Heisenberg ring: the chain's own
  // momentum reduction, the general reduction by the lattice translation and
  // the reversed views of both (largest representatives) share one spectrum.
  const std::uint64_t L = 12;
  const auto terms = testing::heisenberg_ring_terms(L);
  const PackedBasis chain(SpinBasisBuilder(L, 1).up(6).momentum(0).build());
  // The 924 states with six of twelve spins up fall into 75 orbits of length 12, three of length
  // 6, one of length 4 and one of length 2, which makes 80.
  ASSERT_EQ(chain.len(), 80u);
  const auto expected = testing::eigenvalues(testing::assemble(chain, terms), 80);
  std::vector<PackedBasis> others{
      PackedBasis::reversed(chain),
      PackedBasis(GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(L, 1).up(6).build(),
                                                               translation(L, 0), false, false)),
      PackedBasis::reversed(GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(L, 1).up(6).build(),
                                                                         translation(L, 0), false, true)),
  };
  for (const PackedBasis& basis : others) {
    ASSERT_EQ(basis.len(), 80u);
    const auto h = testing::assemble(basis, terms);
    // Elements between orbits of different length need matching normalisation factors; a wrong one
    // would show up as a matrix that is not Hermitian.
    EXPECT_LT(testing::max_hermiticity_defect(h, 80), 1e-12);
    const auto w = testing::eigenvalues(h, 80);
    // The matrices may differ in order and phases of their basis states, so eigenvalues are
    // compared, not elements. Comparing by position needs both lists in the same order.
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], expected[i], 1e-10);
  }
}

TEST(PackedBasisTest, AdditiveQuantumNumbers) {
  struct Row {
    std::string name;
    PackedBasis basis;
    PackedState state;
    std::uint64_t value;
  };
  const std::uint64_t L = 6;
  // Digits are read in the basis's own encoding: 2 + 0 * 3 + 1 * 9 = 11 has base-3 digits 2, 0, 1
  // and sum 3. The spinful state keeps one species in the low four bits and the other in the next
  // four, two set bits in each. Rows 1 and 3 are used again by position below, so inserting a row
  // before them would break those checks.
  std::vector<Row> rows{
      {"spin one, digits 2 0 1", PackedBasis(SpinBasisBuilder(3, 2).build()), 2 + 0 * 3 + 1 * 9, 3},
      {"boson", PackedBasis(BosonBasisBuilder(3, 3).build()), 2 + 1 * 3, 3},
      {"spinful 2+2", PackedBasis(SpinfulFermionBasisBuilder(4, 2, 2).build()), 0b0011 | (0b0101 << 4), 4},
      // Orbit members that are not representatives still count.
      {"spin momentum member", PackedBasis(SpinBasisBuilder(L, 1).up(3).momentum(0).build()), 0b001110, 3},
      {"spin parity member", PackedBasis(SpinBasisBuilder(L, 1).up(2).parity(1).build()), 0b100000 | 0b000100,
       2},
      {"spinless momentum member",
       PackedBasis(SpinlessFermionBasisBuilder(L).particles(3).momentum(0).build()), 0b011100, 3},
      {"general spin parent state",
       PackedBasis(GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(L, 1).up(3).build(),
                                                                translation(L, 0), false, false)),
       0b111000, 3},
      {"reversed view", PackedBasis::reversed(PackedBasis(SpinBasisBuilder(L, 1).up(3).momentum(0).build())),
       0b110001, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.basis.additive_quantum_number(row.state), row.value);
  }
  // The chain's index still refuses the non-representative member.
  expect_error([&] { rows[3].basis.index(0b001110); }, ErrorKind::StateNotInBasis);
  // Non-members.
  expect_error([&] { rows[3].basis.additive_quantum_number(0b000011); }, ErrorKind::StateNotInBasis);
  // Three sites of three levels encode 0 to 26, so 27 is the first value past the end.
  expect_error([&] { rows[1].basis.additive_quantum_number(27); }, ErrorKind::StateNotInBasis);
  const PackedBasis user = user_spin_chain(4, 2);
  expect_error(
      [&] { user.additive_quantum_number(0b0011); }, ErrorKind::UnsupportedBackend,
      "unsupported backend: a callback-defined basis must provide an additive quantum-number callback");
  // Membership is tested before the missing callback is noticed: 0011 belongs to the basis and
  // reports the unsupported backend, whereas 0111 has three bits set and reports a missing state.
  expect_error([&] { user.additive_quantum_number(0b0111); }, ErrorKind::StateNotInBasis);
}

TEST(PackedBasisTest, UserAlternativeTermsAndSectors) {
  const PackedBasis user = user_spin_chain(4, 2);
  const std::vector<std::uint64_t> two{0, 1};
  // A callback-defined basis answers true here even though "+" changes the bit count and
  // "anything" is no operator it defines. The answer is no proof that the sector is kept.
  EXPECT_TRUE(user.operator_preserves_particle_sector_on_sites("+", std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(user.operator_preserves_particle_sector_on_sites("anything", two));
  const LetterSequence letters{U'+', U'+', U'+'};
  const PreparsedTerm term{"+++", letters, false, 3};
  // The term already carries its letters, yet its arity is still compared with the number of sites
  // before any transition is visited.
  expect_error(
      [&] {
        user.visit_preparsed_local_unreduced_transitions(0b0011, term, two, [](PackedState, Complex) {});
      },
      ErrorKind::InvalidCoupling, "invalid coupling: operator arity 3 does not match 2 sites");
  // The unreduced visit hands over images outside the basis; index_transition
  // then gives no place for them.
  std::vector<PackedState> images;
  // Raising site 2 of 0011 gives 0111, which has three bits set in a basis of two.
  user.visit_local_unreduced_transitions(0b0011, "+", std::vector<std::uint64_t>{2},
                                         [&](PackedState s, Complex) { images.push_back(s); });
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], PackedState{0b0111});
  EXPECT_FALSE(user.index_transition(images[0], 1));
  // A chain's particle-sector test through the family.
  const PackedBasis chain(SpinBasisBuilder(4, 1).up(2).build());
  // The changes of "+-" add up to 0, while x moves the count by one either way.
  EXPECT_TRUE(chain.operator_preserves_particle_sector_on_sites("+-", two));
  EXPECT_FALSE(chain.operator_preserves_particle_sector_on_sites("x", std::vector<std::uint64_t>{0}));
}

TEST(PackedBasisTest, CallsHostCodeOnlyThroughCallbacksOrCallableMaps) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const bool host = c.name == "user";
    EXPECT_EQ(c.make().calls_host_code(), host);
    EXPECT_EQ(PackedBasis::reversed(c.make()).calls_host_code(), host);
  }
  // A sector reduced by a callable map calls the host while it is walked.
  auto flip = ClosureSymmetryMap::make(2, [](PackedState s) {
    return std::pair{s ^ PackedState{15}, Complex(1.0)};
  });
  const PackedBasis closure(GeneralBasis<SpinBasis1D>::from_reducer_impl(
      SpinBasisBuilder(4, 1).up(2).build(), SymmetryReducer<PackedState>().with_map(flip, 0), false, false));
  EXPECT_TRUE(closure.calls_host_code());
}

}  // namespace
}  // namespace talvo
