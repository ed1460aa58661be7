#include "solve/dense_eigensolver.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "core/complex.hpp"
#include "core/hermitian.hpp"
#include "core/parallel.hpp"
#include "core/scaled_norm.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator.hpp"
#include "operator/strided_block_product.hpp"
#include "solve/eigenpair_selection.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/ritz_order.hpp"

namespace talvo::solve {
namespace {

// A v into a new vector of the map's row count.
std::vector<Complex> applied(const LinearOperator& a, std::span<const Complex> v) {
  std::vector<Complex> w(v.size(), Complex(0.0, 0.0));
  a.apply(v, w);
  return w;
}

// ||w - lambda v||, one term at a time from index 0, scaled where the
// squares would over- or underflow.
double difference_norm(std::span<const Complex> w, std::span<const Complex> v, double lambda) {
  return scaled_pair_norm(w.size(), [&](std::size_t i) {
    return std::pair<double, double>{w[i].real() - lambda * v[i].real(), w[i].imag() - lambda * v[i].imag()};
  });
}

void require_hermitian(std::span<const Complex> m, std::size_t n) {
  // |a_ij - conj(a_ji)| is symmetric in (i, j), so the upper triangle with
  // the diagonal decides, against the matrix's scale.
  double scale = 0.0;
  for (const Complex& v : m.first(n * n)) scale = hermitian_scale(scale, v);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      const Complex aij = m[i * n + j];
      const Complex aji = m[j * n + i];
      if (hermitian_pair_breaks_at(aij, aji, kHermitianTolerance, scale)) throw TalvoError::not_hermitian();
    }
  }
}

// Eigenvectors per block product: an equal share of each product worker, in
// whole tiles of the widest kernel (24 columns), between 48 and 480 (the
// larger blocks stream the matrix fewer times; 480 measured best on one
// thread at n = 3432).
std::uint64_t residual_block_columns(std::uint64_t n, std::size_t workers) {
  constexpr std::uint64_t kTile = 24;
  const std::uint64_t share = (n + workers - 1) / workers;
  return std::clamp<std::uint64_t>((share + kTile - 1) / kTile * kTile, 2 * kTile, 20 * kTile);
}

// The residuals ||A v_k - lambda_k v_k|| of every eigenpair for an operator
// in "dense" storage with finite values, from block products over many
// eigenvectors at once (operator/strided_block_product.hpp), which round
// every entry of A v_k as `apply` does. The real and imaginary parts of A v_k
// are plain real sums when A or v_k is real: a term that the complex product
// adds to them is then a product with a zero factor, a signed zero that
// leaves the running sum unchanged (a sum that starts at +0 never becomes
// -0). When both are complex the block product runs in complex arithmetic.
// False when the fast path does not apply (other storage, or a value that
// is not finite); the residuals are then untouched.
bool dense_residual_norms(const LinearOperator& a, const HermitianEigenmatrix& eigen,
                          std::vector<double>& residuals) {
  const auto* op = dynamic_cast<const Operator*>(&a);
  if (op == nullptr || op->rows() != eigen.n || op->cols() != eigen.n) return false;
  const auto* dense = std::get_if<Dense>(&op->storage());
  if (dense == nullptr) return false;
  const bool real_matrix = op->is_real();
  for (const Complex& z : dense->values) {
    if (!finite(z)) return false;
  }
  const std::uint64_t n = eigen.n;
  const double* values = reinterpret_cast<const double*>(dense->values.data());
  const StridedMatrix re{values, 2 * n, 2};
  const StridedMatrix im{values + 1, 2 * n, 2};
  StridedMatrix v_re;
  StridedMatrix v_im;
  if (eigen.real) {
    v_re = {eigen.real_vectors.data(), n, 1};
  } else {
    const double* v = reinterpret_cast<const double*>(eigen.complex_vectors.data());
    v_re = {v, 2 * n, 2};
    v_im = {v + 1, 2 * n, 2};
  }
  const std::size_t workers = product_workers();
  const std::uint64_t columns = residual_block_columns(n, workers);
  const std::uint64_t blocks = (n + columns - 1) / columns;
  run_parts(blocks, workers, [&](std::size_t block) {
    const std::uint64_t first = block * columns;
    const std::uint64_t count = std::min(columns, n - first);
    // The real and imaginary parts of A v_k, column by column; the
    // imaginary parts are +0 (and not formed) when A and v_k are real.
    const bool imaginary = !(real_matrix && eigen.real);
    const auto w_re = std::make_unique_for_overwrite<double[]>(n * count);
    const auto w_im = std::make_unique_for_overwrite<double[]>(imaginary ? n * count : 0);
    if (real_matrix) {
      multiply_strided_columns(n, re, v_re, first, count, w_re.get());
      if (!eigen.real) multiply_strided_columns(n, re, v_im, first, count, w_im.get());
    } else if (eigen.real) {
      multiply_strided_columns(n, re, v_re, first, count, w_re.get());
      multiply_strided_columns(n, im, v_re, first, count, w_im.get());
    } else {
      multiply_strided_columns(n, re, im, v_re, v_im, first, count, w_re.get(), w_im.get());
    }
    for (std::uint64_t c = 0; c < count; ++c) {
      const std::uint64_t k = first + c;
      const double lambda = eigen.eigenvalues[k];
      const double* wr = w_re.get() + c * n;
      const double* wi = imaginary ? w_im.get() + c * n : nullptr;
      residuals[k] = scaled_pair_norm(n, [&](std::size_t i) {
        const Complex v = eigen.entry(i, k);
        return std::pair<double, double>{wr[i] - lambda * v.real(), (imaginary ? wi[i] : 0.0) - lambda * v.imag()};
      });
    }
  });
  return true;
}

}  // namespace

HermitianEigensystem hermitian_eigenpairs_all(const LinearOperator& a) {
  HermitianEigenmatrix eigen = hermitian_eigenmatrix_all(a);
  HermitianEigensystem result;
  result.eigenvectors = eigen.vector_list();
  result.eigenvalues = std::move(eigen.eigenvalues);
  return result;
}

HermitianEigenmatrix hermitian_eigenmatrix_all(const LinearOperator& a) {
  const Shape shape = a.shape();
  if (shape.rows != shape.cols) {
    throw TalvoError::dimension_mismatch("a square operator is required");
  }
  const std::vector<Complex> dense = materialize_dense(a);
  if (shape.rows == 0) return {};
  require_hermitian(dense, static_cast<std::size_t>(shape.rows));
  return backend::hermitian_eigenmatrix(dense, shape.rows);
}

std::vector<double> residual_norms(const LinearOperator& a, const HermitianEigenmatrix& eigen) {
  const std::uint64_t n = eigen.eigenvalues.size();
  std::vector<double> residuals(n);
  if (n == 0) return residuals;
  if (dense_residual_norms(a, eigen, residuals)) return residuals;
  for (std::uint64_t k = 0; k < n; ++k) residuals[k] = residual_norm(a, eigen.vector(k), eigen.eigenvalues[k]);
  return residuals;
}

Eigensystem eigh_with_options(const LinearOperator& a, bool want_vectors) {
  HermitianEigenmatrix eigen = hermitian_eigenmatrix_all(a);
  Eigensystem result;
  result.residuals = residual_norms(a, eigen);
  result.iterations = eigen.eigenvalues.empty() ? 0 : 1;
  if (want_vectors) result.eigenvectors = eigen.vector_list();
  result.eigenvalues = std::move(eigen.eigenvalues);
  result.converged = true;
  require_written_answer(result);
  return result;
}

Eigensystem dense_eigsh(const LinearOperator& a, const EigshOptions& options) {
  const HermitianEigenmatrix eigen = hermitian_eigenmatrix_all(a);
  const std::vector<std::size_t> selected =
      select_indices(eigen.eigenvalues, options.target, options.eigenpairs);
  Eigensystem result;
  result.eigenvalues.reserve(selected.size());
  result.residuals.reserve(selected.size());
  result.eigenvectors.reserve(selected.size());
  for (std::size_t position : selected) result.eigenvectors.push_back(eigen.vector(position));
  for (const auto& v : result.eigenvectors) {
    const RayleighQuotient q = rayleigh_value_and_residual(a, v);
    result.eigenvalues.push_back(q.value);
    result.residuals.push_back(q.residual);
  }
  result.iterations = 1;
  // The eigenvalues are as good as the decomposition makes them, but the
  // answer counts as converged only when every residual meets the
  // criterion, judged against the operator's norm, which is known here.
  double scale = 0.0;
  for (const double v : eigen.eigenvalues) scale = std::max(scale, std::fabs(v));
  result.converged = true;
  for (std::size_t i = 0; i < result.eigenvalues.size(); ++i) {
    if (!ritz_converged(result.eigenvalues[i], result.residuals[i], options.tolerance, scale)) {
      result.converged = false;
    }
  }
  require_written_answer(result);
  return result;
}

void require_written_answer(const Eigensystem& result) {
  const auto infinite = [](double x) { return std::isinf(x); };
  if (std::any_of(result.eigenvalues.begin(), result.eigenvalues.end(), infinite) ||
      std::any_of(result.residuals.begin(), result.residuals.end(), infinite)) {
    throw TalvoError::unsupported_backend(
        "an eigenvalue or residual of the operator lies beyond the largest double: scale the operator down");
  }
}

double residual_norm(const LinearOperator& a, std::span<const Complex> v, double lambda) {
  const std::vector<Complex> w = applied(a, v);
  return difference_norm(w, v, lambda);
}

RayleighQuotient rayleigh_value_and_residual(const LinearOperator& a, std::span<const Complex> v) {
  const std::vector<Complex> w = applied(a, v);
  double squared = 0.0;
  for (const Complex& z : v) squared += z.real() * z.real() + z.imag() * z.imag();
  if (!std::isfinite(squared) || squared <= kZeroTolerance) {
    throw TalvoError::not_converged(0, std::sqrt(squared));
  }
  double overlap = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    overlap += v[i].real() * w[i].real() + v[i].imag() * w[i].imag();
  }
  const double theta = overlap / squared;
  return {theta, difference_norm(w, v, theta)};
}

}  // namespace talvo::solve
