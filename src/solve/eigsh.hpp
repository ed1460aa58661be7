#pragma once

// The entry points of every partial eigen-solve. They check the request and
// route it: small operators to dense selection; a named Krylov dimension
// above 95 to one Lanczos run, 95 and below to thick restart; no Krylov
// dimension to expanding Lanczos, runs whose dimension doubles after each
// failure within the iteration budget, with a dense fallback up to n = 2048.

#include <optional>
#include <span>
#include <vector>

#include "core/named_bytes.hpp"

#include "operator/linear_operator.hpp"
#include "solve/eigsh_options.hpp"

namespace talvo::solve {

// Dense route: n <= 128, or n <= 256 without krylov_dimension.
inline constexpr std::uint64_t kDenseDimension = 128;
inline constexpr std::uint64_t kDenseDimensionOpen = 256;
// Named Krylov dimensions above this take one Lanczos run.
inline constexpr std::uint64_t kLanczosThreshold = 95;
// Expanding Lanczos falls back to dense diagonalisation up to this n.
inline constexpr std::uint64_t kDenseFallbackDimension = 2048;

// Bytes a dense solve of an n x n operator holds at its peak beside the
// dense library's workspace: the dense matrix, a copy for the solver, its
// column-major copy and LAPACK's workspace (zheevd's n^2 complex and 2 n^2
// real numbers beside the matrix, dsyevd's 2 n^2 real ones). Saturates.
std::uint64_t dense_solve_bytes(std::uint64_t n, bool complex_matrix) noexcept;

// What the first Krylov run of a solve of an n-state operator holds, part
// by part (all zero on the dense route). Each part grows with the run's
// Krylov dimension on either route (thick restart up to kLanczosThreshold,
// one Lanczos basis above it).
struct KrylovRunBytes {
  // The run's Krylov dimension: the krylov_dimension asked (at most n), or
  // the first run's length when none is.
  std::uint64_t dimension = 0;
  // The vectors of length n it holds at once: its blocks (on thick restart
  // the cycle's vectors and their images beside the locked pairs), a spare
  // and the start, and the answer's eigenvectors formed beside them.
  std::uint64_t vectors = 0;
  unsigned __int128 vector_bytes = 0;
  // On the Lanczos route the eigenvectors of its m x m tridiagonal
  // projection and the divide-and-conquer solver's work.
  std::uint64_t projection = 0;
  // The dense library's workspace that the projection's solver maps where
  // it can (it counts only under an address-space limit).
  std::uint64_t workspace = 0;
  // A sixteenth of the rest: the blocks, rounded to whole pages and mapped
  // beside the solver's smaller buffers, take more address space than their
  // bytes, and advice is followed in a process whose other mappings move.
  unsigned __int128 room = 0;

  // "the Krylov vectors", "the projected problem", "the dense library's
  // workspace", "the room beside the Krylov vectors".
  std::vector<NamedBytes> parts() const;
  unsigned __int128 total() const noexcept;
};

KrylovRunBytes first_krylov_run_bytes(const EigshOptions& options, std::uint64_t n,
                                      std::uint64_t scalar_bytes) noexcept;

// The first Krylov run of a solve of an n-state operator (zero on the dense
// route), judged before the operator is built, with the refusals of that
// run that need no operator, in its order: a budget that leaves no run
// longer than eigenpairs where no dense fallback answers (InvalidOptions
// "the effective Krylov dimension must exceed eigenpairs; ..."), then the
// whole run beside the parts `beside` already held, `scalar_bytes` a scalar
// (8 for a real solve, 16 for a complex one): InvalidOptions "a Krylov
// basis of {m} vectors of length {n} cannot be held: the run would hold
// {bytes} bytes at once ({part} of {bytes} bytes, ...), more than the
// {available} bytes this process may still allocate; {advice}", m the run's
// Krylov dimension, the parts the run's and those beside it, largest first,
// and the advice a krylov_dimension (or fewer eigenpairs) whose run fits
// beside them with its room, else a sector. `options` have passed
// validate(n).
KrylovRunBytes judge_first_krylov_run(const EigshOptions& options, std::uint64_t n, std::uint64_t scalar_bytes,
                                      std::span<const NamedBytes> beside);
// The same beside `held` bytes, named "what the solve holds beside the
// run"; answers the vectors the run holds at once.
std::uint64_t judge_first_krylov_run(const EigshOptions& options, std::uint64_t n, std::uint64_t scalar_bytes,
                                     std::uint64_t held);

// DimensionMismatch "eigsh requires a square operator" for a non-square
// operator; the errors of EigshOptions::validate; then the routed solve.
Eigensystem eigsh(const LinearOperator& a, const EigshOptions& options);

// The same with a start vector, which is also validated. On the dense route
// it is not used and the result equals that of eigsh.
Eigensystem eigsh_with_initial(const LinearOperator& a, const EigshOptions& options,
                               std::span<const Complex> start);

// The Krylov routes (options validated, A square). Iterations of a result
// include those of every failed run before it; when the runs cannot grow
// any more, NotConverged reports all failed runs' iterations and the last
// run's residual.
Eigensystem expanding_lanczos_eigsh(const LinearOperator& a, const EigshOptions& options,
                                    std::optional<std::span<const Complex>> start);

}  // namespace talvo::solve
