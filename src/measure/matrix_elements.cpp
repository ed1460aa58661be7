#include "measure/matrix_elements.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/checked_arithmetic.hpp"
#include "core/number_format.hpp"
#include "core/order_one_scale.hpp"
#include "measure/unit_scale.hpp"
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

// value x 2^exponent, the answer of a computation run on samples brought to
// order-one size; refused when it cannot be written as a finite double.
// `what` names the answer, `input` the sample whose size it scales with.
Complex rescaled(Complex value, long exponent, const char* what, const char* input) {
  const std::string remedy = std::string(input) == "vectors" ? " down (normalise them)" : " down (normalise it)";
  const auto refuse = [&](const std::string& size) {
    throw TalvoError::invalid_options(std::string(what) + " overflows: " + size +
                                      " beyond the largest double (about 1.8e308); scale the " + input + remedy +
                                      " or the operator");
  };
  if (!finite(value)) refuse(std::string("it is not finite even for the ") + input + " at order-one size,");
  const int e = static_cast<int>(exponent);
  const Complex out(std::ldexp(value.real(), e), std::ldexp(value.imag(), e));
  if (!finite(out)) refuse("its modulus is about " + format_scaled_magnitude(std::abs(value), exponent) + ",");
  return out;
}

// sum_i conj(a_i 2^-shift) b_i, with a brought to order-one size on the fly.
Complex inner_scaled(std::span<const Complex> a, int shift, std::span<const Complex> b) {
  if (shift == 0) return workflow::state_inner(a, b);
  Complex sum(0.0, 0.0);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const Complex x(std::ldexp(a[i].real(), -shift), std::ldexp(a[i].imag(), -shift));
    sum += std::conj(x) * b[i];
  }
  return sum;
}

// <bra|O|ket> from product = O (ket x 2^-ket_shift), scaled back; `input`
// names what to scale down when it cannot be written.
Complex element_of_product(std::span<const Complex> bra, std::span<const Complex> product, int ket_shift,
                           const char* input) {
  const int bra_shift = order_one_scaling_exponent(bra);
  return rescaled(inner_scaled(bra, bra_shift, product), static_cast<long>(bra_shift) + ket_shift,
                  "the matrix element", input);
}

// Column i of the density times 2^-shift.
void density_column(std::span<const Complex> density, std::size_t n, std::size_t i, int shift,
                    std::vector<Complex>& column) {
  for (std::size_t k = 0; k < n; ++k) {
    const Complex v = density[k * n + i];
    column[k] = Complex(std::ldexp(v.real(), -shift), std::ldexp(v.imag(), -shift));
  }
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

void require_expectation_length(Shape shape, std::size_t length) {
  if (shape.rows != length || shape.rows != shape.cols) {
    throw TalvoError::dimension_mismatch("expectation requires a square operator matching the state" +
                                         length_detail("state", length, shape, false));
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
  // Both vectors at order-one size, so that neither the product nor the
  // inner product over- or underflows on the way to an answer that fits.
  std::vector<Complex> storage;
  const std::span<const Complex> unit = near_unit_scale(ket, storage);
  std::vector<Complex> y(bra.size());
  op.apply(unit, y);
  return element_of_product(bra, y, order_one_scaling_exponent(ket), bra.data() == ket.data() ? "state" : "vectors");
}

Complex matrix_element_of_product(std::span<const Complex> bra, std::span<const Complex> product, int ket_shift) {
  return element_of_product(bra, product, ket_shift, "vectors");
}

Complex density_expectation(const LinearOperator& op, std::span<const Complex> density) {
  require_density_expectation_length(op.shape(), density.size());
  const std::size_t n = op.shape().rows;
  const int shift = order_one_scaling_exponent(density);
  std::vector<Complex> column(n), once(n);
  Complex sum(0.0, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    density_column(density, n, i, shift, column);
    op.apply(column, once);
    sum += once[i];
  }
  return rescaled(sum, shift, "the density expectation", "density matrix");
}

// The fluctuation as <v|X^2|v> - <v|X|v>^2 / <v|v> for X = O - mu0 - mu:
// mu0 is O's diagonal mean (its constant part, taken from each diagonal
// entry before the product, exactly where the entries lie near it), mu the
// state's mean <v|(O - mu0)|v> / <v|v> as first computed. X v holds only
// the spread of O over the state, so no square of the mean is formed, the
// second term takes out the rounding of mu to second order, and O + c I
// rounds as O does, whatever c. Where the operator cannot tell its diagonal
// mean, mu0 is the state's mean and mu 0.
Complex raw_quantum_fluctuation(const LinearOperator& op, std::span<const Complex> state) {
  require_fluctuation_length(op.shape(), state.size());
  std::vector<Complex> storage;
  const std::span<const Complex> v = near_unit_scale(state, storage);
  const int shift = order_one_scaling_exponent(state);
  const double norm = workflow::state_inner(v, v).real();
  if (!(norm > 0.0)) return Complex(0.0, 0.0);
  std::vector<Complex> w(v.size());
  std::vector<Complex> z(v.size());
  const std::optional<Complex> constant = op.diagonal_mean();
  Complex mu0(0.0, 0.0), mu(0.0, 0.0);
  if (constant && finite(*constant)) {
    mu0 = *constant;
    op.apply_shifted(mu0, v, w);
    mu = workflow::state_inner(v, w) / norm;
  }
  // Without a finite mean of O - mu0 (an entry that overflows once the
  // constant is taken out) the state's mean is the shift.
  if (!constant || !finite(*constant) || !finite(mu)) {
    mu = Complex(0.0, 0.0);
    op.apply(v, w);
    mu0 = workflow::state_inner(v, w) / norm;
  }
  op.apply_shifted(mu0, v, w, mu);
  op.apply_shifted(mu0, w, z, mu);
  const Complex residual = workflow::state_inner(v, w);
  const Complex value = workflow::state_inner(v, z) - residual * residual / norm;
  return rescaled(value, 2L * shift, "the quantum fluctuation", "state");
}

// tr(X^2 rho) - tr(X rho)^2 / tr(rho), X = O - mu0 - mu, mu0 O's diagonal
// mean (0 where the operator cannot tell it, or for a density of trace 0)
// and mu = tr((O - mu0) rho) / tr(rho): the density form of the state's
// fluctuation above, column by column.
Complex density_quantum_fluctuation(const LinearOperator& op, std::span<const Complex> density) {
  require_density_fluctuation_length(op.shape(), density.size());
  const std::size_t n = op.shape().rows;
  const int shift = order_one_scaling_exponent(density);
  std::vector<Complex> column(n), once(n), twice(n);
  Complex trace(0.0, 0.0), first(0.0, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const Complex d = density[i * n + i];
    trace += Complex(std::ldexp(d.real(), -shift), std::ldexp(d.imag(), -shift));
  }
  const std::optional<Complex> constant =
      trace == Complex(0.0, 0.0) ? std::nullopt : op.diagonal_mean();
  Complex mu0 = constant && finite(*constant) ? *constant : Complex(0.0, 0.0);
  const auto first_moment = [&] {
    first = Complex(0.0, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      density_column(density, n, i, shift, column);
      op.apply_shifted(mu0, column, once);
      first += once[i];
    }
  };
  first_moment();
  // An entry that overflows once the constant is taken out keeps it.
  if (!finite(first) && mu0 != Complex(0.0, 0.0)) {
    mu0 = Complex(0.0, 0.0);
    first_moment();
  }
  // A density of trace 0 has no mean: its fluctuation is taken about 0.
  const Complex mu = trace == Complex(0.0, 0.0) ? Complex(0.0, 0.0) : first / trace;
  Complex residual(0.0, 0.0), second(0.0, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    density_column(density, n, i, shift, column);
    op.apply_shifted(mu0, column, once, mu);
    residual += once[i];
    op.apply_shifted(mu0, once, twice, mu);
    second += twice[i];
  }
  const Complex value = trace == Complex(0.0, 0.0) ? second - first * first : second - residual * residual / trace;
  return rescaled(value, shift, "the density fluctuation", "density matrix");
}

}  // namespace talvo::measure
