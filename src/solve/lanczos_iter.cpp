#include "solve/lanczos_iter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "core/order_one_scale.hpp"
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
// The rounding a step incurs, in units of the image it was formed from: the
// product, the three-term update and the reorthogonalisation each round at
// a few ulps of ||A q||; a residual within this many is indistinguishable
// from zero.
constexpr double kRoundingUlps = 64.0;
// A Rayleigh quotient this many times the spread around it makes the run
// take it into the operator's diagonal.
constexpr double kShiftDominance = 64.0;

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
    bool shifted = shifted_;
    if (shifted) {
      op_->apply_shifted(Complex(shift_, 0.0), basis_[j], work_);
    } else {
      op_->apply(basis_[j], work_);
    }
    int exponent = 0;
    double image = scaled_image_norm(exponent);
    Complex a = workflow::state_inner(basis_[j], work_);
    if (j == 0 && !shifted) {
      // A start whose Rayleigh quotient dwarfs the spread A q - alpha q
      // around it runs on A - alpha I with alpha taken into the diagonal
      // before each product, where the operator can: the recurrence is the
      // same, and the rounding of A q at alpha's size, which could hide the
      // spread altogether, is gone.
      const double alpha0 = std::ldexp(a.real(), exponent);
      const double spread = std::ldexp(residual_norm(basis_[j], work_, a.real()), exponent);
      if (std::fabs(alpha0) > kShiftDominance * spread && std::isfinite(alpha0)) {
        if (op_->apply_shifted(Complex(alpha0, 0.0), basis_[j], work_)) {
          shifted = shifted_ = true;
          shift_ = alpha0;
          exponent = 0;
          image = scaled_image_norm(exponent);
          a = workflow::state_inner(basis_[j], work_);
        } else {
          op_->apply(basis_[j], work_);
          exponent = 0;
          image = scaled_image_norm(exponent);
        }
      }
    }
    // The image of A (not of the shifted operator) sets the scale of the
    // Hermitian test, as the caller's largest entry does.
    const double full_image = shifted ? image + std::fabs(shift_) : image;
    if (full_image > scale_) scale_ = full_image;
    const double hermitian_bound = std::max(tolerance_, kHermitianFloor) * scale_;
    if (std::fabs(std::ldexp(a.imag(), exponent)) > hermitian_bound) throw TalvoError::not_hermitian();
    // The coefficients of this step at the image's scale 2^exponent.
    const double alpha_scaled = a.real();
    const double alpha = std::ldexp(alpha_scaled, exponent) + (shifted ? shift_ : 0.0);

    const Complex* previous = j > 0 ? basis_[j - 1].data() : nullptr;
    three_term_update(work_, alpha_scaled, q, std::ldexp(previous_beta_, -exponent), previous);
    overlaps_.resize(j + 1);
    const auto [beta_scaled, second] = reorthogonalize(basis_, work_, overlaps_);
    if (second) ++second_passes_;
    const double overlap_bound = std::ldexp(hermitian_bound, -exponent);
    for (const Complex& c : overlaps_) {
      // A NaN overlap passes here and ends the run through beta below.
      if (std::hypot(c.real(), c.imag()) > overlap_bound) throw TalvoError::not_hermitian();
    }
    const double beta = std::ldexp(beta_scaled, exponent);

    // Breakdown: the residual is within the rounding this step incurred
    // (kRoundingUlps ulps of the image it was formed from, after full
    // reorthogonalisation), or at most `tolerance` times the spread the
    // operator has shown over the Krylov space, ||(A - alpha_j) q_j|| =
    // hypot(beta_(j-1), beta_j) at its largest. Neither depends on a
    // shift of the whole spectrum beyond what its rounding takes.
    spread_ = std::max(spread_, std::hypot(previous_beta_, beta));
    const double rounding = kRoundingUlps * std::numeric_limits<double>::epsilon() * image;
    const bool breakdown = !(beta > rounding) || !(beta > tolerance_ * spread_);

    LanczosVector result{{}, step_, alpha, beta};
    ++step_;
    if (step_ < limit_ && !breakdown) {
      for (Complex& x : work_) x /= beta_scaled;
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

double LanczosIter::scaled_image_norm(int& exponent) {
  double image = vector_norm(work_);
  exponent = 0;
  if (std::isinf(image)) {
    // The squares overflowed: the image is taken at order one (an exact
    // power of two) and the step's coefficients scaled back.
    image = scaled_norm(work_);
    exponent = order_one_scaling_exponent(work_);
    scale_by_power_of_two(work_, -exponent);
  }
  // An image whose norm leaves the double range would read as a breakdown
  // (no beta exceeds an infinite scale) and end the run with a wrong
  // Krylov space; refuse it instead.
  if (std::isinf(image)) {
    throw TalvoError::invalid_options(
        "Lanczos image overflowed: the norm of A q is beyond the double range; rescale the operator");
  }
  return image;
}

}  // namespace talvo::solve
