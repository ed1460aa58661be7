#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../tests/capi/host_spin_letters.hpp"
#include "capi/registry.hpp"
#include "capi/user_basis_registration.hpp"
#include "capi/user_basis_value.hpp"
#include "heisenberg_ring.hpp"
#include "json/record.hpp"
#include "operator/operator_builder.hpp"

namespace {

using namespace talvo;

// Spin one-half letters of the host, as a C program would write them.
std::int32_t spin_letters(talvo_user_operator_result_32* io, char symbol, std::int32_t site, std::int32_t,
                          const std::uint32_t*) {
  return testing::host_spin_letter(io, symbol, site);
}

// The next state of the same weight.
std::uint32_t next_same_weight(std::uint32_t v, std::uint32_t, std::uint64_t, const std::uint32_t*) {
  const std::uint32_t t = v | (v - 1);
  return (t + 1) | (((~t & (t + 1)) - 1) >> (__builtin_ctz(v) + 1));
}

// The half-filled Heisenberg ring built in csr over a registered user basis
// whose letters are C callbacks (one call per letter, site and state);
// compare with BM_BuildHeisenberg/<L>/1 on the built-in basis.
void BM_UserBasisBuildHeisenberg(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t half = sites / 2;
  std::uint64_t count = 1;
  for (std::uint64_t k = 0; k < half; ++k) count = count * (sites - k) / (k + 1);
  const std::string request = "{\"sites\":" + std::to_string(sites) +
                              ",\"states_per_site\":2,\"allowed_ops\":\"z+-\",\"reverse\":false,"
                              "\"state_segments\":[{\"start\":" +
                              std::to_string((std::uint64_t{1} << half) - 1) +
                              ",\"count\":" + std::to_string(count) + "}]}";
  const auto registered =
      capi::build_user_basis_32(json::read_request<capi::UserBasis32RegistrationRequest>(request, ""),
                                spin_letters, next_same_weight, nullptr, nullptr, 0);
  const auto value = capi::user_basis_registry().lookup(registered.handle);
  std::uint64_t entries = 0;
  for (auto _ : state) {
    const Operator op = OperatorBuilder<PackedBasis>(value->primary, value->primary)
                            .terms(bench::heisenberg_ring_terms(sites))
                            .threads(1)
                            .build(MatrixFormat::Csr);
    entries = op.nnz();
    benchmark::DoNotOptimize(entries);
  }
  capi::user_basis_registry().remove(capi::parse_handle(capi::HandleKind::UserBasis, registered.handle));
  state.counters["states"] = static_cast<double>(count);
  state.counters["entries"] = static_cast<double>(entries);
  state.SetItemsProcessed(static_cast<std::int64_t>(entries) * state.iterations());
}
BENCHMARK(BM_UserBasisBuildHeisenberg)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
