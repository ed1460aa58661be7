/*
 * Compares the model commands with the bare numerical work beneath them. Measurement of many
 * samples is set against a plain loop of operator products, and an eigenvalue request in JSON
 * against a direct solver call on the same registered model; a last benchmark times a whole vector
 * going in and out as text. Models are registered once per ring size and shared within the
 * process. Operators are assembled or first requests made before the timed loops, so set-up stays
 * out of the figures.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "capi/model_application.hpp"
#include "capi/registered_model.hpp"
#include "capi/solver_request.hpp"
#include "interop/ed_model.hpp"
#include "operator/operator_builder.hpp"
#include "solve/eigsh.hpp"
#include "heisenberg_ring.hpp"
#include "talvo/talvo.h"

namespace {

using namespace talvo;

// Puts one product with one coefficient on each bond and closes the ring by the modulo: 16 sites
// give (0, 1), (1, 2), ..., (15, 0). The result is a list with a single term, so callers can use
// it whole or append its front() to another list.
std::vector<OperatorSpec> ring_term(const char* letters, std::uint64_t sites, double coefficient) {
  std::vector<Coupling> bonds;
  for (std::uint64_t i = 0; i < sites; ++i) bonds.push_back(Coupling{{i, (i + 1) % sites}, coefficient});
  return {OperatorSpec::from_product(OpProduct::from_text(letters), std::move(bonds))};
}

// Fills a repeatable state by formula. It is not normalised: entry 0 is 1 + 0i, and later entries
// have both parts between -1 and 1.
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
  // Both flip products go into one component, so the single parameter "Jxy" scales them together
  // and keeps their sum Hermitian.
  flips.push_back(ring_term("-+", sites, 0.5).front());
  std::vector<PackedTermComponent> components{{"Jz", ring_term("zz", sites, 1.0), std::nullopt},
                                              {"Jxy", std::move(flips), std::nullopt}};
  const EdModel<PackedBasis> model =
      EdModel<PackedBasis>(PackedBasis(SpinBasisBuilder(sites, 1).up(sites / 2).build()), {})
          .with_components(std::move(components));
  capi::ModelView view;
  view.kind = capi::ModelKind::PackedTerm;
  view.dimension = model.basis().len();
  // The view holds a plain pointer to the model, so `model` has to stay alive for as long as the
  // view is used.
  view.packed = &model;
  constexpr int kSamples = 1000;
  std::vector<capi::MeasurementSampleRequest> samples;
  const std::vector<Complex> psi = sample_state(view.dimension, 0.37);
  for (int k = 0; k < kSamples; ++k) {
    // Gives each sample its own pair of parameters, so no two samples share one operator: k = 0
    // has Jz = 1 and Jxy = 1, k = 500 has Jz = 1.5 and Jxy = 0.5.
    capi::ParameterMap parameters{{"Jz", Complex(1.0 + 0.001 * k, 0.0)},
                                  {"Jxy", Complex(1.0 - 0.001 * k, 0.0)}};
    samples.push_back(capi::MeasurementSample<0>{psi, std::move(parameters)});
  }
  capi::command_measure_model(view, capi::MeasurementRequest::Expectation, samples);  // builds the family
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        capi::command_measure_model(view, capi::MeasurementRequest::Expectation, samples));
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_MeasureSamples)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference for BM_MeasureSamples: the same ring and state, but with fixed coefficients in one
// sum. It does one product per sample and takes no inner product.
void BM_MeasureSamplesDirect(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const EdModel<PackedBasis> model(PackedBasis(SpinBasisBuilder(sites, 1).up(sites / 2).build()), [&] {
    std::vector<OperatorSpec> terms = ring_term("zz", sites, 1.0);
    terms.push_back(ring_term("+-", sites, 0.5).front());
    terms.push_back(ring_term("-+", sites, 0.5).front());
    return terms;
  }());
  // Built ahead of the loop, so the timing holds products alone.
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

namespace {

using namespace talvo;

std::string answer_of(const std::string& request) { return talvo::bench::command_answer(request); }

// The periodic Heisenberg ring at half filling, registered once per size.
const std::string& registered_ring(std::size_t sites) {
  // An empty string marks a size that is not registered yet. Map nodes do not move when other
  // sizes are added, so the returned reference stays valid for later callers.
  static std::map<std::size_t, std::string> handles;
  auto& handle = handles[sites];
  if (handle.empty()) {
    std::vector<capi::TermRequest> terms;
    const std::pair<const char*, double> products[] = {{"z", 1.0}, {"raising", 0.5}, {"lowering", 0.5}};
    for (const auto& [first, coefficient] : products) {
      capi::TermRequest term;
      const std::string a = first;
      // Pairs z with z, raising with lowering and lowering with raising. With the weights 1, 0.5
      // and 0.5 the three terms add up to S.S on each bond. `a` is a std::string so that ==
      // compares the text and not pointers.
      term.product.local = {a, a == "z" ? "z" : a == "raising" ? "lowering" : "raising"};
      for (std::size_t i = 0; i < sites; ++i)
        term.couplings.push_back({Complex(coefficient, 0.0), {i, (i + 1) % sites}});
      terms.push_back(std::move(term));
    }
    capi::SpinBasisRequest basis;
    basis.sites = sites;
    basis.up = sites / 2;
    handle = capi::register_model(capi::build_registered_parameterized_model(
                                      capi::BasisRequest(basis), std::move(terms), {}, {}, std::nullopt))
                 .handle;
  }
  return handle;
}

// A second eigsh_model on a registered ring (its csc operator cached by the
// first) against the same solve called on the cached operator directly.
void BM_EigshModelWarm(benchmark::State& state) {
  const std::string request = R"({"operation":"eigsh_model","handle":")" +
                              registered_ring(static_cast<std::size_t>(state.range(0))) +
                              R"(","solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"}}})";
  // This untimed first request fills the cache and checks the outcome. The test expects "status"
  // as the very first field, with no spaces. After SkipWithError the timed loop does not run.
  if (!answer_of(request).starts_with(R"({"status":"ok")")) state.SkipWithError("eigsh_model failed");
  for (auto _ : state) benchmark::DoNotOptimize(answer_of(request));
}
BENCHMARK(BM_EigshModelWarm)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EigshModelWarmDirect(benchmark::State& state) {
  const auto model = capi::registered_model(registered_ring(static_cast<std::size_t>(state.range(0))));
  // `ed` refers into the registered model, so `model` is kept in scope beside it.
  const auto& ed = std::get<EdModel<PackedBasis>>(model->value());
  capi::SolverRequest solver;
  solver.eigenpairs = 1;
  const EigshOptions options = capi::eigsh_options(solver);
  // Obtained before the loop, in the format the warm request uses, so that the solve alone is
  // timed.
  const auto op = ed.materialized(MatrixFormat::Csc);
  for (auto _ : state) benchmark::DoNotOptimize(solve::eigsh(*op, options));
}
BENCHMARK(BM_EigshModelWarmDirect)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// apply_model of one vector: request plus answer text per second.
void BM_ApplyModelRequest(benchmark::State& state) {
  const std::string& handle = registered_ring(static_cast<std::size_t>(state.range(0)));
  const auto model = capi::registered_model(handle);
  // The outer array is the list of vectors and the inner one the single vector, with one [real,
  // imaginary] pair per basis state, so its length equals the model's dimension. The first entry
  // reads [1.000000,0.25], since std::to_string prints six decimals.
  std::string request = R"({"operation":"apply_model","handle":")" + handle + R"(","vectors":[[)";
  for (std::uint64_t i = 0; i < model->dimension(); ++i) {
    if (i != 0) request += ',';
    request += '[';
    request += std::to_string(std::cos(0.1 * static_cast<double>(i)));
    request += ",0.25]";
  }
  request += "]]}";
  // Answers once outside the timing, so first-use work on the model is already done when the loop
  // starts.
  std::size_t answer_bytes = answer_of(request).size();
  for (auto _ : state) {
    const std::string answer = answer_of(request);
    answer_bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  // Counts text in both directions, since each pass parses the full request and produces a full
  // answer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (request.size() + answer_bytes)));
}
BENCHMARK(BM_ApplyModelRequest)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
