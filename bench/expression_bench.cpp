/*
 * Times two commands of the C interface layer by calling their C++ functions directly, without
 * JSON. Each benchmark registers its object first, addresses it by a string handle inside the
 * timed loop, and takes it out of the registry afterwards. One applies a prepared exponential to a
 * batch of vectors, the other evaluates a small tree of operator expressions.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "capi/command_request.hpp"
#include "capi/expm_action_commands.hpp"
#include "capi/operator_expression.hpp"
#include "capi/prepared_expm_action.hpp"
#include "capi/registered_model.hpp"
#include "capi/registry.hpp"
#include "heisenberg_ring.hpp"

namespace {

using talvo::Complex;

// "apply_expm_action" of exp(-i H), H the half-filling Heisenberg ring of
// range(0) sites, on 8 random vectors with range(1) worker threads; the
// action is prepared once, as a host would.
void BM_ApplyExpmAction(benchmark::State& state) {
  using namespace talvo;
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const SpinBasis1D basis = bench::half_filling_basis(sites);
  auto op = bench::heisenberg_ring_csr(basis, sites);
  // The size is read before op is moved into the prepared action, which leaves op null.
  const std::uint64_t n = op->rows();
  auto prepared = std::make_shared<const capi::PreparedExpmAction>(capi::PreparedExpmAction{
      ExpmMultiplyParallel::make(std::move(op), 55, 10000, Complex(0, -1), 0x1p-53)});
  capi::command::ApplyExpmAction request;
  // The request names the action only by this string, so the entry must stay registered until the
  // loop is done.
  request.expm_handle = "expm:" + std::to_string(capi::expm_registry().insert(std::move(prepared)));
  request.threads = static_cast<std::size_t>(state.range(1));
  // The fixed seed gives the same vectors in every run; for 16 sites each has 12870 entries.
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  for (int j = 0; j < 8; ++j) {
    std::vector<Complex> v(n);
    for (Complex& z : v) z = Complex(normal(rng), normal(rng));
    request.vectors.push_back(v);
  }
  for (auto _ : state) {
    auto result = capi::apply_expm_action_command(request);
    benchmark::DoNotOptimize(result);
  }
  // Parsing the handle recovers the registry id that was not kept separately.
  capi::expm_registry().remove(capi::parse_handle(capi::HandleKind::Expm, request.expm_handle));
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_ApplyExpmAction)->Args({16, 1})->Args({16, 8})->Unit(benchmark::kMillisecond)->UseRealTime();

// "evaluate_operator_expression" of add(H, scale(0.5, adjoint(H))), H the
// half-filling Heisenberg ring of range(0) sites registered as an operator
// model; items are the entries of every node's result (two leaves, the
// adjoint, the scaling and the sum).
void BM_ExpressionSum(benchmark::State& state) {
  using namespace talvo;
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const SpinBasis1D basis = bench::half_filling_basis(sites);
  const Operator ring = bench::heisenberg_ring_csr(basis, sites)->converted(MatrixFormat::Csc);
  const std::uint64_t nnz = ring.nnz();
  const std::string handle =
      capi::register_model(capi::RegisteredModel(PackedOperatorModel::make(ring))).handle;
  // The tree is built from the leaves up, because each node takes its operands by value. leaf is
  // copied into two places, so both ends of the tree refer to the same registered model.
  capi::ModelExpressionRequest leaf;
  leaf.handle = handle;
  capi::TransformExpressionRequest adjoint;
  adjoint.action = capi::OperatorActionRequest::Adjoint;
  adjoint.operand = Box<capi::OperatorExpressionRequest>(leaf);
  capi::ScaleExpressionRequest half;
  half.coefficient = Complex(0.5, 0.0);
  half.operand = Box<capi::OperatorExpressionRequest>(std::move(adjoint));
  capi::BinaryExpressionRequest sum;
  sum.left = Box<capi::OperatorExpressionRequest>(leaf);
  sum.right = Box<capi::OperatorExpressionRequest>(std::move(half));
  const capi::OperatorExpressionRequest expression(std::move(sum));
  for (auto _ : state) {
    Operator result = capi::evaluate_operator_expression(expression);
    benchmark::DoNotOptimize(result);
  }
  // The expression holds the handle rather than the matrix, so the model is released only after
  // the last evaluation.
  capi::release_model(handle);
  state.counters["nnz"] = static_cast<double>(nnz);
  // H is Hermitian, so its adjoint has the same pattern, and the sum is 1.5 H with nothing
  // cancelling. All five nodes therefore have nnz entries.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(5 * nnz));
}
BENCHMARK(BM_ExpressionSum)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
