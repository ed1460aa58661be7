/*
 * Checks the unitary U of one drive period, built from a list of Hamiltonian steps, against closed
 * forms and against a dense reference product. Small helpers build operators, which the tests wrap
 * in steps, join into a drive and read back as a stored matrix, as raw values or through its
 * action on a vector. Steps are listed in the order they act, so each later one multiplies from
 * the left. Matrices held as plain vectors are indexed row by row, as i * n + j.
 */
#include "dynamics/floquet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "../../bench/counting_operator.hpp"
#include "backend/dense_backend.hpp"
#include "backend/random_dense.hpp"
#include "core/thresholds.hpp"
#include "solve/spin_chain_operator.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using talvo::testing::expect_error;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the operator by value and moves it into shared const ownership, so one operator can serve
// several steps, as the error tests do.
std::shared_ptr<const Operator> shared(Operator op) {
  return std::make_shared<const Operator>(std::move(op));
}

std::shared_ptr<const Operator> dense_op(std::uint64_t n, std::vector<Complex> values) {
  return shared(Operator::from_dense(n, n, std::move(values)));
}

std::shared_ptr<const Operator> diagonal_op(const std::vector<double>& diagonal) {
  std::vector<Triplet> entries;
  for (std::uint64_t i = 0; i < diagonal.size(); ++i) entries.push_back({i, i, diagonal[i]});
  return shared(Operator::from_triplets(diagonal.size(), diagonal.size(), entries, MatrixFormat::Csr));
}

// The open nearest-neighbour hopping chain of n sites (entries -1).
std::shared_ptr<const Operator> hopping_chain(std::uint64_t n) {
  std::vector<Triplet> entries;
  // The bound is written i + 1 < n because n is unsigned: n - 1 would wrap round for n = 0. Each
  // bond adds both (i, i + 1) and (i + 1, i), which keeps the matrix Hermitian as a drive step
  // requires; 129 sites give 256 entries.
  for (std::uint64_t i = 0; i + 1 < n; ++i) {
    entries.push_back({i, i + 1, -1.0});
    entries.push_back({i + 1, i, -1.0});
  }
  return shared(Operator::from_triplets(n, n, entries, MatrixFormat::Csr));
}

// Alternating +1 and -1 from site 0. Hopping links only sites of opposite sign, so this diagonal
// does not commute with the chain, and a drive made of both depends on the order of its steps.
std::vector<double> staggered(std::uint64_t n) {
  std::vector<double> d(n);
  for (std::uint64_t i = 0; i < n; ++i) d[i] = i % 2 == 0 ? 1.0 : -1.0;
  return d;
}

// The Heisenberg ring over the full basis of L spins.
std::shared_ptr<const Operator> full_ring(std::uint64_t sites) {
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).build();
  return shared(testing::chain_operator(basis, testing::heisenberg_ring(sites), MatrixFormat::Csr));
}

// A term on one site alone, to pair with the ring of the same size as a second step. Both helpers
// build the same basis, so the shapes agree.
std::shared_ptr<const Operator> z_on_site_zero(std::uint64_t sites) {
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).build();
  return shared(testing::chain_operator(basis, {{"z", {0}, {1.0, 0.0}}}, MatrixFormat::Csr));
}

// exp(-i tau_m H_m) ... exp(-i tau_1 H_1) from dense spectral exponentials.
std::vector<Complex> spectral_product(const std::vector<DriveStep>& steps) {
  // The dimension comes from the first step, so the list must not be empty and all steps must
  // share that shape.
  const std::uint64_t n = steps.front().op->shape().rows;
  std::vector<Complex> u(n * n);
  for (std::uint64_t i = 0; i < n; ++i) u[i * n + i] = 1.0;
  for (const DriveStep& s : steps) {
    // The duration enters through the scale -i tau, so the exponential is taken of the bare
    // Hamiltonian.
    const auto factor = backend::spectral_exponential(materialize_dense(*s.op), n, Complex(0.0, -s.duration));
    // The new factor goes on the left: starting from the identity, two steps give F2 (F1 I), the
    // first step acting first.
    u = backend::dense_product(factor, u, n);
  }
  return u;
}

double max_distance(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0.0;
  // The size check above does not stop the function, so the loop is bounded by both lengths and
  // stays inside the shorter vector.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

std::vector<Complex> mat_vec(const std::vector<Complex>& m, const std::vector<Complex>& x) {
  const std::size_t n = x.size();
  std::vector<Complex> y(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) y[i] += m[i * n + j] * x[j];
  return y;
}

Floquet drive_of(std::vector<DriveStep> steps) { return Floquet::make(std::move(steps)); }

TEST(FloquetDrive, DiagonalStepGivesPhases) {
  const std::vector<double> h = {0.3, -1.2, 2.5};
  const double tau = 0.7;
  const Floquet drive = drive_of({DriveStep::make(diagonal_op(h), tau)});
  const std::vector<Complex> u = drive.full_unitary(MatrixFormat::Dense).to_dense();
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const Complex expected = i == j ? std::exp(Complex(0.0, -tau * h[i])) : Complex(0.0, 0.0);
      EXPECT_LT(std::abs(u[i * 3 + j] - expected), 1e-15);
    }
  }
  // Only the three diagonal entries may be stored; the other six must be dropped, not kept as
  // explicit zeros.
  EXPECT_EQ(drive.full_unitary(MatrixFormat::Csr).nnz(), 3u);
}

// U = S_2 S_1 with the closed forms exp(-i t X) = cos t - i sin t X of the
// Pauli matrices, and apply_period(x) = U x.
TEST(FloquetDrive, StepsActInOrder) {
  const double t1 = 0.4;
  const double t2 = 0.9;
  const Complex i(0.0, 1.0);
  const Floquet drive = drive_of({DriveStep::make(dense_op(2, {0.0, 1.0, 1.0, 0.0}), t1),
                                  DriveStep::make(dense_op(2, {1.0, 0.0, 0.0, -1.0}), t2)});
  const std::vector<Complex> s1 = {std::cos(t1), -i * std::sin(t1), -i * std::sin(t1), std::cos(t1)};
  const std::vector<Complex> s2 = {std::exp(-i * t2), 0.0, 0.0, std::exp(i * t2)};
  const std::vector<Complex> expected = backend::dense_product(s2, s1, 2);
  const std::vector<Complex> u = drive.full_unitary(MatrixFormat::Dense).to_dense();
  EXPECT_LT(max_distance(u, expected), 1e-15);
  // Shows that the check above can tell the orders apart. The off-diagonal entries of the two
  // products differ by 2 sin(t1) sin(t2), about 0.61.
  EXPECT_GT(max_distance(u, backend::dense_product(s1, s2, 2)), 0.1);

  const std::vector<Complex> x = {Complex(0.6, -0.2), Complex(0.1, 0.7)};
  // The output starts with nonzero values, so the comparison fails if apply_period adds to y
  // instead of overwriting it.
  std::vector<Complex> y(2, Complex(9.0, 9.0));
  drive.apply_period(x, y);
  EXPECT_LT(max_distance(y, mat_vec(expected, x)), 1e-12);
}

TEST(FloquetDrive, ZeroDurationIsIdentity) {
  const auto h = backend::testing::random_hermitian(5, 3);
  // Negative zero must count as a zero duration. Here the identity is only expected to within
  // rounding.
  const std::vector<Complex> dense = drive_of({DriveStep::make(dense_op(5, h), -0.0)}).unitary_values();
  std::vector<Complex> identity(25);
  for (std::size_t i = 0; i < 5; ++i) identity[i * 5 + i] = 1.0;
  EXPECT_LT(max_distance(dense, identity), 1e-14);

  // The column path leaves a zero-duration step out exactly.
  const std::uint64_t n = 129;
  // 129 states is one more than the largest eigen-path case. The comparison is exact, and
  // ASSERT_EQ stops at the first mismatch rather than reporting up to 16641 of them.
  const std::vector<Complex> columns = drive_of({DriveStep::make(hopping_chain(n), 0.0)}).unitary_values();
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::uint64_t c = 0; c < n; ++c) ASSERT_EQ(columns[r * n + c], Complex(r == c ? 1.0 : 0.0, 0.0));
}

// exp(-i X 1e-17) has off-diagonal entries of modulus 1e-17, the largest
// of U - I: every format keeps them, as -i 1e-17 (what is zero in U is
// judged against U - I). Beside a step that turns by 1, they are below
// 2^-52 of U - I and left out.
TEST(FloquetDrive, FormatsKeepTheEntriesOfShortPeriods) {
  const Floquet drive = drive_of({DriveStep::make(dense_op(2, {0.0, 1e-17, 1e-17, 0.0}), 1.0)});
  for (const MatrixFormat format : {MatrixFormat::Dense, MatrixFormat::Csr, MatrixFormat::Dia}) {
    const Operator u = drive.full_unitary(format);
    EXPECT_EQ(u.format(), format);
    // Doubles near 1e-17 are about 1.5e-33 apart, so this bound allows only a few units in the
    // last place.
    EXPECT_LE(std::abs(u.value_at(0, 1) - Complex(0.0, -1e-17)), 1e-32);
    EXPECT_LE(std::abs(u.value_at(1, 0) - Complex(0.0, -1e-17)), 1e-32);
    // Doubles next to 1 are at least 1e-16 apart, so this bound forces the real part to be exactly
    // 1.
    EXPECT_LE(std::abs(u.value_at(0, 0) - 1.0), 1e-32);
  }
  const Floquet wider = drive_of({DriveStep::make(dense_op(2, {0.0, 1e-17, 1e-17, 0.0}), 1.0),
                                  DriveStep::make(diagonal_op({1.0, -1.0}), 1.0)});
  EXPECT_EQ(wider.full_unitary(MatrixFormat::Csr).nnz(), 2u);
  // The dense format applies the same cut: the small entry becomes an exact zero.
  EXPECT_EQ(wider.full_unitary(MatrixFormat::Dense).value_at(0, 1), Complex(0.0, 0.0));
}

TEST(FloquetDrive, ConstructionErrors) {
  const auto two = diagonal_op({1.0, 2.0});
  const auto three = diagonal_op({1.0, 2.0, 3.0});
  expect_error(
      [&] {
        Floquet::make({DriveStep::make(two, 1.0), DriveStep::make(three, 1.0)});
      },
      ErrorKind::DimensionMismatch, "dimension mismatch: all drive steps must have the same square shape");
  expect_error([&] { Floquet::make({}); }, ErrorKind::InvalidOptions,
               "invalid options: Floquet requires at least one drive step");
  expect_error([&] { DriveStep::make(shared(Operator::from_dense(2, 3, std::vector<Complex>(6))), 1.0); },
               ErrorKind::DimensionMismatch, "dimension mismatch: a drive Hamiltonian must be square");
  expect_error([&] { DriveStep::make(nullptr, 1.0); }, ErrorKind::InvalidOptions,
               "invalid options: a drive step requires an operator");
  // The tiny -1e-300 shows that no tolerance is granted below zero. NaN is listed because it fails
  // every ordered comparison, so a plain test for duration < 0 would let it through.
  for (double duration : {-1e-300, -1.0, kInf, kNaN}) {
    expect_error([&] { DriveStep::make(two, duration); }, ErrorKind::InvalidOptions,
                 "invalid options: drive duration must be finite and nonnegative");
  }
  // -0.0 is not less than zero, so it is accepted, and it is stored with its sign unchanged.
  EXPECT_TRUE(std::signbit(DriveStep::make(two, -0.0).duration));

  const Floquet drive = drive_of({DriveStep::make(two, 1.0)});
  // Unlike a step's duration, the analysis period may not be zero, of either sign.
  for (double period : {0.0, -0.0, -1.0, kInf, kNaN}) {
    expect_error([&] { drive.with_period(period); }, ErrorKind::InvalidOptions,
                 "invalid options: Floquet analysis period must be finite and positive");
  }
  EXPECT_EQ(drive.with_period(1e-300).period(), 1e-300);
  // with_period returns its result and leaves the drive it was called on without a period.
  EXPECT_FALSE(drive.period().has_value());

  const std::vector<Complex> short_input(1);
  std::vector<Complex> y = {Complex(7.0, 1.0), Complex(8.0, 2.0)};
  expect_error([&] { drive.apply_period(short_input, y); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: Floquet input or output length does not match");
  // Only the input has the wrong length; the output must keep its old values, so lengths have to
  // be checked before anything is written.
  EXPECT_EQ(y, (std::vector<Complex>{Complex(7.0, 1.0), Complex(8.0, 2.0)}));
}

// The eigen path reads only a lower triangle, so a non-Hermitian step would
// silently propagate another matrix: such steps are refused, whether given
// as an operator or as a map that can only be applied.
TEST(FloquetDrive, NonHermitianStepRefused) {
  const Operator raising = Operator::from_dense(2, 2, {0.0, 1.0, 0.0, 0.0});
  expect_error([&] { DriveStep::make(shared(raising), 1.0); }, ErrorKind::NotHermitian);
  expect_error([&] { DriveStep::make(std::make_shared<const bench::CountingOperator>(raising), 1.0); },
               ErrorKind::NotHermitian);
  // The off-diagonal entries -i and i are conjugates but not equal, so a test for plain symmetry
  // would wrongly refuse this matrix.
  const Operator hermitian = Operator::from_dense(2, 2, {0.0, Complex(0.0, -1.0), Complex(0.0, 1.0), 0.0});
  EXPECT_NO_THROW(DriveStep::make(std::make_shared<const bench::CountingOperator>(hermitian), 1.0));
}

// One drive for the path comparison. The same steps feed both the drive and the reference product,
// and the name labels any failure.
struct PathCase {
  const char* name;
  std::vector<DriveStep> steps;
};

// Both constructions of U against the product of spectral exponentials: the
// eigen path (128 states) and the column path (129 states, and a long step
// that a single Krylov projection would get badly wrong). The eigen-path
// drive is also materialised column by column through its period map.
TEST(FloquetDrive, PathsMatchSpectralProduct) {
  const std::uint64_t n = 129;
  const std::vector<PathCase> cases = {
      {"ring L=7", {DriveStep::make(full_ring(7), 0.7), DriveStep::make(z_on_site_zero(7), 0.3)}},
      {"chain n=129",
       {DriveStep::make(hopping_chain(n), 0.7), DriveStep::make(diagonal_op(staggered(n)), 0.3)}},
      {"chain n=129, tau=50", {DriveStep::make(hopping_chain(n), 50.0)}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Floquet drive = Floquet::make(c.steps);
    const std::vector<Complex> expected = spectral_product(c.steps);
    const std::vector<Complex> u = drive.unitary_values();
    EXPECT_LT(max_distance(u, expected), 1e-9);
    // Unitarity is judged apart from the distance and ten times more tightly, since a matrix
    // within 1e-9 of the reference could still miss this bound.
    EXPECT_LE(backend::unitarity_residual(u, drive.dimension()), 1e-10);
    if (drive.dimension() <= 128) {
      EXPECT_LT(max_distance(materialize_dense(drive), expected), 1e-9);
    }
  }
}

// H(t) = t D on the step's own clock: U = diag(exp(-i d_j tau^2 / 2)).
TEST(FloquetDrive, TimeDependentStep) {
  const std::vector<double> d = {1.0, -0.5, 2.0};
  const double tau = 1.3;
  // The diagonal is captured by copy, so the action does not depend on the test's local vector.
  auto action = std::make_shared<const TimeOperator::Action>(
      [d](double t, std::span<const Complex> x, std::span<Complex> y) {
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = t * d[i] * x[i];
      });
  const auto generator = std::make_shared<const TimeOperator>(3, 3, action);
  // The first step has a zero Hamiltonian, so it changes no state but takes one unit of time. If
  // the second step were given the time since the start of the period, it would integrate t from 1
  // to 2.3 and get 2.145 instead of tau^2 / 2 = 0.845.
  const Floquet drive =
      Floquet::from_steps({FloquetStep{FloquetStep::Static{diagonal_op({0.0, 0.0, 0.0}), 1.0}},
                           FloquetStep::time_dependent(generator, tau)});
  EXPECT_EQ(drive.steps()[1].shape(), (Shape{3, 3}));
  const std::vector<Complex> u = drive.unitary_values();
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const Complex expected = i == j ? std::exp(Complex(0.0, -d[i] * tau * tau / 2.0)) : Complex(0.0, 0.0);
      EXPECT_LT(std::abs(u[i * 3 + j] - expected), 1e-9);
    }
  }
  // Time-dependent steps follow the same duration rule, with the same message, as static ones.
  expect_error([&] { FloquetStep::time_dependent(generator, -1.0); }, ErrorKind::InvalidOptions,
               "invalid options: drive duration must be finite and nonnegative");
}

}  // namespace
}  // namespace talvo
