#include "solve/eigsh_options.hpp"

#include <algorithm>
#include <cmath>

#include "core/complex.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

namespace {}  // namespace

void EigshOptions::validate(std::uint64_t n) const {
  const std::uint64_t k = eigenpairs;
  if (k == 0 || k >= n) {
    throw TalvoError::invalid_options("eigenpairs must be positive and smaller than the operator dimension");
  }
  if (!(tolerance > 0.0 && std::isfinite(tolerance)) || max_iterations == 0) {
    throw TalvoError::invalid_options("tolerance and max_iterations must be positive");
  }
  if (krylov_dimension && (*krylov_dimension <= k || *krylov_dimension > n)) {
    throw TalvoError::invalid_options("krylov_dimension must exceed eigenpairs and not exceed dimension");
  }
  // A Krylov space of m vectors takes m products: a budget below that
  // could not build one.
  if (krylov_dimension && *krylov_dimension > max_iterations) {
    throw TalvoError::invalid_options("krylov_dimension must not exceed max_iterations");
  }
  if (const auto* shift = std::get_if<eigsh_target::Shift>(&target);
      shift != nullptr && !std::isfinite(shift->sigma)) {
    throw TalvoError::invalid_options("shift must be finite");
  }
}

namespace solve {

void validate_eigsh_initial(std::span<const Complex> initial, std::uint64_t n) {
  if (initial.size() != n) {
    throw TalvoError::dimension_mismatch("eigsh initial vector does not match the operator");
  }
  for (const Complex& z : initial) {
    if (!finite(z)) {
      throw TalvoError::invalid_options("eigsh initial vector must contain only finite values");
    }
  }
  // Any finite nonzero vector will do: the solvers take it scaled to order
  // one, so that neither its norm's square nor the zero threshold depend on
  // its size.
  const bool zero =
      std::all_of(initial.begin(), initial.end(), [](const Complex& z) { return z == Complex(0.0, 0.0); });
  if (zero) throw TalvoError::invalid_options("eigsh initial vector must have nonzero finite norm");
}

}  // namespace solve
}  // namespace talvo
