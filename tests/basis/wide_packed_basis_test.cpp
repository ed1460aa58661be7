/*
 * Exercises the erased wrapper around wide spin bases, which takes and returns states as
 * run-time-typed values and can number them in reverse. A state is accepted only if its width and
 * storage class match the basis; membership is decided after that. Matrix assembly shows the
 * intended order of calls: take a source state, ask for its orbit size, visit the unreduced
 * images, then pass each image with that size to index_transition. The symmetry-reduced case is
 * checked by comparing its spectrum with that of a packed momentum sector.
 */
#include "basis/wide_packed_basis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basis/spin_basis.hpp"
#include "basis/symmetry_map.hpp"
#include "chain_test_support.hpp"

namespace talvo {
namespace {

using testing::expect_error;

TEST(WidePackedBasisTest, BasisTypeChoice) {
  struct Row {
    std::uint64_t sites, states_per_site;
    StateWidthClass expected;
  };
  // The width is the site count times the bits needed for one site: three states take 2 bits, so
  // 64 sites give 128 and stay packed, while 65 give 130. Five states take 3 bits, and 43 sites
  // give 129.
  const std::vector<Row> rows{
      {128, 2, StateWidthClass::Packed},  {129, 2, StateWidthClass::Wide4},
      {256, 2, StateWidthClass::Wide4},   {257, 2, StateWidthClass::Wide16},
      {4096, 2, StateWidthClass::Wide64}, {16384, 2, StateWidthClass::Wide256},
      {64, 3, StateWidthClass::Packed},   {65, 3, StateWidthClass::Wide4},
      {0, 2, StateWidthClass::Packed},    {43, 5, StateWidthClass::Wide4},  // 3 bits per site
  };
  for (const Row& r : rows) EXPECT_EQ(get_basis_type(r.sites, r.states_per_site), r.expected) << r.sites;
  expect_error([] { get_basis_type(16385, 2); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: basis state requires more than 16384 bits");
  // Two bits per site would overflow a 64-bit width. The overflow gets its own message, because a
  // wrapped product could pass for a small valid width.
  expect_error([] { get_basis_type(~0ull, 3); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: basis bit width overflow");
  for (std::uint64_t d : {0, 1})
    expect_error([d] { get_basis_type(4, d); }, ErrorKind::InvalidSector,
                 "invalid Hilbert-space sector: states_per_site must be at least two");
}

// Four words limit the chain to 256 sites. Without an up count the chain is unrestricted, which
// suits only short chains.
WidePackedBasis wide_chain(std::uint64_t sites, std::optional<std::uint64_t> up) {
  return WidePackedBasis(WideSpinBasis<4>::with_normalization(sites, up, SpinNormalization::AngularMomentum));
}

TEST(WidePackedBasisTest, FormChecksAndReversedViewsOn200Sites) {
  const WidePackedBasis inner = wide_chain(200, 2);
  const WidePackedBasis view = WidePackedBasis::reversed(inner);
  const std::uint64_t L = inner.len();
  // Choosing 2 up spins among 200 sites gives 200 * 199 / 2 = 19900 states.
  ASSERT_EQ(L, 200u * 199u / 2u);
  const ErasedState first = inner.state(0);
  EXPECT_EQ(first.width_bits(), 200u);
  EXPECT_EQ(first.width_class(), StateWidthClass::Wide4);
  EXPECT_EQ(inner.width_bits(), 200u);
  EXPECT_EQ(view.width_bits(), 200u);
  EXPECT_EQ(view.width_class(), StateWidthClass::Wide4);

  // Another width or class is not a state of this basis, for every operation.
  const ErasedState wider(201, *first.get_if<WideState<4>>());
  WideState<16> words16;
  // The first state has only sites 0 and 1 up, so copying word 0 carries its whole value. Nothing
  // but the storage class differs from a valid state.
  words16.words[0] = first.word(0);
  const ErasedState other_class(200, words16);
  for (const ErasedState& bad : {wider, other_class}) {
    for (const WidePackedBasis* b : {&inner, &view}) {
      expect_error([&] { b->index(bad); }, ErrorKind::StateNotInBasis);
      expect_error([&] { b->reduction_image(bad); }, ErrorKind::StateNotInBasis);
      expect_error([&] { b->index_transition(bad, 1); }, ErrorKind::StateNotInBasis);
      expect_error([&] { b->transition_orbit_size(bad); }, ErrorKind::StateNotInBasis);
      expect_error(
          [&] {
            b->visit_local_unreduced_transitions(bad, "z", std::vector<std::uint64_t>{0},
                                                 [](auto&&, Complex) {});
          },
          ErrorKind::StateNotInBasis);
    }
  }

  // Reversed numbering.
  EXPECT_EQ(view.len(), L);
  // Position i in the view is position L - 1 - i in the inner basis, so inner state 17 is found at
  // L - 18.
  EXPECT_EQ(view.state(0), inner.state(L - 1));
  EXPECT_EQ(view.state(L - 1), first);
  EXPECT_EQ(view.index(first), L - 1);
  EXPECT_EQ(view.index(inner.state(17)), L - 18);
  expect_error([&] { view.state(L); }, ErrorKind::StateNotInBasis);
  // The state maps to itself with orbit size 1, so the factor is the square root of the source
  // orbit size passed in: 4 gives 2.
  const auto t = view.index_transition(first, 4);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->index, L - 1);
  EXPECT_EQ(t->factor, Complex(2.0, 0.0));
  auto image = view.reduction_image(first);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->representative(), first);
  EXPECT_EQ(image->orbit_size(), 1u);
  const WidePackedBasis back = WidePackedBasis::reversed(view);
  EXPECT_FALSE(back.is_reversed());
  // Here index() belongs to the variant: it tells which alternative is held and has nothing to do
  // with the number of a state.
  EXPECT_EQ(back.value().index(), inner.value().index());

  // A state of the right form outside the basis: orbit size 1, no image.
  WideState<4> three_up = *first.get_if<WideState<4>>();
  // Bit 5 of word 3 is site 3 * 64 + 5 = 197, inside the chain. The form is therefore valid, and
  // only the third up spin puts the state outside the sector.
  three_up.words[3] |= 1ull << 5;
  const ErasedState outside(200, three_up);
  EXPECT_EQ(view.transition_orbit_size(outside), 1u);
  EXPECT_FALSE(view.reduction_image(outside));
  EXPECT_FALSE(view.index_transition(outside, 1));
  expect_error([&] { view.index(outside); }, ErrorKind::StateNotInBasis);

  // Visits hand over the unreduced image in the basis's form.
  std::vector<ErasedState> images;
  // Sites pair with letters by position and the rightmost letter acts first: '-' lowers site 0,
  // then '+' raises site 199. Sites 0 and 1 up become sites 1 and 199, and 199 is bit 7 of word 3.
  const std::vector<std::uint64_t> hop{199, 0};
  const PreparsedTerm term{"+-", LetterSequence{U'+', U'-'}, false, 2};
  view.visit_preparsed_local_unreduced_transitions(first, term, hop, [&](const ErasedState& s, Complex a) {
    images.push_back(s);
    EXPECT_EQ(a, Complex(1.0, 0.0));
  });
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width_bits(), 200u);
  EXPECT_EQ(images[0].word(3), 1ull << 7);
  EXPECT_EQ(images[0].word(0), 0b10u);
  EXPECT_TRUE(view.find(images[0]));
}

TEST(WidePackedBasisTest, ParticleSectorTest) {
  // With no sector to leave, each text passes, even the unknown letter 'q'. The 200-site chain
  // below has a fixed up count and must look at the letters.
  const WidePackedBasis free_chain = WidePackedBasis::reversed(wide_chain(10, std::nullopt));
  for (const char* text : {"x", "+", "q"})
    EXPECT_TRUE(free_chain.operator_preserves_particle_sector(text)) << text;
  const WidePackedBasis sector = wide_chain(200, 1);
  EXPECT_FALSE(sector.operator_preserves_particle_sector("x"));
  EXPECT_FALSE(sector.operator_preserves_particle_sector("+"));
  EXPECT_TRUE(sector.operator_preserves_particle_sector("+-"));
  EXPECT_TRUE(sector.operator_preserves_particle_sector("zz"));
}

// A top_bit of zero means no extra bit, so bit 0 has to be given through low. Otherwise top_bit /
// 64 picks the word, and top_bit must stay below 256.
ErasedState wide_value(std::uint64_t width, std::uint64_t low, std::uint64_t top_bit = 0) {
  WideState<4> w;
  w.words[0] = low;
  if (top_bit) w.words[top_bit >> 6] |= 1ull << (top_bit & 63);
  return ErasedState(width, w);
}

TEST(WidePackedBasisTest, ExplicitSpinSubspace) {
  const WidePackedBasis chain = wide_chain(200, 2);
  // The input is unsorted and repeats 6. The subspace sorts and removes repeats, so 3 comes first
  // and two states remain.
  const std::vector<ErasedState> given{wide_value(200, 6), wide_value(200, 3), wide_value(200, 6)};
  const WidePackedBasis sub = WidePackedBasis::explicit_spin_subspace(chain, given);
  ASSERT_EQ(sub.len(), 2u);
  EXPECT_EQ(sub.state(0), wide_value(200, 3));
  EXPECT_EQ(sub.state(1), wide_value(200, 6));
  const auto& spin = std::get<WidePackedBasis::Spin4>(sub.value());
  EXPECT_EQ(spin.sectors(), (SectorList{2}));
  EXPECT_EQ(spin.sites(), 200u);

  // The sector list follows from the given states and not from the parent chain: no states give an
  // empty list, although the chain itself has sector {2}.
  const WidePackedBasis empty = WidePackedBasis::explicit_spin_subspace(chain, {});
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(std::get<WidePackedBasis::Spin4>(empty.value()).sectors(), SectorList{});

  // Sites run from 0 to 199, so bit 200 fits the storage but not the chain. The width label is
  // right here; in the next check the label is wrong, which gives a different error kind.
  expect_error([&] { WidePackedBasis::explicit_spin_subspace(chain, std::vector{wide_value(200, 1, 200)}); },
               ErrorKind::InvalidSector,
               "invalid Hilbert-space sector: an explicit wide spin state exceeds the requested site width");
  expect_error([&] { WidePackedBasis::explicit_spin_subspace(chain, std::vector{wide_value(201, 1)}); },
               ErrorKind::StateNotInBasis);

  // A subspace built from a reversed view stays reversed, so the larger state comes first.
  const WidePackedBasis view =
      WidePackedBasis::explicit_spin_subspace(WidePackedBasis::reversed(chain), given);
  EXPECT_TRUE(view.is_reversed());
  EXPECT_EQ(view.state(0), wide_value(200, 6));

  // Each site moves to the next around the ring. With one up spin all 200 states form a single
  // orbit, which is why the reduced basis has length 1.
  std::vector<std::uint64_t> destinations(200);
  for (std::uint64_t i = 0; i < 200; ++i) destinations[i] = (i + 1) % 200;
  const WidePackedBasis reduced(GeneralBasis<WideSpinBasis<4>>::from_reducer_impl(
      WideSpinBasis<4>::with_normalization(200, 1, SpinNormalization::AngularMomentum),
      SymmetryReducer<WideState<4>>().with_map(
          shared_lattice_map<WideState<4>>(LatticeSymmetryMap::make(2, destinations, std::nullopt, false)),
          0),
      false, false));
  ASSERT_EQ(reduced.len(), 1u);
  expect_error([&] { WidePackedBasis::explicit_spin_subspace(reduced, given); }, ErrorKind::InvalidOptions,
               "invalid options: an explicit wide spin subspace must start from an unreduced spin algebra");
}

// The dense matrix of a sum of terms, assembled through the erased-state
// operations of the family.
std::vector<Complex> assemble_wide(const WidePackedBasis& basis, const std::vector<testing::Term>& terms) {
  // The matrix is stored by rows: the image selects the row and the source the column. Images
  // outside the sector have no target and are dropped, and contributions add up because several
  // terms can reach the same element.
  const std::uint64_t n = basis.len();
  std::vector<Complex> h(n * n);
  for (std::uint64_t col = 0; col < n; ++col) {
    const ErasedState source = basis.state(col);
    const std::uint64_t orbit = basis.transition_orbit_size(source);
    for (const testing::Term& term : terms)
      basis.visit_local_unreduced_transitions(
          source, term.text, Sites(term.sites), [&](const ErasedState& t, Complex a) {
            auto target = basis.index_transition(t, orbit);
            if (target) h[target->index * n + col] += term.coefficient * a * target->factor;
          });
  }
  return h;
}

TEST(WidePackedBasisTest, ReducedWideChainMatchesThePackedMomentumSector) {
  const std::uint64_t L = 12;
  std::vector<testing::Term> terms;
  std::vector<std::uint64_t> destinations(L);
  for (std::uint64_t i = 0; i < L; ++i) {
    const std::uint64_t j = (i + 1) % L;
    destinations[i] = j;
    // Both hop directions are needed for a Hermitian matrix, since each one is the adjoint of the
    // other.
    terms.push_back({"+-", {i, j}, Complex(0.5, 0.0)});
    terms.push_back({"-+", {i, j}, Complex(0.5, 0.0)});
    terms.push_back({"zz", {i, j}, Complex(1.0, 0.0)});
  }
  const SpinBasis1D chain = SpinBasisBuilder(L, 1).up(6).momentum(0).build();
  const auto expected = testing::eigenvalues(testing::assemble(chain, terms), chain.len());
  for (bool reverse : {false, true}) {
    WidePackedBasis wide(GeneralBasis<WideSpinBasis<4>>::from_reducer_impl(
        WideSpinBasis<4>::with_normalization(L, 6, SpinNormalization::AngularMomentum),
        SymmetryReducer<WideState<4>>().with_map(
            shared_lattice_map<WideState<4>>(LatticeSymmetryMap::make(2, destinations, std::nullopt, false)),
            0),
        false, reverse));
    if (reverse) wide = WidePackedBasis::reversed(std::move(wide));
    // Averaging over the 12 rotations counts the orbits of 6 up spins: (924 + 20 + 2 * 6 + 2 * 2)
    // / 12 = 80.
    ASSERT_EQ(wide.len(), 80u);
    const auto h = assemble_wide(wide, terms);
    EXPECT_LT(testing::max_hermiticity_defect(h, 80), 1e-12);
    const auto w = testing::eigenvalues(h, 80);
    // Eigenvalues do not depend on the order of the basis states, so both passes of the loop can
    // be held against the same packed result.
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], expected[i], 1e-10);
    // Orbit members that are not representatives: an image, but no index.
    const std::uint64_t low = wide.state(5).word(0);
    WideState<4> rotated;
    // Rotates the 12-bit state by one site: bit 11 wraps to bit 0, and the mask drops the bit
    // shifted out to position 12.
    rotated.words[0] = ((low << 1) | (low >> (L - 1))) & ((1ull << L) - 1);
    const ErasedState member(L, rotated);
    // A state that rotates onto itself would still be the representative, and the two error checks
    // below would then have nothing to refuse.
    ASSERT_NE(rotated.words[0], low);
    const auto image = wide.reduction_image(member);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->representative(), wide.state(5));
    expect_error([&] { wide.index(member); }, ErrorKind::StateNotInBasis);
    expect_error([&] { wide.transition_orbit_size(member); }, ErrorKind::StateNotInBasis);
  }
}

}  // namespace
}  // namespace talvo
