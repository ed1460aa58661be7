#include "solve/lanczos_iter.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/workflow.hpp"

namespace talvo::solve {
namespace {

// The floor of the Hermitian test, relative to the operator's scale like the
// caller's tolerance: rounding grows with that scale, so a Hermitian
// operator in any units passes.
constexpr double kHermitianFloor = 1e-10;

// One modified Gram-Schmidt pass of w over the block, each coefficient formed
// from the w already updated by the vectors before it, and a second pass when
// the first left at most 1/sqrt(2) of the norm it started from (above 2^-52).
// Returns ||w|| afterwards and whether the second pass ran; the first pass's
// overlaps go to `overlaps` (one per block vector).
std::pair<double, bool> reorthogonalize(const KrylovBlock<Complex>& block, std::span<Complex> w,
                                        std::span<Complex> overlaps) noexcept {
  const DgksResult result = dgks_reorthogonalize_complex_recording(VectorList<Complex>(block), w, overlaps);
  return {result.norm, result.second_pass};
}

// w -= alpha q, and w -= beta p when p is given.
void three_term_update(std::span<Complex> w, double alpha, const Complex* q, double beta,
                       const Complex* p) noexcept {
  double* pw = reinterpret_cast<double*>(w.data());
  const double* pq = reinterpret_cast<const double*>(q);
  const double* pp = reinterpret_cast<const double*>(p);
  const std::size_t n = w.size();
  for (std::size_t i = 0; i < n; ++i) {
    double xr = pw[2 * i] - alpha * pq[2 * i];
    double xi = pw[2 * i + 1] - alpha * pq[2 * i + 1];
    if (pp != nullptr) {
      xr -= beta * pp[2 * i];
      xi -= beta * pp[2 * i + 1];
    }
    pw[2 * i] = xr;
    pw[2 * i + 1] = xi;
  }
}

}  // namespace

LanczosIter::LanczosIter(const LinearOperator& op, std::vector<Complex> start, std::uint64_t dimension,
                         double tolerance, double scale)
    : op_(&op),
      basis_(start.size(), static_cast<std::size_t>(std::min<std::uint64_t>(dimension, start.size()))),
      current_(std::move(start)),
      limit_(std::min<std::uint64_t>(dimension, current_.size())),
      tolerance_(tolerance),
      scale_(std::isfinite(scale) && scale > 0.0 ? scale : 0.0),
      has_current_(true) {}

KrylovBlock<Complex> LanczosIter::take_basis() noexcept {
  finished_ = true;
  has_current_ = false;
  return std::move(basis_);
}

std::optional<LanczosVector> LanczosIter::next() {
  std::optional<LanczosVector> result = advance();
  if (result) {
    const std::span<const Complex> q = basis_[static_cast<std::size_t>(result->index)];
    result->vector.assign(q.begin(), q.end());
  }
  return result;
}

std::optional<LanczosVector> LanczosIter::advance() {
  if (finished_ || step_ >= limit_ || !has_current_) return std::nullopt;
  has_current_ = false;
  try {
    const std::size_t n = current_.size();
    // q joins the basis now: the orthogonalisation passes run over the
    // earlier vectors and then q itself, which is the block in order.
    basis_.push_back(current_);
    const std::size_t j = basis_.size() - 1;
    const Complex* q = basis_[j].data();
    work_.resize(n);
    op_->apply(basis_[j], work_);

    const Complex a = workflow::state_inner(basis_[j], work_);
    const double image = vector_norm(work_);
    // An image whose norm leaves the double range would read as a breakdown
    // (no beta exceeds an infinite scale) and end the run with a wrong
    // Krylov space; refuse it instead.
    if (std::isinf(image)) {
      throw TalvoError::invalid_options(
          "Lanczos image overflowed: the norm of A q is beyond the double range; rescale the operator");
    }
    if (image > scale_) scale_ = image;
    const double hermitian_bound = std::max(tolerance_, kHermitianFloor) * scale_;
    if (std::fabs(a.imag()) > hermitian_bound) throw TalvoError::not_hermitian();
    const double alpha = a.real();

    const Complex* previous = j > 0 ? basis_[j - 1].data() : nullptr;
    three_term_update(work_, alpha, q, previous_beta_, previous);
    overlaps_.resize(j + 1);
    const auto [beta, second] = reorthogonalize(basis_, work_, overlaps_);
    if (second) ++second_passes_;
    for (const Complex& c : overlaps_) {
      // A NaN overlap passes here and ends the run through beta below.
      if (std::hypot(c.real(), c.imag()) > hermitian_bound) throw TalvoError::not_hermitian();
    }

    LanczosVector result{{}, step_, alpha, beta};
    ++step_;
    if (step_ < limit_ && beta > tolerance_ * scale_) {
      for (Complex& x : work_) x /= beta;
      current_.swap(work_);
      previous_beta_ = beta;
      has_current_ = true;
    } else {
      current_ = {};
      work_ = {};
    }
    return result;
  } catch (...) {
    finished_ = true;
    basis_.truncate(static_cast<std::size_t>(step_));
    throw;
  }
}

}  // namespace talvo::solve
