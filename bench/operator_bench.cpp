// Operator application per storage format on a random sparse real symmetric
// matrix of 2,700,000 rows with about 13.5 entries per row. "dia" runs on a
// banded matrix of the same size and density (13 diagonals), since a random
// pattern has millions of diagonals; "dense" on a full 4096 x 4096 matrix.
// The "/local" variants draw partners near each row instead of anywhere:
// uniformly random columns make the product bound by the latency of its
// vector gathers rather than by the kernel.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "operator/operator.hpp"

namespace {

using talvo::Complex;
using talvo::MatrixFormat;
using talvo::Operator;
using talvo::Triplet;

constexpr std::uint64_t kSparseRows = 2'700'000;
constexpr std::uint64_t kDenseRows = 4096;

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Diagonal plus 6.25 symmetric pairs per row on average, each partner drawn
// by `partner(row, random word)`.
template <typename Partner>
std::vector<Triplet> symmetric_pairs(std::uint64_t n, std::uint64_t seed, Partner partner) {
  Rng rng{seed};
  std::vector<Triplet> t;
  t.reserve(n * 14);
  for (std::uint64_t i = 0; i < n; ++i) {
    t.push_back({i, i, {rng.unit() - 0.5, 0.0}});
    const int pairs = 6 + ((i & 3) == 0 ? 1 : 0);
    for (int k = 0; k < pairs; ++k) {
      const std::uint64_t j = partner(i, rng.next());
      const double v = rng.unit() - 0.5;
      t.push_back({i, j, {v, 0.0}});
      t.push_back({j, i, {v, 0.0}});
    }
  }
  return t;
}

// Partners anywhere.
std::vector<Triplet> random_symmetric(std::uint64_t n) {
  return symmetric_pairs(n, 0x9e3779b97f4a7c15ULL,
                         [n](std::uint64_t, std::uint64_t word) { return word % n; });
}

// Partners within 2^15 rows of each row, so that the vector elements an entry
// needs are mostly in cache.
std::vector<Triplet> local_symmetric(std::uint64_t n) {
  return symmetric_pairs(n, 0x5851f42d4c957f2dULL, [n](std::uint64_t i, std::uint64_t word) {
    return (i + (word & 0xffff) + n - 0x8000) % n;
  });
}

// Thirteen symmetric diagonals, offsets -6 .. 6.
std::vector<Triplet> banded_symmetric(std::uint64_t n) {
  Rng rng{0x2545f4914f6cdd1dULL};
  std::vector<Triplet> t;
  t.reserve(n * 13);
  for (std::uint64_t i = 0; i < n; ++i) {
    t.push_back({i, i, {rng.unit() - 0.5, 0.0}});
    for (std::uint64_t d = 1; d <= 6 && d <= i; ++d) {
      const double v = rng.unit() - 0.5;
      t.push_back({i, i - d, {v, 0.0}});
      t.push_back({i - d, i, {v, 0.0}});
    }
  }
  return t;
}

std::vector<Triplet> full_symmetric(std::uint64_t n) {
  Rng rng{12345};
  std::vector<Triplet> t;
  t.reserve(n * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) t.push_back({i, j, {rng.unit() - 0.5, 0.0}});
  }
  return t;
}

const std::vector<Triplet>& random_entries() {
  static const std::vector<Triplet> entries = random_symmetric(kSparseRows);
  return entries;
}

Operator make_operator(MatrixFormat format, bool local = false) {
  if (local) {
    return Operator::from_triplets(kSparseRows, kSparseRows, local_symmetric(kSparseRows), format);
  }
  switch (format) {
    case MatrixFormat::Dense:
      return Operator::from_triplets(kDenseRows, kDenseRows, full_symmetric(kDenseRows), format);
    case MatrixFormat::Dia:
      return Operator::from_triplets(kSparseRows, kSparseRows, banded_symmetric(kSparseRows), format);
    default:
      return Operator::from_triplets(kSparseRows, kSparseRows, random_entries(), format);
  }
}

std::vector<Complex> input_vector(std::uint64_t n) {
  Rng rng{99};
  std::vector<Complex> x(n);
  for (auto& v : x) v = Complex(rng.unit() - 0.5, rng.unit() - 0.5);
  return x;
}

// Times `apply(x, y)` on the operator; items are its stored entries.
template <typename Vector, typename Apply>
void run_apply(benchmark::State& state, const Operator& op, const Vector& x, Apply apply) {
  Vector y(op.rows());
  const auto entries = static_cast<std::int64_t>(op.nnz());
  for (auto _ : state) {
    apply(x, y);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * entries);
  state.SetLabel(std::to_string(entries) + " entries");
}

void BM_Apply(benchmark::State& state, MatrixFormat format, bool local) {
  const Operator op = make_operator(format, local);
  run_apply(state, op, input_vector(op.cols()),
            [&](const std::vector<Complex>& in, std::vector<Complex>& out) { op.apply(in, out); });
}

void BM_ApplyReal(benchmark::State& state, MatrixFormat format, bool local) {
  const Operator op = make_operator(format, local);
  std::vector<double> x(op.cols());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i % 17) - 8.0;
  run_apply(state, op, x,
            [&](const std::vector<double>& in, std::vector<double>& out) { op.apply_real(in, out); });
}

// Construction from unsorted entries with duplicates, and a conversion that
// transposes the compressed layout.
void BM_FromTriplets(benchmark::State& state, MatrixFormat format) {
  const auto& entries = random_entries();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Triplet> copy = entries;
    state.ResumeTiming();
    Operator op = Operator::from_triplets(kSparseRows, kSparseRows, std::move(copy), format);
    benchmark::DoNotOptimize(&op);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries.size()));
}

void BM_Convert(benchmark::State& state, MatrixFormat from, MatrixFormat to) {
  const Operator op = make_operator(from);
  for (auto _ : state) {
    Operator converted = op.converted(to);
    benchmark::DoNotOptimize(&converted);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(op.nnz()));
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_FromTriplets/csr/2700000", BM_FromTriplets, MatrixFormat::Csr)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_Convert/csr_to_csc/2700000", BM_Convert, MatrixFormat::Csr,
                               MatrixFormat::Csc)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (MatrixFormat format : talvo::kAllMatrixFormats) {
    const std::string size = std::to_string(format == MatrixFormat::Dense ? kDenseRows : kSparseRows);
    const std::string name = std::string(talvo::matrix_format_name(format)) + "/" + size;
    const bool sparse = format != MatrixFormat::Dense && format != MatrixFormat::Dia;
    for (bool local : {false, true}) {
      if (local && !sparse) continue;
      const std::string full = name + (local ? "/local" : "");
      benchmark::RegisterBenchmark(("BM_Apply/" + full).c_str(), BM_Apply, format, local)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_ApplyReal/" + full).c_str(), BM_ApplyReal, format, local)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
