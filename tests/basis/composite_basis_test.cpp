#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "basis/packed_basis.hpp"
#include "basis/packed_photon_basis.hpp"
#include "basis/spinless_fermion_basis.hpp"
#include "basis/symmetry_map.hpp"
#include "chain_test_support.hpp"

namespace talvo {
namespace {

using testing::expect_complex_near;
using testing::expect_error;
using testing::Term;

PackedBasis boson_mode(std::uint64_t states) { return PackedBasis(BosonBasisBuilder(1, states).build()); }

SymmetryReducer<PackedState> translation(std::uint64_t sites, std::int32_t sector) {
  std::vector<std::uint64_t> destinations(sites);
  for (std::uint64_t i = 0; i < sites; ++i) destinations[i] = (i + 1) % sites;
  return SymmetryReducer<PackedState>().with_map(
      shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, destinations, std::nullopt, false)),
      sector);
}

// Heisenberg ring on one part of a composite text: `before` and `after` are
// the separators around the spin part.
std::vector<Term> heisenberg(std::uint64_t sites, const std::string& before, const std::string& after) {
  std::vector<Term> terms;
  for (std::uint64_t i = 0; i < sites; ++i) {
    const std::uint64_t j = (i + 1) % sites;
    terms.push_back({before + "+-" + after, {i, j}, Complex(0.5, 0.0)});
    terms.push_back({before + "-+" + after, {i, j}, Complex(0.5, 0.0)});
    terms.push_back({before + "zz" + after, {i, j}, Complex(1.0, 0.0)});
  }
  return terms;
}

std::vector<double> spectrum(const PackedBasis& basis, const std::vector<Term>& terms) {
  const auto h = testing::assemble(basis, terms);
  EXPECT_LT(testing::max_hermiticity_defect(h, basis.len()), 1e-12);
  return testing::eigenvalues(h, basis.len());
}

void expect_spectra_near(std::vector<double> a, std::vector<double> b) {
  ASSERT_EQ(a.size(), b.size());
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-9) << i;
}

TEST(TensorBasisTest, FlatIndicesStridesAndFlattening) {
  const PackedTensorBasis t = PackedTensorBasis::make({boson_mode(2), boson_mode(3), boson_mode(4)});
  EXPECT_EQ(t.strides(), (std::vector<std::uint64_t>{12, 4, 1}));
  EXPECT_EQ(t.dimension(), 24u);
  EXPECT_EQ(t.factor_index(23, 0), 1u);
  EXPECT_EQ(t.factor_index(23, 1), 2u);
  EXPECT_EQ(t.factor_index(23, 2), 3u);

  const PackedBasis pb(t);
  EXPECT_EQ(pb.len(), 24u);
  EXPECT_EQ(pb.state(7), PackedState{7});
  EXPECT_EQ(pb.index(23), 23u);
  expect_error([&] { pb.index(24); }, ErrorKind::StateNotInBasis);
  expect_error([&] { pb.index(PackedState{1} << 64); }, ErrorKind::StateNotInBasis);
  EXPECT_EQ(pb.transition_orbit_size(PackedState{1} << 100), 1u);
  EXPECT_FALSE(pb.reduction_image(24).has_value());
  // Additive quantum number: the factors' boson numbers 1 + 2 + 3.
  EXPECT_EQ(pb.additive_quantum_number(23), 6u);

  // tensor(A, tensor(B, C)) has the three factors; tensor(tensor(A, B)) two.
  const PackedBasis bc(PackedTensorBasis::make({boson_mode(3), boson_mode(4)}));
  EXPECT_EQ(PackedTensorBasis::make({boson_mode(2), bc}).factors().size(), 3u);
  EXPECT_EQ(PackedTensorBasis::make({bc}).factors().size(), 2u);
  // A reversed view of a tensor basis stays one factor.
  EXPECT_EQ(PackedTensorBasis::make({boson_mode(2), PackedBasis::reversed(bc)}).factors().size(), 2u);

  expect_error([] { PackedTensorBasis::make({boson_mode(2)}); }, ErrorKind::InvalidSector,
               "invalid Hilbert-space sector: a packed tensor basis requires at least two factors");
  // A sector in which every orbit is dropped: the fixed points of a period-2
  // reflection in its odd sector.
  const PackedBasis empty(GeneralBasis<SpinBasis1D>::from_reducer_impl(
      SpinBasisBuilder(2, 1).up(2).build(),
      SymmetryReducer<PackedState>().with_map(
          shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, {1, 0}, std::nullopt, false)), 1),
      false, false));
  ASSERT_EQ(empty.len(), 0u);
  // An empty factor gives an empty product, as the factor alone is empty.
  EXPECT_EQ(PackedTensorBasis::make({boson_mode(2), empty}).len(), 0u);
  // 2^24 x 2^24 x 2^24 overflows 64 bits (the chains hold no state list).
  const PackedBasis big(SpinBasisBuilder(24, 1).build());
  expect_error(
      [&] {
        PackedTensorBasis::make({big, big, big});
      },
      ErrorKind::UnsupportedBackend, "unsupported backend: tensor-basis size overflow");
}

TEST(TensorBasisTest, TermsActFactorByFactor) {
  const PackedBasis spin(SpinBasisBuilder(2, 1).build());
  const PackedBasis t(PackedTensorBasis::make({spin, spin}));
  const std::vector<std::uint64_t> sites{0, 0};
  // + on site 0 of the first factor, - on site 0 of the second: state
  // (0, 1) -> (1, 0), flat 1 -> 4.
  const auto out = t.apply_local_transitions(1, "+|-", sites);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].state, PackedState{4});
  expect_complex_near(out[0].amplitude, Complex(1.0, 0.0));
  // A lone separator is the identity; so is "z|" up to the factor's value.
  const auto identity = t.apply_local_transitions(9, "|", {});
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_EQ(identity[0].state, PackedState{9});
  EXPECT_EQ(t.apply_local_transitions(9, "z|", std::vector<std::uint64_t>{1}).size(), 1u);
  // Transitions come out merged and ascending: x on the second factor of
  // state 0 reaches flat 1 and 2.
  const auto xs = t.apply_local_transitions(0, "|xx", std::vector<std::uint64_t>{0, 1});
  ASSERT_EQ(xs.size(), 1u);
  const auto sum = t.apply_local_transitions(0, "|x", std::vector<std::uint64_t>{0});
  ASSERT_EQ(sum.size(), 1u);

  expect_error([&] { t.apply_local_transitions(0, "z", std::vector<std::uint64_t>{0}); },
               ErrorKind::InvalidOperator,
               "invalid or unregistered operator: tensor operator has 1 factors, expected 2");
  expect_error([&] { t.apply_local_transitions(0, "z||", std::vector<std::uint64_t>{0}); },
               ErrorKind::InvalidOperator);
  expect_error([&] { t.apply_local_transitions(0, "z|", {}); }, ErrorKind::InvalidCoupling,
               "invalid coupling: tensor operator arity 1 does not match 0 sites");
  // The range check comes before the letter count.
  expect_error([&] { t.apply_local_transitions(16, "z|", {}); }, ErrorKind::StateNotInBasis);
  expect_error([&] { t.operator_preserves_particle_sector_on_sites("z|", {}); }, ErrorKind::InvalidCoupling,
               "invalid coupling: tensor operator arity does not match its sites");

  // A factor image outside the factor's sector has no place in the tensor
  // (a build with the particle check off keeps the others).
  const PackedBasis sector(SpinBasisBuilder(2, 1).up(1).build());
  const PackedBasis ts(PackedTensorBasis::make({sector, spin}));
  EXPECT_TRUE(ts.apply_local_transitions(0, "+|", std::vector<std::uint64_t>{1}).empty());
  const auto kept = ts.apply_local_transitions(0, "-+|", std::vector<std::uint64_t>{0, 1});
  ASSERT_EQ(kept.size(), 1u);
  // The hop takes the sector's state 0 to its state 1: the flat index is the
  // second factor's dimension.
  EXPECT_EQ(kept[0].state, PackedState{spin.len()});
  EXPECT_FALSE(ts.operator_preserves_particle_sector_on_sites("+|", std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(ts.operator_preserves_particle_sector_on_sites("+-|+", std::vector<std::uint64_t>{0, 1, 0}));
}

TEST(TensorBasisTest, SpectrumIsTheSumOfFactorSpectra) {
  // A momentum-reduced ring (orbits of several sizes) times a boson chain:
  // H = H_A x 1 + 1 x H_B has the eigenvalues a + b.
  auto ring = [] { return PackedBasis(SpinBasisBuilder(6, 1).momentum(1).build()); };
  auto bosons = [] { return PackedBasis(BosonBasisBuilder(2, 3).build()); };
  std::vector<Term> hb{
      {"+-", {0, 1}, Complex(0.7, 0.0)}, {"-+", {0, 1}, Complex(0.7, 0.0)}, {"n", {1}, Complex(0.3, 0.0)}};
  const auto ea = spectrum(ring(), heisenberg(6, "", ""));
  const auto eb = spectrum(bosons(), hb);
  std::vector<double> sums;
  for (double a : ea)
    for (double b : eb) sums.push_back(a + b);

  auto terms = heisenberg(6, "", "|");
  for (const Term& t : hb) terms.push_back({"|" + t.text, t.sites, t.coefficient});
  for (bool reversed : {false, true}) {
    PackedBasis t(PackedTensorBasis::make({ring(), bosons()}));
    if (reversed) t = PackedBasis::reversed(std::move(t));
    expect_spectra_near(spectrum(t, terms), sums);
  }
}

TEST(PhotonBasisTest, StatesAndSectors) {
  const PackedBasis two(SpinBasisBuilder(2, 1).build());
  const PackedPhotonBasis full = PackedPhotonBasis::make(two, 2, std::nullopt);
  ASSERT_EQ(full.len(), 12u);
  for (std::uint64_t m = 0; m < 4; ++m)
    for (std::uint64_t n = 0; n < 3; ++n) EXPECT_EQ(full.state(3 * m + n), PackedState{m * 3 + n});
  const PackedPhotonBasis t2 = PackedPhotonBasis::make(two, 2, 2);
  ASSERT_EQ(t2.len(), 4u);
  const std::uint64_t photons[] = {2, 1, 1, 0};
  for (std::uint64_t m = 0; m < 4; ++m) EXPECT_EQ(t2.state(m), PackedState{m * 3 + photons[m]});
  EXPECT_EQ(PackedPhotonBasis::make(two, 2, 5).len(), 0u);
  expect_error([&] { PackedPhotonBasis::make(two, ~0ull, std::nullopt); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: photon cutoff is too large");
  const PackedBasis big(SpinBasisBuilder(24, 1).build());
  const PackedBasis product(PackedTensorBasis::make({big, big}));
  expect_error([&] { PackedPhotonBasis::make(product, (1ull << 20) - 1, 0); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: matter-photon basis size overflow");

  // A six-site spin-1/2 chain with cutoff 3: 64 x 4 states, and 6 + 15 + 20
  // + 15 with four excitations.
  const PackedBasis six(SpinBasisBuilder(6, 1).build());
  EXPECT_EQ(PackedPhotonBasis::make(six, 3, std::nullopt).len(), 256u);
  const PackedBasis p4(PackedPhotonBasis::make(six, 3, 4));
  EXPECT_EQ(p4.len(), 56u);
  for (std::uint64_t i = 0; i < p4.len(); ++i) {
    EXPECT_EQ(p4.additive_quantum_number(p4.state(i)), 4u);
    EXPECT_EQ(p4.index(p4.state(i)), i);
  }
  EXPECT_FALSE(p4.operator_preserves_particle_sector_on_sites("x|+", std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(p4.operator_preserves_particle_sector_on_sites("+|-", std::vector<std::uint64_t>{0, 0}));

  // A callback-defined matter basis has no additive quantum number.
  UserBasis user = UserBasisBuilder(2).states({0, 1, 2, 3}).build();
  const PackedBasis u(GeneralBasis<UserBasis>::from_reducer_impl(std::move(user), {}, true, false));
  for (std::optional<std::uint64_t> total : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}})
    expect_error(
        [&] { PackedPhotonBasis::make(u, 1, total); }, ErrorKind::UnsupportedBackend,
        "unsupported backend: a callback-defined basis must provide an additive quantum-number callback");
}

// A fixed total over a chain of every state lists the kept matter states by
// number: the same states as the full photon basis filtered by its total,
// and a small sector of a chain far too large to walk.
TEST(PhotonBasisTest, TotalsOverWholeChainsListOnlyTheKeptStates) {
  const PackedBasis chains[] = {PackedBasis(SpinBasisBuilder(5, 2).build()),
                                PackedBasis(BosonBasisBuilder(4, 3).build()),
                                PackedBasis(SpinlessFermionBasisBuilder(7).build())};
  for (const PackedBasis& chain : chains)
    for (std::uint64_t total : {0, 2, 4, 30}) {
      const PackedBasis full(PackedPhotonBasis::make(chain, 3, std::nullopt));
      std::vector<PackedState> kept;
      for (std::uint64_t i = 0; i < full.len(); ++i)
        if (full.additive_quantum_number(full.state(i)) == total) kept.push_back(full.state(i));
      const PackedBasis sector(PackedPhotonBasis::make(chain, 3, total));
      ASSERT_EQ(sector.len(), kept.size()) << chain.len() << " " << total;
      for (std::uint64_t i = 0; i < sector.len(); ++i) EXPECT_EQ(sector.state(i), kept[i]);
    }
  // 2^40 matter states, of which 1 + 40 + C(40, 2) = 821 hold two
  // excitations or fewer.
  const PackedPhotonBasis wide = PackedPhotonBasis::make(PackedBasis(SpinBasisBuilder(40, 1).build()), 2, 2);
  EXPECT_EQ(wide.len(), 821u);
}

TEST(PhotonBasisTest, TermsAndRawImages) {
  const PackedBasis two(SpinBasisBuilder(2, 1).build());
  const PackedPhotonBasis p = PackedPhotonBasis::make(two, 2, std::nullopt);
  const std::vector<std::uint64_t> one{0};
  // a+ on one photon: sqrt(2); "n" on the vacuum vanishes; "|" is the identity.
  auto out = p.raw_local_transitions(1, "|+", one);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].state, PackedState{2});
  expect_complex_near(out[0].amplitude, Complex(std::sqrt(2.0), 0.0));
  EXPECT_EQ(p.raw_local_transitions(0, "|n", one).size(), 0u);
  out = p.raw_local_transitions(4, "|", {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].state, PackedState{4});
  // Matter x on site 0 with a photon raised: images sorted by state.
  out = p.raw_local_transitions(0, "x+|+", std::vector<std::uint64_t>{0, 1, 0});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].state, PackedState{3 * 3 + 1});

  const char* const split =
      "invalid options: a term on a photon basis needs exactly one split, between its matter letters and its "
      "photon letters";
  expect_error([&] { p.raw_local_transitions(0, "z", one); }, ErrorKind::InvalidOptions, split);
  expect_error([&] { p.raw_local_transitions(0, "z|+|", one); }, ErrorKind::InvalidOptions, split);
  expect_error([&] { p.raw_local_transitions(0, "z|+", one); }, ErrorKind::InvalidCoupling,
               "invalid coupling: matter-photon operator arity 2 does not match 1 sites");
  expect_error([&] { p.raw_local_transitions(0, "|+", std::vector<std::uint64_t>{1}); },
               ErrorKind::SiteOutOfRange);
  expect_error([&] { p.raw_local_transitions(12 * 3, "|+", one); }, ErrorKind::StateNotInBasis);
  const PackedPhotonBasis cutoff0 = PackedPhotonBasis::make(two, 0, std::nullopt);
  EXPECT_EQ(cutoff0.raw_local_transitions(0, "|+", one).size(), 0u);

  // With a total: the raw image of a+ leaves the sector; the family's list
  // drops it, the visit hands it over and index_transition places nowhere.
  const PackedBasis t2(PackedPhotonBasis::make(two, 2, 2));
  const PackedState s = t2.state(1);  // matter 1, one photon
  EXPECT_EQ(std::get<PackedBasis::Photon>(t2.value())->raw_local_transitions(s, "|+", one).size(), 1u);
  EXPECT_EQ(t2.apply_local_transitions(s, "|+", one).size(), 0u);
  int visited = 0;
  t2.visit_local_unreduced_transitions(s, "|+", one, [&](const PackedState& image, Complex) {
    ++visited;
    EXPECT_FALSE(t2.reduction_image(image).has_value());
    EXPECT_FALSE(t2.index_transition(image, 1).has_value());
  });
  EXPECT_EQ(visited, 1);
}

// Matter-photon Hamiltonians (Rabi coupling without a sector, Jaynes-Cummings
// coupling with one) over a ring reduced by translation, both by the chain's
// own momentum and by a general reducer: every sector is Hermitian, and the
// sectors together give the spectrum of the unreduced basis. Orbits of the
// six-site ring have sizes 1, 2, 3 and 6, so reducing twice would show.
TEST(PhotonBasisTest, ReducedMatterSectorsAreHermitianAndTileTheSpectrum) {
  const std::uint64_t L = 6;
  struct Coupling {
    std::optional<std::uint64_t> total;
    std::vector<std::string> texts;
  };
  const std::vector<Coupling> couplings{{std::nullopt, {"x|+", "x|-"}}, {3, {"+|-", "-|+"}}};
  for (const Coupling& c : couplings) {
    auto terms = heisenberg(L, "", "|");
    terms.push_back({"|n", {0}, Complex(0.9, 0.0)});
    for (std::uint64_t i = 0; i < L; ++i)
      for (const std::string& text : c.texts) terms.push_back({text, {i, 0}, Complex(0.4, 0.0)});

    const auto full = spectrum(
        PackedBasis(PackedPhotonBasis::make(PackedBasis(SpinBasisBuilder(L, 1).build()), 3, c.total)), terms);
    for (bool general : {false, true}) {
      SCOPED_TRACE(general ? "general reducer" : "chain momentum");
      std::vector<double> tiled;
      for (std::int32_t k = 0; k < static_cast<std::int32_t>(L); ++k) {
        PackedBasis matter = general ? PackedBasis(GeneralBasis<SpinBasis1D>::from_reducer_impl(
                                           SpinBasisBuilder(L, 1).build(), translation(L, k), false, false))
                                     : PackedBasis(SpinBasisBuilder(L, 1).momentum(k).build());
        const PackedBasis photon(PackedPhotonBasis::make(std::move(matter), 3, c.total));
        const auto part = spectrum(photon, terms);
        tiled.insert(tiled.end(), part.begin(), part.end());
      }
      expect_spectra_near(tiled, full);
    }
  }
}

}  // namespace
}  // namespace talvo
