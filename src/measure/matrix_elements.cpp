#include "measure/matrix_elements.hpp"

#include <string>
#include <vector>

#include "core/checked_arithmetic.hpp"
#include "error/talvo_error.hpp"
#include "solve/workflow.hpp"

namespace talvo::measure {
namespace {

// Whether the shape is n x n with n*n == length (the product saturating).
bool square_with_density(Shape shape, std::size_t length) {
  const std::uint64_t n = shape.rows;
  return shape.cols == n && saturating_mul(n, n) == length;
}

std::string shape_text(Shape shape) {
  return "(" + std::to_string(shape.rows) + ", " + std::to_string(shape.cols) + ")";
}

// "; the <what> has <length> values, the operator's shape is (r, c)", and
// for a square operator the length it takes.
std::string length_detail(const char* what, std::size_t length, Shape shape, bool density) {
  std::string text = std::string("; the ") + what + " has " + std::to_string(length) +
                     " values, the operator's shape is " + shape_text(shape);
  if (shape.rows != shape.cols) return text + ": the operator must be square";
  const std::uint64_t n = shape.rows;
  if (!density) return text + ": a state has " + std::to_string(n) + " values";
  text += ": a density has " + std::to_string(n) + " x " + std::to_string(n);
  const std::uint64_t entries = saturating_mul(n, n);
  if (entries != UINT64_MAX) text += " = " + std::to_string(entries);
  return text + " values (row-major)";
}

// sum_i (O^power rho)_ii over the columns of rho, power 1 or 2.
Complex density_trace(const LinearOperator& op, std::span<const Complex> density, int power) {
  const std::size_t n = op.shape().rows;
  std::vector<Complex> column(n);
  std::vector<Complex> once(n);
  std::vector<Complex> twice(power == 2 ? n : 0);
  Complex sum(0.0, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) column[k] = density[k * n + i];
    op.apply(column, once);
    if (power == 2) {
      op.apply(once, twice);
      sum += twice[i];
    } else {
      sum += once[i];
    }
  }
  return sum;
}

}  // namespace

Complex inner(std::span<const Complex> a, std::span<const Complex> b) noexcept {
  return workflow::state_inner(a, b);
}

void require_matrix_element_lengths(Shape shape, std::size_t bra, std::size_t ket) {
  if (bra != shape.rows || ket != shape.cols) {
    throw TalvoError::dimension_mismatch("matrix-element vectors do not match the operator shape; the bra has " +
                                         std::to_string(bra) + " values and the ket " + std::to_string(ket) +
                                         ", the operator's shape is " + shape_text(shape) + ": a bra has " +
                                         std::to_string(shape.rows) + " values, a ket " +
                                         std::to_string(shape.cols));
  }
}

void require_fluctuation_length(Shape shape, std::size_t length) {
  if (shape.rows != length || shape.rows != shape.cols) {
    throw TalvoError::dimension_mismatch("raw quantum fluctuation requires a square operator matching the state" +
                                         length_detail("state", length, shape, false));
  }
}

void require_density_expectation_length(Shape shape, std::size_t length) {
  if (!square_with_density(shape, length)) {
    throw TalvoError::dimension_mismatch("density expectation requires a square operator and matching density" +
                                         length_detail("density", length, shape, true));
  }
}

void require_density_fluctuation_length(Shape shape, std::size_t length) {
  if (!square_with_density(shape, length)) {
    throw TalvoError::dimension_mismatch("density fluctuation requires a square operator and matching density" +
                                         length_detail("density", length, shape, true));
  }
}

Complex matrix_element(std::span<const Complex> bra, const LinearOperator& op, std::span<const Complex> ket) {
  require_matrix_element_lengths(op.shape(), bra.size(), ket.size());
  std::vector<Complex> y(bra.size());
  op.apply(ket, y);
  return inner(bra, y);
}

Complex density_expectation(const LinearOperator& op, std::span<const Complex> density) {
  require_density_expectation_length(op.shape(), density.size());
  return density_trace(op, density, 1);
}

Complex raw_quantum_fluctuation(const LinearOperator& op, std::span<const Complex> state) {
  require_fluctuation_length(op.shape(), state.size());
  std::vector<Complex> a(state.size());
  std::vector<Complex> b(state.size());
  op.apply(state, a);
  op.apply(a, b);
  const Complex m1 = inner(state, a);
  const Complex m2 = inner(state, b);
  return m2 - m1 * m1;
}

Complex density_quantum_fluctuation(const LinearOperator& op, std::span<const Complex> density) {
  require_density_fluctuation_length(op.shape(), density.size());
  const Complex e1 = density_trace(op, density, 1);
  const Complex t = density_trace(op, density, 2);
  return t - e1 * e1;
}

}  // namespace talvo::measure
