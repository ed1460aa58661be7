#pragma once

// Eigenpairs of Hermitian operators by dense diagonalisation: the full
// spectrum with residuals, and partial solves answered densely by selecting
// eigenpairs by target.

#include <cstdint>
#include <span>
#include <vector>

#include "backend/dense_backend.hpp"
#include "operator/linear_operator.hpp"
#include "solve/eigsh_options.hpp"

namespace talvo::solve {

// All eigenpairs of a square Hermitian map, eigenvalues ascending. The map is
// made dense by applying it to unit vectors. DimensionMismatch "a square
// operator is required" for a non-square map; NotHermitian when some
// |a_ij - conj(a_ji)| exceeds 1e-12 x max(1, |a_ij|, |a_ji|), the test the
// operator builder applies (a NaN difference passes the test and the backend
// then refuses the matrix); errors of the map and the backend are passed on.
HermitianEigensystem hermitian_eigenpairs_all(const LinearOperator& a);
// The same with the eigenvectors kept as one matrix (real ones for a real
// symmetric matrix).
HermitianEigenmatrix hermitian_eigenmatrix_all(const LinearOperator& a);

// residual_norm of every eigenpair, in order. For an operator in "dense"
// storage the products A v_k are formed many eigenvectors at a time, spread
// over the product workers, with the same rounding as one `apply` per pair.
std::vector<double> residual_norms(const LinearOperator& a, const HermitianEigenmatrix& eigen);

// The full spectrum, ascending, with ||A v - lambda v|| per pair; the
// eigenvectors are dropped unless `want_vectors`. iterations is 1 (0 for a
// 0 x 0 map).
Eigensystem eigh_with_options(const LinearOperator& a, bool want_vectors);

// A partial solve answered densely: the k eigenpairs that the target of the
// (validated) options selects, in selection order, each reported as the
// Rayleigh quotient of its eigenvector with that residual.
Eigensystem dense_eigsh(const LinearOperator& a, const EigshOptions& options);

// UnsupportedBackend "an eigenvalue or residual of the operator lies beyond
// the largest double: scale the operator down" when one of the answer's is
// infinite (its entries fit, its norm does not).
void require_written_answer(const Eigensystem& result);

// ||A v - lambda v||.
double residual_norm(const LinearOperator& a, std::span<const Complex> v, double lambda);

struct RayleighQuotient {
  double value = 0.0;
  double residual = 0.0;
};

// theta = Re<v, A v> / ||v||^2 and ||A v - theta v||. NotConverged (0
// iterations, residual ||v||) when ||v||^2 is at most 2^-52 or not finite.
RayleighQuotient rayleigh_value_and_residual(const LinearOperator& a, std::span<const Complex> v);

}  // namespace talvo::solve
