/*
 * Times the evolution of a Neel column under the Heisenberg ring to time 1, once with a csr matrix
 * and once matrix-free. Operators and start columns come from a cache that lives as long as the
 * process, so their construction stays out of the timing. After the timed loop a separate run
 * through a counting wrapper, and a single Lanczos projection, supply the counters that explain
 * the time.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "counting_operator.hpp"
#include "dynamics/evolve_batch.hpp"
#include "dynamics/krylov_route.hpp"
#include "heisenberg_ring.hpp"
#include "solve/lanczos_projection.hpp"
#include "solve/projected_exponential.hpp"

namespace {

using talvo::Complex;

// The periodic Heisenberg chain at half filling in the given format, with
// its Neel column.
struct Chain {
  std::shared_ptr<const talvo::Operator> op;
  std::vector<Complex> neel;
};

const Chain& heisenberg_chain(std::uint64_t sites, talvo::MatrixFormat format) {
  // Map nodes do not move on insertion, so references handed out earlier stay valid as further
  // sizes and formats are added.
  static std::map<std::pair<std::uint64_t, talvo::MatrixFormat>, Chain> cache;
  auto found = cache.find({sites, format});
  if (found != cache.end()) return found->second;
  using namespace talvo;
  const SpinBasis1D basis = bench::half_filling_basis(sites);
  Chain chain;
  chain.op = bench::heisenberg_ring_csr(basis, sites);
  // The converted operator is complete before the assignment releases the csr one it was made
  // from.
  if (format != MatrixFormat::Csr) chain.op = std::make_shared<const Operator>(chain.op->converted(format));
  PackedState neel = 0;
  // Sets every even site: 4 sites give bits 0 and 2, the state 5. An even site count sets exactly
  // half of the bits, which puts the state in the half-filling basis; an odd count would set one
  // more than sites / 2.
  for (std::uint64_t i = 0; i < sites; i += 2) neel |= PackedState(1) << i;
  chain.neel.assign(chain.op->rows(), Complex(0.0, 0.0));
  chain.neel[basis.find(neel).value()] = Complex(1.0, 0.0);
  return cache.emplace(std::pair{sites, format}, std::move(chain)).first->second;
}

// exp(-i H) on the Neel column: Krylov route, dimension 64, tolerance 1e-10,
// at most 10000 projections, one output time.
void run_evolve(benchmark::State& state, talvo::MatrixFormat format) {
  const Chain& chain = heisenberg_chain(static_cast<std::uint64_t>(state.range(0)), format);
  const std::vector<std::vector<Complex>> batch{chain.neel};
  talvo::EvolutionOptions controls;
  controls.times = {1.0};
  controls.dimension = 64;
  controls.tolerance = 1e-10;
  controls.max_substeps = 10000;
  controls.krylov = true;
  for (auto _ : state) {
    auto result = talvo::solve::evolve_batch(*chain.op, batch, controls);
    benchmark::DoNotOptimize(result.states.data());
  }
  // Counting is done on an extra, untimed run, so the atomic increments do not touch the measured
  // loop.
  const talvo::bench::CountingOperator counting(*chain.op);
  std::uint64_t projections = 0;
  talvo::solve::KrylovRouteControls route;
  // These three values repeat the ones in controls and must change with them, or the counters
  // describe a different run from the timed one.
  route.dimension = 64;
  route.tolerance = 1e-10;
  route.max_substeps = 10000;
  talvo::solve::krylov_trajectory(counting, chain.neel, controls.times, route, &projections);
  // This projection uses the bare operator, so its applications are not in the count.
  const talvo::solve::LanczosProjection first = talvo::solve::lanczos_projection(*chain.op, chain.neel, 64);
  state.counters["applications"] = static_cast<double>(counting.applications.load());
  state.counters["projections"] = static_cast<double>(projections);
  state.counters["real"] = first.is_real() ? 1.0 : 0.0;
  // The bound is for one projection of dimension 64 covering the whole time 1.0, before any
  // splitting into substeps.
  state.counters["bound"] = talvo::solve::projected_exponential_error_bound(first, chain.op->rows(), 1.0);
  state.counters["n"] = static_cast<double>(chain.op->rows());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}

void BM_EvolveHeisenberg(benchmark::State& state) { run_evolve(state, talvo::MatrixFormat::Csr); }
BENCHMARK(BM_EvolveHeisenberg)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EvolveHeisenbergMatrixFree(benchmark::State& state) {
  run_evolve(state, talvo::MatrixFormat::MatrixFree);
}
BENCHMARK(BM_EvolveHeisenbergMatrixFree)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
