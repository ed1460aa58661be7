/*
 * Measures JSON throughput on large complex arrays: reading text into typed records, checking
 * syntax without building a record, and writing a record back. One generator supplies the text
 * from a fixed seed, so the benchmarks work on repeatable numbers. The records bind a key to a
 * member, and that key must be the one the generator writes.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace {

using talvo::Complex;

struct VectorRequest {
  std::vector<Complex> vector;
  static constexpr auto json_fields() {
    using namespace talvo::json;
    return record<VectorRequest>("VectorRequest", field<&VectorRequest::vector>("vector", Required));
  }
};

struct BatchRequest {
  talvo::json::ComplexBatch vectors;
  static constexpr auto json_fields() {
    using namespace talvo::json;
    return record<BatchRequest>("BatchRequest", field<&BatchRequest::vectors>("vectors", Required));
  }
};

// A request holding `pairs` complex numbers as written by a host: full
// round-trip digits, mixed signs and exponents.
std::string vector_text(std::size_t pairs, bool batch) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal;
  std::vector<Complex> values(pairs);
  // Braced initialisers run left to right, so the real part takes the first draw and the imaginary
  // part the second. The factor 1e-3 makes imaginary parts typically a thousand times smaller,
  // which varies the exponents.
  for (auto& z : values) z = {normal(rng), normal(rng) * 1e-3};
  talvo::json::Writer w;
  w.begin_object();
  w.key(batch ? "vectors" : "vector");
  w.begin_array();
  const std::size_t columns = batch ? 10 : 1;
  for (std::size_t c = 0; c < columns; ++c) {
    if (batch) w.begin_array();
    // The integer bounds of neighbouring columns meet, so no pair is lost or repeated when 10 does
    // not divide `pairs`: with 25 pairs, column 0 takes entries 0 and 1, column 1 takes 2 to 4.
    for (std::size_t i = c * pairs / columns; i < (c + 1) * pairs / columns; ++i) w.complex(values[i]);
    if (batch) w.end_array();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// 1,000,000 complex pairs in 10 vectors read into one contiguous
// std::vector<std::complex<double>>.
void BM_ReadVectorBatch(benchmark::State& state) {
  const std::string text = vector_text(1000000, true);
  for (auto _ : state) {
    BatchRequest r = talvo::json::read_request<BatchRequest>(text);
    benchmark::DoNotOptimize(r.vectors.values.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000000));
}
BENCHMARK(BM_ReadVectorBatch)->Unit(benchmark::kMillisecond);

void BM_ReadVector(benchmark::State& state) {
  const std::string text = vector_text(1000000, false);
  for (auto _ : state) {
    VectorRequest r = talvo::json::read_request<VectorRequest>(text);
    benchmark::DoNotOptimize(r.vector.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000000));
}
BENCHMARK(BM_ReadVector)->Unit(benchmark::kMillisecond);

void BM_CheckSyntax(benchmark::State& state) {
  const std::string text = vector_text(1000000, true);
  for (auto _ : state) talvo::json::check_syntax(text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CheckSyntax)->Unit(benchmark::kMillisecond);

void BM_WriteVectorBatch(benchmark::State& state) {
  // The record is parsed once, before the loop, so only the writing is timed.
  const BatchRequest r = talvo::json::read_request<BatchRequest>(vector_text(1000000, true));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = talvo::json::write_value(r);
    // Each pass writes the same record, so the last size holds for the byte rate of the whole run.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000000));
}
BENCHMARK(BM_WriteVectorBatch)->Unit(benchmark::kMillisecond);

}  // namespace
