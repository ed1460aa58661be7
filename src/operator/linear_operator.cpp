/*
 * Supplies the fallback behaviour of linear maps and the shape checks and dense expansion shared
 * around them. A derived map only has to provide its forward product and, if it keeps them, its
 * entries: the transpose is built from either, the adjoint from the transpose, and the shifted
 * product from the forward product followed by a split subtraction. Dense expansion probes a map
 * with unit vectors, except for dense storage, whose values are read directly under the same
 * rounding and non-finite rules. Length and size checks come before the output is written or the
 * matrix allocated.
 */
#include "operator/linear_operator.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <variant>

#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator.hpp"

namespace talvo {

std::string format_shape(Shape shape) { return format_shape(shape.rows, shape.cols); }

void require_holdable_vectors(std::uint64_t rows, std::uint64_t cols, std::string_view what) {
  // Each side is tested on its own, not their product, so a sparse matrix passes even when its
  // dense form would be far too large.
  if (holdable(rows, sizeof(Complex)) && holdable(cols, sizeof(Complex))) return;
  throw TalvoError::dimension_mismatch(std::string(what) + " of shape " + format_shape(rows, cols) +
                                       " is too large to hold");
}

std::uint64_t checked_dense_count(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t count = 0;
  if (!holdable_product(rows, cols, sizeof(Complex), count))
    throw TalvoError::dimension_mismatch("dense matrix of shape " + format_shape(rows, cols) +
                                         " is too large to hold");
  return count;
}

void require_apply_lengths(Shape shape, std::size_t x_len, std::size_t y_len) {
  // For shape (3, 2), x must have 2 elements and y 3; the transpose check below wants the reverse.
  if (x_len == shape.cols && y_len == shape.rows) return;
  throw TalvoError::dimension_mismatch("shape " + format_shape(shape) + " requires input length " +
                                       std::to_string(shape.cols) + " and output length " +
                                       std::to_string(shape.rows) + ", got " + std::to_string(x_len) +
                                       " and " + std::to_string(y_len));
}

void LinearOperator::check_transpose_lengths(std::size_t x_len, std::size_t y_len) const {
  const Shape s = shape();
  if (x_len != s.rows || y_len != s.cols) {
    const std::string r = std::to_string(s.rows);
    const std::string c = std::to_string(s.cols);
    throw TalvoError::dimension_mismatch("transpose of shape (" + r + ", " + c + ") requires input length " +
                                         r + " and output length " + c);
  }
}

void LinearOperator::apply_transpose(std::span<const Complex> x, std::span<Complex> y) const {
  check_transpose_lengths(x.size(), y.size());
  // The entry walk below accumulates into y, so it must start from zero; the length check comes
  // first so that a mismatch leaves y as it was.
  std::fill(y.begin(), y.end(), Complex(0.0, 0.0));
  const std::optional<std::vector<Triplet>> entries = stored_triplets();
  if (entries) {
    for (const Triplet& e : *entries) {
      const Complex v = e.value;
      const Complex xr = x[e.row];
      // An entry (row, col) moves x[row] into y[col], which transposes without reordering the
      // list; repeated positions would simply add up.
      y[e.col] +=
          Complex(v.real() * xr.real() - v.imag() * xr.imag(), v.real() * xr.imag() + v.imag() * xr.real());
    }
    return;
  }
  // Without entries, column j of A is obtained as A e_j, and y[j] is its unconjugated dot product
  // with x. This costs one full product per column.
  const Shape s = shape();
  std::vector<Complex> unit(s.cols, Complex(0.0, 0.0));
  std::vector<Complex> column(s.rows, Complex(0.0, 0.0));
  for (std::uint64_t j = 0; j < s.cols; ++j) {
    std::fill(unit.begin(), unit.end(), Complex(0.0, 0.0));
    unit[j] = Complex(1.0, 0.0);
    // The column is not cleared between rounds because apply must write every element of its
    // output.
    apply(unit, column);
    Complex sum(0.0, 0.0);
    for (std::uint64_t i = 0; i < s.rows; ++i) {
      const Complex a = x[i];
      const Complex c = column[i];
      sum += Complex(a.real() * c.real() - a.imag() * c.imag(), a.real() * c.imag() + a.imag() * c.real());
    }
    y[j] = sum;
  }
}

void LinearOperator::apply_adjoint(std::span<const Complex> x, std::span<Complex> y) const {
  std::vector<Complex> conjugated(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) conjugated[i] = Complex(x[i].real(), -x[i].imag());
  // The lengths are checked in here, before y is written.
  apply_transpose(conjugated, y);
  for (Complex& v : y) v = Complex(v.real(), -v.imag());
}

Complex leading_bits(Complex z) noexcept {
  // Clearing the low 27 of the 52 stored fraction bits leaves 25, plus the implicit leading one:
  // 26 significant bits.
  constexpr std::uint64_t kKept = ~((std::uint64_t{1} << 27) - 1);
  return Complex(std::bit_cast<double>(std::bit_cast<std::uint64_t>(z.real()) & kKept),
                 std::bit_cast<double>(std::bit_cast<std::uint64_t>(z.imag()) & kKept));
}

void subtract_shift(std::span<Complex> y, Complex mu, std::span<const Complex> x) noexcept {
  const Complex high = leading_bits(mu);
  // For mu = 1 + 2^-30, high is 1 and low is 2^-30. With x = 1 and y = mu, the first subtraction
  // leaves 2^-30 and the second 0.
  const Complex low = mu - high;
  // The order matters: the high part must cancel against y before the low part is taken. x must be
  // at least as long as y.
  for (std::size_t k = 0; k < y.size(); ++k) y[k] = (y[k] - high * x[k]) - low * x[k];
}

bool LinearOperator::apply_shifted(Complex sigma, std::span<const Complex> x, std::span<Complex> y,
                                   Complex rest) const {
  if (shape().rows != shape().cols) {
    throw TalvoError::dimension_mismatch("a shifted product requires a square operator, its shape is " +
                                         format_shape(shape()));
  }
  // x is read again after the product, so x and y must not overlap.
  apply(x, y);
  subtract_shift(y, sigma, x);
  // Taken in its own pass, since adding it to sigma could lose it: 1 + 2^-60 rounds to 1.
  if (rest != Complex(0.0, 0.0)) subtract_shift(y, rest, x);
  return false;
}

namespace {

// The rows x cols matrix, row-major, whose column j is what `apply_unit`
// leaves in a zeroed column for the j-th unit vector.
template <typename Apply>
std::vector<Complex> materialize_columns(std::uint64_t rows, std::uint64_t cols, Apply apply_unit) {
  // The size is checked before any allocation, so an oversized shape is refused with an error.
  const std::uint64_t count = checked_dense_count(rows, cols);
  std::vector<Complex> result(count, Complex(0.0, 0.0));
  if (cols == 0) return result;
  std::vector<Complex> unit(cols, Complex(0.0, 0.0));
  std::vector<Complex> column(rows, Complex(0.0, 0.0));
  for (std::uint64_t j = 0; j < cols; ++j) {
    std::fill(unit.begin(), unit.end(), Complex(0.0, 0.0));
    unit[j] = Complex(1.0, 0.0);
    std::fill(column.begin(), column.end(), Complex(0.0, 0.0));
    apply_unit(unit, column);
    // Columns are scattered into row-major order: for 2 x 3, column 1 lands at indices 1 and 4.
    for (std::uint64_t i = 0; i < rows; ++i) result[i * cols + j] = column[i];
  }
  return result;
}

}  // namespace

namespace {

// What materialize_columns gives for an operator in "dense" storage, without
// its cols products. Column j of the products sums v(i, k) e_j[k] over k
// from +0: for a row whose values are all finite every term but the k = j
// one is a zero and the sum is v(i, j) + 0 part by part (which turns a -0
// into +0). A row holding an infinity or a NaN is summed term by term as
// the product sums it.
std::vector<Complex> dense_as_applied(const Dense& dense, Shape shape, bool is_real) {
  const std::uint64_t rows = shape.rows;
  const std::uint64_t cols = shape.cols;
  std::vector<Complex> result(checked_dense_count(rows, cols), Complex(0.0, 0.0));
  for (std::uint64_t i = 0; i < rows; ++i) {
    const Complex* row = dense.values.data() + i * cols;
    Complex* out = result.data() + i * cols;
    bool finite_row = true;
    for (std::uint64_t j = 0; j < cols; ++j) {
      finite_row = finite_row && std::isfinite(row[j].real()) && std::isfinite(row[j].imag());
    }
    if (finite_row) {
      for (std::uint64_t j = 0; j < cols; ++j) {
        // For real storage the imaginary sum adds only zeros to +0 and stays +0, so the stored
        // imaginary part is not used.
        out[j] = Complex(row[j].real() + 0.0, is_real ? 0.0 : row[j].imag() + 0.0);
      }
      continue;
    }
    // Zero times an infinity is NaN, so one such value spreads along its row: the real row (inf,
    // 1) gives inf in column 0 but NaN in column 1. This takes cols^2 steps for the row.
    for (std::uint64_t j = 0; j < cols; ++j) {
      double re = 0.0;
      double im = 0.0;
      for (std::uint64_t k = 0; k < cols; ++k) {
        const double xr = k == j ? 1.0 : 0.0;
        const double ar = row[k].real();
        if (is_real) {
          re += ar * xr;
          im += ar * 0.0;
        } else {
          const double ai = row[k].imag();
          re += ar * xr - ai * 0.0;
          im += ar * 0.0 + ai * xr;
        }
      }
      out[j] = Complex(re, im);
    }
  }
  return result;
}

}  // namespace

std::vector<Complex> materialize_dense(const LinearOperator& map) {
  const Shape s = map.shape();
  if (const auto* op = dynamic_cast<const Operator*>(&map)) {
    if (const auto* dense = std::get_if<Dense>(&op->storage())) return dense_as_applied(*dense, s, op->is_real());
  }
  // Other maps, including operators in the remaining formats, are probed one column at a time.
  return materialize_columns(s.rows, s.cols, [&](std::span<const Complex> unit, std::span<Complex> column) {
    map.apply(unit, column);
  });
}

std::vector<Complex> materialize_dense(const PeriodMap& period) {
  const std::uint64_t n = period.dimension();
  return materialize_columns(n, n, [&](std::span<const Complex> unit, std::span<Complex> column) {
    period.apply_period(unit, column);
  });
}

}  // namespace talvo
