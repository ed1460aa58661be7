#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "basis/operator_letters.hpp"
#include "basis/spin_basis.hpp"
#include "operator/operator.hpp"
#include "solve/eigsh.hpp"

namespace {

using talvo::Complex;

double peak_rss_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The Heisenberg ring (S.S on every bond) at half filling, assembled row by
// row straight into csr storage: the matrix is real symmetric, so the images
// of state i give row i.
std::shared_ptr<const talvo::Operator> heisenberg_ring_csr(std::uint64_t sites) {
  const talvo::SpinBasis1D basis = talvo::SpinBasisBuilder(sites, 1).magnetization(sites / 2).build();
  struct Term {
    const char* text;
    double coefficient;
  };
  const Term terms[] = {{"zz", 1.0}, {"+-", 0.5}, {"-+", 0.5}};
  std::vector<talvo::LetterSequence> letters;
  for (const Term& t : terms) letters.push_back(talvo::operator_chars(t.text, 2));
  const std::uint64_t n = basis.len();
  talvo::Csr csr;
  csr.row_ptr.reserve(n + 1);
  csr.row_ptr.push_back(0);
  csr.col_indices.reserve(n * 14);
  csr.values.reserve(n * 14);
  std::vector<std::pair<std::uint64_t, double>> row;
  for (std::uint64_t i = 0; i < n; ++i) {
    row.clear();
    const talvo::PackedState state = basis.state(i);
    for (std::uint64_t b = 0; b < sites; ++b) {
      const std::uint64_t bond[2] = {b, (b + 1) % sites};
      for (std::size_t t = 0; t < 3; ++t) {
        const talvo::PreparsedTerm term{terms[t].text, letters[t], false, 0};
        basis.visit_preparsed_local_unreduced_transitions(
            state, term, talvo::Sites(bond, 2), [&](const talvo::PackedState& image, Complex a) {
              if (const auto target = basis.index_transition(image, 1)) {
                row.emplace_back(target->index, (terms[t].coefficient * a * target->factor).real());
              }
            });
      }
    }
    std::sort(row.begin(), row.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t p = 0; p < row.size();) {
      std::size_t q = p;
      double sum = 0.0;
      for (; q < row.size() && row[q].first == row[p].first; ++q) sum += row[q].second;
      if (talvo::entry_is_kept(Complex(sum, 0.0))) {
        csr.col_indices.push_back(row[p].first);
        csr.values.emplace_back(sum, 0.0);
      }
      p = q;
    }
    csr.row_ptr.push_back(csr.col_indices.size());
  }
  return std::make_shared<const talvo::Operator>(
      talvo::Operator::from_storage(n, n, talvo::Storage(std::move(csr))));
}

// Built once per process, outside the timed region.
const talvo::Operator& ring24() {
  static const std::shared_ptr<const talvo::Operator> op = [] {
    const auto t0 = std::chrono::steady_clock::now();
    auto built = heisenberg_ring_csr(24);
    std::fprintf(stderr, "assembled %llu states, %llu entries in %.1f s\n",
                 static_cast<unsigned long long>(built->rows()),
                 static_cast<unsigned long long>(built->nnz()),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return built;
  }();
  return *op;
}

// Lowest eigenpair of the 24-spin ring, tolerance 1e-10: range(1) is the
// Krylov dimension, 0 for the default (expanding Lanczos) route.
void BM_GroundStateHeisenberg(benchmark::State& state) {
  const talvo::Operator& h = ring24();
  talvo::EigshOptions options;
  options.eigenpairs = 1;
  options.target = talvo::eigsh_target::SmallestAlgebraic{};
  options.tolerance = 1e-10;
  options.max_iterations = 1000;
  options.seed = 0;
  if (state.range(1) > 0) options.krylov_dimension = static_cast<std::uint64_t>(state.range(1));
  talvo::Eigensystem result;
  for (auto _ : state) {
    result = talvo::solve::eigsh(h, options);
    benchmark::DoNotOptimize(result.eigenvalues.data());
  }
  state.counters["E0"] = result.eigenvalues.at(0);
  state.counters["solver_iterations"] = static_cast<double>(result.iterations);
  state.counters["peak_rss_MB"] = peak_rss_megabytes();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(result.iterations));
}
BENCHMARK(BM_GroundStateHeisenberg)
    ->Args({24, 0})
    ->Args({24, 40})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
