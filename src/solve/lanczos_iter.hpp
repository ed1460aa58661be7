#pragma once

// The Lanczos iterator with full reorthogonalisation: one step per call,
// each new residual orthogonalised against every earlier basis vector (and a
// second time when the first pass removed much of its norm), ending at a
// caller-chosen breakdown threshold. The long-lived Lanczos decompositions
// collect it.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/complex.hpp"
#include "operator/linear_operator.hpp"
#include "solve/krylov_block.hpp"

namespace talvo::solve {

// One step of the iteration.
struct LanczosVector {
  // q_j, the basis vector expanded in this step.
  std::vector<Complex> vector;
  // j, counting from 0.
  std::uint64_t index = 0;
  // Re<q_j, A q_j>.
  double alpha = 0.0;
  // The norm of the residual after orthogonalisation.
  double beta = 0.0;
};

class LanczosIter {
 public:
  // Starts from `start`, which the caller has normalised. The iteration runs
  // at most min(dimension, n) steps (n = the start's length), and room for
  // that many basis vectors is reserved now: InvalidOptions when they cannot
  // be held. The operator is borrowed for the iterator's lifetime.
  // `scale` is the operator's scale as the caller knows it (0 when unknown);
  // the iteration measures against the larger of it and the largest image
  // norm ||A q_j|| seen so far, so that the run is the same in any units.
  LanczosIter(const LinearOperator& op, std::vector<Complex> start, std::uint64_t dimension,
              double tolerance, double scale = 0.0);

  // The next step, or nothing once the iteration is over. Errors of the
  // operator pass through unchanged. The Hermitian test reads what the
  // reorthogonalisation computes anyway: for a Hermitian A the residual
  // A q_j - alpha q_j - beta q_(j-1) is orthogonal to every earlier vector
  // and <q_j, A q_j> is real, so an imaginary part of the diagonal
  // coefficient or a first-pass overlap with any earlier vector above
  // max(tolerance, 1e-10) times the scale is NotHermitian, whatever the
  // start vector. The iteration ends (breakdown) at a residual norm within
  // the rounding of its step (64 ulps of ||A q_j||, after full
  // reorthogonalisation) or of at most tolerance times the spread the run
  // has met, the largest ||(A - alpha_i) q_i||; neither grows with a shift of
  // the whole spectrum. A start whose Rayleigh quotient alpha_0 is more than
  // 64 times its spread runs on A - alpha_0 I through
  // LinearOperator::apply_shifted where the operator combines the diagonal
  // (one extra product), so that the shift's rounding does not hide the
  // spread. Images whose squares overflow are taken at order one;
  // InvalidOptions "Lanczos image overflowed: ..." when ||A q_j|| itself is
  // beyond the double range. After an error the iterator is finished and
  // yields nothing more.
  std::optional<LanczosVector> next();

  // The same step without the copy of its vector, which stays readable as
  // basis()[index] (`vector` is left empty).
  std::optional<LanczosVector> advance();

  bool finished() const noexcept { return finished_; }
  // Steps done so far.
  std::uint64_t step() const noexcept { return step_; }
  // Steps in which the second orthogonalisation pass ran.
  std::uint64_t second_passes() const noexcept { return second_passes_; }
  // The basis vectors expanded so far, in order.
  const KrylovBlock<Complex>& basis() const noexcept { return basis_; }
  // Hands over the basis; the iterator is finished afterwards.
  KrylovBlock<Complex> take_basis() noexcept;

 private:
  // ||work_||, computed at order one when its squares overflow: work_ is
  // then scaled by 2^-exponent. InvalidOptions when the norm itself is
  // beyond the double range.
  double scaled_image_norm(int& exponent);

  const LinearOperator* op_;
  KrylovBlock<Complex> basis_;
  // q_j when has_current_; the vector the next call expands.
  std::vector<Complex> current_;
  // A w = A q_j and its orthogonalised residual; swapped with current_.
  std::vector<Complex> work_;
  std::uint64_t limit_ = 0;
  double tolerance_ = 0.0;
  // The operator's scale: the caller's, raised to every image norm seen.
  double scale_ = 0.0;
  // The first-pass overlaps of the current residual with the basis.
  std::vector<Complex> overlaps_;
  std::uint64_t step_ = 0;
  double previous_beta_ = 0.0;
  std::uint64_t second_passes_ = 0;
  // The largest ||(A - alpha_j) q_j|| seen: the operator's spread over the
  // Krylov space, which a shift of the whole spectrum leaves alone.
  double spread_ = 0.0;
  // Set once the run works on A - shift_ I with the shift in the diagonal.
  bool shifted_ = false;
  double shift_ = 0.0;
  bool has_current_ = false;
  bool finished_ = false;
};

}  // namespace talvo::solve
