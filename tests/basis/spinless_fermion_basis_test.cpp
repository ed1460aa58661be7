/*
 * Checks the packed basis of one fermion species, where bit i of a 128-bit state is orbital i. The
 * first tests fix the action and Jordan-Wigner sign of single letters, then of whole terms. The
 * next ones build bases by particle number and momentum and check dimensions, order, lookup,
 * orbits and phases; a momentum basis stores one representative for each orbit that does not
 * cancel. Later tests pin build errors and sector preservation, and the last two diagonalize
 * hopping matrices, where signs, phases and orbit factors must all agree.
 */
#include "basis/spinless_fermion_basis.hpp"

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

const Complex I(0.0, 1.0);

TEST(ApplyFermion, LetterTableWithJordanWignerSigns) {
  struct Case {
    PackedState state;
    unsigned orbital;
    char32_t letter;
    std::optional<Transition<PackedState>> expected;
  };
  const Case cases[] = {
      {3, 1, U'-', Transition<PackedState>{1, -1.0}},
      {3, 2, U'+', Transition<PackedState>{7, 1.0}},
      {3, 0, U'+', std::nullopt},
      {1, 1, U'-', std::nullopt},
      {0, 0, U'y', Transition<PackedState>{1, I}},
      {1, 0, U'y', Transition<PackedState>{0, -I}},
      {1, 1, U'y', Transition<PackedState>{3, -I}},
      {1, 1, U'x', Transition<PackedState>{3, -1.0}},
      {4, 0, U'x', Transition<PackedState>{5, 1.0}},
      {2, 0, U'n', std::nullopt},
      {3, 1, U'n', Transition<PackedState>{3, 1.0}},  // no sign on n
      {2, 0, U'z', Transition<PackedState>{2, -0.5}},
      {3, 1, U'z', Transition<PackedState>{3, 0.5}},
      {3, 5, U'I', Transition<PackedState>{3, 1.0}},
      // The sign counts occupied orbitals across all 128 bits.
      {(PackedState(1) << 126) | 1, 127, U'+', Transition<PackedState>{(PackedState(3) << 126) | 1, 1.0}},
      {PackedState(1) << 126, 127, U'+', Transition<PackedState>{PackedState(3) << 126, -1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "orbital " << c.orbital << " letter " << char(c.letter));
    const auto image = apply_fermion(c.state, c.orbital, c.letter);
    // Both sides must agree on whether an image exists before either is dereferenced, so a
    // mismatch ends the test here.
    ASSERT_EQ(image.has_value(), c.expected.has_value());
    if (!image) continue;
    EXPECT_EQ(image->state, c.expected->state);
    EXPECT_EQ(image->amplitude, c.expected->amplitude);
  }
  expect_error([] { apply_fermion(0, 0, U'q'); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: q"
               "; this basis accepts [\"identity\", \"number\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
  expect_error([] { apply_fermion(0, 0, U'\u00e9'); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: \u00e9"
               "; this basis accepts [\"identity\", \"number\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
}

TEST(SpinlessFermionBasis, TermsActRightToLeft) {
  const auto basis = SpinlessFermionBasisBuilder(4).build();
  // The sign builds up letter by letter on the changed state. For 9 and "+-" on {1, 3}, - at
  // orbital 3 passes the particle at 0 and leaves 1 with -1, then + at orbital 1 passes it again,
  // giving 3 with +1. For 1 and "yx" on {2, 1}, x gives 3 with -1, then y passes two particles and
  // adds i, giving 7 with -i.
  const TermCase cases[] = {
      {1, "+-", {1, 0}, Transition<PackedState>{2, 1.0}},
      {2, "+-", {0, 1}, Transition<PackedState>{1, 1.0}},
      {3, "+-", {2, 0}, Transition<PackedState>{6, -1.0}},
      {6, "+-", {0, 2}, Transition<PackedState>{3, -1.0}},
      {5, "-+", {0, 1}, Transition<PackedState>{6, -1.0}},  // c0 c1+ = -c1+ c0
      {5, "+-", {1, 0}, Transition<PackedState>{6, 1.0}},
      {9, "+-", {1, 3}, Transition<PackedState>{3, 1.0}},
      {9, "nn", {0, 3}, Transition<PackedState>{9, 1.0}},
      {1, "yx", {2, 1}, Transition<PackedState>{7, -I}},
      {1, "q-", {0, 1}, std::nullopt},  // '-' on an empty orbital ends the term first
  };
  expect_term_images(basis, cases);
  const std::vector<std::uint64_t> one{0}, four{4};
  expect_error([&] { basis.apply_local(0, "+-", Sites(one)); }, ErrorKind::InvalidCoupling,
               "invalid coupling: operator arity 2 does not match 1 sites");
  expect_error([&] { basis.apply_local(0, "+", Sites(four)); }, ErrorKind::SiteOutOfRange,
               "site 4 is outside a lattice with 4 sites");
  expect_error([&] { basis.apply_local(0, "q", Sites(one)); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: q"
               "; this basis accepts [\"identity\", \"number\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
}

TEST(SpinlessFermionBasis, SectorsWithoutMomentum) {
  const auto basis = SpinlessFermionBasisBuilder(4).particles(2).build();
  const std::vector<PackedState> expected{3, 5, 6, 9, 10, 12};
  ASSERT_EQ(basis.len(), expected.size());
  for (std::uint64_t i = 0; i < expected.size(); ++i) EXPECT_EQ(basis.state(i), expected[i]);
  EXPECT_EQ(basis.index(10), 4u);
  // 7 and 1 have the wrong particle number. 17 has two particles, but bit 4 is beyond the four
  // sites, so a count check alone would let it through.
  for (PackedState s : {PackedState(7), PackedState(1), PackedState(17), PackedState(1) << 100})
    expect_error([&] { basis.index(s); }, ErrorKind::StateNotInBasis);

  // The sectors come unsorted and with 3 twice. The union holds each state once in numeric order,
  // not grouped by sector: 7 with three particles stands between 4 and 8 with one.
  const auto mixed = SpinlessFermionBasisBuilder(4).particle_sectors({3, 1, 3}).build();
  const std::vector<PackedState> union_states{1, 2, 4, 7, 8, 11, 13, 14};
  ASSERT_EQ(mixed.len(), union_states.size());
  for (std::uint64_t i = 0; i < mixed.len(); ++i) {
    EXPECT_EQ(mixed.state(i), union_states[i]);
    EXPECT_EQ(mixed.index(union_states[i]), i);
  }
  EXPECT_FALSE(mixed.find(3));

  const auto all = SpinlessFermionBasisBuilder(5).build();
  EXPECT_EQ(all.len(), 32u);
  EXPECT_EQ(all.index(31), 31u);
  expect_error([&] { all.index(32); }, ErrorKind::StateNotInBasis);
  EXPECT_EQ(all.transition_orbit_size(7), 1u);

  // Closed-form ranking over a wide chain agrees with the stored order.
  const auto wide = SpinlessFermionBasisBuilder(100).particles(2).build();
  // There are 100 * 99 / 2 = 4950 states. Many use bits above 63, so ranking has to work on the
  // full 128-bit value.
  ASSERT_EQ(wide.len(), 4950u);
  for (std::uint64_t i = 0; i < wide.len(); i += 97) EXPECT_EQ(wide.index(wide.state(i)), i);
}

TEST(SpinlessFermionBasis, MomentumSectorDimensions) {
  struct Case {
    std::uint64_t sites, particles;
    std::vector<std::uint64_t> dims;
  };
  // Each row adds up to a binomial: 9 + 8 + 10 + 8 taken twice is 70 = C(8,4). For 5 particles on
  // 12 sites each orbit has full length, since 5 and 12 share no factor, so each momentum gets 792
  // / 12 = 66 states.
  const Case cases[] = {
      {8, 4, {9, 8, 10, 8, 9, 8, 10, 8}},
      {12, 5, std::vector<std::uint64_t>(12, 66)},
      {6, 3, {4, 3, 3, 4, 3, 3}},
      // Both fermions on the two-site ring pick up a sign on the way round:
      // momentum 0 is an empty sector, of dimension 0 like any other.
      {2, 2, {0, 1}},
  };
  for (const auto& c : cases) {
    std::uint64_t total = 0;
    for (std::uint64_t k = 0; k < c.sites; ++k) {
      SCOPED_TRACE(::testing::Message() << c.sites << " sites, k=" << k);
      const auto basis = SpinlessFermionBasisBuilder(c.sites)
                             .particles(c.particles)
                             .momentum(static_cast<std::int32_t>(k))
                             .build();
      EXPECT_EQ(basis.len(), c.dims[k]);
      total += basis.len();
      for (std::uint64_t i = 0; i < basis.len(); ++i) {
        // A stored state is the representative of its own orbit, so reducing it must give it back
        // with phase 1.
        const PackedState r = basis.state(i);
        EXPECT_EQ(basis.index(r), i);
        const auto image = basis.reduction_image(r);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->representative(), r);
        expect_complex_near(image->phase(), 1.0);
      }
    }
    // The momentum sectors split the particle sector without loss or overlap, so their dimensions
    // must add up to it.
    EXPECT_EQ(total, binomial_saturating(c.sites, c.particles));
  }
}

TEST(SpinlessFermionBasis, MomentumSectorsOfUnionsCoverTheirStates) {
  struct Case {
    std::optional<SectorList> sectors;
    std::uint64_t total;
  };
  // No restriction gives 2^6 = 64 states. The union mixes wrap signs: with 3 particles a wrapping
  // one passes two others for +1, with 2 it passes one for -1.
  const Case cases[] = {{std::nullopt, 64}, {SectorList{3, 2}, 15 + 20}};
  for (const auto& c : cases) {
    std::uint64_t total = 0;
    for (std::int32_t k = 0; k < 6; ++k) {
      SpinlessFermionBasisBuilder builder(6);
      if (c.sectors) builder = std::move(builder).particle_sectors(*c.sectors);
      const auto basis = std::move(builder).momentum(k).build();
      total += basis.len();
      for (std::uint64_t i = 1; i < basis.len(); ++i) EXPECT_LT(basis.state(i - 1), basis.state(i));
    }
    EXPECT_EQ(total, c.total);
  }
}

TEST(SpinlessFermionBasis, MomentumOrbitsAndPhases) {
  // k = 0: the wrap of one particle past the other gives 9 the sign -1; the
  // period-2 orbit {5, 10} cancels.
  const auto k0 = SpinlessFermionBasisBuilder(4).particles(2).momentum(0).build();
  ASSERT_EQ(k0.len(), 1u);
  EXPECT_EQ(k0.state(0), PackedState(3));
  EXPECT_EQ(k0.orbit_size(0), 4u);
  const std::pair<PackedState, Complex> k0_phases[] = {{3, 1.0}, {6, 1.0}, {12, 1.0}, {9, -1.0}};
  for (const auto& [s, phase] : k0_phases) {
    const auto image = k0.reduction_image(s);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->representative(), PackedState(3));
    expect_complex_near(image->phase(), phase);
    EXPECT_EQ(image->orbit_size(), 4u);
  }
  // Two shifts bring 5 back to itself with sign -1, so at momentum 0 its orbit sums to zero. Both
  // lookups answer with an empty result rather than an error, so a term that leads into such an
  // orbit can simply drop out.
  EXPECT_FALSE(k0.reduction_image(5));
  EXPECT_FALSE(k0.index_transition(5, 4));

  // All three values equal 1 modulo 4, and momentum() reports the reduced one.
  for (const std::int32_t k : {1, -3, 5}) {
    SCOPED_TRACE(k);
    const auto k1 = SpinlessFermionBasisBuilder(4).particles(2).momentum(k).build();
    EXPECT_EQ(k1.momentum(), 1u);
    // At k = 1 two shifts need the factor exp(i pi) = -1, which matches the sign of 5 on its
    // return, so this orbit survives beside that of 3.
    ASSERT_EQ(k1.len(), 2u);
    EXPECT_EQ(k1.state(0), PackedState(3));
    EXPECT_EQ(k1.state(1), PackedState(5));
    EXPECT_EQ(k1.orbit_size(0), 4u);
    EXPECT_EQ(k1.orbit_size(1), 2u);
    // Each shift multiplies the phase by -i, so 6 has -i and 12 has -1. The third shift gives i,
    // which the wrap sign turns into -i for 9. 10 is one shift from 5.
    const std::pair<PackedState, Complex> phases[] = {{3, 1.0}, {6, -I}, {12, -1.0}, {9, -I}, {10, -I}};
    for (const auto& [s, phase] : phases) expect_complex_near(k1.reduction_image(s)->phase(), phase);
    const auto image = k1.reduction_image(6);
    EXPECT_EQ(image->representative(), PackedState(3));
    EXPECT_EQ(image->orbit_size(), 4u);
    const auto transition = k1.index_transition(6, 4);
    ASSERT_TRUE(transition);
    EXPECT_EQ(transition->index, 0u);
    expect_complex_near(transition->factor, I);
    EXPECT_EQ(k1.transition_orbit_size(5), 2u);
    // Only representatives are sources of the reduced action.
    const std::vector<std::uint64_t> site0{0};
    expect_error([&] { k1.apply_local(6, "I", Sites(site0)); }, ErrorKind::StateNotInBasis);
    expect_error([&] { k1.index(6); }, ErrorKind::StateNotInBasis);
    // The unreduced visit accepts any state.
    int visits = 0;
    k1.visit_local_unreduced_transitions(6, "I", Sites(site0), [&](PackedState t, Complex a) {
      EXPECT_EQ(t, PackedState(6));
      EXPECT_EQ(a, Complex(1.0));
      ++visits;
    });
    EXPECT_EQ(visits, 1);
    // c1+ c0 on 5 gives 6, which sits in the orbit of 3 with phase -i.
    const std::vector<std::uint64_t> hop{1, 0};
    const auto reduced = k1.apply_local(5, "+-", Sites(hop));
    ASSERT_TRUE(reduced);
    EXPECT_EQ(reduced->state, PackedState(3));
    // The hop's amplitude 1 is multiplied by i, the conjugate of the phase, and by the square root
    // of source over target orbit size. The orbit of 5 has 2 states and that of 3 has 4, giving
    // about 0.707 i.
    expect_complex_near(reduced->amplitude, std::sqrt(2.0 / 4.0) * I);
  }

  // One shift maps the filled ring to itself with sign -1, which matches exp(i pi) at momentum 1.
  // The orbit therefore has a single state.
  const auto full = SpinlessFermionBasisBuilder(2).particles(2).momentum(1).build();
  ASSERT_EQ(full.len(), 1u);
  EXPECT_EQ(full.state(0), PackedState(3));
  EXPECT_EQ(full.orbit_size(0), 1u);
}

TEST(SpinlessFermionBasis, BuildFailures) {
  struct Case {
    std::uint64_t sites;
    std::optional<std::uint64_t> particles;
    std::optional<SectorList> sectors;
    std::optional<std::int32_t> momentum;
    ErrorKind kind;
    const char* message;
  };
  // 129 sites with one particle have few states but need 129 bits, while 2^128 states fit the
  // state type but not a 64-bit position. In the last case C(64,32) parent states at 104 bytes
  // each give the quoted table size, although the momentum sector itself is about 64 times
  // smaller.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt, 0, ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: translation sectors require at least one site"},
      {4, std::nullopt, SectorList{5}, std::nullopt, ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: fermion particle sector exceeds the local capacity"},
      {4, std::nullopt, SectorList{}, std::nullopt, ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: fermion particle-sector union must be nonempty"},
      {4, 5, std::nullopt, std::nullopt, ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: particle count exceeds site count: 5 particles on 4 sites"},
      {129, 1, std::nullopt, std::nullopt, ErrorKind::UnsupportedBackend,
       "unsupported backend: the initial u128 state backend supports at most 128 orbitals"},
      {128, std::nullopt, std::nullopt, std::nullopt, ErrorKind::UnsupportedBackend,
       "unsupported backend: a basis of 2^128 = 340282366920938463463374607431768211456 states cannot be indexed: "
       "states are numbered by unsigned 64-bit integers, at most 18446744073709551615 of them; a particle sector or "
       "symmetries make the space smaller"},
      // Too large to hold: refused in closed form before allocating.
      {100, 50, std::nullopt, std::nullopt, ErrorKind::UnsupportedBackend, nullptr},
      {64, std::nullopt, std::nullopt, 3, ErrorKind::UnsupportedBackend, nullptr},
      // A momentum sector names its own size (Burnside's count with the
      // fermion signs) and the bytes of its build's table of parent states.
      {64, 32, std::nullopt, 0, ErrorKind::UnsupportedBackend,
       "unsupported backend: a momentum sector of 28634752211620265 states is too large to build: its build holds "
       "a table of the 1832624140942590534 states of its particle sector, 190592910658029415536 bytes, more than "
       "one process can address; a smaller particle sector makes it smaller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sites << " sites");
    SpinlessFermionBasisBuilder builder(c.sites);
    if (c.particles) builder = std::move(builder).particles(*c.particles);
    if (c.sectors) builder = std::move(builder).particle_sectors(*c.sectors);
    builder = std::move(builder).momentum(c.momentum);
    // Only build() runs inside the checked call, so the setters above must accept bad values and
    // leave the refusal to it.
    expect_error([&] { std::move(builder).build(); }, c.kind, c.message ? c.message : "");
  }
}

TEST(SpinlessFermionBasis, ParticleSectorPreservation) {
  const auto fixed = SpinlessFermionBasisBuilder(4).particles(2).build();
  EXPECT_TRUE(fixed.operator_preserves_particle_sector("+-"));
  EXPECT_FALSE(fixed.operator_preserves_particle_sector("x"));
  // The chain is full, so + finds no empty orbital and cannot lead out of the sector.
  EXPECT_TRUE(SpinlessFermionBasisBuilder(4).particles(4).build().operator_preserves_particle_sector("+"));
  // x changes the count by one either way: from 1 it can reach 0 and from 3 it can reach 4, both
  // outside the union.
  EXPECT_FALSE(
      SpinlessFermionBasisBuilder(4).particle_sectors({1, 2, 3}).build().operator_preserves_particle_sector(
          "x"));
  EXPECT_TRUE(SpinlessFermionBasisBuilder(4).build().operator_preserves_particle_sector("x"));
}

// -sum (c_i+ c_{i+1} + h.c.) on a ring: the N lowest single-particle energies
// -2 cos(2 pi m / L), m = 0, +-1, ..., fill a state of total momentum 0 for
// odd N. This checks the Jordan-Wigner signs, the boundary signs of the
// fermionic translation and the orbit factors together.
std::vector<testing::Term> ring_hopping(std::uint64_t L) {
  std::vector<testing::Term> terms;
  for (std::uint64_t i = 0; i < L; ++i) {
    // The modulo closes the ring: for i = L - 1 the bond joins the last site to site 0. With L = 2
    // each hop would be listed twice; the test below uses 12 and 10 sites.
    terms.push_back({"+-", {i, (i + 1) % L}, -1.0});
    terms.push_back({"+-", {(i + 1) % L, i}, -1.0});
  }
  return terms;
}

TEST(SpinlessFermionBasis, FreeFermionGroundStates) {
  struct Case {
    std::uint64_t sites, particles, dimension;
    double energy;
  };
  // Five particles fill m = 0, +-1 and +-2. On 12 sites that is -2 (1 + 2 cos 30 + 2 cos 60) in
  // degrees, about -7.464; on 10 sites the angles are 36 and 72 degrees, giving about -6.472.
  const Case cases[] = {
      {12, 5, 66, -(4.0 + 2.0 * std::sqrt(3.0))},
      {10, 5, 26, -2.0 * (1.0 + std::sqrt(5.0))},
  };
  for (const auto& c : cases) {
    // With odd N a wrapping particle passes an even number of others and gets no sign, so the
    // plain ring momenta apply and the filled levels add up to k = 0.
    const auto basis = SpinlessFermionBasisBuilder(c.sites).particles(c.particles).momentum(0).build();
    ASSERT_EQ(basis.len(), c.dimension);
    const auto h = testing::assemble(basis, ring_hopping(c.sites));
    EXPECT_LT(testing::max_hermiticity_defect(h, c.dimension), 1e-12);
    EXPECT_NEAR(testing::eigenvalues(h, c.dimension).front(), c.energy, 1e-9);
  }
}

// With a nearest-neighbour interaction and a complex hopping the spectra of
// the momentum sectors together are the spectrum of the whole sector.
TEST(SpinlessFermionBasis, MomentumSectorsTogetherGiveTheFullSpectrum) {
  // The sector has C(8,4) = 70 states. With N = 4 a wrapping particle passes three others for the
  // sign -1, which the odd fillings above do not exercise.
  const std::uint64_t L = 8, N = 4;
  std::vector<testing::Term> terms;
  // The hopping has size 1 and phase 0.3. The reverse hop takes the conjugate to keep the matrix
  // Hermitian, and the spectra at k and -k need not agree.
  const Complex t = std::polar(1.0, 0.3);
  for (std::uint64_t i = 0; i < L; ++i) {
    terms.push_back({"+-", {i, (i + 1) % L}, -t});
    terms.push_back({"+-", {(i + 1) % L, i}, -std::conj(t)});
    terms.push_back({"nn", {i, (i + 1) % L}, 0.7});
  }
  const auto full = SpinlessFermionBasisBuilder(L).particles(N).build();
  // These values are compared in the order returned, so they must be ascending; the combined list
  // is sorted below because each sector is ordered only within itself.
  auto expected = testing::eigenvalues(testing::assemble(full, terms), full.len());
  std::vector<double> combined;
  for (std::int32_t k = 0; k < static_cast<std::int32_t>(L); ++k) {
    const auto basis = SpinlessFermionBasisBuilder(L).particles(N).momentum(k).build();
    const auto h = testing::assemble(basis, terms);
    EXPECT_LT(testing::max_hermiticity_defect(h, basis.len()), 1e-12);
    const auto w = testing::eigenvalues(h, basis.len());
    combined.insert(combined.end(), w.begin(), w.end());
  }
  std::sort(combined.begin(), combined.end());
  ASSERT_EQ(combined.size(), expected.size());
  for (std::size_t i = 0; i < combined.size(); ++i) EXPECT_NEAR(combined[i], expected[i], 1e-10);
}

}  // namespace
}  // namespace talvo
