#pragma once

// The parts of a command's plan that several commands share: the memory of
// an operator in a storage format, of a partial or a dense eigen-solve and
// of a batch of vectors, each counted from dimensions alone.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "basis/packed_basis.hpp"
#include "basis/wide_packed_basis.hpp"
#include "capi/command_plan.hpp"
#include "capi/command_request.hpp"
#include "capi/solver_request.hpp"
#include "capi/string_enums.hpp"
#include "core/number_format.hpp"
#include "json/writer.hpp"
#include "operator/operator_terms.hpp"

namespace talvo::capi {

// Bytes of JSON text an answer holds a complex number with at its peak: the
// writer's room for it and the copy handed to the host.
inline constexpr std::uint64_t kAnsweredComplexBytes = 108;
// The same for a complex number whose imaginary part is zero, as the
// vectors of a solve in real arithmetic are written ("[x,0.0]" and a
// separator): the writer's text, with room for its growth, and the copy.
inline constexpr std::uint64_t kAnsweredRealComplexBytes = 2 * json::Writer::kMaxRealComplexText;
// The same for one entry of an "operator" answer (row, column and value).
inline constexpr std::uint64_t kAnsweredEntryBytes = 2 * 80;

// What an operator build holds: its shape, its stored entries (at most), the
// diagonals (row - column) those lie on for "dia" (0: as many as a full
// band of the entries needs), and whether every value is real (held as
// doubles).
struct OperatorExtent {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t entries = 0;
  std::uint64_t diagonals = 0;
  bool real = false;
};

// An operator of shape (rows, columns) with at most `entries` stored
// entries, built in `format` ("matrix_free" stores its entries as a list),
// held as `what`: the built operator and what its build holds beside it
// (per-column counts and pointers, the rows a non-csc format starts from).
void plan_operator(CommandPlan& plan, const OperatorExtent& extent, StorageFormat format,
                   const char* what = "the operator");
// The early test of a sum's Hermiticity walks at most this many of its
// first columns that hold an entry (and 64 times as many that hold none); deciding the remedy for a complex coefficient walks a
// whole basis of at most `kHermiticityWalkColumns` states, storing nothing.
inline constexpr std::uint64_t kHermiticityColumns = 1024;
inline constexpr std::uint64_t kHermiticityWalkColumns = std::uint64_t{1} << 27;

// The refusals a build of `terms` (as the build reads them, the site
// permutation applied) on a built basis makes before it holds anything:
// its walk's (a coupling's arity, letters and sites, met on the first
// column in the walk's order) and, with `hermiticity`, a sum that is not
// Hermitian where its first columns decide it (refuse_non_hermitian_early;
// on a basis reduced by symmetries, where the sum commutes with them).
// Bases that call host code are
// left to the build, so that their callbacks run once.
void judge_terms_walk(const PackedBasis& basis, std::span<const OperatorSpec> terms, bool hermiticity);

// The entries a build of the terms on the basis stores at most, counted by
// walking every column (their sum before duplicates merge), when the walk's
// coupling applications (states x couplings) stay within `budget`, on a
// basis without host callbacks; absent otherwise.
std::optional<std::uint64_t> walked_entries(const PackedBasis& basis, std::span<const OperatorSpec> terms,
                                            std::uint64_t budget);
void judge_terms_walk(const WidePackedBasis& basis, std::span<const OperatorSpec> terms, bool hermiticity);

// The same with complex values and no known diagonals.
void plan_operator(CommandPlan& plan, std::uint64_t rows, std::uint64_t columns, std::uint64_t entries,
                   StorageFormat format);

// A call that answers an operator's entries in the "dense" `format`, and
// whose `plan` does not fit the memory left, with the advice of the same
// call in "csc" first where its plan, `in_csc()`, fits: `give "format":
// "csc", which answers the same entries and holds {P} bytes at once`.
// Other plans come back as they are.
CommandPlan with_compressed_advice(CommandPlan plan, StorageFormat format,
                                   const std::function<CommandPlan()>& in_csc);

// The bytes `plan_operator` would hold for that operator once built (without
// what only its build holds).
std::uint64_t operator_bytes(const OperatorExtent& extent, StorageFormat format);

// A term component of `create_operator_model`, built on the request's
// basis as a one-shot materialisation builds its terms (defined with the
// basis plans): its faults thrown in the build's order, then the extent of
// its csc operator, with as many rows and columns as the basis has states
// (`exact`: that count is exact rather than a lower bound), its entries
// bounded column by column, held in doubles when its couplings are real on
// a chain without symmetry phases.
OperatorExtent judge_term_component(const command::CreateOperatorModel& request,
                                    const TermComponentRequest& component, bool& exact);
// Its faults alone, without the tests of whether its basis can be held:
// judged for every term component before the model's basis is sized.
void judge_term_component_faults(const command::CreateOperatorModel& request,
                                 const TermComponentRequest& component);

// A partial eigen-solve of a `dimension`-state operator with `solver`'s
// settings: first the settings against the dimension (judge_solver_settings)
// and the refusals of its first Krylov run that need no operator, with the
// texts the solver gives (its Krylov blocks judged beside what the plan
// already holds); then its Krylov vectors, or its eigenvectors with their
// text when they are answered and take more. `complex_operator`: the
// operator's values are known to have imaginary parts (the solve then runs
// in complex arithmetic, as it does for a complex start vector); otherwise
// it is taken as real, as most are. `real_values`: an operator taken as
// real is known to be (its eigenvectors are then written with zero
// imaginary parts). `unfactorised`: the operator is one a shift-invert run
// cannot factorise (the "matrix_free" format), whose shifted products are
// then GMRES solves.
void plan_partial_solve(CommandPlan& plan, std::uint64_t dimension, const SolverRequest& solver,
                        bool complex_operator = false, bool real_values = true, bool unfactorised = false);

// A dense Hermitian eigen-solve of a `dimension`-state operator: the dense
// matrix, the solver's work and the answer (with or without eigenvectors).
// A dense matrix that cannot be held at all, or that the dense library
// cannot index, is refused up front: UnsupportedBackend "dense matrix of
// shape (n, n) is too large to hold; ..." naming the partial solve and a
// sector as the way on, or the dense library's "... exceeds the dense
// library's index range". `complex_operator` as for the partial solve: a
// real matrix takes LAPACK's real solver, whose work is smaller.
void plan_dense_solve(CommandPlan& plan, std::uint64_t dimension, bool eigenvectors,
                      bool complex_operator = false);

// `count` vectors of `length` complex entries, held as `what`, with their
// JSON text when `answered`.
void plan_vectors(CommandPlan& plan, const char* what, std::uint64_t count, std::uint64_t length,
                  bool answered);

}  // namespace talvo::capi
