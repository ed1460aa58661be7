#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "basis/spin_basis.hpp"
#include "heisenberg_ring.hpp"
#include "measure/entanglement.hpp"
#include "operator/operator_builder.hpp"
#include "solve/eigsh.hpp"

namespace {

using talvo::Complex;

// Ground state of the Heisenberg ring (S.S on every bond) at zero
// magnetisation, scattered into the 2^sites product space at its states'
// integer values. Computed once per process, outside the timed region.
const std::vector<Complex>& ring_ground_state(std::uint64_t sites) {
  static const std::vector<Complex> psi = [sites] {
    using namespace talvo;
    const auto t0 = std::chrono::steady_clock::now();
    const SpinBasis1D basis = SpinBasisBuilder(sites, 1).magnetization(sites / 2).build();
    const Operator h = OperatorBuilder<SpinBasis1D>(basis, basis)
                           .terms(bench::heisenberg_ring_terms(sites))
                           .build(MatrixFormat::Csr);
    EigshOptions options;
    options.eigenpairs = 1;
    options.tolerance = 1e-10;
    options.max_iterations = 1000;
    const Eigensystem ground = solve::eigsh(h, options);
    std::vector<Complex> scattered(std::uint64_t{1} << sites);
    for (std::uint64_t i = 0; i < basis.len(); ++i) {
      scattered[static_cast<std::uint64_t>(basis.state(i))] = ground.eigenvectors.at(0)[i];
    }
    std::fprintf(stderr, "ground state E0 = %.12f of %llu states in %.1f s\n", ground.eigenvalues.at(0),
                 static_cast<unsigned long long>(basis.len()),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return scattered;
  }();
  return psi;
}

// Half-chain von Neumann entropy of the ring's ground state: the canonical
// Schmidt spectrum of sites 0 .. L/2 - 1 (a 2^(L/2) x 2^(L/2) cut).
void BM_HalfChainEntropy(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const std::vector<Complex>& psi = ring_ground_state(sites);
  const std::vector<std::uint64_t> dims(sites, 2);
  std::vector<std::uint64_t> retained(sites / 2);
  for (std::uint64_t s = 0; s < sites / 2; ++s) retained[s] = s;
  double entropy = 0.0;
  for (auto _ : state) {
    const std::vector<double> spectrum =
        talvo::measure::canonical_schmidt_spectrum_subsystem_with_exchange_phases(psi, dims, retained, {});
    entropy = talvo::measure::entropy_from_spectrum(spectrum, std::nullopt);
    benchmark::DoNotOptimize(entropy);
  }
  state.counters["entropy"] = entropy;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(psi.size()));
}
BENCHMARK(BM_HalfChainEntropy)
    ->Arg(24)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
