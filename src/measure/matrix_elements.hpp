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
// operator shape". Formed from the vectors brought to order-one size and
// scaled back: InvalidOptions "the matrix element overflows: ..." when the
// answer cannot be written as a finite double.
Complex matrix_element(std::span<const Complex> bra, const LinearOperator& op, std::span<const Complex> ket);

// <bra|O|ket> from product = O (ket x 2^-ket_shift), the ket applied at
// order-one size, as matrix_element forms and refuses it.
Complex matrix_element_of_product(std::span<const Complex> bra, std::span<const Complex> product, int ket_shift);

// Tr(O rho); DimensionMismatch "density expectation requires a square
// operator and matching density"; InvalidOptions "the density expectation
// overflows: ..." as above.
Complex density_expectation(const LinearOperator& op, std::span<const Complex> density);

// <psi|(O - mu)^2|psi> with mu = <psi|O|psi> / <psi|psi>: <O^2> - <O>^2
// for a normalised state (complex for a non-Hermitian O), |psi|^2 times it
// otherwise, computed from (O - mu) psi so that its rounding is that of the
// spread, not of <O>^2; DimensionMismatch "raw quantum fluctuation requires
// a square operator matching the state"; InvalidOptions "the quantum
// fluctuation overflows: ..." when it cannot be written.
Complex raw_quantum_fluctuation(const LinearOperator& op, std::span<const Complex> state);

// Tr((O - mu)^2 rho) with mu = Tr(O rho) / Tr(rho), the density form of the
// above (about 0 for a density of trace 0); DimensionMismatch "density
// fluctuation requires a square operator and matching density";
// InvalidOptions "the density fluctuation overflows: ...".
Complex density_quantum_fluctuation(const LinearOperator& op, std::span<const Complex> density);

// The length checks of the four measurements above alone, for judging a
// request before its operator is built: the same DimensionMismatch each
// throws for an operator of `shape` and a bra and ket, a state, or a
// row-major density of `length` values.
void require_matrix_element_lengths(Shape shape, std::size_t bra, std::size_t ket);
// The check of a state's expectation <psi|O|psi>: DimensionMismatch
// "expectation requires a square operator matching the state; the state has
// {length} values, the operator's shape is (r, c): a state has r values",
// as the fluctuation's names the state.
void require_expectation_length(Shape shape, std::size_t length);
void require_fluctuation_length(Shape shape, std::size_t length);
void require_density_expectation_length(Shape shape, std::size_t length);
void require_density_fluctuation_length(Shape shape, std::size_t length);

}  // namespace talvo::measure
