/*
 * Times the reading and writing of JSON records dominated by one long complex vector, and reports
 * the peak heap use of each. The replaced global operator new and operator delete pass block sizes
 * to shared atomic counters, which change only while the tracking flag is set. Each pass zeroes
 * the counters, sets the flag, runs one parse or one write, clears the flag and keeps the highest
 * peak so far. Inputs are built before the loop, so they count in neither the time nor the peak.
 */
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"
#include "capi/export_requests.hpp"

// Live heap bytes and their peak while `tracking` is set, so that a
// benchmark can report the memory one read or write needs beyond its input.
namespace {
std::atomic<bool> tracking{false};
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

// Counts the usable size of the block rather than the requested one, because note_release can ask
// the allocator for the same figure without a stored header.
void note_allocation(void* p) {
  if (!p || !tracking.load(std::memory_order_relaxed)) return;
  // fetch_add returns the total before the addition, so the size is added once more: with 100
  // bytes live, a block of 40 gives 140.
  const auto now = live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = peak_bytes.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {}
}
void note_release(void* p) {
  if (p && tracking.load(std::memory_order_relaxed)) {
    live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  }
}
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t n) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so a request
  // for zero bytes asks for one.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  note_allocation(p);
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  // The size must be read while the block is still allocated, hence before free.
  note_release(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace talvo::capi;
using talvo::Complex;

// The dimension of the L = 24 Heisenberg ring at zero magnetisation.
constexpr std::size_t kRingDimension = 2704156;

// The fixed seed gives the same vector on every call. Both parts of an entry have variance 1/n, so
// the expected squared norm is n * 2/n = 2.
std::vector<Complex> start_vector(std::size_t n) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0 / std::sqrt(static_cast<double>(n)));
  std::vector<Complex> v(n);
  for (auto& z : v) z = {normal(rng), normal(rng)};
  return v;
}

// The entries of a start vector of length n, comma-separated, as the
// engine writes them.
std::string vector_entries_text(std::size_t n) {
  talvo::json::Writer w;
  for (const Complex& z : start_vector(n)) w.complex(z);
  return w.take();
}

// A one-shot solve of the ring with a start vector, as a host writes it.
std::string solve_request_text(std::size_t n) {
  // The model stays at 24 sites with 12 up whatever n is; n sets only the length of
  // initial_vector, and 2704156 is the dimension that fits.
  std::string text = R"({"basis":{"kind":"spin","sites":24,"up":12},"terms":[)";
  for (const char* product : {R"(["+","-"])", R"(["-","+"])", R"(["z","z"])"}) {
    // Only the first term follows the opening bracket directly; later ones follow a closing brace
    // and need a comma.
    if (text.back() != '[') text += ',';
    text += R"({"product":{"local":)" + std::string(product) + R"(},"couplings":[)";
    for (int i = 0; i < 24; ++i) {
      // The modulus closes the ring: i = 23 couples sites 23 and 0.
      text += (i ? "," : "") + std::string(R"({"coefficient":[0.5,0.0],"sites":[)") + std::to_string(i) +
              "," + std::to_string((i + 1) % 24) + "]}";
    }
    text += "]}";
  }
  text +=
      R"(],"format":"csr","solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"},"initial_vector":[)" +
      vector_entries_text(n) + "]}}";
  return text;
}

// Megabytes here are decimal: 2704156 entries of 16 bytes show as about 43.3.
void report_peak(benchmark::State& state, std::int64_t peak, std::size_t text_bytes,
                 std::size_t vector_bytes) {
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["text_MB"] = static_cast<double>(text_bytes) / 1e6;
  state.counters["vector_MB"] = static_cast<double>(vector_bytes) / 1e6;
}

void BM_ReadSolveRequest(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string text = solve_request_text(n);
  std::int64_t peak = 0;
  for (auto _ : state) {
    live_bytes = 0;
    peak_bytes = 0;
    tracking = true;
    {
      SolveRequest r = talvo::json::read_request<SolveRequest>(text);
      benchmark::DoNotOptimize(r.solver.initial_vector->data());
      // Cleared while r is still alive, so its destruction is not counted; the next pass starts
      // again from zero.
      tracking = false;
      peak = std::max(peak, peak_bytes.load());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  report_peak(state, peak, text.size(), n * sizeof(Complex));
}
BENCHMARK(BM_ReadSolveRequest)->Arg(kRingDimension)->Unit(benchmark::kMillisecond);

void BM_WriteEigensystem(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  EigensystemResult e;
  e.dimension = n;
  e.eigenvalues = {-10.64207690014229};
  e.residuals = {3.1e-11};
  e.iterations = 212;
  e.converged = true;
  // The optional list of eigenvectors is created empty and then given its single vector.
  e.eigenvectors.emplace().push_back(start_vector(n));
  const CommandResult result(std::move(e));
  std::size_t bytes = 0;
  std::int64_t peak = 0;
  for (auto _ : state) {
    live_bytes = 0;
    peak_bytes = 0;
    tracking = true;
    std::string answer = talvo::json::ok_response(result);
    tracking = false;
    peak = std::max(peak, peak_bytes.load());
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  report_peak(state, peak, bytes, n * sizeof(Complex));
}
BENCHMARK(BM_WriteEigensystem)->Arg(kRingDimension)->Unit(benchmark::kMillisecond);

// An iterative solve of a registered model with a start vector, read as the
// command entry point reads it. With "operation" first the body is read in the same pass; standing last
// it takes the validating scan and then the typed read.
void BM_ReadCommand(benchmark::State& state, bool tag_first) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string head = tag_first ? R"({"operation":"eigsh_model","handle":"1",)" : R"({"handle":"1",)";
  // Both tails close the vector and the solver object; the second then appends the operation
  // before closing the request.
  const std::string tail = tag_first ? "]}}" : R"(]},"operation":"eigsh_model"})";
  const std::string text = head +
                           R"("solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"},"v0":[)" +
                           vector_entries_text(n) + tail;
  std::int64_t peak = 0;
  for (auto _ : state) {
    live_bytes = 0;
    peak_bytes = 0;
    tracking = true;
    {
      CommandRequest r = read_command_request(text, "invalid binding command: ");
      // std::get throws if the text was read as another command, so a wrong alternative is not
      // timed unnoticed.
      benchmark::DoNotOptimize(std::get<CommandRequest::EigshModel>(r).solver.initial_vector->data());
      tracking = false;
      peak = std::max(peak, peak_bytes.load());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  report_peak(state, peak, text.size(), n * sizeof(Complex));
}
BENCHMARK_CAPTURE(BM_ReadCommand, eigsh_model, true)->Arg(kRingDimension)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadCommand, eigsh_model_tag_last, false)
    ->Arg(kRingDimension)
    ->Unit(benchmark::kMillisecond);

}  // namespace
