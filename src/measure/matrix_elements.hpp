#pragma once

// Matrix elements, expectation values and quantum fluctuations. Nothing is
// normalised or made real: the results are the plain complex numbers.
// Densities are row-major n x n; the operator is reached only through its
// shape and `apply`, so a parameterised sum acts without being formed.

#include <span>

#include "core/complex.hpp"

#include "operator/linear_operator.hpp"

namespace talvo::measure {

// sum conj(a_i) b_i over the common length; never fails.
Complex inner(std::span<const Complex> a, std::span<const Complex> b) noexcept;

// <bra|O|ket>; DimensionMismatch "matrix-element vectors do not match the
// operator shape".
Complex matrix_element(std::span<const Complex> bra, const LinearOperator& op, std::span<const Complex> ket);

// Tr(O rho); DimensionMismatch "density expectation requires a square
// operator and matching density".
Complex density_expectation(const LinearOperator& op, std::span<const Complex> density);

// <psi|O^2|psi> - <psi|O|psi>^2 (complex square, state not normalised);
// DimensionMismatch "raw quantum fluctuation requires a square operator
// matching the state".
Complex raw_quantum_fluctuation(const LinearOperator& op, std::span<const Complex> state);

// Tr(O^2 rho) - Tr(O rho)^2; DimensionMismatch "density fluctuation requires
// a square operator and matching density".
Complex density_quantum_fluctuation(const LinearOperator& op, std::span<const Complex> density);

// The length checks of the four measurements above alone, for judging a
// request before its operator is built: the same DimensionMismatch each
// throws for an operator of `shape` and a bra and ket, a state, or a
// row-major density of `length` values.
void require_matrix_element_lengths(Shape shape, std::size_t bra, std::size_t ket);
void require_fluctuation_length(Shape shape, std::size_t length);
void require_density_expectation_length(Shape shape, std::size_t length);
void require_density_fluctuation_length(Shape shape, std::size_t length);

}  // namespace talvo::measure
