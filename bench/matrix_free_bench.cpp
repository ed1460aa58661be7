// The "matrix_free" format's memory and speed: the eigsh of a field on every
// site of a full spin one-half chain (x: every state changes; z: diagonal),
// each in a child process whose peak resident memory the parent reads after
// it ends (in "matrix_free" against the stored "csr" and "csc"), and the
// product the solve runs on, the terms applied on the fly
// against the stored entry list.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "basis/spin_basis.hpp"
#include "core/parallel.hpp"
#include "heisenberg_ring.hpp"
#include "operator/on_the_fly_operator.hpp"
#include "operator/operator_builder.hpp"
#include "talvo/talvo.h"

extern char** environ;

namespace {

using namespace talvo;

// The child's request and answer files (set only in a child run).
constexpr const char* kRequestFile = "TALVO_BENCH_CHILD_REQUEST";
constexpr const char* kAnswerFile = "TALVO_BENCH_CHILD_ANSWER";

// The eigsh request of `letter` on every site of a full chain, one pair.
std::string field_request(std::uint64_t sites, const char* letter, const char* format, std::uint64_t krylov) {
  std::string couplings;
  for (std::uint64_t i = 0; i < sites; ++i) {
    if (i) couplings += ',';
    couplings += R"({"coefficient":[1,0],"sites":[)" + std::to_string(i) + "]}";
  }
  return R"({"operation":"eigsh","basis":{"kind":"spin","sites":)" + std::to_string(sites) +
         R"(},"terms":[{"product":{"local":[")" + letter + R"("]},"couplings":[)" + couplings +
         R"(]}],"format":")" + format +
         R"(","solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"},"krylov_dimension":)" +
         std::to_string(krylov) + "}}";
}

// In a child run (this executable started again by `run_child`): answers
// the request of the file and writes the seconds it took and the answer.
void BM_ChildRequest(benchmark::State& state) {
  std::ifstream in(std::getenv(kRequestFile));
  const std::string request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    char* answer = talvo_command_json(request.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::ofstream(std::getenv(kAnswerFile)) << seconds << '\n' << answer;
    talvo_string_free(answer);
  }
}
[[maybe_unused]] const bool child_registered = [] {
  if (std::getenv(kRequestFile) != nullptr && std::getenv(kAnswerFile) != nullptr) {
    benchmark::RegisterBenchmark("BM_ChildRequest", BM_ChildRequest)->Iterations(1);
  }
  return true;
}();

struct ChildRun {
  double peak_megabytes = 0.0;
  double seconds = 0.0;
  std::string answer;
};

// Runs the request in a fresh process (this executable, BM_ChildRequest
// alone) and reads its peak resident set after it has ended.
ChildRun run_child(const std::string& request) {
  const std::string base = "/tmp/talvo_bench_child." + std::to_string(getpid());
  const std::string request_file = base + ".request";
  const std::string answer_file = base + ".answer";
  std::ofstream(request_file) << request;
  std::vector<std::string> env_strings{std::string(kRequestFile) + "=" + request_file,
                                       std::string(kAnswerFile) + "=" + answer_file};
  std::vector<char*> env;
  for (std::string& s : env_strings) env.push_back(s.data());
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--benchmark_filter=^BM_ChildRequest(/|$)";
  char* argv[] = {self.data(), filter.data(), nullptr};
  ChildRun run;
  pid_t pid = 0;
  posix_spawn_file_actions_t quiet_output;
  posix_spawn_file_actions_init(&quiet_output);
  posix_spawn_file_actions_addopen(&quiet_output, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &quiet_output, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&quiet_output);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.peak_megabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::ifstream in(answer_file);
  in >> run.seconds;
  std::getline(in, run.answer);
  std::getline(in, run.answer);
  std::remove(request_file.c_str());
  std::remove(answer_file.c_str());
  return run;
}

// The child's peak resident set with the engine loaded and a solve too
// small to need anything to speak of: what a child holds before a solve
// grows it.
double baseline_megabytes() {
  static const double baseline = run_child(field_request(8, "x", "csr", 5)).peak_megabytes;
  return baseline;
}

constexpr const char* kFormats[] = {"matrix_free", "csc", "csr"};

// BM_FieldEigshPeak/L/letter/format: the eigsh of `letter` (0: x, 1: z) on
// every site of a full chain of L spins, krylov_dimension 5, in
// "matrix_free" (format 0), "csc" (1) or "csr" (2). peak_rss_MB is the
// child's peak resident set, growth_MB that peak over a child's with a
// solve of 256 states, krylov_MB what the solver's Krylov vectors take
// (krylov_dimension vectors of 16-byte elements).
void BM_FieldEigshPeak(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const char* letter = state.range(1) == 0 ? "x" : "z";
  const char* format = kFormats[state.range(2)];
  constexpr std::uint64_t kKrylov = 5;
  const double baseline = baseline_megabytes();
  ChildRun run;
  for (auto _ : state) {
    run = run_child(field_request(sites, letter, format, kKrylov));
    state.SetIterationTime(run.seconds);
  }
  if (run.answer.find(R"("status":"ok")") == std::string::npos) state.SkipWithError(run.answer.c_str());
  const double dimension = static_cast<double>(std::uint64_t{1} << sites);
  state.SetLabel(format);
  state.counters["peak_rss_MB"] = run.peak_megabytes;
  state.counters["growth_MB"] = run.peak_megabytes - baseline;
  state.counters["krylov_MB"] = kKrylov * dimension * 16.0 / (1024.0 * 1024.0);
  state.counters["seconds"] = run.seconds;
}
BENCHMARK(BM_FieldEigshPeak)
    ->Args({22, 0, 0})
    ->Args({22, 0, 2})
    ->Args({22, 0, 1})
    ->Args({22, 1, 0})
    ->Args({20, 0, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

std::vector<OperatorSpec> field_terms(std::uint64_t sites, const char* letter) {
  std::vector<Coupling> each;
  for (std::uint64_t i = 0; i < sites; ++i) each.push_back(Coupling{{i}, Complex(1.0, 0.0)});
  return {OperatorSpec::from_product(OpProduct::from_text(letter), each)};
}

// One product with complex vectors of the x field on a full chain of L spins
// (range 1: 0) or of the Heisenberg ring at half filling (1), applied on the
// fly (range 2: 0) or from the stored "matrix_free" entry list (1), with
// range 3 product workers (0: one per usable CPU).
void BM_MatrixFreeApply(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const bool ring = state.range(1) == 1;
  const bool stored = state.range(2) == 1;
  const SpinBasis1D basis =
      ring ? SpinBasisBuilder(sites, 1).up(sites / 2).build() : SpinBasisBuilder(sites, 1).build();
  const std::vector<OperatorSpec> terms =
      ring ? bench::heisenberg_ring_terms(sites) : field_terms(sites, "x");
  std::unique_ptr<const LinearOperator> op;
  if (stored) {
    op = std::make_unique<const Operator>(
        OperatorBuilder<SpinBasis1D>(basis, basis).terms(terms).build(MatrixFormat::MatrixFree));
  } else {
    op = terms_on_the_fly(basis, terms, true, true);
  }
  const ScopedProductThreads limit(static_cast<std::size_t>(state.range(3)));
  std::vector<Complex> x(basis.len(), Complex(1.0, 0.5));
  std::vector<Complex> y(basis.len());
  for (auto _ : state) {
    op->apply(x, y);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["threads"] = static_cast<double>(product_workers());
  state.SetItemsProcessed(static_cast<std::int64_t>(basis.len()) * state.iterations());
}
BENCHMARK(BM_MatrixFreeApply)
    ->Args({16, 0, 0, 1})
    ->Args({16, 1, 0, 1})
    ->Args({22, 0, 0, 1})
    ->Args({22, 0, 1, 1})
    ->Args({22, 0, 0, 0})
    ->Args({22, 0, 1, 0})
    ->Args({24, 1, 0, 1})
    ->Args({24, 1, 1, 1})
    ->Args({24, 1, 0, 0})
    ->Args({24, 1, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
