#pragma once

// The Krylov eigensolvers as they were before their buffers were kept for
// the run and their copies were folded into the chained sweeps: a fixed
// reference that the solvers must match bit for bit (values, vectors,
// residuals, iteration and pass counts).

#include <memory>
#include <optional>
#include <span>

#include "backend/shifted_linear_solver.hpp"
#include "operator/linear_operator.hpp"
#include "solve/eigsh_options.hpp"
#include "solve/lanczos.hpp"
#include "solve/shift_invert.hpp"
#include "solve/thick_restart.hpp"

namespace talvo::solve::reference {

Eigensystem thick_restarted_eigsh(const LinearOperator& a, const EigshOptions& options, bool real,
                                  std::optional<std::span<const Complex>> start,
                                  std::unique_ptr<ShiftedLinearSolver> factorization);

Eigensystem lanczos_eigsh(const LinearOperator& a, const EigshOptions& options,
                          std::optional<std::span<const Complex>> start, ShiftFactorization& factorization);

}  // namespace talvo::solve::reference
