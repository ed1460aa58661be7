/*
 * Tests the split of a quantum state into retained sites and environment: reduced densities,
 * spectra and entropies of both sides. A projector carries each sample of a request from its
 * source basis into a parent that must be the full product space. Small cases use values known in
 * closed form, while the large table compares with a brute-force reference that applies exchange
 * phases and a partial trace. The sector test takes one ground state along two routes and expects
 * equal spectra.
 */
#include "capi/subsystem_analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>

#include "backend/dense_backend.hpp"
#include "basis/boson_basis.hpp"
#include "basis/spin_basis.hpp"
#include "basis/spinless_fermion_basis.hpp"
#include "operator/model_terms.hpp"
#include "test_support.hpp"

namespace talvo::capi {
namespace {

using Model = EdModel<PackedBasis>;

// The view stores the address of the model, so the model has to outlive it.
ModelView term_view(const Model& model) {
  ModelView view;
  view.kind = ModelKind::PackedTerm;
  view.dimension = model.basis().len();
  view.packed = &model;
  return view;
}

// Pure samples become SubsystemSample<0>, amplitude lists; tests append SubsystemSample<1>,
// row-major density matrices, by hand. Renyi order, fermionic flag and exchange groups keep their
// defaults unless a test sets them afterwards.
command::AnalyzeSubsystemModel request(std::vector<std::size_t> dimensions, std::vector<std::size_t> retained,
                                       std::vector<std::vector<Complex>> pure_samples) {
  command::AnalyzeSubsystemModel r;
  r.local_dimensions = std::move(dimensions);
  r.retained_sites = std::move(retained);
  for (auto& values : pure_samples)
    r.samples.push_back(SubsystemSample<0>{
        std::move(values),
    });
  return r;
}

// The full spin one-half chain of two sites, as source and parent at once.
struct TwoSites : ::testing::Test {
  Model model{PackedBasis(SpinBasisBuilder(2, 1).build()), {}};
  // Declared after the model because members are initialised in order and the projector is built
  // from it.
  BasisProjector identity = model.projector_to(model);

  SubsystemAnalysisResult analyze(const command::AnalyzeSubsystemModel& r) {
    return command_analyze_subsystem(4, term_view(model), identity, r);
  }
};

void expect_near(const std::vector<double>& got, const std::vector<double>& want, double tolerance = 1e-12) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << i;
}

TEST_F(TwoSites, ProductAndBellStates) {
  const double h = 1.0 / std::sqrt(2.0);
  // The first sample has a single amplitude, a product state with spectrum {0, 1}. The second puts
  // equal weight on two states with opposite sites, so each side has two eigenvalues of 1/2 and
  // entropy -2 * 0.5 * ln 0.5 = ln 2.
  const auto result = analyze(request({2, 2}, {0}, {{0, 1, 0, 0}, {0, h, h, 0}}));
  EXPECT_EQ(result.subsystem_dimension, 2u);
  EXPECT_EQ(result.environment_dimension, 2u);
  ASSERT_EQ(result.samples.size(), 2u);
  expect_near(result.samples[0].spectrum_a, {0.0, 1.0});
  expect_near(result.samples[0].spectrum_b, {0.0, 1.0});
  EXPECT_NEAR(result.samples[0].entropy_a, 0.0, 1e-12);
  EXPECT_NEAR(result.samples[0].entropy_b, 0.0, 1e-12);
  expect_near(result.samples[1].spectrum_a, {0.5, 0.5});
  EXPECT_NEAR(result.samples[1].entropy_a, std::log(2.0), 1e-12);
  EXPECT_EQ(result.samples[1].entropy_b, result.samples[1].entropy_a);
}

TEST_F(TwoSites, DensitySampleAgreesWithItsPureState) {
  const std::vector<Complex> psi{0.6, Complex(0, 0.8) * 0.5, 0.0, Complex(0.8, 0) * std::sqrt(0.75)};
  auto r = request({2, 2}, {1}, {psi});
  std::vector<Complex> rho(16);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) rho[i * 4 + j] = psi[i] * std::conj(psi[j]);
  r.samples.push_back(SubsystemSample<1>{rho});
  const auto result = analyze(r);
  expect_near(result.samples[1].spectrum_a, result.samples[0].spectrum_a, 1e-10);
  expect_near(result.samples[1].spectrum_b, result.samples[0].spectrum_b, 1e-10);
  // The two sides of a pure state have equal entropy, so side b from the density can be held
  // against side a from the amplitudes.
  EXPECT_NEAR(result.samples[1].entropy_b, result.samples[0].entropy_a, 1e-10);
}

TEST(SubsystemAnalysis, RetainedOrderKeepsTheSpectraAndRenyiTwoIsPurity) {
  Model model(PackedBasis(SpinBasisBuilder(3, 1).build()), {});
  const BasisProjector identity = model.projector_to(model);
  std::vector<Complex> psi(8);
  for (int i = 0; i < 8; ++i) psi[i] = Complex(std::cos(i + 1.0), std::sin(2.0 * i));
  auto forward = request({2, 2, 2}, {0, 1}, {psi});
  auto backward = request({2, 2, 2}, {1, 0}, {psi});
  backward.renyi_order = 2.0;
  const auto a = command_analyze_subsystem(8, term_view(model), identity, forward).samples.at(0);
  const auto b = command_analyze_subsystem(8, term_view(model), identity, backward).samples.at(0);
  // The listed order sets the digit weights: a state with only site 0 occupied has index 1 for {0,
  // 1} and index 2 for {1, 0}. Element (1, 2) of a therefore stands at (2, 1) in b, while the
  // relabelling leaves the eigenvalues alone.
  expect_near(a.spectrum_a, b.spectrum_a, 1e-10);
  // Site 1 is the least significant digit of density_a in the reversed order.
  EXPECT_NEAR(std::abs(a.density_a[1 * 4 + 2] - b.density_a[2 * 4 + 1]), 0.0, 1e-10);
  // Renyi order 2 is -ln sum p^2 of the spectrum.
  double sum = 0.0;
  for (const double p : b.spectrum_a) sum += p * p;
  EXPECT_NEAR(b.entropy_a, -std::log(sum), 1e-10);
}

TEST(SubsystemAnalysis, RequestWideChecksComeBeforeAnySample) {
  // One up spin on two sites leaves 2 states where the local dimensions ask for 4. The request has
  // no samples, so the error can only come from checks on the request as a whole.
  Model model(PackedBasis(SpinBasisBuilder(2, 1).up(1).build()), {});
  const BasisProjector identity = model.projector_to(model);
  auto r = request({2, 2}, {0}, {});
  r.renyi_order = 1.0;
  testing::expect_error(
      [&] { command_analyze_subsystem(2, term_view(model), identity, r); }, ErrorKind::DimensionMismatch,
      "dimension mismatch: explicit parent dimension does not match the local tensor product: the parent has 2 "
      "states, the product of local_dimensions is 4; the parent must be the full product space of "
      "local_dimensions");
  ModelView sector = term_view(model);
  // The view claims 4 states to match the local dimensions, so that the refusal comes from the
  // kind and not from the size.
  sector.dimension = 4;
  sector.kind = ModelKind::PackedSector;
  testing::expect_error([&] { command_analyze_subsystem(2, sector, identity, r); },
                        ErrorKind::InvalidOptions);
  Model full(PackedBasis(SpinBasisBuilder(2, 1).build()), {});
  const auto empty = command_analyze_subsystem(4, term_view(full), full.projector_to(full), r);
  EXPECT_EQ(empty.subsystem_dimension, 2u);
  EXPECT_TRUE(empty.samples.empty());
  testing::expect_error(
      [] {
        // Three values cannot fit a factor of dimension 2, and the list must not be cut silently.
        pad_spectrum(std::vector<double>{1, 2, 3}, 2);
      },
      ErrorKind::InternalState,
      "internal state error: Schmidt spectrum exceeds a bipartition factor dimension");
  // Zeros go in front because spectra are ascending.
  EXPECT_EQ(pad_spectrum(std::vector<double>{0.5}, 3), (std::vector<double>{0.0, 0.0, 0.5}));
}

// One cut of one basis, with the exchange groups that the request gives.
struct CutCase {
  enum class Amplitudes { Random, EvenParity, FourProducts };

  CutCase(const char* name, PackedBasis basis, std::vector<std::size_t> dimensions,
          std::vector<std::size_t> retained, bool fermionic = false,
          std::vector<NoncommutingGroupWithPhase> groups = {}, Amplitudes amplitudes = Amplitudes::Random)
      : name(name),
        basis(std::move(basis)),
        dimensions(std::move(dimensions)),
        retained(std::move(retained)),
        fermionic(fermionic),
        groups(std::move(groups)),
        amplitudes(amplitudes) {}

  const char* name;
  PackedBasis basis;
  std::vector<std::size_t> dimensions;
  std::vector<std::size_t> retained;
  // Without groups, true means one group of all sites with factor -1, so two occupied sites that
  // swap order flip the sign.
  bool fermionic;
  std::vector<NoncommutingGroupWithPhase> groups;  // overrides `fermionic` when given
  Amplitudes amplitudes;
};

// The convention stated for the command, built here from scratch: reorder
// the occupied sites of each group into the order environment sites
// ascending, then retained sites as listed, count the exchanges, and trace
// the phased state over the environment by its digits.
struct CutReference {
  std::vector<std::size_t> dims;
  std::vector<std::size_t> retained;
  // Must be ascending, since phase() hands out positions in the order of this list.
  std::vector<std::size_t> environment;
  std::vector<std::pair<std::vector<std::size_t>, Complex>> groups;

  // Site 0 is the least significant digit. With dimensions {3, 3, 3}, f = 14 has digits 2, 1, 1
  // because 2 + 1 * 3 + 1 * 9 = 14.
  std::size_t digit(std::uint64_t f, std::size_t site) const {
    for (std::size_t k = 0; k < site; ++k) f /= dims[k];
    return f % dims[site];
  }
  // The first listed site gets weight 1, so the order of the list matters: f = 14 with sites {2,
  // 0} gives 1 + 2 * 3 = 7. An empty list gives 0.
  std::uint64_t index(std::uint64_t f, const std::vector<std::size_t>& sites) const {
    std::uint64_t value = 0;
    std::uint64_t weight = 1;
    for (const std::size_t site : sites) {
      value += digit(f, site) * weight;
      weight *= dims[site];
    }
    return value;
  }
  // Example with three sites, retained {0, 1}, environment {2} and one group of all sites with
  // factor -1: site 2 comes first in the new order. For f = 5 sites 0 and 2 swap and the phase is
  // -1; for f = 7 site 2 passes both others and the two factors cancel.
  Complex phase(std::uint64_t f) const {
    std::vector<std::size_t> position(dims.size());
    std::size_t next = 0;
    for (const std::size_t site : environment) position[site] = next++;
    for (const std::size_t site : retained) position[site] = next++;
    Complex total(1.0, 0.0);
    for (const auto& [sites, factor] : groups) {
      for (const std::size_t k : sites) {
        for (const std::size_t l : sites) {
          // The test k < l counts each pair once, whatever the order of sites in the group. A
          // digit above 1 still counts as one occupied site.
          if (k < l && digit(f, k) != 0 && digit(f, l) != 0 && position[l] < position[k]) total *= factor;
        }
      }
    }
    return total;
  }
  // Tr_other |phi><phi| / <phi|phi> over the sites `kept`.
  std::vector<Complex> reduced(const std::vector<Complex>& phi, const std::vector<std::size_t>& kept,
                               const std::vector<std::size_t>& traced) const {
    std::uint64_t dimension = 1;
    for (const std::size_t site : kept) dimension *= dims[site];
    // std::norm is the squared magnitude, so this sum is <phi|phi>, and dividing by it gives rho
    // trace 1. The vector must not be zero.
    double norm = 0.0;
    for (const Complex z : phi) norm += std::norm(z);
    std::vector<Complex> rho(dimension * dimension);
    for (std::uint64_t f = 0; f < phi.size(); ++f) {
      for (std::uint64_t g = 0; g < phi.size(); ++g) {
        // Partial trace: two states contribute only if their traced digits agree. The double loop
        // is affordable because the table has at most 32 states per basis.
        if (index(f, traced) != index(g, traced)) continue;
        rho[index(f, kept) * dimension + index(g, kept)] += phi[f] * std::conj(phi[g]) / norm;
      }
    }
    return rho;
  }
};

std::vector<double> eigenvalues(const std::vector<Complex>& rho) {
  // Recovers the side length from n * n entries; rounding keeps a root just below an integer from
  // being cut to the next lower one.
  const auto n = static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(rho.size()))));
  return backend::hermitian_eigenpairs(rho, n).eigenvalues;
}

double reference_entropy(const std::vector<double>& p, std::optional<double> order) {
  double sum = 0.0;
  if (order) {
    // Rounding can leave an eigenvalue slightly below zero, and pow of a negative base with a
    // fractional order is NaN.
    for (const double x : p) sum += std::pow(std::max(x, 0.0), *order);
    return std::log(sum) / (1.0 - *order);
  }
  for (const double x : p) {
    // Terms this small are left out: p ln p tends to 0, while the logarithm of zero or a negative
    // value would spoil the sum.
    if (x > 0x1p-52) sum -= x * std::log(x);
  }
  return sum;
}

void expect_dense_near(const std::vector<Complex>& got, const std::vector<Complex>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(std::abs(got[i] - want[i]), 0.0, tolerance) << i;
}

void expect_same_entry(const SubsystemAnalysisEntry& got, const SubsystemAnalysisEntry& want,
                       double tolerance) {
  expect_dense_near(got.density_a, want.density_a, tolerance);
  expect_dense_near(got.density_b, want.density_b, tolerance);
  expect_near(got.spectrum_a, want.spectrum_a, tolerance);
  expect_near(got.spectrum_b, want.spectrum_b, tolerance);
  EXPECT_NEAR(got.entropy_a, want.entropy_a, tolerance);
  EXPECT_NEAR(got.entropy_b, want.entropy_b, tolerance);
}

// Every cut answers with one convention: density_a against the reference
// built here, spectrum_a its eigenvalues, entropy_a the entropy of those;
// a pure sample and its density agree; scaling a sample changes nothing.
TEST(SubsystemAnalysis, EveryArrayFollowsOneConventionAtAnyScale) {
  using A = CutCase::Amplitudes;
  const Complex i(0.0, 1.0);
  // The retained side is smaller than, equal to or larger than the environment, and often listed
  // out of order. In the last two cases fermionic is false, so the phases come from the groups
  // alone.
  const std::vector<CutCase> cases{
      {"spin, retained smaller", PackedBasis(SpinBasisBuilder(3, 1).build()), {2, 2, 2}, {0}},
      {"spin, scattered and larger", PackedBasis(SpinBasisBuilder(4, 1).build()), {2, 2, 2, 2}, {3, 0, 2}},
      {"boson, middle site", PackedBasis(BosonBasisBuilder(3, 3).build()), {3, 3, 3}, {1}},
      {"boson, scattered and larger", PackedBasis(BosonBasisBuilder(3, 3).build()), {3, 3, 3}, {2, 0}},
      {"fermion, larger, the state of four product amplitudes",
       PackedBasis(SpinlessFermionBasisBuilder(3).build()),
       {2, 2, 2},
       {0, 1},
       true,
       {},
       A::FourProducts},
      {"fermion, larger",
       PackedBasis(SpinlessFermionBasisBuilder(5).build()),
       {2, 2, 2, 2, 2},
       {4, 1, 2},
       true},
      {"fermion, equal, scattered",
       PackedBasis(SpinlessFermionBasisBuilder(4).build()),
       {2, 2, 2, 2},
       {2, 0},
       true},
      {"fermion, smaller", PackedBasis(SpinlessFermionBasisBuilder(4).build()), {2, 2, 2, 2}, {1}, true},
      {"fermion, even parity, larger",
       PackedBasis(SpinlessFermionBasisBuilder(4).build()),
       {2, 2, 2, 2},
       {1, 3, 0},
       true,
       {},
       A::EvenParity},
      {"group with phase i, larger",
       PackedBasis(SpinlessFermionBasisBuilder(4).build()),
       {2, 2, 2, 2},
       {0, 3, 1},
       false,
       {{{0, 2, 3}, i}}},
      {"two groups, smaller",
       PackedBasis(SpinlessFermionBasisBuilder(5).build()),
       {2, 2, 2, 2, 2},
       {3, 1},
       false,
       {{{0, 3}, -1.0}, {{1, 2, 4}, -1.0}}},
  };
  // The fixed seed repeats the run. One generator serves the whole table, so adding or moving a
  // case can change the amplitudes of later ones.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Model model(c.basis, {});
    const BasisProjector identity = model.projector_to(model);
    const std::uint64_t n = model.basis().len();

    CutReference reference{c.dimensions, c.retained, {}, {}};
    for (std::size_t site = 0; site < c.dimensions.size(); ++site) {
      if (std::find(c.retained.begin(), c.retained.end(), site) == c.retained.end()) {
        reference.environment.push_back(site);
      }
    }
    if (!c.groups.empty()) {
      for (const auto& g : c.groups) reference.groups.emplace_back(g.sites, g.phase);
    } else if (c.fermionic) {
      std::vector<std::size_t> all(c.dimensions.size());
      std::iota(all.begin(), all.end(), std::size_t{0});
      reference.groups.emplace_back(all, -1.0);
    }

    // The sample in the model's basis and its phased image at the product
    // indices (each basis state stands at its own value).
    std::vector<Complex> psi(n);
    std::vector<Complex> phi(n);
    for (std::uint64_t k = 0; k < n; ++k) {
      // A basis may list its states in another order than their values, so position k goes with
      // psi and value f with phi.
      const auto f = static_cast<std::uint64_t>(model.basis().state(k));
      std::size_t occupied = 0;
      for (std::size_t site = 0; site < c.dimensions.size(); ++site) occupied += reference.digit(f, site);
      switch (c.amplitudes) {
        case A::Random:
          psi[k] = Complex(uniform(random), uniform(random));
          break;
        case A::EvenParity:
          psi[k] = occupied % 2 == 0 ? Complex(uniform(random), uniform(random)) : Complex(0.0, 0.0);
          break;
        case A::FourProducts:
          psi[k] = (f == 0 || f == 1 || f == 4 || f == 5) ? 0.5 : 0.0;
          break;
      }
      phi.at(f) = psi[k] * reference.phase(f);
    }
    const std::vector<Complex> rho_a = reference.reduced(phi, reference.retained, reference.environment);
    const std::vector<Complex> rho_b = reference.reduced(phi, reference.environment, reference.retained);

    for (const std::optional<double> order : {std::optional<double>{}, std::optional<double>{2.0}}) {
      auto r = request(c.dimensions, c.retained, {});
      r.fermionic = c.fermionic;
      for (const auto& g : c.groups) r.noncommuting_groups.emplace_back(g);
      r.renyi_order = order;
      // Densities scale with the square, so 1e-20 gives entries near 1e-40. A fixed cutoff would
      // take such a sample for zero.
      for (const double scale : {1.0, 3.0, 1e20, 1e-20}) {
        std::vector<Complex> scaled(psi);
        for (Complex& z : scaled) z *= scale;
        std::vector<Complex> density(n * n);
        for (std::uint64_t a = 0; a < n; ++a) {
          for (std::uint64_t b = 0; b < n; ++b) density[a * n + b] = scaled[a] * std::conj(scaled[b]);
        }
        // The density has to be finished before this move, which gives the amplitudes away.
        r.samples.push_back(SubsystemSample<0>{std::move(scaled)});
        r.samples.push_back(SubsystemSample<1>{std::move(density)});
      }
      const auto result = command_analyze_subsystem(n, term_view(model), identity, r);
      // Entry 0 is the pure sample at scale 1. It is checked against the reference, and the other
      // seven, densities and scaled copies, are checked against it.
      const SubsystemAnalysisEntry& first = result.samples.at(0);
      expect_dense_near(first.density_a, rho_a, 1e-12);
      expect_dense_near(first.density_b, rho_b, 1e-12);
      expect_near(first.spectrum_a, eigenvalues(first.density_a), 1e-12);
      expect_near(first.spectrum_b, eigenvalues(first.density_b), 1e-12);
      EXPECT_NEAR(first.entropy_a, reference_entropy(eigenvalues(rho_a), order), 1e-10);
      EXPECT_NEAR(first.entropy_b, first.entropy_a, 1e-10);
      for (std::size_t k = 1; k < result.samples.size(); ++k) {
        SCOPED_TRACE(k);
        expect_same_entry(result.samples[k], first, 1e-10);
      }
    }
  }
}

// Site 1 is empty and sites 0 and 2 are free, so without phases this is a product state. Only f =
// 5 swaps sites 0 and 2 and turns to -0.5. With site 2 empty, site 0 holds (0.5, 0.5); with site 2
// occupied, (0.5, -0.5). These are orthogonal with weight 1/2 each, hence two eigenvalues of 1/2.
TEST(SubsystemAnalysis, TheFourProductAmplitudesAreMaximallyMixedOnTheLargerSide) {
  Model model(PackedBasis(SpinlessFermionBasisBuilder(3).build()), {});
  std::vector<Complex> psi(8);
  for (std::uint64_t k = 0; k < 8; ++k) {
    const auto f = static_cast<std::uint64_t>(model.basis().state(k));
    if (f == 0 || f == 1 || f == 4 || f == 5) psi[k] = 0.5;
  }
  auto r = request({2, 2, 2}, {0, 1}, {psi});
  r.fermionic = true;
  const auto entry =
      command_analyze_subsystem(8, term_view(model), model.projector_to(model), r).samples.at(0);
  expect_near(entry.spectrum_a, {0.0, 0.0, 0.5, 0.5});
  EXPECT_NEAR(entry.entropy_a, std::log(2.0), 1e-12);
}

TEST(SubsystemAnalysis, ZeroSamplesAreRefused) {
  Model model(PackedBasis(SpinBasisBuilder(2, 1).build()), {});
  const BasisProjector identity = model.projector_to(model);
  testing::expect_error(
      [&] {
        command_analyze_subsystem(4, term_view(model), identity, request({2, 2}, {0}, {{0, 0, 0, 0}}));
      },
      ErrorKind::InvalidOptions, "invalid options: state must have positive finite norm");
  auto r = request({2, 2}, {1}, {});
  r.samples.push_back(SubsystemSample<1>{std::vector<Complex>(16)});
  testing::expect_error([&] { command_analyze_subsystem(4, term_view(model), identity, r); },
                        ErrorKind::InvalidOptions,
                        "invalid options: density matrix must have a positive real trace");
}

// The half-chain entanglement of the L = 8 ring's ground state, taken once
// from the momentum-0 sector and once from the magnetisation sector, each
// lifted into the unrestricted chain.
TEST(SubsystemAnalysis, TwoSectorPathsAgree) {
  const std::uint64_t sites = 8;
  const auto terms = testing::heisenberg(sites, true);
  Model full(PackedBasis(SpinBasisBuilder(sites, 1).build()), terms);
  Model momentum(PackedBasis(SpinBasisBuilder(sites, 1).up(4).momentum(0).build()), terms);
  Model magnetised(PackedBasis(SpinBasisBuilder(sites, 1).up(4).build()), terms);
  std::vector<SubsystemAnalysisEntry> entries;
  // Both sources hold the same ground state in bases of different size, so each needs its own
  // projector into the full chain. The first argument of the analysis is the length of the source,
  // not the 256 of the parent.
  for (const Model* source : {&momentum, &magnetised}) {
    const Eigensystem ground = source->eigh_with({}, true);
    EXPECT_NEAR(ground.eigenvalues[0], -3.651093408937176, 1e-9);
    const auto r = request(std::vector<std::size_t>(sites, 2), {0, 1, 2, 3}, {ground.eigenvectors[0]});
    entries.push_back(
        command_analyze_subsystem(source->basis().len(), term_view(full), source->projector_to(full), r)
            .samples.at(0));
  }
  expect_near(entries[0].spectrum_a, entries[1].spectrum_a, 1e-9);
  expect_near(entries[0].spectrum_b, entries[1].spectrum_b, 1e-9);
  EXPECT_NEAR(entries[0].entropy_a, entries[1].entropy_a, 1e-9);
  // Rules out agreement by way of two product states, whose entropies would both be zero.
  EXPECT_GT(entries[0].entropy_a, 0.1);
}

}  // namespace
}  // namespace talvo::capi
