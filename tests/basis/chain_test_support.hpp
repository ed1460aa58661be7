#pragma once

#include <complex>
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "basis/basis.hpp"
#include "error/talvo_error.hpp"
#include "test_support.hpp"

namespace talvo::testing {

inline void expect_complex_near(Complex actual, Complex expected, double tol = 1e-12) {
  EXPECT_NEAR(actual.real(), expected.real(), tol);
  EXPECT_NEAR(actual.imag(), expected.imag(), tol);
}

// One term on one state and the single image it should give (none when the
// term annihilates the state).
struct TermCase {
  PackedState state;
  const char* text;
  std::vector<std::uint64_t> sites;
  std::optional<Transition<PackedState>> expected;
};

template <typename Basis, std::size_t N>
void expect_term_images(const Basis& basis, const TermCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto image = basis.apply_local(c.state, c.text, Sites(c.sites));
    ASSERT_EQ(image.has_value(), c.expected.has_value());
    if (!image) continue;
    EXPECT_EQ(image->state, c.expected->state);
    expect_complex_near(image->amplitude, c.expected->amplitude);
  }
}

// One operator term of a test Hamiltonian.
struct Term {
  std::string text;
  std::vector<std::uint64_t> sites;
  Complex coefficient;
};

// (+- + -+)/2 + zz on every bond of a ring of spins one-half.
inline std::vector<Term> heisenberg_ring_terms(std::uint64_t sites) {
  std::vector<Term> terms;
  for (std::uint64_t i = 0; i < sites; ++i) {
    const std::uint64_t j = (i + 1) % sites;
    terms.push_back({"+-", {i, j}, Complex(0.5, 0.0)});
    terms.push_back({"-+", {i, j}, Complex(0.5, 0.0)});
    terms.push_back({"zz", {i, j}, Complex(1.0, 0.0)});
  }
  return terms;
}

// The dense matrix (row-major) of a sum of terms on a basis, assembled the way
// the operator builder does it: unreduced visits mapped by index_transition.
template <typename B>
std::vector<Complex> assemble(const B& basis, const std::vector<Term>& terms) {
  const std::uint64_t n = basis.len();
  std::vector<Complex> h(n * n);
  for (std::uint64_t col = 0; col < n; ++col) {
    const PackedState source = basis.state(col);
    const std::uint64_t orbit = basis.transition_orbit_size(source);
    for (const Term& term : terms) {
      basis.visit_local_unreduced_transitions(
          source, term.text, Sites(term.sites), [&](const PackedState& t, Complex a) {
            auto target = basis.index_transition(t, orbit);
            if (target) h[target->index * n + col] += term.coefficient * a * target->factor;
          });
    }
  }
  return h;
}

inline double max_hermiticity_defect(const std::vector<Complex>& h, std::size_t n) {
  double defect = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      defect = std::max(defect, std::abs(h[i * n + j] - std::conj(h[j * n + i])));
  return defect;
}

// Eigenvalues (ascending) of a Hermitian matrix.
inline std::vector<double> eigenvalues(std::vector<Complex> h, std::size_t n) {
  std::vector<double> w(n);
  if (n == 0) return w;
  const lapack_int info = LAPACKE_zheev(LAPACK_ROW_MAJOR, 'N', 'L', static_cast<lapack_int>(n), h.data(),
                                        static_cast<lapack_int>(n), w.data());
  EXPECT_EQ(info, 0);
  return w;
}

}  // namespace talvo::testing
