#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "capi/model_application.hpp"
#include "interop/ed_model.hpp"
#include "operator/operator_builder.hpp"

namespace {

using namespace talvo;

std::vector<OperatorSpec> ring_term(const char* letters, std::uint64_t sites, double coefficient) {
  std::vector<Coupling> bonds;
  for (std::uint64_t i = 0; i < sites; ++i) bonds.push_back(Coupling{{i, (i + 1) % sites}, coefficient});
  return {OperatorSpec::from_product(OpProduct::from_text(letters), std::move(bonds))};
}

std::vector<Complex> sample_state(std::uint64_t n, double phase) {
  std::vector<Complex> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = Complex(std::cos(phase * i), std::sin(0.5 * phase * i));
  return out;
}

// Expectation values of 1,000 pure samples, each at its own parameters, on a
// ring whose "zz" and "+-" + "-+" bonds are two components; the reference
// applies the materialised sum to each state once, as a host would with
// the operator in hand.
void BM_MeasureSamples(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  std::vector<OperatorSpec> flips = ring_term("+-", sites, 0.5);
  flips.push_back(ring_term("-+", sites, 0.5).front());
  std::vector<PackedTermComponent> components{{"Jz", ring_term("zz", sites, 1.0), std::nullopt},
                                              {"Jxy", std::move(flips), std::nullopt}};
  const EdModel<PackedBasis> model =
      EdModel<PackedBasis>(PackedBasis(SpinBasisBuilder(sites, 1).up(sites / 2).build()), {})
          .with_components(std::move(components));
  capi::ModelView view;
  view.kind = capi::ModelKind::PackedTerm;
  view.dimension = model.basis().len();
  view.packed = &model;
  constexpr int kSamples = 1000;
  std::vector<capi::MeasurementSampleRequest> samples;
  const std::vector<Complex> psi = sample_state(view.dimension, 0.37);
  for (int k = 0; k < kSamples; ++k) {
    capi::ParameterMap parameters{{"Jz", Complex(1.0 + 0.001 * k, 0.0)}, {"Jxy", Complex(1.0 - 0.001 * k, 0.0)}};
    samples.push_back(capi::MeasurementSample<0>{psi, std::move(parameters)});
  }
  capi::command_measure_model(view, capi::MeasurementRequest::Expectation, samples);  // builds the family
  for (auto _ : state) {
    benchmark::DoNotOptimize(capi::command_measure_model(view, capi::MeasurementRequest::Expectation, samples));
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_MeasureSamples)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeasureSamplesDirect(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const EdModel<PackedBasis> model(PackedBasis(SpinBasisBuilder(sites, 1).up(sites / 2).build()), [&] {
    std::vector<OperatorSpec> terms = ring_term("zz", sites, 1.0);
    terms.push_back(ring_term("+-", sites, 0.5).front());
    terms.push_back(ring_term("-+", sites, 0.5).front());
    return terms;
  }());
  const auto op = model.materialized(MatrixFormat::MatrixFree);
  constexpr int kSamples = 1000;
  const std::vector<Complex> psi = sample_state(op->rows(), 0.37);
  std::vector<Complex> y(op->rows());
  for (auto _ : state) {
    for (int k = 0; k < kSamples; ++k) {
      op->apply(psi, y);
      benchmark::DoNotOptimize(y.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_MeasureSamplesDirect)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
