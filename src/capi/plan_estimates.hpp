#pragma once

// The parts of a command's plan that several commands share: the memory of
// an operator in a storage format, of a partial or a dense eigen-solve and
// of a batch of vectors, each counted from dimensions alone.

#include <cstdint>

#include "capi/command_plan.hpp"
#include "capi/solver_request.hpp"
#include "capi/string_enums.hpp"

namespace talvo::capi {

// An operator of shape (rows, columns) with at most `entries` stored
// entries, built in `format` ("matrix_free" builds nothing but bounded
// per-thread scratch).
void plan_operator(CommandPlan& plan, std::uint64_t rows, std::uint64_t columns, std::uint64_t entries,
                   StorageFormat format);

// A partial eigen-solve of a `dimension`-state operator with `solver`'s
// settings: its Krylov vectors, work vectors, eigenvectors and answer.
void plan_partial_solve(CommandPlan& plan, std::uint64_t dimension, const SolverRequest& solver);

// A dense Hermitian eigen-solve of a `dimension`-state operator: the dense
// matrix, the solver's work and the answer (with or without eigenvectors).
void plan_dense_solve(CommandPlan& plan, std::uint64_t dimension, bool eigenvectors);

// `count` vectors of `length` complex entries, held as `what`, with their
// JSON text when `answered`.
void plan_vectors(CommandPlan& plan, const char* what, std::uint64_t count, std::uint64_t length,
                  bool answered);

}  // namespace talvo::capi
