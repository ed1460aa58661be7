#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/dense_backend.hpp"
#include "dynamics/floquet.hpp"
#include "heisenberg_ring.hpp"

namespace {

using namespace talvo;

// The Heisenberg ring over the full basis of L spins for 0.5, then S^z on
// site 0 for 0.5: 2^L states, the eigen path up to 128 states and the
// column path beyond.
Floquet ring_drive(std::uint64_t sites) {
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).build();
  std::vector<OperatorSpec> field{
      OperatorSpec::from_product(OpProduct::from_text("z"), {Coupling{{0}, 1.0}})};
  auto kick = std::make_shared<const Operator>(
      OperatorBuilder<SpinBasis1D>(basis, basis).terms(std::move(field)).build(MatrixFormat::Csr));
  return Floquet::make({DriveStep::make(bench::heisenberg_ring_csr(basis, sites), 0.5),
                        DriveStep::make(std::move(kick), 0.5)});
}

// One full analysis (propagator, Schur form, effective Hamiltonian) per
// item; `schur_ms` is the time of the Schur decomposition of U alone.
void BM_FloquetAnalyze(benchmark::State& state) {
  std::uint64_t sites = 0;
  while ((std::uint64_t{1} << sites) < static_cast<std::uint64_t>(state.range(0))) ++sites;
  const Floquet drive = ring_drive(sites);
  for (auto _ : state) {
    FloquetAnalysis analysis = drive.analyze(MatrixFormat::Dense);
    benchmark::DoNotOptimize(analysis.unitarity_residual);
  }
  state.SetItemsProcessed(state.iterations());

  const std::vector<Complex> u = drive.unitary_values();
  constexpr int kRepeats = 5;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < kRepeats; ++r) benchmark::DoNotOptimize(backend::complex_schur(u, drive.dimension()));
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  state.counters["schur_ms"] = elapsed.count() / kRepeats;
}
BENCHMARK(BM_FloquetAnalyze)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
