#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "capi/exports.hpp"
#include "heisenberg_ring.hpp"
#include "talvo/talvo.h"

namespace {

std::string answer_of(const std::string& request) { return talvo::bench::command_answer(request); }

// A plan of the L-site spin one-half ring at half filling under translation
// at k = 0; answers its handle.
std::string ring_plan(int sites) {
  std::string destinations;
  for (int i = 0; i < sites; ++i) {
    if (i) destinations += ",";
    destinations += std::to_string((i + 1) % sites);
  }
  const std::string answer =
      answer_of(R"({"operation":"create_basis_plan","basis":{"kind":"spin","sites":)" +
                std::to_string(sites) + R"(,"up":)" + std::to_string(sites / 2) +
                R"(,"symmetries":[{"destinations":[)" + destinations + R"(],"sector":0}]}})");
  const std::size_t at = answer.find("\"handle\":\"");
  return answer.substr(at + 10, answer.find('"', at + 10) - at - 10);
}

std::string ring_terms(int sites) {
  const auto term = [&](const char* local, double c) {
    std::string t = std::string(R"({"product":{"local":)") + local + R"(},"couplings":[)";
    for (int i = 0; i < sites; ++i) {
      if (i) t += ",";
      t += R"({"coefficient":[)";
      t += std::to_string(c);
      t += ",0],\"sites\":[";
      t += std::to_string(i);
      t += ",";
      t += std::to_string((i + 1) % sites);
      t += "]}";
    }
    return t + "]}";
  };
  std::string out = "[";
  out += term(R"(["raising","lowering"])", 0.5);
  out += ",";
  out += term(R"(["lowering","raising"])", 0.5);
  out += ",";
  out += term(R"(["z","z"])", 1.0);
  return out + "]";
}

void check(benchmark::State& state, const std::string& answer) {
  if (answer.find("\"status\":\"ok\"") == std::string::npos) state.SkipWithError(answer.c_str());
}

// Answers the request once per iteration.
void repeat(benchmark::State& state, const std::string& request) {
  for (auto _ : state) {
    char* answer = talvo_command_json(request.c_str());
    benchmark::DoNotOptimize(answer);
    talvo_string_free(answer);
  }
}

// One ket of the ring on a warm plan: its parent basis and the orbits of
// the ket's neighbours are kept by the plan after the first request.
void BM_BraKetTermsPlan(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  const std::string plan = ring_plan(sites);
  // Alternating domains of three: 000111000111...
  unsigned long long ket = 0;
  for (int i = 0; i < sites; ++i) ket |= static_cast<unsigned long long>((i / 3) % 2) << i;
  const std::string request = R"({"operation":"bra_ket_terms_plan","plan_handle":")" + plan +
                              R"(","terms":)" + ring_terms(sites) + R"(,"kets":[")" + std::to_string(ket) +
                              "\"]}";
  check(state, answer_of(request));
  repeat(state, request);
  state.SetItemsProcessed(state.iterations());
  answer_of(R"({"operation":"release_basis_plan","plan_handle":")" + plan + "\"}");
}
BENCHMARK(BM_BraKetTermsPlan)->Arg(24)->Unit(benchmark::kMicrosecond);

// 10,000 states per request with their orbits cached: reading, reduction
// and writing.
void BM_ReduceStatesPlan(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  const std::string plan = ring_plan(sites);
  constexpr int kStates = 10000;
  std::string states;
  unsigned long long x = 12345;
  for (int i = 0; i < kStates; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    if (i) states += ",";
    states += "\"";
    states += std::to_string((x >> 20) & ((1ULL << sites) - 1));
    states += "\"";
  }
  const std::string request =
      R"({"operation":"reduce_states_plan","plan_handle":")" + plan + R"(","states":[)" + states + "]}";
  check(state, answer_of(request));
  repeat(state, request);
  state.SetItemsProcessed(state.iterations() * kStates);
  answer_of(R"({"operation":"release_basis_plan","plan_handle":")" + plan + "\"}");
}
BENCHMARK(BM_ReduceStatesPlan)->Arg(24)->Unit(benchmark::kMillisecond);

// describe_basis of the 4-site ring at up 2 with its translation given N
// times: the group has four elements however often a generator repeats,
// so the time per generator stays flat as N grows.
void BM_SymmetryGenerators(benchmark::State& state) {
  const auto copies = static_cast<std::size_t>(state.range(0));
  std::string symmetries;
  symmetries.reserve(copies * 40);
  for (std::size_t i = 0; i < copies; ++i) {
    if (i) symmetries += ",";
    symmetries += R"({"destinations":[1,2,3,0],"sector":0})";
  }
  const std::string request =
      R"({"operation":"describe_basis","basis":{"kind":"spin","sites":4,"up":2,"symmetries":[)" + symmetries +
      "]}}";
  check(state, answer_of(request));
  repeat(state, request);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(copies));
}
BENCHMARK(BM_SymmetryGenerators)->Arg(3000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
