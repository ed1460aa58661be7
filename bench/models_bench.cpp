#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "basis/spin_basis.hpp"
#include "interop/ed_model.hpp"
#include "heisenberg_ring.hpp"
#include "talvo/talvo.h"

namespace {

// The one-shot solve request of the Heisenberg ring of `sites` spins one-half
// at Sz = 0, one eigenpair, no eigenvectors.
std::string heisenberg_request(std::uint64_t sites) {
  std::string request = "{";
  request += talvo::bench::heisenberg_ring_fields(sites);
  request += R"(,"solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"}}})";
  return request;
}

// The export's whole road: reading, basis, operator build, eigsh, answer.
void BM_RunJsonHeisenberg(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const std::string request = heisenberg_request(sites);
  for (auto _ : state) {
    char* answer = talvo_run_json(request.c_str());
    benchmark::DoNotOptimize(answer);
    if (std::string_view(answer).find(R"("status":"ok")") == std::string_view::npos)
      state.SkipWithError(answer);
    talvo_string_free(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunJsonHeisenberg)
    ->Arg(20)
    ->Arg(24)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The same model and solve called from C++: the basis builder, the terms
// and EdModel's eigsh in csc.
void BM_EigshDirectHeisenberg(benchmark::State& state) {
  using namespace talvo;
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  EigshOptions options;
  options.eigenpairs = 1;
  options.target = eigsh_target::SmallestAlgebraic{};
  // The request readers' defaults.
  options.tolerance = 1e-10;
  options.max_iterations = 1000;
  for (auto _ : state) {
    std::vector<Coupling> zz;
    std::vector<Coupling> half;
    for (std::uint64_t i = 0; i < sites; ++i) {
      zz.push_back(Coupling{{i, (i + 1) % sites}, Complex(1.0, 0.0)});
      half.push_back(Coupling{{i, (i + 1) % sites}, Complex(0.5, 0.0)});
    }
    std::vector<OperatorSpec> terms{OperatorSpec::from_product(OpProduct::from_text("zz"), zz),
                                    OperatorSpec::from_product(OpProduct::from_text("+-"), half),
                                    OperatorSpec::from_product(OpProduct::from_text("-+"), half)};
    const EdModel<PackedBasis> model(PackedBasis(SpinBasisBuilder(sites, 1).magnetization(sites / 2).build()),
                                     std::move(terms));
    Eigensystem eigen = model.eigsh_with_optional_initial({}, MatrixFormat::Csc, options, std::nullopt);
    benchmark::DoNotOptimize(eigen.eigenvalues.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EigshDirectHeisenberg)
    ->Arg(20)
    ->Arg(24)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The shared model that describe_model reads (the registry's reader path).
const std::string& shared_model_request() {
  static const std::string request = [] {
    char* answer = talvo_command_json(
        R"({"operation":"create_model","basis":{"kind":"spin","sites":2,"up":1},"terms":[]})");
    const std::string text(answer);
    talvo_string_free(answer);
    const auto at = text.find(R"("handle":")") + 10;
    return R"({"operation":"describe_model","handle":")" + text.substr(at, text.find('"', at) - at) + R"("})";
  }();
  return request;
}

// Small commands answered whole: the states of a 2-site chain, built from
// its request or read from a registered model.
void BM_TinyRequests(benchmark::State& state, bool registered) {
  const std::string request =
      registered ? shared_model_request()
                 : R"({"operation":"describe_basis","basis":{"kind":"spin","sites":2,"up":1}})";
  for (auto _ : state) {
    char* answer = talvo_command_json(request.c_str());
    benchmark::DoNotOptimize(answer);
    talvo_string_free(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_TinyRequests, describe_basis, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_TinyRequests, describe_model, true)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
