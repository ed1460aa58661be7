#include "solve/lanczos_projection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "operator/operator.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/projected_exponential.hpp"
#include "test_support.hpp"

namespace talvo::solve {
namespace {

using talvo::testing::expect_error;

Operator diagonal(std::vector<Complex> entries) {
  const std::uint64_t n = entries.size();
  std::vector<Complex> values(n * n);
  for (std::uint64_t i = 0; i < n; ++i) values[i * n + i] = entries[i];
  return Operator::from_dense(n, n, std::move(values));
}

// The open chain with hopping `hop` (and its conjugate back) between
// neighbours, n sites.
Operator hopping_chain(std::uint64_t n, Complex hop = {1.0, 0.0}) {
  std::vector<Triplet> entries;
  for (std::uint64_t i = 0; i + 1 < n; ++i) {
    entries.push_back({i, i + 1, hop});
    entries.push_back({i + 1, i, std::conj(hop)});
  }
  return Operator::from_triplets(n, n, std::move(entries), MatrixFormat::Csr);
}

TEST(LanczosProjection, ZeroStartIsEmptyComplexWhateverTheShape) {
  const Operator wrong = Operator::from_dense(2, 3, std::vector<Complex>(6, {1.0, 0.0}));
  for (const std::vector<Complex>& start : {std::vector<Complex>(5), std::vector<Complex>{{1e-17, 0.0}}}) {
    const LanczosProjection p = lanczos_projection(wrong, start, 4);
    EXPECT_EQ(p.size(), 0u);
    EXPECT_FALSE(p.is_real());
    EXPECT_EQ(std::get<1>(p.basis).size(), 0u);
    EXPECT_EQ(p.initial_norm, vector_norm(start));
    EXPECT_EQ(p.residual_norm, 0.0);
    EXPECT_EQ(projected_exponential_action(p, 5, 1.0), std::vector<Complex>(5));
    EXPECT_EQ(projected_exponential_error_bound(p, 5, 1.0), 0.0);
  }
}

TEST(LanczosProjection, ArithmeticFollowsOperatorAndStart) {
  const Operator chain = hopping_chain(6);
  std::vector<Complex> start(6, {1.0, 0.0});
  EXPECT_TRUE(lanczos_projection(chain, start, 3).is_real());
  start[2] = {1.0, 1e-300};
  EXPECT_FALSE(lanczos_projection(chain, start, 3).is_real());
  start[2] = {1.0, std::nan("")};
  EXPECT_THROW(lanczos_projection(chain, start, 3), TalvoError);
  const Operator complex_chain = hopping_chain(6, {0.0, 1.0});
  EXPECT_FALSE(lanczos_projection(complex_chain, std::vector<Complex>(6, {1.0, 0.0}), 3).is_real());
}

TEST(LanczosProjection, StepLimitAndBreakdown) {
  const Operator chain = hopping_chain(5);
  std::vector<Complex> start{{1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  EXPECT_EQ(lanczos_projection(chain, start, 0).size(), 1u);
  EXPECT_EQ(lanczos_projection(chain, start, 3).size(), 3u);
  const LanczosProjection whole = lanczos_projection(chain, start, 64);
  EXPECT_EQ(whole.size(), 5u);
  // The Ritz values of the whole space are the chain's eigenvalues 2 cos(pi j / 6).
  std::vector<double> values = whole.ritz_values;
  std::sort(values.begin(), values.end());
  for (std::size_t j = 0; j < 5; ++j) {
    EXPECT_NEAR(values[j], 2.0 * std::cos(std::numbers::pi * static_cast<double>(5 - j) / 6.0), 1e-13);
  }

  const Operator identity = diagonal({{2.5, 0}, {2.5, 0}, {2.5, 0}});
  const LanczosProjection flat =
      lanczos_projection(identity, std::vector<Complex>{{1, 0}, {2, 0}, {3, 0}}, 3);
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_DOUBLE_EQ(flat.ritz_values[0], 2.5);
  EXPECT_LE(flat.residual_norm, 1e-14);
  EXPECT_EQ(projected_exponential_error_bound(flat, 3, 7.0), 0.0);
}

TEST(LanczosProjection, ComplexArithmeticTestsTheDiagonalCoefficient) {
  expect_error(
      [] {
        lanczos_projection(diagonal({{1.0, 2e-10}}), std::vector<Complex>{{1, 0}}, 1);
      },
      ErrorKind::NotHermitian);
  EXPECT_EQ(lanczos_projection(diagonal({{1.0, 5e-11}}), std::vector<Complex>{{1, 0}}, 1).size(), 1u);
  // A wrong shape is the operator's own error.
  const Operator wrong = Operator::from_dense(2, 2, std::vector<Complex>(4, {1.0, 0.0}));
  expect_error(
      [&] {
        lanczos_projection(wrong, std::vector<Complex>(3, {1.0, 0.0}), 2);
      },
      ErrorKind::DimensionMismatch);
}

TEST(ProjectedExponential, ActionIsUnitaryAndExactOnTheWholeSpace) {
  const Operator chain = hopping_chain(7);
  std::vector<Complex> start{{1, 0}, {0, 1}, {0.5, 0}, {0, 0}, {0, 0}, {0.25, -0.5}, {0, 0}};
  const LanczosProjection p = lanczos_projection(chain, start, 64);
  ASSERT_EQ(p.size(), 7u);
  // t = 0 gives the start vector back.
  const std::vector<Complex> same = projected_exponential_action(p, 7, 0.0);
  for (std::size_t r = 0; r < 7; ++r) EXPECT_NEAR(std::abs(same[r] - start[r]), 0.0, 1e-14);
  // exp(-i t H) exp(i t H) = 1 via a second projection.
  const std::vector<Complex> forward = projected_exponential_action(p, 7, 1.7);
  EXPECT_NEAR(vector_norm(forward), p.initial_norm, 1e-14);
  const std::vector<Complex> back =
      projected_exponential_action(lanczos_projection(chain, forward, 64), 7, -1.7);
  for (std::size_t r = 0; r < 7; ++r) EXPECT_NEAR(std::abs(back[r] - start[r]), 0.0, 1e-13);
  EXPECT_EQ(projected_exponential_error_bound(p, 7, 3.0), 0.0);
}

// The Simpson estimate with a given number of intervals for a two-pair
// projection with weights w0, w1 and Ritz values 0 and sigma.
double simpson(double w0, double w1, double sigma, double beta, double t, int intervals) {
  double sum = 0.0;
  for (int p = 0; p <= intervals; ++p) {
    const double s = p * t / intervals;
    const double f = std::abs(w0 + w1 * std::exp(Complex(0.0, -sigma * s)));
    sum += (p == 0 || p == intervals ? 1.0 : (p % 2 == 1 ? 4.0 : 2.0)) * f;
  }
  return 1.25 * beta * (std::fabs(t) / intervals) * sum / 3.0;
}

TEST(ProjectedExponential, BoundSamplesMoreAsThePhaseGrows) {
  // T = [[a, b], [b, -a]] style data: eigenvalues 0 and sigma with the
  // rotation by 0.6 as eigenvectors.
  const double c = 0.8;
  const double s = 0.6;
  LanczosProjection p;
  KrylovBlock<double> basis(4, 2);
  basis.push_back(std::vector<double>{1, 0, 0, 0});
  basis.push_back(std::vector<double>{0, 1, 0, 0});
  p.basis = std::move(basis);
  const double sigma = 3.0;
  p.ritz_values = {0.0, sigma};
  p.ritz_vectors = {c, s, -s, c};
  p.first_components = {c, -s};
  p.edge_weights = {c * s, -s * c};
  p.initial_norm = 1.0;
  p.residual_norm = 0.5;
  const double w0 = c * s;
  const double w1 = -s * c;
  struct Case {
    double phase_periods;  // sigma |t| / pi
    int intervals;
  };
  for (const Case& k : {Case{0.0, 16}, Case{0.3, 20}, Case{10.2, 60}, Case{59.5, 256}, Case{60.0, 256}}) {
    const double t = k.phase_periods * std::numbers::pi / sigma;
    if (t == 0.0) {
      EXPECT_EQ(projected_exponential_error_bound(p, 4, t), 0.0);
      continue;
    }
    const double expected = simpson(w0, w1, sigma, 0.5, t, k.intervals);
    EXPECT_NEAR(projected_exponential_error_bound(p, 4, t), expected, 1e-15 * expected) << k.phase_periods;
    EXPECT_EQ(projected_exponential_error_bound(p, 4, -t), projected_exponential_error_bound(p, 4, t));
  }
  // Past 60 half periods the samples cannot resolve the integrand: the
  // bound is |t| times the integrand's largest value, 1.25 beta nu
  // (|w0| + |w1|) |t|, which no Simpson estimate exceeds.
  for (const double periods : {60.5, 1000.0}) {
    const double t = periods * std::numbers::pi / sigma;
    const double crude = 1.25 * 0.5 * (std::fabs(w0) + std::fabs(w1)) * t;
    EXPECT_DOUBLE_EQ(projected_exponential_error_bound(p, 4, t), crude) << periods;
    EXPECT_DOUBLE_EQ(projected_exponential_error_bound(p, 4, -t), crude) << periods;
    EXPECT_GE(crude, simpson(w0, w1, sigma, 0.5, t, 256)) << periods;
  }
  // Times near the overflow range give a finite bound or +inf, never NaN.
  for (const double t : {1e300, 1e308, -1e308})
    EXPECT_FALSE(std::isnan(projected_exponential_error_bound(p, 4, t)));
  // A neighbouring interval count gives a different estimate, so the checks
  // above pin the count.
  const double t = 10.2 * std::numbers::pi / sigma;
  EXPECT_GT(std::fabs(simpson(w0, w1, sigma, 0.5, t, 64) - simpson(w0, w1, sigma, 0.5, t, 60)), 1e-12);
  // Whole space, breakdown and t = 0 give 0; a tiny step, which an
  // operator of large scale turns through a real phase, gets its own small
  // bound (the integrand starts at 0 and grows like s).
  EXPECT_EQ(projected_exponential_error_bound(p, 2, 1.0), 0.0);
  EXPECT_EQ(projected_exponential_error_bound(p, 4, 0.0), 0.0);
  EXPECT_GT(projected_exponential_error_bound(p, 4, 1e-16), 0.0);
  EXPECT_LT(projected_exponential_error_bound(p, 4, 1e-16), 1e-31);
  p.residual_norm = 1e-14;
  EXPECT_EQ(projected_exponential_error_bound(p, 4, 1.0), 0.0);
}

}  // namespace
}  // namespace talvo::solve
