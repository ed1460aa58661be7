/*
 * Checks the dense eigensolver entry points on small matrices whose spectra are known from
 * reference values, from the trace or by construction. Helpers build the operators, and each test
 * decomposes one and compares eigenvalues, residuals and sometimes eigenvectors with an
 * independent route: another storage format, the fallback solver, the complex routine, or one
 * operator product per eigenpair. Some comparisons allow rounding error, while others demand
 * identical bits and so also pin down determinism across thread counts and call variants. Solver
 * faults, the complex route and thread limits are switched by scoped objects, so where such an
 * object is declared decides which calls it affects.
 */
#include "solve/dense_eigensolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstring>
#include <map>
#include <optional>
#include <random>

#include "core/parallel.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator.hpp"
#include "solve/testing.hpp"

namespace talvo::solve {
namespace {

using backend::testing::PrimaryFault;
using backend::testing::ScopedPrimaryFault;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// H = sum_i S_i . S_{i+1} on a periodic ring of `sites` spins one-half with
// `up` spins up, built from explicit triplets over the ascending bit masks.
Operator heisenberg_ring(unsigned sites, unsigned up, MatrixFormat format) {
  // Keeps the masks with exactly `up` bits set, in ascending order; a mask's position in this list
  // is its row and column. For 8 sites with 4 up that is C(8,4) = 70 states. The shift needs
  // `sites` below 64, and the scan visits all 2^sites masks, so it suits small rings only.
  std::vector<std::uint64_t> states;
  for (std::uint64_t s = 0; s < (std::uint64_t{1} << sites); ++s) {
    if (static_cast<unsigned>(std::popcount(s)) == up) states.push_back(s);
  }
  // Inverse of `states`, from mask to position, needed to find the row of a flipped state.
  std::map<std::uint64_t, std::uint64_t> index;
  for (std::uint64_t k = 0; k < states.size(); ++k) index[states[k]] = k;
  std::vector<Triplet> triplets;
  for (std::uint64_t k = 0; k < states.size(); ++k) {
    const std::uint64_t s = states[k];
    double diagonal = 0.0;
    for (unsigned i = 0; i < sites; ++i) {
      // The modulo closes the ring: with 8 sites, site 7 is bonded to site 0.
      const unsigned j = (i + 1) % sites;
      const bool bi = (s >> i) & 1;
      const bool bj = (s >> j) & 1;
      // The z part of one bond gives +1/4 for parallel spins and -1/4 for antiparallel ones. An
      // alternating state on 8 sites has 8 antiparallel bonds and so a diagonal of -2.
      diagonal += bi == bj ? 0.25 : -0.25;
      if (bi != bj) {
        // Flipping both bits of an antiparallel bond swaps the two spins: 0101 with i = 0 and j =
        // 1 becomes 0110. The number of up spins is unchanged, so the new mask is in the list and
        // index.at cannot throw.
        const std::uint64_t t = s ^ ((std::uint64_t{1} << i) | (std::uint64_t{1} << j));
        // Only the entry in column k is written here. Its mirror appears when the loop reaches
        // state t, where the same bond is antiparallel again, and that makes the matrix symmetric.
        triplets.push_back({index.at(t), k, Complex(0.5, 0.0)});
      }
    }
    triplets.push_back({k, k, Complex(diagonal, 0.0)});
  }
  return Operator::from_triplets(states.size(), states.size(), std::move(triplets), format);
}

Operator diagonal(std::vector<double> values) {
  std::vector<Triplet> triplets;
  for (std::uint64_t i = 0; i < values.size(); ++i) triplets.push_back({i, i, Complex(values[i], 0.0)});
  return Operator::from_triplets(values.size(), values.size(), std::move(triplets), MatrixFormat::Csr);
}

// Runs f and hands back the TalvoError it throws, so that a test can inspect kind, message and
// payload. If nothing is thrown the test is marked failed without being aborted, and a placeholder
// error is returned to keep the caller's checks running. Exceptions of other types pass through.
template <typename F>
TalvoError error_of(F&& f) {
  try {
    f();
  } catch (const TalvoError& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return TalvoError::internal_state("no error");
}

TEST(DenseEigensolver, HeisenbergRing) {
  // The last two values are equal, a twofold level, so the list must be compared by position with
  // each copy counted.
  const double lowest[] = {-3.651093408937, -3.128419063845, -2.699628148275, -2.458738508895,
                           -2.458738508895};
  const Operator csr = heisenberg_ring(8, 4, MatrixFormat::Csr);
  ASSERT_EQ(csr.rows(), 70u);
  const Eigensystem reference = eigh_with_options(csr, true);
  ASSERT_EQ(reference.eigenvalues.size(), 70u);
  EXPECT_EQ(reference.iterations, 1u);
  EXPECT_TRUE(reference.converged);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR(reference.eigenvalues[k], lowest[k], 1e-11) << k;
  // The top of the spectrum is exact: 8 bonds, each contributing at most 1/4, give 2.
  EXPECT_NEAR(reference.eigenvalues.back(), 2.0, 1e-12);

  // Every storage format, and the fallback solver, give the same spectrum
  // with residuals at rounding level.
  for (MatrixFormat format : kAllMatrixFormats) {
    // The scope object lives for one pass of this loop, so each solve below runs under exactly one
    // fault setting. The reference above was computed before any fault was set.
    for (PrimaryFault fault : {PrimaryFault::None, PrimaryFault::Fail}) {
      ScopedPrimaryFault scope(fault);
      const Eigensystem result = eigh_with_options(csr.converted(format), false);
      EXPECT_TRUE(result.eigenvectors.empty());
      ASSERT_EQ(result.residuals.size(), 70u);
      for (std::size_t k = 0; k < 70; ++k) {
        EXPECT_NEAR(result.eigenvalues[k], reference.eigenvalues[k], 1e-12);
        EXPECT_LE(result.residuals[k], 1e-12);
      }
    }
  }

  // With two pairs, BothEnds takes one from each end of the spectrum, here the ground level and
  // the top level 2.
  EigshOptions options;
  options.target = eigsh_target::BothEnds{};
  options.eigenpairs = 2;
  options.tolerance = 1e-10;
  options.max_iterations = 1;
  options.validate(70);
  const Eigensystem ends = dense_eigsh(csr, options);
  ASSERT_EQ(ends.eigenvalues.size(), 2u);
  EXPECT_NEAR(ends.eigenvalues[0], -3.651093408937, 1e-11);
  EXPECT_NEAR(ends.eigenvalues[1], 2.0, 1e-12);
  EXPECT_EQ(ends.eigenvectors.size(), 2u);
  for (double r : ends.residuals) EXPECT_LE(r, 1e-12);

  // The Rayleigh quotients of dense_eigsh agree with the full spectrum.
  options.target = eigsh_target::SmallestAlgebraic{};
  // Tolerance and iteration limit carry over from the block above; only the target and the count
  // change.
  options.eigenpairs = 5;
  const Eigensystem low = dense_eigsh(csr, options);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR(low.eigenvalues[k], reference.eigenvalues[k], 1e-13);
}

TEST(DenseEigensolver, ComplexHermitian) {
  const std::size_t n = 24;
  std::mt19937_64 engine(17);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<Complex> m(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    // A real number assigned to a complex entry leaves the imaginary part zero, as a Hermitian
    // diagonal requires.
    m[i * n + i] = dist(engine);
    for (std::size_t j = 0; j < i; ++j) {
      m[i * n + j] = Complex(dist(engine), dist(engine));
      m[j * n + i] = std::conj(m[i * n + j]);
    }
  }
  // The trace equals the sum of the eigenvalues, which gives a check on the whole spectrum without
  // a second solver.
  double trace = 0.0;
  for (std::size_t i = 0; i < n; ++i) trace += m[i * n + i].real();
  const Operator a = Operator::from_dense(n, n, m);
  const Eigensystem result = eigh_with_options(a, true);
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    sum += result.eigenvalues[k];
    EXPECT_LE(result.residuals[k], 1e-13);
    // Recomputes the residual from the returned vector and value, so a residual stored at the
    // wrong index, or a vector paired with the wrong eigenvalue, would show up here.
    EXPECT_NEAR(residual_norm(a, result.eigenvectors[k], result.eigenvalues[k]), result.residuals[k], 1e-15);
    const RayleighQuotient q = rayleigh_value_and_residual(a, result.eigenvectors[k]);
    EXPECT_NEAR(q.value, result.eigenvalues[k], 1e-13);
  }
  EXPECT_NEAR(sum, trace, 1e-12);
  EXPECT_TRUE(std::is_sorted(result.eigenvalues.begin(), result.eigenvalues.end()));
}

// The expected lists fix the order of the answer as well as the choice. Shift 2.6 lies 0.4 from
// level 3 and 0.6 from level 2, so 3 comes first; LargestAlgebraic answers in descending order.
// Values and residuals are compared exactly, since the operator is diagonal with small integer
// entries.
TEST(DenseEigensolver, DenseEigshSelectsByTarget) {
  const Operator a = diagonal({1.0, 2.0, 3.0, 4.0});
  struct Case {
    EigshTarget target;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {eigsh_target::LargestAlgebraic{}, {4.0, 3.0}},
      {eigsh_target::SmallestAlgebraic{}, {1.0, 2.0}},
      {eigsh_target::Shift{2.6}, {3.0, 2.0}},
      {eigsh_target::BothEnds{}, {1.0, 4.0}},
  };
  for (const auto& c : cases) {
    EigshOptions options;
    options.target = c.target;
    options.eigenpairs = 2;
    const Eigensystem result = dense_eigsh(a, options);
    EXPECT_EQ(result.eigenvalues, c.expected);
    EXPECT_EQ(result.residuals, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(result.iterations, 1u);
    EXPECT_EQ(result.gram_schmidt_passes, 0u);
    EXPECT_EQ(result.second_passes, 0u);
  }
}

TEST(DenseEigensolver, EdgeCases) {
  // The empty operator is a valid input: it yields an empty, converged result with zero
  // iterations, where a non-empty dense solve reports one.
  const Eigensystem empty = eigh_with_options(Operator::from_triplets(0, 0, {}, MatrixFormat::Csr), true);
  EXPECT_TRUE(empty.eigenvalues.empty());
  EXPECT_TRUE(empty.residuals.empty());
  EXPECT_EQ(empty.iterations, 0u);
  EXPECT_TRUE(empty.converged);

  const TalvoError square =
      error_of([] { eigh_with_options(Operator::from_dense(2, 3, std::vector<Complex>(6)), true); });
  EXPECT_EQ(square.kind(), ErrorKind::DimensionMismatch);
  EXPECT_EQ(square.message(), "dimension mismatch: a square operator is required");

  // Hermiticity: |a_ij - conj(a_ji)| <= 1e-12 times the largest entry
  // modulus passes, at any scale (a non-Hermitian matrix of scale 1e-12 is
  // refused); NaN passes the test and the backend refuses it, so no NaN
  // spectrum comes back.
  struct Case {
    std::vector<Complex> m;
    std::optional<ErrorKind> error;
  };
  // Entries are row by row. With largest modulus 1 the limit is 1e-12, so a lone 1e-12 passes and
  // 2e-12 does not; with 1e8 the limit is 1e-4, between 1e-5 and 1e-3. A diagonal entry is
  // compared with its own conjugate, which doubles its imaginary part: 5e-13 counts as 1e-12 and
  // passes, 1e-12 counts as 2e-12 and fails.
  const Case cases[] = {
      {{1.0, 1e-12, 0.0, 1.0}, std::nullopt},
      {{1.0, 2e-12, 0.0, 1.0}, ErrorKind::NotHermitian},
      {{0.0, 1e-12, 0.0, 0.0}, ErrorKind::NotHermitian},
      {{1e8, 1e-5, 0.0, 1e8}, std::nullopt},
      {{1e8, 1e-3, 0.0, 1e8}, ErrorKind::NotHermitian},
      {{Complex(1.0, 5e-13), 0.0, 0.0, 1.0}, std::nullopt},
      {{Complex(1.0, 1e-12), 0.0, 0.0, 1.0}, ErrorKind::NotHermitian},
      {{1.0, Complex(0.0, 1.0), Complex(0.0, 1.0), 1.0}, ErrorKind::NotHermitian},
      {{1.0, Complex(0.0, 1.0), Complex(0.0, -1.0), 1.0}, std::nullopt},
      {{1.0, kNaN, kNaN, 1.0}, ErrorKind::UnsupportedBackend},
  };
  for (const auto& c : cases) {
    const Operator a = Operator::from_dense(2, 2, c.m);
    try {
      const Eigensystem result = eigh_with_options(a, true);
      // Reached only when the solve returns, so this line catches a case that should have been
      // refused but was not.
      EXPECT_FALSE(c.error.has_value());
      for (double value : result.eigenvalues) EXPECT_TRUE(std::isfinite(value));
    } catch (const TalvoError& error) {
      // Must stay an ASSERT: the lines below dereference the optional, which is empty for cases
      // expected to succeed.
      ASSERT_TRUE(c.error.has_value()) << error.what();
      EXPECT_EQ(error.kind(), *c.error);
      if (*c.error == ErrorKind::NotHermitian) {
        EXPECT_EQ(error.message(), "a Hermitian operator is required");
      }
    }
  }

  // Rayleigh quotient: squared norm exactly 2^-52 fails, a unit eigenvector
  // gives its eigenvalue.
  const Operator a = diagonal({1.0, -2.0});
  // The squared norm of this vector is (2^-26)^2 = 2^-52, right on the limit. The residual
  // reported with the refusal equals the vector's norm, 2^-26.
  const std::vector<Complex> tiny = {Complex(0x1p-26, 0.0), Complex(0.0, 0.0)};
  const TalvoError small = error_of([&] { rayleigh_value_and_residual(a, tiny); });
  EXPECT_EQ(small.kind(), ErrorKind::NotConverged);
  EXPECT_EQ(small.iterations(), 0u);
  EXPECT_EQ(small.residual(), 0x1p-26);
  // A unit vector along the second axis with phase i: the phase must cancel and leave the
  // eigenvalue -2 exactly.
  const RayleighQuotient q = rayleigh_value_and_residual(a, std::vector<Complex>{0.0, Complex(0.0, 1.0)});
  EXPECT_EQ(q.value, -2.0);
  EXPECT_EQ(q.residual, 0.0);
  // The vector (1, 1) is not normalised. The value is divided by the squared norm, (1 - 2) / 2 =
  // -0.5, but the residual is not: A x - q x = (1.5, -1.5), whose norm is sqrt(4.5), not 1.5.
  const RayleighQuotient mixed =
      rayleigh_value_and_residual(a, std::vector<Complex>{Complex(1.0, 0.0), Complex(1.0, 0.0)});
  EXPECT_EQ(mixed.value, -0.5);
  EXPECT_NEAR(mixed.residual, std::sqrt(1.5 * 1.5 + 1.5 * 1.5), 1e-15);
  // Here A x - 1 x = (0, -3), so the norm is exactly 3. The call after it passes a vector of
  // length 1 to a 2 x 2 operator, which must be refused.
  EXPECT_EQ(residual_norm(a, std::vector<Complex>{1.0, 1.0}, 1.0), 3.0);
  EXPECT_EQ(error_of([&] { residual_norm(a, std::vector<Complex>{1.0}, 1.0); }).kind(),
            ErrorKind::DimensionMismatch);
}

// A Hermitian n x n matrix, real symmetric unless `complex`; with `skew`
// the entries above the diagonal carry imaginary parts of 1e-13 that the
// lower triangle lacks (within the Hermitian tolerance, so the matrix stays
// real symmetric for the backend while its storage is complex).
std::vector<Complex> hermitian_matrix(std::size_t n, bool complex, bool skew, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<Complex> m(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    m[i * n + i] = Complex(dist(engine), 0.0);
    for (std::size_t j = 0; j < i; ++j) {
      m[i * n + j] = Complex(dist(engine), complex ? dist(engine) : 0.0);
      m[j * n + i] = std::conj(m[i * n + j]);
      // Index j * n + i with j < i lies above the diagonal, so the lower triangle keeps its exact
      // real values.
      if (skew) m[j * n + i] += Complex(0.0, 1e-13);
    }
  }
  return m;
}

// Stricter than ==: it tells -0 from +0 and accepts NaNs with the same bits. The size test comes
// first so that memcmp cannot read past the shorter vector.
bool bitwise_equal(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(DenseEigensolver, BlockResidualsMatchOneProductPerPair) {
  // The residuals of every eigenpair from the block products, against
  // residual_norm (one apply per pair), bit for bit: real and complex
  // storage, real and complex eigenvectors.
  struct Case {
    const char* name;
    std::vector<Complex> matrix;
    bool complex_route;
    bool real_vectors;
  };
  const std::size_t n = 150;
  const Operator ring = heisenberg_ring(10, 5, MatrixFormat::Dense);
  const std::vector<Case> cases = {
      {"real symmetric, real vectors", hermitian_matrix(n, false, false, 1), false, true},
      {"real symmetric, complex vectors", hermitian_matrix(n, false, false, 2), true, false},
      {"complex storage, real vectors", hermitian_matrix(n, false, true, 3), false, true},
      {"complex Hermitian", hermitian_matrix(n, true, false, 4), false, false},
      {"Heisenberg ring", ring.to_dense(), false, true},
  };
  for (const Case& c : cases) {
    // Recovers the dimension from the entry count, since the ring has 252 states and the random
    // matrices have 150 rows.
    const std::uint64_t dim = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(c.matrix.size())));
    const Operator a = Operator::from_dense(dim, dim, c.matrix);
    // The optional lets the complex route be switched on for some cases only. It lives until the
    // end of the iteration, so the eigh_with_options call further down takes the same route;
    // otherwise its eigenvectors, and with them the residual bits, could differ from the
    // reference.
    std::optional<backend::testing::ScopedComplexRoute> route;
    if (c.complex_route) route.emplace();
    const HermitianEigenmatrix eigen = hermitian_eigenmatrix_all(a);
    // Confirms that the case exercises the kind of eigenvectors it is named for.
    EXPECT_EQ(eigen.real, c.real_vectors) << c.name;
    std::vector<double> one_by_one(dim);
    for (std::uint64_t k = 0; k < dim; ++k) one_by_one[k] = residual_norm(a, eigen.vector(k), eigen.eigenvalues[k]);
    // The result has to be the same to the last bit for each thread count, so the split of the
    // work must not affect the rounding.
    for (std::size_t threads : {1, 3, 8}) {
      const ScopedProductThreads limit(threads);
      EXPECT_TRUE(bitwise_equal(residual_norms(a, eigen), one_by_one)) << c.name << ", " << threads << " threads";
    }
    const Eigensystem full = eigh_with_options(a, false);
    EXPECT_TRUE(bitwise_equal(full.residuals, one_by_one)) << c.name;
    // (The skewed matrix's upper imaginary parts, 1e-13 each, are part of
    // the operator but not of the decomposed lower triangle.)
    for (double r : full.residuals) EXPECT_LE(r, 1e-11) << c.name;
  }
}

TEST(DenseEigensolver, RealRouteAgreesWithTheComplexRoute) {
  // A real symmetric matrix goes through the real routine: eigenvalues
  // within 1e-12 of the complex routine's, real eigenvectors that match the
  // complex routine's (which are real too) up to the sign each routine picks
  // where the eigenvalues are simple, and the same eigenspaces where they are
  // not. (Neither routine fixes the signs; no caller relies on them.)
  const std::size_t n = 120;
  const Operator random = Operator::from_dense(n, n, hermitian_matrix(n, false, false, 7));
  const Operator ring = heisenberg_ring(10, 5, MatrixFormat::Dense);
  for (const Operator* a : {&random, &ring}) {
    const std::uint64_t dim = a->rows();
    const HermitianEigenmatrix real = hermitian_eigenmatrix_all(*a);
    // Declared outside the block so that the result outlives the route switch, which ends with the
    // block.
    HermitianEigenmatrix complex;
    {
      const backend::testing::ScopedComplexRoute route;
      complex = hermitian_eigenmatrix_all(*a);
    }
    // Without these two checks both runs might take the same route, and the comparison would prove
    // nothing.
    ASSERT_TRUE(real.real);
    ASSERT_FALSE(complex.real);
    for (std::uint64_t k = 0; k < dim; ++k) {
      EXPECT_NEAR(real.eigenvalues[k], complex.eigenvalues[k], 1e-12) << k;
    }
    for (std::uint64_t k = 0; k < dim; ++k) {
      // A level counts as simple when both neighbours are more than 1e-6 away; the first and last
      // levels have only one neighbour to check. Inside a degenerate level each routine may choose
      // a different basis, so entries are compared for simple levels only.
      const bool simple = (k == 0 || real.eigenvalues[k] - real.eigenvalues[k - 1] > 1e-6) &&
                          (k + 1 == dim || real.eigenvalues[k + 1] - real.eigenvalues[k] > 1e-6);
      // The projection of the complex routine's vector on the real routine's
      // eigenspace of the same eigenvalue keeps its whole norm.
      double kept = 0.0;
      for (std::uint64_t l = 0; l < dim; ++l) {
        // Sums the squared overlaps over all vectors of the same level, k itself included. If the
        // complex vector lies in their span the sum is 1, whatever basis was chosen. The real
        // vectors need no conjugation in the overlap.
        if (std::abs(real.eigenvalues[l] - real.eigenvalues[k]) > 1e-6) continue;
        Complex overlap(0.0, 0.0);
        for (std::uint64_t i = 0; i < dim; ++i) overlap += real.entry(i, l) * complex.entry(i, k);
        kept += std::norm(overlap);
      }
      EXPECT_NEAR(kept, 1.0, 1e-10) << k;
      double dot = 0.0;
      for (std::uint64_t i = 0; i < dim; ++i) dot += real.entry(i, k).real() * complex.entry(i, k).real();
      // Aligns the two vectors before the entrywise comparison. For a degenerate level the dot
      // product may be near zero and the sign carries no meaning, but it is not used there.
      const double sign = dot < 0.0 ? -1.0 : 1.0;
      for (std::uint64_t i = 0; i < dim; ++i) {
        EXPECT_EQ(complex.entry(i, k).imag(), 0.0);
        if (simple) {
          EXPECT_NEAR(real.entry(i, k).real(), sign * complex.entry(i, k).real(), 1e-10) << k << " " << i;
        }
      }
    }
  }
}

// Leaving out the eigenvectors may only drop them from the result: eigenvalues and residuals must
// keep the same bits. This also requires repeated decompositions of one operator to be
// reproducible.
TEST(DenseEigensolver, EigenvectorsOnlyWhenAsked) {
  const Operator a = heisenberg_ring(8, 4, MatrixFormat::Dense);
  const Eigensystem with = eigh_with_options(a, true);
  const Eigensystem without = eigh_with_options(a, false);
  EXPECT_TRUE(without.eigenvectors.empty());
  ASSERT_EQ(with.eigenvectors.size(), 70u);
  EXPECT_TRUE(bitwise_equal(with.eigenvalues, without.eigenvalues));
  EXPECT_TRUE(bitwise_equal(with.residuals, without.residuals));
  const HermitianEigensystem pairs = hermitian_eigenpairs_all(a);
  for (std::size_t k = 0; k < 70; ++k) {
    // Compares the raw bytes of all 70 components, so hermitian_eigenpairs_all must return the
    // same vectors in the same order, signs included.
    EXPECT_EQ(std::memcmp(pairs.eigenvectors[k].data(), with.eigenvectors[k].data(), 70 * sizeof(Complex)), 0);
  }
}

}  // namespace
}  // namespace talvo::solve
