/*
 * Splits the time of a Lanczos Ritz run into operator products and everything else. A wrapper
 * forwards to the real operator and adds up the seconds spent in complex products, which the
 * benchmark then divides by its own total. Both sums run over all passes, so the shares are
 * averages over the run.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "heisenberg_ring.hpp"
#include "solve/lanczos_ritz.hpp"

namespace {

using talvo::Complex;

// Times the applications of an operator, so the share of the rest (the
// reorthogonalisation) can be reported beside the total.
class Timed final : public talvo::LinearOperator {
 public:
  explicit Timed(const talvo::Operator& op) : op_(op) {}
  talvo::Shape shape() const override { return op_.shape(); }
  talvo::MatrixFormat format() const override { return op_.format(); }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override {
    const auto t0 = std::chrono::steady_clock::now();
    op_.apply(x, y);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  bool is_real() const override { return op_.is_real(); }
  void apply_real(std::span<const double> x, std::span<double> y) const override { op_.apply_real(x, y); }
  // With no stored entries and no shifted solver on offer, a solver that sees only this interface
  // has to work through products.
  std::optional<std::vector<talvo::Triplet>> stored_triplets() const override { return std::nullopt; }
  std::unique_ptr<talvo::ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }

  // Mutable because `apply` is const. It is a plain double, so one wrapper must not be applied
  // from several threads at once.
  mutable double seconds = 0.0;

 private:
  // Not owned: the operator must outlive the wrapper, as `h` does in the benchmark.
  const talvo::Operator& op_;
};

// The Lanczos Ritz decomposition of the periodic Heisenberg chain at half
// filling (csr) from the Neel state: dimension 64, tolerance 1e-12.
void BM_LanczosRitzHeisenberg(benchmark::State& state) {
  using namespace talvo;
  const std::uint64_t sites = static_cast<std::uint64_t>(state.range(0));
  const SpinBasis1D basis = bench::half_filling_basis(sites);
  const std::shared_ptr<const Operator> h = bench::heisenberg_ring_csr(basis, sites);
  PackedState neel = 0;
  // Sets the even bits, so 4 sites give 1 | 4 = 5, binary 0101. An even ring gets sites / 2 set
  // bits, as half filling needs; for a state outside the basis, the lookup below would have no
  // index to return.
  for (std::uint64_t i = 0; i < sites; i += 2) neel |= PackedState(1) << i;
  std::vector<Complex> start(basis.len());
  start[basis.find(neel).value()] = 1.0;
  const Timed timed(*h);
  const solve::LanczosOptions options{64, 1e-12};

  std::uint64_t steps = 0;
  std::uint64_t second_passes = 0;
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const solve::LanczosRitzDecomposition r = solve::lanczos_ritz(timed, start, options);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += elapsed;
    benchmark::DoNotOptimize(r.ritz_values.data());
    steps += r.ritz_values.size();
    second_passes = r.decomposition.second_passes;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(steps));
  state.counters["second_passes"] = static_cast<double>(second_passes);
  state.counters["apply_share"] = timed.seconds / total;
  state.counters["reorth_share"] = 1.0 - timed.seconds / total;
}
BENCHMARK(BM_LanczosRitzHeisenberg)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
