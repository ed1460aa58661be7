/*
 * Implements the parts of an on-the-fly Hermitian map that do not depend on its basis, and the
 * hash used to test Hermiticity. Public products check lengths, then hand raw interleaved doubles
 * to the derived class. Adjoint and transpose both reduce to one forward product, which holds only
 * because A = A^H.
 */
#include "operator/on_the_fly_operator.hpp"

#include <bit>
#include <cmath>

#include "error/talvo_error.hpp"

namespace talvo {

void OnTheFlyOperator::apply(std::span<const Complex> x, std::span<Complex> y) const {
  require_apply_lengths(shape(), x.size(), y.size());
  multiply_complex(format_kernels::as_doubles(x.data()), format_kernels::as_doubles(y.data()));
}

void OnTheFlyOperator::apply_real(std::span<const double> x, std::span<double> y) const {
  require_apply_lengths(shape(), x.size(), y.size());
  // The real kernel reads only real parts, so a complex map must be refused here.
  if (!real_)
    throw TalvoError::unsupported_backend("real action requires an operator with real-valued storage");
  multiply_real(x.data(), y.data());
}

void OnTheFlyOperator::apply_adjoint(std::span<const Complex> x, std::span<Complex> y) const {
  check_transpose_lengths(x.size(), y.size());
  apply(x, y);
}

void OnTheFlyOperator::apply_transpose(std::span<const Complex> x, std::span<Complex> y) const {
  check_transpose_lengths(x.size(), y.size());
  // A^T x = conj(A conj(x)) for A = A^H.
  std::vector<Complex> conjugated(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) conjugated[i] = std::conj(x[i]);
  apply(conjugated, y);
  for (Complex& v : y) v = std::conj(v);
}

std::unique_ptr<ShiftedLinearSolver> OnTheFlyOperator::shifted_solver(double sigma) const {
  if (!std::isfinite(sigma)) {
    throw TalvoError::invalid_options("shifted factorization requires a square operator and finite shift");
  }
  return nullptr;
}

namespace on_the_fly_detail {
namespace {

// The finaliser of splitmix64: a bijection of 64-bit words whose output
// bits each depend on every input bit.
std::uint64_t mix(std::uint64_t z) noexcept {
  // Unsigned arithmetic wraps modulo 2^64, as the mixing needs.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t entry_hash(std::uint64_t row, std::uint64_t col, double re, double im) noexcept {
  // Row and column enter at different stages, so (i, j) and (j, i) hash differently and mirrored
  // entries can be told apart.
  std::uint64_t h = mix(0x9e3779b97f4a7c15ULL ^ row);
  h = mix(h + col);
  // Adding +0.0 turns -0.0 into +0.0 before the bits are taken.
  h = mix(h + std::bit_cast<std::uint64_t>(re + 0.0));
  return mix(h ^ std::bit_cast<std::uint64_t>(im + 0.0));
}

}  // namespace on_the_fly_detail
}  // namespace talvo
