#include "capi/plan_estimates.hpp"

#include <gtest/gtest.h>

#include <string>

#include "backend/blas_threads.hpp"
#include "core/address_space.hpp"
#include "error/talvo_error.hpp"

namespace talvo::capi {
namespace {

SolverRequest lowest(std::size_t eigenpairs) {
  SolverRequest solver;
  solver.eigenpairs = eigenpairs;
  solver.target = UnitTargetRequest<0>{};
  return solver;
}

// A dense matrix that no memory holds is a memory refusal naming the way on;
// one that fits is held with the solver's work or, when the eigenvectors
// are answered, with them and their text.
TEST(PlanEstimates, DenseSolve) {
  CommandPlan plan;
  try {
    plan_dense_solve(plan, std::uint64_t{1} << 20, false);
    ADD_FAILURE() << "expected the dense refusal";
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::UnsupportedBackend);
    EXPECT_EQ(
        e.message().rfind("unsupported backend: dense matrix of shape (1048576, 1048576) is too large to "
                          "hold: its 17592186044416 bytes are more than the ",
                          0),
        0u)
        << e.message();
    EXPECT_NE(e.message().find(" bytes this process may still allocate; a partial solve (`eigsh` for `eigh`, "
                               "`eigsh_model` for `eigh_model`"),
              std::string::npos)
        << e.message();
  }
  const std::uint64_t n = 1000;
  CommandPlan values, vectors, complex_vectors;
  plan_dense_solve(values, n, false);
  plan_dense_solve(vectors, n, true);
  plan_dense_solve(complex_vectors, n, true, true);
  // The dense library's workspace counts until it is mapped, and only where
  // address space can run out (it touches only part of it).
  const std::uint64_t workspace = reserved_address_space(backend::blas_workspace_to_map());
  EXPECT_EQ(values.peak_bytes(), n * n * (16 + 40) + workspace);
  // Once the matrix and the solver's work are gone: the eigenvectors and
  // their text, written with zero imaginary parts when the matrix is real.
  // The solver's eigenvector matrix (real or complex) lives on beside them.
  EXPECT_EQ(vectors.peak_bytes(), n * n * (16 + kAnsweredRealComplexBytes + 8) + workspace);
  EXPECT_EQ(complex_vectors.peak_bytes(), n * n * (16 + kAnsweredComplexBytes + 16) + workspace);
}

// A partial solve holds its first Krylov run in the arithmetic of the solve:
// real unless the operator or the start vector is complex.
TEST(PlanEstimates, PartialSolveArithmetic) {
  const std::uint64_t n = 100000;
  CommandPlan real, complex_operator, complex_start;
  plan_partial_solve(real, n, lowest(1));
  plan_partial_solve(complex_operator, n, lowest(1), true);
  SolverRequest start = lowest(1);
  start.initial_vector = std::vector<Complex>(n, Complex(1.0, 0.5));
  plan_partial_solve(complex_start, n, start);
  // Beside the vectors, the 256 x 256 projection's eigenvectors and the
  // tridiagonal solver's work, in real arithmetic whatever the run's, and a
  // sixteenth of both to spare for the blocks' rounding.
  const std::uint64_t projection = 2 * 256 * 256 * 8;
  const auto spared = [](std::uint64_t bytes) { return bytes + bytes / 16; };
  EXPECT_EQ(real.peak_bytes(), spared(258 * n * 8 + projection));
  EXPECT_EQ(complex_operator.peak_bytes(), spared(258 * n * 16 + projection));
  EXPECT_EQ(complex_start.peak_bytes(), spared(258 * n * 16 + projection));
  // The settings are judged against the dimension first.
  SolverRequest too_many = lowest(n);
  EXPECT_THROW(plan_partial_solve(real, n, too_many), TalvoError);
}

// The bytes of an operator in each format, real values with 32-bit indices.
TEST(PlanEstimates, OperatorFormats) {
  const OperatorExtent extent{1000, 1000, 5000, 3, true};
  EXPECT_EQ(operator_bytes(extent, StorageFormat::Csc), 5000u * 12 + 1001u * 8);
  EXPECT_EQ(operator_bytes(extent, StorageFormat::Csr), 5000u * 12 + 1001u * 8);
  EXPECT_EQ(operator_bytes(extent, StorageFormat::MatrixFree), 5000u * 16);
  EXPECT_EQ(operator_bytes(extent, StorageFormat::Dense), 1000u * 1000 * 16);
  EXPECT_EQ(operator_bytes(extent, StorageFormat::Dia), 3u * 1000 * 16);
  OperatorExtent wide = extent;
  wide.rows = wide.cols = std::uint64_t{1} << 33;
  wide.real = false;
  EXPECT_EQ(operator_bytes(wide, StorageFormat::MatrixFree), 5000u * 32);
}

}  // namespace
}  // namespace talvo::capi
