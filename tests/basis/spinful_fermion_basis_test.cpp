/*
 * Checks the packed basis of two fermion species on a chain of L sites, where bits 0 to L-1 of a
 * state hold the up particles and bits L to 2L-1 the down particles. The tests build bases from
 * particle counts, sector unions and allowed local patterns, and compare dimension, order and
 * lookup with closed formulas or a brute-force filter. They then apply operator strings to states,
 * ask which strings keep the particle sector, and pin the errors of bad input. The last test
 * assembles a hopping matrix and compares its lowest eigenvalue with free-fermion theory.
 */
#include "basis/spinful_fermion_basis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "basis/chain_test_support.hpp"

namespace talvo {
namespace {

using testing::expect_complex_near;
using testing::expect_error;
using testing::expect_term_images;
using testing::TermCase;

// Bit 0 of a local pattern is the up and bit 1 the down particle of one site, so leaving out 3
// forbids double occupancy. The unsorted list with its repeated 1 also feeds the later check that
// allowed() is sorted and free of duplicates.
LocalOccupationConstraint no_double_occupancy() { return LocalOccupationConstraint::make(2, {2, 0, 1, 1}); }

std::vector<PackedState> all_states(const SpinfulFermionBasis1D& basis) {
  std::vector<PackedState> out;
  for (std::uint64_t i = 0; i < basis.len(); ++i) out.push_back(basis.state(i));
  return out;
}

TEST(SpinfulFermionBasis, Dimensions) {
  struct Case {
    std::uint64_t sites;
    std::optional<std::uint64_t> up, down;
    bool no_double;
    std::uint64_t expected;
  };
  // Unconstrained counts multiply: C(8,4)^2 = 70 * 70 = 4900. Without double occupancy the down
  // particles choose among the sites left free: C(8,3) * C(5,3) = 56 * 10 = 560, and 5 + 4
  // particles do not fit on 8 sites. Free counts give 4^6 = 4096 or 3^6 = 729. Zero sites still
  // have one state, the vacuum.
  const Case cases[] = {
      {8, 4, 4, false, 4900},
      {8, 4, 4, true, 70},
      {8, 3, 3, true, 560},
      {8, 5, 4, true, 0},  // forbidden everywhere: an empty basis, not an error
      {6, std::nullopt, std::nullopt, false, 4096},
      {6, std::nullopt, std::nullopt, true, 729},
      {6, 2, std::nullopt, true, 15 * 16},
      {0, 0, 0, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sites << " sites");
    SpinfulFermionBasisBuilder builder(c.sites, c.up, c.down);
    if (c.no_double) builder = std::move(builder).local_occupation_constraint(no_double_occupancy());
    EXPECT_EQ(std::move(builder).build().len(), c.expected);
  }
}

TEST(SpinfulFermionBasis, OrderAndIndices) {
  const auto basis = SpinfulFermionBasisBuilder(2, 1, 1).build();
  // The up part is the major key and the down part the minor one. 5 and 9 share up part 1 with
  // down parts 1 and 2, while 6 and 10 share up part 2, so 9 comes before the smaller number 6.
  EXPECT_EQ(all_states(basis), (std::vector<PackedState>{5, 9, 6, 10}));
  EXPECT_EQ(basis.index(9), 1u);
  EXPECT_EQ(basis.index(6), 2u);
  const auto constrained =
      SpinfulFermionBasisBuilder(2, 1, 1).local_occupation_constraint(no_double_occupancy()).build();
  // 5 and 10 hold both particles on one site and drop out; the rest close ranks, so 9 moves from
  // position 1 to 0 and 6 from 2 to 1.
  EXPECT_EQ(all_states(constrained), (std::vector<PackedState>{9, 6}));
  EXPECT_EQ(constrained.index(9), 0u);
  // State 5 fits the counts but not the constraint, and position 2 is one past the end; both throw
  // the same kind. reduction_image answers for state 5 with an empty result instead.
  expect_error([&] { constrained.index(5); }, ErrorKind::StateNotInBasis);
  expect_error([&] { constrained.state(2); }, ErrorKind::StateNotInBasis);
  EXPECT_FALSE(constrained.reduction_image(5));
  EXPECT_EQ(constrained.index_transition(6, 1)->index, 1u);
}

// A state with a bit at or above 2L is no state of the chain; without a fixed
// down count its down part must not alias another state's position.
TEST(SpinfulFermionBasis, StatesBeyondTheChainAreNotInTheBasis) {
  const auto basis = SpinfulFermionBasisBuilder(2, 1).build();
  ASSERT_EQ(basis.len(), 8u);
  // 17 has down part 4, but two sites allow at most 3. The last state has its stray bit at 127,
  // which a down part narrowed to 64 bits would lose, leaving the valid state 2.
  for (const PackedState s :
       {PackedState(17), PackedState(1) | (PackedState(1) << 64), PackedState(2) | (PackedState(1) << 127)})
    expect_error([&] { basis.index(s); }, ErrorKind::StateNotInBasis);
  const auto both_free = SpinfulFermionBasisBuilder(3).build();
  expect_error([&] { both_free.index(PackedState(1) << 6); }, ErrorKind::StateNotInBasis);
  // Bits 2 and 5 both lie in the down part, but only bit 2 is an orbital of this chain. Masking
  // bit 5 away would leave one down particle and wrongly match state 4.
  const auto down_fixed = SpinfulFermionBasisBuilder(2, std::nullopt, 1).build();
  expect_error([&] { down_fixed.index(PackedState(4) | (PackedState(1) << 5)); }, ErrorKind::StateNotInBasis);
}

// Every combination of count restrictions and allowed local patterns against a
// brute-force filter of all 2^(2L) states in the up-major order; every
// position round-trips and every other state (also with bits above 2L) is
// refused.
TEST(SpinfulFermionBasis, AgreesWithBruteForceForEveryConstraint) {
  const std::uint64_t L = 4;
  struct Restriction {
    std::optional<std::uint64_t> up, down;
    std::optional<std::vector<SpinfulSector>> sectors;
  };
  const Restriction restrictions[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {2, std::nullopt, std::nullopt},
      {std::nullopt, 1, std::nullopt},
      {1, 3, std::nullopt},
      {std::nullopt, std::nullopt, std::vector<SpinfulSector>{{2, 1}, {0, 0}, {2, 1}, {3, 2}}},
  };
  auto key = [&](PackedState s) {
    return std::pair<std::uint64_t, std::uint64_t>(static_cast<std::uint64_t>(s & 15),
                                                   static_cast<std::uint64_t>(s >> 4));
  };
  // Bit p of the mask allows local pattern p, so mask 7 allows 0, 1 and 2. Mask 0 is skipped
  // because a constraint must allow some pattern, and 16 means no constraint, which admits the
  // same states as mask 15.
  for (unsigned allowed_mask = 0; allowed_mask <= 16; ++allowed_mask) {
    if (allowed_mask == 0) continue;
    std::optional<LocalOccupationConstraint> constraint;
    if (allowed_mask < 16) {
      std::vector<std::uint64_t> allowed;
      for (std::uint64_t p = 0; p < 4; ++p)
        if (allowed_mask & (1u << p)) allowed.push_back(p);
      constraint = LocalOccupationConstraint::make(2, allowed);
    }
    for (const auto& r : restrictions) {
      SCOPED_TRACE(::testing::Message() << "allowed mask " << allowed_mask);
      SpinfulFermionBasisBuilder builder(L, r.up, r.down);
      if (r.sectors) builder = std::move(builder).particle_sectors(*r.sectors);
      if (constraint) builder = std::move(builder).local_occupation_constraint(*constraint);
      const auto basis = std::move(builder).build();

      std::vector<PackedState> expected;
      for (PackedState s = 0; s < 256; ++s) {
        const auto [up, down] = key(s);
        const auto nu = static_cast<std::uint64_t>(__builtin_popcountll(up));
        const auto nd = static_cast<std::uint64_t>(__builtin_popcountll(down));
        bool counts = true;
        if (r.sectors)
          counts = std::find(r.sectors->begin(), r.sectors->end(), SpinfulSector{nu, nd}) != r.sectors->end();
        else
          counts = (!r.up || *r.up == nu) && (!r.down || *r.down == nd);
        if (counts && (!constraint || constraint->accepts_packed_state(s, L))) expected.push_back(s);
      }
      // The loop above ran in numeric order, where the down part is the major key. There 1 comes
      // before 16; in the basis order 16 comes first, since its up part is 0.
      std::sort(expected.begin(), expected.end(),
                [&](PackedState a, PackedState b) { return key(a) < key(b); });
      ASSERT_EQ(all_states(basis), expected);
      // The range runs past 2^8, so 256 to 511 carry bit 8, which is no orbital of this chain, and
      // find() must return empty for them.
      for (PackedState s = 0; s < 512; ++s) {
        const auto found = basis.find(s);
        const auto it = std::find(expected.begin(), expected.end(), s);
        if (it == expected.end()) {
          EXPECT_FALSE(found) << static_cast<std::uint64_t>(s);
        } else {
          EXPECT_EQ(found, static_cast<std::uint64_t>(it - expected.begin()));
        }
      }
    }
  }
}

TEST(SpinfulFermionBasis, LettersBySpeciesOrByOrbital) {
  const auto basis = SpinfulFermionBasisBuilder(2).build();
  // Letters act from right to left. After a separator, sites count from 0 within the down species;
  // without one they are orbital numbers, so down site 0 is orbital 2. For 8 and "+|-|n", n finds
  // orbital 3 filled, - empties it and + fills orbital 0, giving 1. A letter that gives zero ends
  // the term, so q in the last case is not reached.
  const TermCase cases[] = {
      // The down letter at orbital 2 sees the up particle, then the up letter
      // at orbital 1 sees it too.
      {5, "+|-", {1, 0}, Transition<PackedState>{3, 1.0}},
      {5, "+-", {1, 2}, Transition<PackedState>{3, 1.0}},
      {1, "|+", {1}, Transition<PackedState>{9, -1.0}},
      {1, "+|", {1}, Transition<PackedState>{3, -1.0}},
      {3, "n|n", {0, 0}, std::nullopt},
      {5, "n|n", {0, 0}, Transition<PackedState>{5, 1.0}},
      // After the first separator every letter acts on the down species.
      {0, "+|-|n", {0, 1, 1}, std::nullopt},
      {8, "+|-|n", {0, 1, 1}, Transition<PackedState>{1, 1.0}},
      {0, "q|-", {0, 0}, std::nullopt},
  };
  expect_term_images(basis, cases);
  const std::vector<std::uint64_t> two{2}, four{4}, pair{0, 1};
  // With a separator a site is checked against the 2 sites of the chain, without one against its 4
  // orbitals.
  expect_error([&] { basis.apply_local(0, "|+", Sites(two)); }, ErrorKind::SiteOutOfRange,
               "site 2 is outside a lattice with 2 sites");
  expect_error([&] { basis.apply_local(0, "+", Sites(four)); }, ErrorKind::SiteOutOfRange,
               "site 4 is outside a lattice with 4 sites");
  expect_error([&] { basis.apply_local(0, "+|", Sites(pair)); }, ErrorKind::InvalidCoupling,
               "invalid coupling: operator arity 1 does not match 2 sites");
  // Separator position 3 lies beyond the two letters. This is refused as an arity error too, so
  // the message shows equal numbers.
  const LetterSequence letters{U'+', U'-'};
  expect_error([&] { basis.apply_local_symbols(0, letters, true, 3, Sites(pair)); },
               ErrorKind::InvalidCoupling, "invalid coupling: operator arity 2 does not match 2 sites");
  expect_error([&] { basis.apply_local(0, "\u00e9", Sites(pair).first(1)); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: \u00e9"
               "; this basis accepts [\"identity\", \"number\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
  // A two-byte letter before the separator is one letter: '+' acts on down
  // orbital 1 (bit 3) before the unknown letter is reached.
  expect_error([&] { basis.apply_local(0, "\u00e9|+", Sites(pair)); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: \u00e9"
               "; this basis accepts [\"identity\", \"number\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
  // State 8 already fills orbital 3, so + gives zero and the term ends before the unknown letter
  // is examined.
  EXPECT_FALSE(basis.apply_local(8, "\u00e9|+", Sites(pair)));

  // The preparsed visit reads the separator from the caller.
  int visits = 0;
  const std::vector<std::uint64_t> sites{1, 0};
  const LetterSequence hop{U'+', U'-'};
  // The 1 counts the letters before the separator: + acts on up site 1 and - on down site 0, as in
  // the first table case.
  basis.visit_preparsed_local_unreduced_transitions(5, PreparsedTerm{"+|-", hop, true, 1}, Sites(sites),
                                                    [&](PackedState t, Complex a) {
                                                      EXPECT_EQ(t, PackedState(3));
                                                      expect_complex_near(a, 1.0);
                                                      ++visits;
                                                    });
  EXPECT_EQ(visits, 1);
}

TEST(SpinfulFermionBasis, ParticleSectorPreservation) {
  const auto fixed = SpinfulFermionBasisBuilder(2, 1, 1).build();
  struct SiteCase {
    const char* text;
    std::vector<std::uint64_t> sites;
    bool expected;
  };
  // Orbitals 0 and 1 are up, 2 and 3 down. So "+-" on {0, 3} turns a down particle into an up one
  // and leaves (1, 1), while {0, 1} and {2, 3} move a particle within one species. x changes a
  // count by one in either direction.
  const SiteCase site_cases[] = {
      {"+-", {0, 3}, false}, {"+-", {0, 1}, true}, {"x", {0}, false}, {"+|-", {0, 0}, false},
      {"n|n", {0, 0}, true}, {"+-", {2, 3}, true}, {"x", {2}, false},
  };
  for (const auto& c : site_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fixed.operator_preserves_particle_sector_on_sites(c.text, Sites(c.sites)), c.expected);
  }
  EXPECT_FALSE(fixed.operator_preserves_particle_sector("+|-"));
  EXPECT_TRUE(fixed.operator_preserves_particle_sector("n|n"));
  EXPECT_TRUE(fixed.operator_preserves_particle_sector("+-|-+"));
  EXPECT_FALSE(fixed.operator_preserves_particle_sector("x|"));

  const auto up_only = SpinfulFermionBasisBuilder(2, 1).build();
  EXPECT_TRUE(up_only.operator_preserves_particle_sector("|+"));
  EXPECT_FALSE(up_only.operator_preserves_particle_sector("|x"));
  // Orbital 3 is down site 1. Only the up count is fixed here, so x on that orbital cannot leave
  // the sector.
  const std::vector<std::uint64_t> down_site{3};
  EXPECT_TRUE(up_only.operator_preserves_particle_sector_on_sites("x", Sites(down_site)));
  EXPECT_TRUE(SpinfulFermionBasisBuilder(2).build().operator_preserves_particle_sector("x|y"));

  const auto sectors = SpinfulFermionBasisBuilder(2).particle_sectors({{1, 1}, {2, 0}}).build();
  const std::vector<std::uint64_t> hop{0, 2};
  // Up from down: (1, 1) -> (2, 0) stays in the union, and (2, 0) has no
  // down particle to move.
  EXPECT_TRUE(sectors.operator_preserves_particle_sector_on_sites("+-", Sites(hop)));
  // Asked without sites, the same change is judged by the counts alone: (2, 0) would go to (3,
  // -1), which is not in the union.
  EXPECT_FALSE(sectors.operator_preserves_particle_sector("+|-"));
  const auto single = SpinfulFermionBasisBuilder(2).particle_sectors({{1, 1}}).build();
  EXPECT_TRUE(single.operator_preserves_particle_sector("n"));
  EXPECT_TRUE(single.operator_preserves_particle_sector("+-|n"));
  EXPECT_FALSE(single.operator_preserves_particle_sector("x|"));
  const auto swap = SpinfulFermionBasisBuilder(2).particle_sectors({{2, 0}, {1, 1}, {0, 2}}).build();
  EXPECT_FALSE(swap.operator_preserves_particle_sector("-|+"));  // (0, 2) -> (-1, 3)
  const std::vector<std::uint64_t> spin_flip{0, 2};
  // (2, 0) -> (1, 1) -> (0, 2), and (0, 2) has no up particle to move.
  EXPECT_TRUE(swap.operator_preserves_particle_sector_on_sites("-+", Sites(spin_flip)));

  // This query refuses a second separator, although applying "+|-|n" to a state works. Its
  // messages quote the whole string, not the single offending letter.
  expect_error([&] { fixed.operator_preserves_particle_sector("+|-|n"); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: +|-|n");
  expect_error([&] { fixed.operator_preserves_particle_sector("q|+"); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: q|+"
               "; this basis accepts [\"identity\", \"number\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
  expect_error([&] { fixed.operator_preserves_particle_sector("+|q"); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: +|q"
               "; this basis accepts [\"identity\", \"number\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
  // After an 'x' the up change is indefinite and the down part is not read.
  EXPECT_FALSE(fixed.operator_preserves_particle_sector("x|q"));
  const std::vector<std::uint64_t> far{4}, near{0, 1};
  expect_error([&] { fixed.operator_preserves_particle_sector_on_sites("n", Sites(far)); },
               ErrorKind::SiteOutOfRange, "site 4 is outside a lattice with 4 sites");
  expect_error([&] { fixed.operator_preserves_particle_sector_on_sites("nq", Sites(near)); },
               ErrorKind::InvalidOperator, "invalid or unregistered operator: nq"
               "; this basis accepts [\"identity\", \"number\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
}

TEST(LocalOccupationConstraint, ConstructionAndAcceptance) {
  struct Case {
    std::uint64_t species;
    std::vector<std::uint64_t> allowed;
    ErrorKind kind;
    const char* message;
  };
  // Each species doubles the local space. Two species have patterns 0 to 3, so 4 is outside, and
  // 64 species would need 2^64 patterns, one more than the largest 64-bit number.
  const Case cases[] = {
      {2,
       {4},
       ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: an allowed local occupation is outside the binary-species space"},
      {0,
       {0},
       ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: a local occupation constraint needs at least one species"},
      {64,
       {0},
       ErrorKind::UnsupportedBackend,
       "unsupported backend: the local binary-species dimension exceeds usize"},
      {2,
       {},
       ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: a local occupation constraint must allow at least one state"},
  };
  for (const auto& c : cases)
    expect_error([&] { LocalOccupationConstraint::make(c.species, c.allowed); }, c.kind, c.message);

  const auto c = no_double_occupancy();
  EXPECT_EQ(c.allowed(), (std::vector<std::uint64_t>{0, 1, 2}));
  // On two sites 9 has up on site 0 and down on site 1, patterns 1 and 2. 5 has both on site 0,
  // which is the forbidden pattern 3.
  EXPECT_TRUE(c.accepts_packed_state(9, 2));
  EXPECT_FALSE(c.accepts_packed_state(5, 2));
  // Each species takes a block of 42 bits, and 3 * 42 = 126 fits in 128. Bits 0 and 84 are species
  // 0 and 2 on site 0, pattern 1 + 4 = 5, which is not allowed. One more site would need 129 bits.
  const auto three = LocalOccupationConstraint::make(3, {0, 1, 2, 4});
  EXPECT_TRUE(three.accepts_packed_state(0, 42));
  EXPECT_FALSE(three.accepts_packed_state(PackedState(1) | (PackedState(1) << 84), 42));
  expect_error([&] { three.accepts_packed_state(0, 43); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: the packed local-constraint backend supports at most 128 orbitals");
  // 3 * 2^63 does not fit in 64 bits, so the product itself must be checked, with a message of its
  // own.
  expect_error([&] { three.accepts_packed_state(0, 1ull << 63); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: binary-species orbital count overflow");
}

TEST(SpinfulFermionBasis, BuildFailures) {
  // At two bits per site a 128-bit state holds 64 sites; 65 would need 130 bits.
  expect_error([] { SpinfulFermionBasisBuilder(65).build(); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: the packed spinful backend supports at most 64 sites");
  expect_error(
      [] {
        SpinfulFermionBasisBuilder(4)
            .local_occupation_constraint(LocalOccupationConstraint::make(3, {0}))
            .build();
      },
      ErrorKind::InvalidSector,
      "invalid Hilbert-space sector: spinful fermions require a two-species local occupation constraint");
  expect_error([] { SpinfulFermionBasisBuilder(4).particle_sectors({}).build(); }, ErrorKind::InvalidSector,
               "invalid Hilbert-space sector: spinful particle-sector union must be nonempty");
  expect_error([] { SpinfulFermionBasisBuilder(4, 1, 5).build(); }, ErrorKind::InvalidSector,
               "invalid Hilbert-space sector: particle count exceeds site count: 5 particles on 4 sites");
  expect_error(
      [] {
        SpinfulFermionBasisBuilder(4).particle_sectors({{1, 1}, {5, 0}}).build();
      },
      ErrorKind::InvalidSector, "invalid Hilbert-space sector: particle count exceeds site count: 5 particles on 4 sites");
  // Too many states to hold: refused in closed form before allocating,
  // counting only the states that the constraint keeps.
  expect_error([] { SpinfulFermionBasisBuilder(64).build(); }, ErrorKind::UnsupportedBackend);
  expect_error([] { SpinfulFermionBasisBuilder(20, 10, 10).build(); }, ErrorKind::UnsupportedBackend);
  // Even without double occupancy C(60,20) * C(40,20), about 5.8 * 10^26 states, remain.
  expect_error(
      [] {
        SpinfulFermionBasisBuilder(60, 20, 20).local_occupation_constraint(no_double_occupancy()).build();
      },
      ErrorKind::UnsupportedBackend);
  // ...while a constraint that leaves few states builds a small basis from a
  // huge unconstrained sector.
  const auto paired = SpinfulFermionBasisBuilder(20, 10, 10)
                          .local_occupation_constraint(LocalOccupationConstraint::make(2, {0, 3}))
                          .build();
  // Patterns 0 and 3 force equal up and down parts, so the up part alone fixes a state and
  // C(20,10) = 184756 states remain instead of the square of that number.
  ASSERT_EQ(paired.len(), binomial_saturating(20, 10));
  for (std::uint64_t i = 0; i < paired.len(); i += 1009) {
    const PackedState s = paired.state(i);
    EXPECT_EQ(s >> 20, s & 0xFFFFF);
    EXPECT_EQ(paired.index(s), i);
  }
  const auto doubly = SpinfulFermionBasisBuilder(64)
                          .local_occupation_constraint(LocalOccupationConstraint::make(2, {3}))
                          .build();
  // Pattern 3 on each of 64 sites sets all 128 bits, the single state left out of 2^128.
  ASSERT_EQ(doubly.len(), 1u);
  EXPECT_EQ(doubly.state(0), ~PackedState(0));
  EXPECT_EQ(doubly.index(~PackedState(0)), 0u);
}

// Free spinful fermions on an open chain: the two species decouple, so the
// ground energy is the sum of the lowest single-particle energies
// -2 cos(pi m / (L + 1)) of each. The down hopping written by species and by
// orbital number gives the same matrix.
TEST(SpinfulFermionBasis, FreeFermionsOnAnOpenChain) {
  const std::uint64_t L = 6;
  const auto basis = SpinfulFermionBasisBuilder(L, 2, 3).build();
  std::vector<testing::Term> by_species, by_orbital;
  // The bound i + 1 < L leaves out the bond between the last and the first site, which keeps the
  // chain open. Both hop directions are needed for a Hermitian matrix.
  for (std::uint64_t i = 0; i + 1 < L; ++i) {
    for (auto [a, b] : {std::pair{i, i + 1}, std::pair{i + 1, i}}) {
      by_species.push_back({"+-|", {a, b}, -1.0});
      by_species.push_back({"|+-", {a, b}, -1.0});
      by_orbital.push_back({"+-", {a, b}, -1.0});
      // Adding L moves to the down orbitals. Both letters of the pair pass the same up particles,
      // so the signs from that species cancel.
      by_orbital.push_back({"+-", {a + L, b + L}, -1.0});
    }
  }
  const auto h = testing::assemble(basis, by_species);
  EXPECT_EQ(h, testing::assemble(basis, by_orbital));
  EXPECT_LT(testing::max_hermiticity_defect(h, basis.len()), 1e-14);
  auto level = [&](int m) { return -2.0 * std::cos(std::numbers::pi * m / (L + 1.0)); };
  // Two up and three down particles fill the lowest levels, about -1.802, -1.247 and -0.445, which
  // add up to about -6.543.
  const double expected = (level(1) + level(2)) + (level(1) + level(2) + level(3));
  // Taking front() as the ground energy needs the eigenvalues in ascending order.
  EXPECT_NEAR(testing::eigenvalues(h, basis.len()).front(), expected, 1e-10);
}

}  // namespace
}  // namespace talvo
