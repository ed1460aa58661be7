#include "capi/subsystem_analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "operator/model_terms.hpp"
#include "test_support.hpp"

namespace talvo::capi {
namespace {

using Model = EdModel<PackedBasis>;

ModelView term_view(const Model& model) {
  ModelView view;
  view.kind = ModelKind::PackedTerm;
  view.dimension = model.basis().len();
  view.packed = &model;
  return view;
}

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

TEST_F(TwoSites, WeightOfTheSampleScalesEveryArray) {
  // Squared norm 4: trace 4 and spectrum summing to 4.
  const auto entry = analyze(request({2, 2}, {0}, {{1, 1, 1, 1}})).samples.at(0);
  EXPECT_NEAR((entry.density_a[0] + entry.density_a[3]).real(), 4.0, 1e-12);
  EXPECT_NEAR(std::accumulate(entry.spectrum_a.begin(), entry.spectrum_a.end(), 0.0), 4.0, 1e-12);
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
  expect_near(a.spectrum_a, b.spectrum_a, 1e-10);
  // Site 1 is the least significant digit of density_a in the reversed order.
  EXPECT_NEAR(std::abs(a.density_a[1 * 4 + 2] - b.density_a[2 * 4 + 1]), 0.0, 1e-10);
  // The weighted spectrum p of weight w: renyi 2 is -ln sum p^2.
  double sum = 0.0;
  for (const double p : b.spectrum_a) sum += p * p;
  EXPECT_NEAR(b.entropy_a, -std::log(sum), 1e-10);
}

TEST(SubsystemAnalysis, RequestWideChecksComeBeforeAnySample) {
  Model model(PackedBasis(SpinBasisBuilder(2, 1).up(1).build()), {});
  const BasisProjector identity = model.projector_to(model);
  auto r = request({2, 2}, {0}, {});
  r.renyi_order = 1.0;
  testing::expect_error(
      [&] { command_analyze_subsystem(2, term_view(model), identity, r); }, ErrorKind::DimensionMismatch,
      "dimension mismatch: explicit parent dimension does not match the local tensor product");
  ModelView sector = term_view(model);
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
        pad_spectrum(std::vector<double>{1, 2, 3}, 2);
      },
      ErrorKind::InternalState,
      "internal state error: Schmidt spectrum exceeds a bipartition factor dimension");
  EXPECT_EQ(pad_spectrum(std::vector<double>{0.5}, 3), (std::vector<double>{0.0, 0.0, 0.5}));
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
  EXPECT_GT(entries[0].entropy_a, 0.1);
}

}  // namespace
}  // namespace talvo::capi
