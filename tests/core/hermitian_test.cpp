#include "core/hermitian.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "basis/spin_basis.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "operator/model_terms.hpp"
#include "operator/operator_builder.hpp"
#include "solve/dense_eigensolver.hpp"

namespace talvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(HermitianTest, RelativeBoundWithAFloorOfOne) {
  const struct {
    Complex v;
    Complex m;
    bool within;
  } cases[] = {
      {{0.0, 0.0}, {0.0, 0.0}, true},
      {{1e-12, 0.0}, {0.0, 0.0}, true},     // d = 1e-12 is not above the bound
      {{2e-12, 0.0}, {0.0, 0.0}, false},    // small entries: the bound is 1e-12
      {{0.0, 1e-12}, {0.0, 1e-12}, false},  // a diagonal entry: d = 2e-12
      {{0.0, 5e-13}, {0.0, 5e-13}, true},
      {{1.0, 2.0}, {1.0, -2.0}, true},                 // exactly conjugate
      {{1e6, 0.0}, {1e6 * (1.0 + 4e-13), 0.0}, true},  // d = 4e-7 within 1e-12 x 1e6
      {{1e6, 0.0}, {1e6 * (1.0 + 4e-12), 0.0}, false},
      {{0.0, 3e8}, {0.0, -3e8 * (1.0 + 5e-13)}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hermitian_pair_within(c.v, c.m, kHermitianTolerance), c.within) << c.v << " " << c.m;
    EXPECT_EQ(hermitian_pair_within(c.m, c.v, kHermitianTolerance), c.within) << "symmetric";
    EXPECT_EQ(hermitian_pair_breaks(c.v, c.m, kHermitianTolerance), !c.within);
  }
  // A comparison that is not a number neither passes nor breaks.
  EXPECT_FALSE(hermitian_pair_within({kNaN, 0.0}, {1.0, 0.0}, kHermitianTolerance));
  EXPECT_FALSE(hermitian_pair_breaks({kNaN, 0.0}, {1.0, 0.0}, kHermitianTolerance));
  EXPECT_FALSE(hermitian_pair_within({1.0, 0.0}, {1.0, 0.0}, kNaN));
}

TEST(HermitianTest, OperatorTestIsRelativeToTheOperatorsScale) {
  // (entry, mirror, scale): a residue of the entries' rounding passes at any
  // coupling, a real asymmetry fails at any coupling.
  const struct {
    Complex v;
    Complex m;
    double scale;
    bool within;
  } cases[] = {
      {{0.0, 1.2e-12}, {0.0, 0.0}, 1e4, true},    // rounding residue of a 1e4 sector matrix
      {{0.0, 1.2e-4}, {0.0, 0.0}, 1e12, true},
      {{0.0, 1e-12}, {0.0, 0.0}, 1e-12, false},   // a non-Hermitian operator of scale 1e-12
      {{1e-12, 0.0}, {-1e-12, 0.0}, 1e-12, false},
      {{1e-12, 1e-12}, {1e-12, -1e-12}, 1e-12, true},
      {{0.0, 0.0}, {0.0, 0.0}, 0.0, true},
      {{1.0, 0.0}, {1.0 + 2e-12, 0.0}, 1.0, false},
      {{std::numeric_limits<double>::infinity(), 0.0}, {0.0, 0.0},
       std::numeric_limits<double>::infinity(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hermitian_pair_within_at(c.v, c.m, kHermitianTolerance, c.scale), c.within) << c.v << " " << c.m;
    EXPECT_EQ(hermitian_pair_within_at(c.m, c.v, kHermitianTolerance, c.scale), c.within) << "symmetric";
    EXPECT_EQ(hermitian_pair_breaks_at(c.v, c.m, kHermitianTolerance, c.scale), !c.within);
  }
  EXPECT_FALSE(hermitian_pair_within_at({1.0, 0.0}, {1.0, 0.0}, kNaN, 1.0));
  EXPECT_FALSE(hermitian_pair_breaks_at({1.0, 0.0}, {1.0, 0.0}, kNaN, 1.0));
  double scale = 0.0;
  for (Complex v : {Complex(1.0, 0.0), Complex(-3.0, 4.0), Complex(0.0, 2.0)}) scale = hermitian_scale(scale, v);
  EXPECT_EQ(scale, 5.0);
}

// H = a (S+_0 S-_1) + a (1 + r) (S-_0 S+_1) on two spins: large entries whose
// mirror differs by the relative amount r.
Operator flip_pair(double a, double r, bool hermiticity) {
  const SpinBasis1D basis = SpinBasisBuilder(2, 1).up(1).build();
  return OperatorBuilder<SpinBasis1D>(basis, basis)
      .terms({testing::term("+-", {Coupling{{0, 1}, Complex(a, 0.0)}}),
              testing::term("-+", {Coupling{{0, 1}, Complex(a * (1.0 + r), 0.0)}})})
      .hermiticity(hermiticity)
      .threads(1)
      .build(MatrixFormat::Csc);
}

TEST(HermitianTest, BuilderOperatorAndDenseSolverAgree) {
  const double a = 1e6;
  // Relative asymmetry below 1e-12: accepted everywhere, and the spectrum is
  // +-sqrt(a * a (1 + r)).
  const Operator accepted = flip_pair(a, 4e-13, true);
  EXPECT_TRUE(accepted.is_hermitian(kHermitianTolerance));
  const auto eigen = solve::hermitian_eigenpairs_all(accepted);
  ASSERT_EQ(eigen.eigenvalues.size(), 2u);
  EXPECT_NEAR(eigen.eigenvalues[0], -a, 1e-6);
  EXPECT_NEAR(eigen.eigenvalues[1], a, 1e-6);
  // Above it: refused everywhere.
  testing::expect_error([&] { flip_pair(a, 4e-12, true); }, ErrorKind::NotHermitian);
  const Operator refused = flip_pair(a, 4e-12, false);
  EXPECT_FALSE(refused.is_hermitian(kHermitianTolerance));
  testing::expect_error([&] { solve::hermitian_eigenpairs_all(refused); }, ErrorKind::NotHermitian);
  // The same at the scale 1e-12: the asymmetry is as large as the operator.
  testing::expect_error([&] { flip_pair(1e-12, 1.0, true); }, ErrorKind::NotHermitian);
  const Operator tiny = flip_pair(1e-12, 1.0, false);
  EXPECT_FALSE(tiny.is_hermitian(kHermitianTolerance));
  testing::expect_error([&] { solve::hermitian_eigenpairs_all(tiny); }, ErrorKind::NotHermitian);
  EXPECT_TRUE(flip_pair(1e-12, 0.0, true).is_hermitian(kHermitianTolerance));
}

}  // namespace
}  // namespace talvo
