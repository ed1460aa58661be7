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
  LanczosIter(const LinearOperator& op, std::vector<Complex> start, std::uint64_t dimension,
              double tolerance);

  // The next step, or nothing once the iteration is over. Errors of the
  // operator pass through unchanged; a diagonal coefficient whose imaginary
  // part exceeds max(tolerance, 1e-10) times ||A q|| in modulus is
  // NotHermitian. After an
  // error the iterator is finished and yields nothing more.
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
  const LinearOperator* op_;
  KrylovBlock<Complex> basis_;
  // q_j when has_current_; the vector the next call expands.
  std::vector<Complex> current_;
  // A w = A q_j and its orthogonalised residual; swapped with current_.
  std::vector<Complex> work_;
  std::uint64_t limit_ = 0;
  double tolerance_ = 0.0;
  std::uint64_t step_ = 0;
  double previous_beta_ = 0.0;
  std::uint64_t second_passes_ = 0;
  bool has_current_ = false;
  bool finished_ = false;
};

}  // namespace talvo::solve
