/*
 * Supplies the dense matrix and group arithmetic with which the reducer closes a finite group on
 * one orbit and projects onto a row of its representation. Group elements are composed and
 * compared until no new one appears, then their weighted sum gives projected vectors, which are
 * orthonormalised one after another. Matrices are flat, row-major arrays whose dimension is passed
 * separately, so callers must keep the two in step.
 */
#include "basis/matrix_symmetry.hpp"

#include <algorithm>
#include <string>

#include "core/checked_arithmetic.hpp"
#include "core/complex.hpp"
#include "core/hashing.hpp"
#include "core/thresholds.hpp"

namespace talvo {

std::vector<Complex> identity_matrix(std::uint64_t n) {
  std::vector<Complex> m(n * n, Complex(0.0, 0.0));
  for (std::uint64_t i = 0; i < n; ++i) m[i * n + i] = Complex(1.0, 0.0);
  return m;
}

std::vector<Complex> multiply_square_matrices(std::span<const Complex> a, std::span<const Complex> b,
                                              std::uint64_t n) {
  std::vector<Complex> c(n * n, Complex(0.0, 0.0));
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t k = 0; k < n; ++k) {
      const Complex aik = a[i * n + k];
      // Testing the entry of a here lets one check skip a whole row of b.
      if (!(std::hypot(aik.real(), aik.imag()) > kZeroTolerance)) continue;
      for (std::uint64_t j = 0; j < n; ++j) c[i * n + j] += aik * b[k * n + j];
    }
  return c;
}

bool matrices_close(std::span<const Complex> a, std::span<const Complex> b, double tolerance) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Complex d = a[i] - b[i];
    // The negated test makes a NaN difference count as not close.
    if (!(std::hypot(d.real(), d.imag()) <= tolerance)) return false;
  }
  return true;
}

// Forms the inner product of each pair of columns and compares it with the identity. The matrix
// must hold n * n entries, which with_map checks first.
void validate_unitary_matrix(std::span<const Complex> m, std::uint64_t n) {
  for (const Complex& v : m)
    if (!finite(v)) throw TalvoError::invalid_sector("matrix symmetry generators must contain finite values");
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      Complex q(0.0, 0.0);
      for (std::uint64_t k = 0; k < n; ++k) q += std::conj(m[k * n + i]) * m[k * n + j];
      const double delta = i == j ? 1.0 : 0.0;
      if (!(std::hypot(q.real() - delta, q.imag()) <= kPhaseTolerance))
        throw TalvoError::invalid_sector("matrix symmetry generators must be unitary");
    }
}

// Phases and matrices are compared within a tolerance because repeated products gather rounding
// error; permutations are exact and rule out most work early.
bool orbit_group_elements_close(const OrbitGroupElement& a, const OrbitGroupElement& b) {
  return a.permutation == b.permutation && matrices_close(a.phases, b.phases, kPhaseTolerance) &&
         matrices_close(a.matrix, b.matrix, kPhaseTolerance);
}

OrbitGroupElement compose_orbit_group_elements(const OrbitGroupElement& left, const OrbitGroupElement& right,
                                               std::uint64_t e) {
  const std::size_t n = right.permutation.size();
  OrbitGroupElement out;
  out.permutation.resize(n);
  out.phases.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t via = right.permutation[j];
    out.permutation[j] = left.permutation[via];
    // The left phase is read where right has sent the state. If right takes 0 to 1 with phase -1
    // and left takes 1 to 2 with phase i, the product takes 0 to 2 with phase -i.
    out.phases[j] = left.phases[via] * right.phases[j];
  }
  out.matrix = multiply_square_matrices(left.matrix, right.matrix, e);
  return out;
}

namespace matrix_symmetry_detail {

std::uint64_t permutation_hash(const std::vector<std::uint64_t>& permutation) noexcept {
  // Phases stay out of the hash because rounding could part equal elements. A shared hash proves
  // nothing by itself; the caller still compares the elements.
  return hash_words(permutation, kHashIncrement ^ permutation.size());
}

void projected_unit_vector(const std::vector<OrbitGroupElement>& group,
                           const std::vector<Complex>& coefficients, std::uint64_t k,
                           std::vector<Complex>& v) {
  // The group must not be empty; subspace puts the identity in first.
  const std::size_t n = group.front().permutation.size();
  v.assign(n, Complex(0.0, 0.0));
  for (std::size_t g = 0; g < group.size(); ++g)
    v[group[g].permutation[k]] += coefficients[g] * group[g].phases[k];
}

bool orthonormalise(const std::vector<std::vector<Complex>>& kept, std::vector<Complex>& v) {
  const std::size_t n = v.size();
  // Kept vectors must have unit length, as the overlap is not divided by their norm. The second
  // pass removes what rounding left behind in the first.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& w : kept) {
      Complex a(0.0, 0.0);
      for (std::size_t x = 0; x < n; ++x) a += std::conj(w[x]) * v[x];
      for (std::size_t x = 0; x < n; ++x) v[x] -= a * w[x];
    }
  double sum = 0.0;
  for (const Complex& a : v) sum += a.real() * a.real() + a.imag() * a.imag();
  const double norm = std::sqrt(sum);
  // Almost nothing left means v already lies in the span of the kept vectors, so the caller drops
  // it.
  if (!(norm > kPhaseTolerance)) return false;
  for (Complex& a : v) a /= norm;
  for (const Complex& a : v) {
    const double m = std::hypot(a.real(), a.imag());
    if (m > kPhaseTolerance) {
      // Makes the first entry above the tolerance real and positive, so the phase does not depend
      // on how v arose: (0.6i, 0.8) becomes (0.6, -0.8i).
      const Complex turn = std::conj(a) / m;
      for (Complex& b : v) b *= turn;
      break;
    }
  }
  return true;
}

TalvoError closure_limit_error(const std::string& detail) {
  return TalvoError::unsupported_backend(
      "matrix symmetry group exceeds the finite closure limit: " + detail +
      "; give generators of a finite group of at most " + std::to_string(kMaxOrbitGroupElements) +
      " elements (a translation and a reflection make twice the sites; a translation with the exchange of two "
      "sites makes every permutation of them)");
}

}  // namespace matrix_symmetry_detail

}  // namespace talvo
