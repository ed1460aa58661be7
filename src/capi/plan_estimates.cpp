#include "capi/plan_estimates.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "backend/blas_threads.hpp"
#include "backend/dense_backend.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/complex.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "core/address_space.hpp"
#include "core/named_bytes.hpp"
#include "error/talvo_error.hpp"
#include "operator/basis_overlap.hpp"
#include "operator/entry_bound.hpp"
#include "operator/operator_builder.hpp"
#include "operator/storage.hpp"
#include "solve/eigsh.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/krylov_block.hpp"
#include "solve/shift_invert.hpp"

namespace talvo::capi {
namespace {

constexpr std::uint64_t kIndexBytes = sizeof(std::uint64_t);

// The partial solves beside the dense ones, as a refusal of a dense matrix
// names them.
constexpr const char* kPartialSolves =
    "a partial solve (`eigsh` for `eigh`, `eigsh_model` for `eigh_model`, `eigsh_operator_expression` for "
    "`eigh_operator_expression`) answers some eigenpairs without the dense matrix, and a particle or "
    "symmetry sector of the basis makes the matrix smaller";

// Bytes of one stored entry of a compressed format: its minor index (32
// bits when every index fits) and its value.
std::uint64_t entry_bytes(const OperatorExtent& extent) {
  const bool narrow = IndexArray::fits_narrow(extent.rows) && IndexArray::fits_narrow(extent.cols);
  return (narrow ? sizeof(std::uint32_t) : sizeof(std::uint64_t)) +
         (extent.real ? sizeof(double) : sizeof(Complex));
}

std::uint64_t index_bytes(const OperatorExtent& extent) {
  const bool narrow = IndexArray::fits_narrow(extent.rows) && IndexArray::fits_narrow(extent.cols);
  return narrow ? sizeof(std::uint32_t) : sizeof(std::uint64_t);
}

// The diagonals a "dia" operator of the extent stores.
std::uint64_t dia_diagonals(const OperatorExtent& extent) {
  if (extent.diagonals > 0) return extent.diagonals;
  const std::uint64_t side = std::max<std::uint64_t>(1, std::min(extent.rows, extent.cols));
  return extent.entries / side + (extent.entries % side != 0 ? 1 : 0);
}

template <class Basis>
void judge_walk(const Basis& basis, std::span<const OperatorSpec> terms, bool hermiticity) {
  if (calls_host_code(basis) || basis.len() == 0) return;
  std::size_t couplings = 0;
  for (const OperatorSpec& term : terms) couplings += term.couplings().size();
  build_detail::ColumnChunk column;
  build_detail::build_columns(basis, basis, terms, 0, 1, couplings, false, nullptr, column);
  if (!hermiticity) return;
  const std::optional<TermCheckPlan> plan = term_check_plan(basis);
  if (!plan) return;
  // A reduced matrix's entries carry the orbits' norms: where the sum
  // commutes with the symmetries, they are entries of its block in the
  // sector's orthonormal states, bounded by its norm.
  if (symmetry_reduced(basis)) {
    if (!terms_commute_on(*plan, terms)) return;
    refuse_non_hermitian_early(basis, terms, operator_norm_bound(plan->lattice, terms), kHermiticityColumns,
                               kHermiticityWalkColumns);
    return;
  }
  refuse_non_hermitian_early(basis, terms, entry_modulus_bound(plan->lattice, terms), kHermiticityColumns,
                             kHermiticityWalkColumns);
}


}  // namespace

std::optional<std::uint64_t> walked_entries(const PackedBasis& basis, std::span<const OperatorSpec> terms,
                                            std::uint64_t budget) {
  if (calls_host_code(basis)) return std::nullopt;
  std::size_t couplings = 0;
  for (const OperatorSpec& term : terms) couplings += term.couplings().size();
  const std::uint64_t n = basis.len();
  if (saturating_mul(n, std::max<std::uint64_t>(couplings, 1)) > budget) return std::nullopt;
  return build_detail::count_entries(basis, basis, terms, n);
}

void judge_terms_walk(const PackedBasis& basis, std::span<const OperatorSpec> terms, bool hermiticity) {
  judge_walk(basis, terms, hermiticity);
}

void judge_terms_walk(const WidePackedBasis& basis, std::span<const OperatorSpec> terms, bool hermiticity) {
  judge_walk(basis, terms, hermiticity);
}

std::uint64_t operator_bytes(const OperatorExtent& extent, StorageFormat format) {
  const std::uint64_t entries = saturating_mul(extent.entries, entry_bytes(extent));
  switch (format) {
    case StorageFormat::Csc:
      return saturating_add(entries, saturating_mul(saturating_add(extent.cols, 1), kIndexBytes));
    case StorageFormat::Csr:
      return saturating_add(entries, saturating_mul(saturating_add(extent.rows, 1), kIndexBytes));
    case StorageFormat::MatrixFree:
      return saturating_add(entries, saturating_mul(extent.entries, index_bytes(extent)));
    case StorageFormat::Dense:
      return saturating_mul(saturating_mul(extent.rows, extent.cols), sizeof(Complex));
    case StorageFormat::Dia:
      return saturating_mul(saturating_mul(dia_diagonals(extent), extent.rows), sizeof(Complex));
  }
  return 0;
}

void plan_operator(CommandPlan& plan, const OperatorExtent& extent, StorageFormat format, const char* what) {
  plan.hold(what, operator_bytes(extent, format), 1);
  // A build counts each column's entries and keeps some room over what its
  // sample foresaw; every format but csc starts from the rows, and a dense
  // or banded one from all of them.
  const std::uint64_t entries = saturating_mul(extent.entries, entry_bytes(extent));
  std::uint64_t work = saturating_add(saturating_mul(extent.cols, kIndexBytes), entries / 16);
  if (format == StorageFormat::MatrixFree)
    work = saturating_add(work, saturating_mul(extent.rows, kIndexBytes));
  if (format == StorageFormat::Dense || format == StorageFormat::Dia) {
    work = saturating_add(work, saturating_add(entries, saturating_mul(extent.rows, 2 * kIndexBytes)));
  }
  // A banded one marks its diagonals over every offset, beside the rows it
  // fills them from.
  if (format == StorageFormat::Dia)
    work = saturating_add(work, saturating_add(entries, saturating_mul(extent.rows + extent.cols, kIndexBytes)));
  if (extent.entries > 0 || format == StorageFormat::Csc || format == StorageFormat::Csr)
    plan.hold("its build", work, 1);
  // The joined arrays are reserved whole while the columns' chunks are
  // still held: address space, which runs out only under an address-space
  // limit (the chunks' pages are given back as they are joined).
  if (extent.entries > 0) plan.hold("the chunks its build joins", reserved_address_space(entries), 1);
}

CommandPlan with_compressed_advice(CommandPlan plan, StorageFormat format,
                                   const std::function<CommandPlan()>& in_csc) {
  if (format != StorageFormat::Dense || holdable(plan.peak_bytes(), 1)) return plan;
  std::uint64_t peak = 0;
  try {
    peak = in_csc().peak_bytes();
  } catch (const TalvoError&) {
    return plan;
  }
  if (!holdable(peak, 1)) return plan;
  CommandPlan advised;
  advised.advise("give \"format\": \"csc\", which answers the same entries and holds " + std::to_string(peak) +
                 " bytes at once");
  advised.include(plan);
  return advised;
}

void plan_operator(CommandPlan& plan, std::uint64_t rows, std::uint64_t columns, std::uint64_t entries,
                   StorageFormat format) {
  plan_operator(plan, OperatorExtent{rows, columns, entries, 0, false}, format);
}

void plan_partial_solve(CommandPlan& plan, std::uint64_t dimension, const SolverRequest& solver,
                        bool complex_operator, bool real_values, bool unfactorised) {
  judge_solver_settings(solver, dimension);
  const EigshOptions options = eigsh_options(solver);
  std::optional<std::span<const Complex>> start;
  if (solver.initial_vector) start = std::span<const Complex>(*solver.initial_vector);
  // A shift-invert run on an operator it cannot factorise solves each
  // product by restarted GMRES, in complex arithmetic, whose basis and work
  // vectors are held beside the Krylov run's.
  const bool gmres = unfactorised && std::holds_alternative<eigsh_target::Shift>(options.target) &&
                     solve::first_krylov_run_bytes(options, dimension, sizeof(Complex)).vectors > 0;
  if (gmres) {
    const std::uint64_t vectors = std::min<std::uint64_t>(dimension, solve::kGmresRestartLength) + 4;
    plan.hold_bytes("the GMRES solve's vectors", solve::krylov_bytes(0, vectors, dimension, sizeof(Complex)));
  }
  const std::uint64_t scalar =
      gmres || complex_operator || !solve::real_start(start) ? sizeof(Complex) : sizeof(double);
  // The Krylov run is judged beside what the plan holds, unless that alone
  // is more than can be held: the plan's own refusal names it then, before
  // any advice on the run (which would not make the rest fit).
  if (!holdable(plan.peak_bytes(), 1)) plan.judge();
  const solve::KrylovRunBytes run = solve::judge_first_krylov_run(options, dimension, scalar, plan.parts());
  // The eigenvectors come back as complex vectors once the Krylov vectors
  // are gone, and are written: the text, with the writer's room for its
  // growth, then the copy handed over, while the vectors are held.
  const std::uint64_t answered =
      solver.eigenvectors ? std::min<std::uint64_t>(solver.eigenpairs, dimension) : 0;
  const std::uint64_t values = saturating_mul(answered, dimension);
  const std::uint64_t text =
      scalar == sizeof(double) && real_values ? kAnsweredRealComplexBytes : kAnsweredComplexBytes;
  const std::uint64_t answer = saturating_mul(values, sizeof(Complex) + text);
  const unsigned __int128 krylov = run.total();
  if (answer > krylov) {
    plan.hold("the eigenvectors", values, sizeof(Complex));
    plan.hold("their text", values, text);
  } else {
    // Each part of the run under its own name.
    for (const NamedBytes& part : run.parts()) plan.hold_bytes(part.what, part.bytes);
  }
  // The text, once (the peak counts it twice, or holds more), with the
  // eigenvalues and residuals.
  plan.admit_text(saturating_add(saturating_mul(values, text / 2),
                                 saturating_mul(solver.eigenpairs, json::kAnsweredNumberBytes)));
}

void plan_dense_solve(CommandPlan& plan, std::uint64_t dimension, bool eigenvectors, bool complex_operator) {
  std::uint64_t count = 0;
  if (!holdable_product(dimension, dimension, sizeof(Complex), count)) {
    // The matrix's bytes where they are a 64-bit count, against the room.
    std::uint64_t bytes = 0;
    std::string counted;
    if (!__builtin_mul_overflow(dimension, dimension, &bytes) &&
        !__builtin_mul_overflow(bytes, sizeof(Complex), &bytes))
      counted = ": its " + std::to_string(bytes) + " bytes are more than the " +
                std::to_string(available_memory_bytes()) + " bytes this process may still allocate";
    throw TalvoError::unsupported_backend("dense matrix of shape " + format_shape(dimension, dimension) +
                                          " is too large to hold" + counted + "; " + kPartialSolves);
  }
  backend::require_index_range(dimension, dimension);
  plan.advise(kPartialSolves);
  // The dense library maps a workspace of its own on first use, of which
  // it touches only what its products reach: address space, which runs out
  // only under an address-space limit.
  plan.hold("the dense library's workspace", reserved_address_space(backend::blas_workspace_to_map()), 1);
  // The solve: the dense matrix, a copy for the solver, its column-major
  // copy and LAPACK's workspace (zheevd's n^2 complex and 2 n^2 real
  // numbers beside the matrix, dsyevd's 2 n^2 real ones). The answer once
  // the matrix and that work are gone: the eigenvectors as complex
  // vectors, their text with the writer's room for its growth, and the
  // copy handed over (a real matrix gives real eigenvectors, written with
  // zero imaginary parts).
  const std::uint64_t solve = solve::dense_solve_bytes(dimension, complex_operator);
  const std::uint64_t matrix = saturating_mul(count, sizeof(Complex));
  const std::uint64_t work = solve - std::min(solve, matrix);
  const std::uint64_t text = complex_operator ? kAnsweredComplexBytes : kAnsweredRealComplexBytes;
  // The solver's own eigenvector matrix lives on while they are copied out.
  const std::uint64_t solved = complex_operator ? sizeof(Complex) : sizeof(double);
  const std::uint64_t answer = eigenvectors ? saturating_mul(count, sizeof(Complex) + text + solved) : 0;
  if (answer > solve) {
    plan.hold("the eigenvectors", count, sizeof(Complex) + solved);
    plan.hold("their text", count, text);
  } else {
    plan.hold("the dense matrix", count, sizeof(Complex));
    plan.hold("the dense solver's work", work, 1);
  }
  // The text, once (the peak counts it twice, or holds more), with the
  // eigenvalues and residuals.
  plan.admit_text(saturating_add(eigenvectors ? saturating_mul(count, text / 2) : 0,
                                 saturating_mul(dimension, json::kAnsweredNumberBytes)));
}

void plan_vectors(CommandPlan& plan, const char* what, std::uint64_t count, std::uint64_t length,
                  bool answered) {
  const std::uint64_t values = saturating_mul(count, length);
  plan.hold(what, values, sizeof(Complex));
  if (answered) plan.hold_text("the answer's text", values, kAnsweredComplexBytes);
}

}  // namespace talvo::capi
