/*
 * Checks the Lanczos decomposition, its Ritz pairs and the exponentials built from them against
 * dense results and hand-computed numbers. A run of lanczos_ritz gives an orthonormal basis, the
 * tridiagonal coefficients and that matrix's eigenpairs; linear_combination and exponential_action
 * then turn coefficients on the basis back into full vectors. Two tests read the
 * heisenberg_lanczos() fixture through a const reference, so the one that needs another start
 * vector copies it and runs again. Refusals are checked by error kind and often by message too,
 * which makes the wording and the order of the checks part of the contract.
 */
#include "solve/lanczos_ritz.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "backend/dense_backend.hpp"
#include "error/talvo_error.hpp"
#include "solve/heisenberg_lanczos.hpp"
#include "solve/workflow.hpp"
#include "test_support.hpp"

namespace talvo::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Operator diagonal(const std::vector<double>& values) {
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < values.size(); ++i) t.push_back({i, i, {values[i], 0.0}});
  return Operator::from_triplets(values.size(), values.size(), std::move(t), MatrixFormat::Csr);
}

// Euclidean norm of a - b. The loop runs over a's length, so b must be at least as long; against a
// zero vector it gives the norm of a.
double distance(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::norm(a[i] - b[i]);
  return std::sqrt(sum);
}

TEST(LanczosRitz, OptionsValidation) {
  const std::string text = "invalid options: Lanczos dimension and tolerance must be positive";
  // Each suffix lists the offending fields with their values. The last case breaks both rules and
  // fixes their order: dimension first, then tolerance.
  const std::vector<std::pair<solve::LanczosOptions, std::string>> cases{
      {{0, 1e-10}, ": krylov_dimension is 0"}, {{5, 0.0}, ": tolerance is 0"},
      {{5, -1e-10}, ": tolerance is -1e-10"},  {{5, kNaN}, ": tolerance is nan"},
      {{5, kInf}, ": tolerance is inf"},       {{0, -1.0}, ": krylov_dimension is 0, tolerance is -1"}};
  for (const auto& c : cases) {
    expect_error([&] { c.first.validate(); }, ErrorKind::InvalidOptions, text + c.second);
  }
  // The smallest positive subnormal double still passes, so the rule is strictly "greater than
  // zero" with no practical floor.
  EXPECT_NO_THROW((solve::LanczosOptions{1, 4.9406564584124654e-324}.validate()));
}

TEST(LanczosRitz, ErrorsInTheirOrder) {
  const Operator a = diagonal({1.0, 2.0, 3.0});
  // Wrong length and all zeros at once: together with a dimension of 0 the call breaks three
  // rules, so the error that surfaces shows which check runs first.
  const std::vector<Complex> short_zero(2);
  // Options before the shape, the shape before the start vector.
  expect_error([&] { solve::lanczos_ritz(a, short_zero, {0, 1e-10}); }, ErrorKind::InvalidOptions);
  expect_error(
      [&] {
        solve::lanczos_ritz(a, short_zero, {3, 1e-10});
      },
      ErrorKind::DimensionMismatch, "dimension mismatch: Lanczos operator and initial vector do not match");
  // A start of any finite nonzero norm is accepted; the refusals name
  // their cause.
  const struct {
    std::vector<Complex> start;
    const char* message;
  } refused[] = {
      {{0.0, 0.0, 0.0}, "invalid options: Lanczos start vector must be nonzero"},
      {{kInf, 0.0, 0.0}, "invalid options: Lanczos start vector must have finite entries"},
      {{1.5e308, 1.5e308, 0.0}, "invalid options: Lanczos start vector norm exceeds the double range"},
  };
  for (const auto& r : refused) {
    expect_error([&] { solve::lanczos_ritz(a, r.start, {3, 1e-10}); }, ErrorKind::InvalidOptions, r.message);
  }
  // The squares of 1e-300 underflow to zero and those of 1e300 overflow, so a plain sum of squares
  // would lose both norms. Dividing by entry * sqrt(3) makes the check relative.
  for (const double entry : {1e-300, 1e-17, 1e300}) {
    const auto d = solve::lanczos_ritz(a, std::vector<Complex>{entry, entry, entry}, {3, 1e-10});
    EXPECT_EQ(d.ritz_values.size(), 3u);
    EXPECT_NEAR(d.decomposition.initial_norm / (entry * std::sqrt(3.0)), 1.0, 1e-15);
  }
  // A non-Hermitian diagonal: the collected steps are dropped.
  const Operator skew =
      Operator::from_triplets(2, 2, {{0, 0, {1.0, 1e-6}}, {1, 1, {2.0, 0.0}}}, MatrixFormat::Csr);
  // The start weights both diagonal entries equally, so the first coefficient is their mean, 1.5 +
  // 5e-7i, whose imaginary part is far above the tolerance of 1e-10.
  expect_error(
      [&] {
        solve::lanczos_ritz(skew, std::vector<Complex>{1.0, 1.0}, {2, 1e-10});
      },
      ErrorKind::NotHermitian);
}

TEST(LanczosRitz, HeisenbergRingToBreakdown) {
  const HeisenbergLanczos& f = heisenberg_lanczos();
  const solve::LanczosRitzDecomposition& r = f.ritz;
  const std::size_t m = r.ritz_values.size();
  ASSERT_LT(m, 70u);  // the seeded vector reaches only part of the sector
  EXPECT_NEAR(r.ritz_values.front(), -3.651093408937, 1e-10);
  EXPECT_EQ(r.decomposition.alphas.size(), m);
  // m basis vectors have only m - 1 couplings between neighbours; the residual norm of the last
  // step is not among the betas.
  EXPECT_EQ(r.decomposition.betas.size(), m - 1);
  EXPECT_NEAR(r.decomposition.initial_norm, 1.0, 1e-15);
  for (std::size_t k = 1; k < m; ++k) EXPECT_LE(r.ritz_values[k - 1], r.ritz_values[k]);
  // Q^H H Q is the tridiagonal matrix, and the basis is orthonormal.
  const solve::KrylovBlock<Complex>& q = r.decomposition.basis;
  // One buffer serves every column j, so the checks rely on apply overwriting its previous
  // contents.
  std::vector<Complex> hq(70);
  for (std::size_t j = 0; j < m; ++j) {
    f.h.apply(q[j], hq);
    for (std::size_t i = 0; i < m; ++i) {
      // betas[i] couples basis vectors i and i + 1, so both (2, 3) and (3, 2) read betas[2].
      // Entries further from the diagonal must vanish.
      const double t = i == j       ? r.decomposition.alphas[i]
                       : i + 1 == j ? r.decomposition.betas[i]
                       : j + 1 == i ? r.decomposition.betas[j]
                                    : 0.0;
      // The difference is taken before the absolute value, so a wrong sign or a stray imaginary
      // part fails too.
      EXPECT_NEAR(std::abs(workflow::state_inner(q[i], hq) - t), 0.0, 1e-10) << i << "," << j;
      EXPECT_NEAR(std::abs(workflow::state_inner(q[i], q[j])), i == j ? 1.0 : 0.0, 1e-13) << i << "," << j;
    }
  }
  // Each Ritz vector is a unit eigenvector of T.
  for (std::size_t k = 0; k < m; ++k) {
    const std::vector<double>& s = r.ritz_vectors[k];
    double norm = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      // Row i of T times s. The first and last rows have one neighbour each, and the guards keep
      // the index inside the m - 1 betas.
      double ts = r.decomposition.alphas[i] * s[i];
      if (i > 0) ts += r.decomposition.betas[i - 1] * s[i - 1];
      if (i + 1 < m) ts += r.decomposition.betas[i] * s[i + 1];
      EXPECT_NEAR(ts, r.ritz_values[k] * s[i], 1e-10);
      norm += s[i] * s[i];
    }
    EXPECT_NEAR(norm, 1.0, 1e-12);
  }
}

// A shift of the whole spectrum leaves the Krylov space alone: diag(c + 1,
// ..., c + 4) and a random Hermitian matrix plus c I run to the whole space
// (no breakdown decided by the shift's rounding) and answer their Ritz
// values and exp(-i t A) v against the dense truth, within the rounding
// that the doubles of A's entries carry at c (about 2^-52 c).
TEST(LanczosRitz, ShiftedSpectraKeepTheirKrylovSpace) {
  std::uint64_t seed = 99;
  const auto draw = [&] {
    // The unsigned product wraps modulo 2^64, which is well defined, and the fixed seed repeats
    // the same sequence on each run.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits scaled by 2^-53 lie in [0, 1), so the result lies in [-0.5, 0.5).
    return static_cast<double>(seed >> 11) * 0x1p-53 - 0.5;
  };
  const std::size_t n = 6;
  std::vector<Complex> r(n * n);
  for (std::size_t a = 0; a < n; ++a) {
    r[a * n + a] = 3.0 * draw();
    for (std::size_t b = a + 1; b < n; ++b) {
      r[a * n + b] = Complex(draw(), draw());
      r[b * n + a] = std::conj(r[a * n + b]);
    }
  }
  std::vector<Complex> start(n);
  for (Complex& x : start) x = Complex(draw(), draw());
  const double t = 0.8;
  for (const double c : {0.0, 1e6, 2e13, 1e15}) {
    SCOPED_TRACE(c);
    std::vector<Complex> random = r;
    // At c = 1e15 neighbouring doubles are 0.125 apart, so this sum rounds the entry to that grid.
    // The reference must therefore come from the stored matrix and not from r.
    for (std::size_t a = 0; a < n; ++a) random[a * n + a] += c;
    const struct {
      Operator op;
      std::size_t size;
    } cases[] = {{diagonal({c + 1, c + 2, c + 3, c + 4}), 4}, {Operator::from_dense(n, n, random), n}};
    for (const auto& k : cases) {
      const std::size_t m = k.size;
      const std::vector<Complex> v(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(m));
      // The truth: the stored matrix less c I (exact), decomposed densely.
      const std::vector<Complex> dense = materialize_dense(k.op);
      std::vector<Complex> unshifted = dense;
      for (std::size_t a = 0; a < m; ++a) unshifted[a * m + a] -= c;
      const HermitianEigensystem eigen = backend::hermitian_eigenpairs(unshifted, m);
      std::vector<Complex> exact(m);
      // Expands v in the eigenvectors: each overlap is conj(e_j) . v, and the terms phase *
      // overlap * e_j add up to the exact action.
      for (std::size_t j = 0; j < m; ++j) {
        Complex overlap = 0.0;
        for (std::size_t a = 0; a < m; ++a) overlap += std::conj(eigen.eigenvectors[j][a]) * v[a];
        // The phase is split into two factors because forming eigenvalue + c first would round
        // away the eigenvalue's low digits when c is large.
        const Complex phase =
            std::exp(Complex(0.0, -t * eigen.eigenvalues[j])) * std::exp(Complex(0.0, -t * c));
        for (std::size_t a = 0; a < m; ++a) exact[a] += phase * overlap * eigen.eigenvectors[j][a];
      }
      // Twice the 2^-52 c carried by the entries, plus a floor for small c: about 0.44 at c = 1e15
      // and about 1e-12 at c = 0.
      const double rounding = 0x1p-51 * (c + 4.0) + 1e-12;
      const solve::LanczosRitzDecomposition d =
          solve::lanczos_ritz(k.op, v, {m, 1e-13, k.op.largest_entry()});
      // A premature breakdown would leave fewer than m values; stopping here also keeps the
      // indexing below in range.
      ASSERT_EQ(d.ritz_values.size(), m);
      for (std::size_t j = 0; j < m; ++j)
        EXPECT_NEAR(d.ritz_values[j], eigen.eigenvalues[j] + c, rounding) << j;
      // An eigenvalue error d turns a phase by t * d, so the allowed error is t * rounding times
      // the norm of v, which is its distance from a zero vector.
      EXPECT_LT(distance(d.exponential_action(Complex(0.0, -t)), exact),
                t * rounding * distance(v, std::vector<Complex>(m)) + 1e-12);
    }
  }
}

// Images whose squares overflow are taken at order one: entries near 1e200
// answer their Ritz values; a norm of A q beyond the doubles is refused.
TEST(LanczosRitz, LargeImagesRunAndOverflowingOnesAreRefused) {
  const Operator big = diagonal({1e200, 2e200, 3e200});
  const std::vector<Complex> ones(3, 1.0);
  const solve::LanczosRitzDecomposition d = solve::lanczos_ritz(big, ones, {3, 1e-13, big.largest_entry()});
  ASSERT_EQ(d.ritz_values.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(d.ritz_values[j] / 1e200, j + 1.0, 1e-14);
  // With q = (1, 1, 1)/sqrt(3) each component of A q is sqrt(3) * 1e308, about 1.73e308 and still
  // finite, but their norm is 3e308. Only the norm overflows, so looking for infinite entries
  // would miss it.
  const Operator beyond = Operator::from_dense(3, 3, std::vector<Complex>(9, 1e308));
  expect_error(
      [&] {
        solve::lanczos_ritz(beyond, ones, {3, 1e-13, beyond.largest_entry()});
      },
      ErrorKind::InvalidOptions,
      "invalid options: Lanczos image overflowed: the norm of A q is beyond the double range; rescale the "
      "operator");
}

TEST(LanczosRitz, CombinationsAndExponentials) {
  const HeisenbergLanczos& f = heisenberg_lanczos();
  // A start vector of norm 3: its decomposition reproduces it and exp(zH) v.
  std::vector<Complex> v = f.q0;
  for (Complex& x : v) x *= 3.0;
  const solve::LanczosRitzDecomposition r = solve::lanczos_ritz(f.h, v, {70, 1e-10});
  const std::size_t m = r.ritz_values.size();
  EXPECT_NEAR(r.decomposition.initial_norm, 3.0, 1e-14);

  std::vector<Complex> e0(m);
  e0[0] = 1.0;
  // The first basis vector is the normalised start, so the result is q0 and not v:
  // linear_combination leaves out the initial norm, while exponential_action puts it back.
  EXPECT_LT(distance(r.linear_combination(e0), f.q0), 1e-14);
  EXPECT_LT(distance(r.exponential_action(0.0), v), 1e-12);
  EXPECT_LT(distance(r.exponential_action({0.0, -2.0}), f.exact_exponential({0.0, -2.0}, v)), 1e-9);
  EXPECT_LT(distance(r.exponential_action(-0.7), f.exact_exponential(-0.7, v)), 1e-9);

  const std::string counts = "dimension mismatch: basis and coefficient counts must be equal and nonzero";
  expect_error([&] { r.linear_combination(std::vector<Complex>(m - 1)); }, ErrorKind::DimensionMismatch,
               counts);
  const std::vector<std::vector<Complex>> ragged = {{1.0, 2.0}, {3.0}};
  expect_error(
      [&] {
        solve::linear_combination_qt(ragged, std::vector<Complex>{1.0, 1.0});
      },
      ErrorKind::DimensionMismatch,
      "dimension mismatch: linear-combination basis vectors must have equal lengths");
  // Here the two counts agree, at zero, and the call is still refused.
  expect_error([&] { solve::linear_combination_qt(std::vector<std::vector<Complex>>{}, {}); },
               ErrorKind::DimensionMismatch, counts);
  const std::vector<std::vector<Complex>> pair = {{1.0, 2.0}, {Complex(0.0, 1.0), 0.0}};
  // 2 * (1, 2) + i * (i, 0) = (2 - 1, 4) = (1, 4). Conjugating the coefficients would give 3 in
  // the first entry.
  EXPECT_EQ(solve::linear_combination_qt(pair, std::vector<Complex>{2.0, Complex(0.0, 1.0)}),
            (std::vector<Complex>{1.0, 4.0}));

  const std::string infinite = "invalid options: Lanczos exponential coefficient must be finite";
  expect_error([&] { r.exponential_action({kInf, 0.0}); }, ErrorKind::InvalidOptions, infinite);
  expect_error([&] { r.exponential_action({0.0, kNaN}); }, ErrorKind::InvalidOptions, infinite);
}

TEST(LanczosRitz, ExponentialFailures) {
  // diag(-1, 1): exp(1000) overflows.
  const solve::LanczosRitzDecomposition r =
      solve::lanczos_ritz(diagonal({-1.0, 1.0}), std::vector<Complex>{1.0, 1.0}, {2, 1e-12});
  ASSERT_EQ(r.ritz_values.size(), 2u);
  EXPECT_NEAR(r.ritz_values[0], -1.0, 1e-15);
  // The Ritz value -1 times the coefficient -1000 gives exp(1000), while a double overflows just
  // above exp(709).
  expect_error([&] { r.exponential_action(-1000.0); }, ErrorKind::InvalidOptions,
               "invalid options: Lanczos exponential overflowed");

  const std::string inconsistent = "internal state error: Lanczos Ritz eigensystem is inconsistent";
  // The cases are an empty eigensystem, two values with one vector, and two vectors of unequal
  // length.
  for (const auto& [values, vectors] :
       std::vector<std::pair<std::vector<double>, std::vector<std::vector<double>>>>{
           {{}, {}}, {{1.0, 2.0}, {{1.0, 0.0}}}, {{1.0, 2.0}, {{1.0, 0.0}, {1.0}}}}) {
    // A fresh copy for each case changes only the eigensystem; the two-vector basis stays intact,
    // so the error can come only from the pairs.
    solve::LanczosRitzDecomposition broken = r;
    broken.ritz_values = values;
    broken.ritz_vectors = vectors;
    expect_error([&] { broken.exponential_action(1.0); }, ErrorKind::InternalState, inconsistent);
  }
  // A consistent eigensystem of another size than the basis fails in the
  // combination.
  solve::LanczosRitzDecomposition smaller = r;
  // One value with a vector of length one passes the consistency check, but then yields a single
  // coefficient for a basis of two vectors.
  smaller.ritz_values = {1.0};
  smaller.ritz_vectors = {{1.0}};
  expect_error([&] { smaller.exponential_action(1.0); }, ErrorKind::DimensionMismatch);
}

}  // namespace
}  // namespace talvo::testing
