#include "solve/lanczos_iter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "error/talvo_error.hpp"
#include "operator/operator.hpp"

namespace talvo::solve {
namespace {

Operator diagonal(const std::vector<Complex>& values) {
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < values.size(); ++i) t.push_back({i, i, values[i]});
  return Operator::from_triplets(values.size(), values.size(), std::move(t), MatrixFormat::Csr);
}

std::vector<Complex> uniform(std::size_t n) {
  return std::vector<Complex>(n, Complex(1.0 / std::sqrt(double(n)), 0.0));
}

std::vector<Complex> unit(std::size_t n, std::size_t i) {
  std::vector<Complex> v(n);
  v[i] = 1.0;
  return v;
}

std::vector<Complex> counting(std::size_t n) {
  std::vector<Complex> v;
  for (std::size_t i = 0; i < n; ++i) v.emplace_back(double(i + 1), 0.0);
  return v;
}

struct IterCase {
  std::string name;
  std::vector<Complex> diagonal;
  std::vector<Complex> start;
  std::uint64_t dimension;
  double tolerance;
  // Vectors yielded before the end, or before the error when one is expected.
  std::size_t vectors;
  bool not_hermitian = false;
};

TEST(LanczosIter, StepsBreakdownLimitsAndHermitianTest) {
  const std::vector<IterCase> cases = {
      {"dimension one", counting(3), uniform(3), 1, 1e-12, 1},
      // Three distinct eigenvalues: the residual vanishes at step 2.
      {"breakdown at step two", {1.0, 1.0, 2.0, 3.0}, uniform(4), 10, 1e-10, 3},
      {"eigenvector start", counting(3), unit(3, 1), 50, 1e-13, 1},
      // Tolerance 1e-9 raises the Hermitian test to 1e-9 ...
      {"imaginary 2e-10 under tolerance 1e-9", {Complex(1.0, 2e-10), 2.0}, unit(2, 0), 5, 1e-9, 1},
      {"imaginary 1.5e-9 under tolerance 1e-9", {Complex(1.0, 1.5e-9), 2.0}, unit(2, 0), 5, 1e-9, 0, true},
      // ... while a tolerance below 1e-10 keeps it at 1e-10.
      {"imaginary 5e-11 under tolerance 1e-13", {Complex(1.0, 5e-11), 2.0}, unit(2, 0), 5, 1e-13, 1},
      {"imaginary 2e-10 under tolerance 1e-13", {Complex(1.0, 2e-10), 2.0}, unit(2, 0), 5, 1e-13, 0, true},
      // A dimension far beyond n with a subnormal tolerance stops after n steps.
      {"dimension 1e12 on n = 10", counting(10), uniform(10), 1000000000000ULL, 5e-324, 10},
  };
  for (const IterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Operator a = diagonal(c.diagonal);
    LanczosIter iter(a, c.start, c.dimension, c.tolerance);
    std::vector<LanczosVector> steps;
    bool failed = false;
    try {
      while (auto step = iter.next()) steps.push_back(std::move(*step));
    } catch (const TalvoError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::NotHermitian);
      failed = true;
    }
    EXPECT_EQ(failed, c.not_hermitian);
    ASSERT_EQ(steps.size(), c.vectors);
    EXPECT_FALSE(iter.next().has_value());
    EXPECT_EQ(iter.finished(), c.not_hermitian);
    for (std::size_t j = 0; j < steps.size(); ++j) {
      EXPECT_EQ(steps[j].index, j);
      EXPECT_EQ(steps[j].vector, std::vector<Complex>(iter.basis()[j].begin(), iter.basis()[j].end()));
    }
    // The iteration ends early only at a breakdown.
    if (!c.not_hermitian && steps.size() < std::min<std::uint64_t>(c.dimension, c.start.size())) {
      EXPECT_LE(steps.back().beta, c.tolerance);
    }
  }
}

TEST(LanczosIter, CoefficientsOfTheRecurrence) {
  // diag(1, 2, 3) from the uniform vector: alpha_0 = 2 and the residual
  // (-1, 0, 1)/sqrt(3) has norm sqrt(2/3); T must have A's eigenvalues.
  const Operator a = diagonal(counting(3));
  LanczosIter iter(a, uniform(3), 3, 1e-12);
  std::vector<LanczosVector> steps;
  while (auto step = iter.next()) steps.push_back(std::move(*step));
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_NEAR(steps[0].alpha, 2.0, 1e-15);
  EXPECT_NEAR(steps[0].beta, std::sqrt(2.0 / 3.0), 1e-15);
  // Trace and Frobenius norm of T equal those of A (6 and 14).
  const double trace = steps[0].alpha + steps[1].alpha + steps[2].alpha;
  double frobenius = 2.0 * (steps[0].beta * steps[0].beta + steps[1].beta * steps[1].beta);
  for (const LanczosVector& s : steps) frobenius += s.alpha * s.alpha;
  EXPECT_NEAR(trace, 6.0, 1e-13);
  EXPECT_NEAR(frobenius, 14.0, 1e-13);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(std::abs(workflow::state_inner(steps[i].vector, steps[j].vector)), i == j ? 1.0 : 0.0,
                  1e-14);
    }
  }
}

// The Hermitian test reads the reorthogonalisation overlaps, so a real
// non-symmetric operator is refused from a real start (where every
// diagonal coefficient is real); and the run is the same for s A at every
// s, its breakdown judged against the operator's scale.
TEST(LanczosIter, OverlapsRefuseNonHermitianAndScaleLeavesTheRunAlone) {
  const Operator skew = Operator::from_triplets(
      3, 3, {{0, 0, 1.0}, {0, 1, 2.0}, {1, 1, -1.0}, {1, 2, 1.0}, {2, 0, 0.5}, {2, 2, 0.3}}, MatrixFormat::Csr);
  const double r = 1.0 / std::sqrt(1.0 + 0.49 + 0.16);
  LanczosIter refused(skew, {r, 0.7 * r, -0.4 * r}, 3, 1e-13);
  EXPECT_THROW(
      {
        while (refused.next()) {
        }
      },
      TalvoError);
  EXPECT_TRUE(refused.finished());

  const double e = 1e-6 / std::sqrt(1.0 + 1e-12);
  for (const double s : {1e-10, 1e-3, 1.0, 1e8}) {
    SCOPED_TRACE(s);
    const Operator a = diagonal({0.0, s});
    for (const double scale : {0.0, s}) {
      LanczosIter iter(a, {1.0 / std::sqrt(1.0 + 1e-12), e}, 5, 1e-13, scale);
      std::vector<double> alphas;
      while (auto step = iter.next()) alphas.push_back(step->alpha / s);
      ASSERT_EQ(alphas.size(), 2u);
      EXPECT_NEAR(alphas[0] + alphas[1], 1.0, 1e-12);
    }
  }
}

TEST(LanczosIter, OperatorErrorsFinishTheIterator) {
  const Operator a = diagonal(counting(3));
  LanczosIter iter(a, uniform(2), 5, 1e-12);
  EXPECT_THROW(iter.next(), TalvoError);
  EXPECT_TRUE(iter.finished());
  EXPECT_FALSE(iter.next().has_value());
  EXPECT_TRUE(iter.basis().empty());
}

}  // namespace
}  // namespace talvo::solve
