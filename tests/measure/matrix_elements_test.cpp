/*
 * Tests inner products, matrix elements and fluctuations (variances) of operators, for state
 * vectors and for row-major density matrices. Small cases have results that can be worked by hand,
 * and a pure density built from a state must reproduce that state's values. A shift test then adds
 * a large multiple of the identity, which leaves the variance unchanged but ruins a plain
 * difference of squares. The last test fixes the error text for operators and vectors whose shapes
 * disagree.
 */
#include "measure/matrix_elements.hpp"

#include <gtest/gtest.h>

#include "measure/measure_fixtures.hpp"

namespace talvo {
namespace {

using testing::expect_mismatch;
const Complex i(0.0, 1.0);

Operator dense(std::uint64_t rows, std::uint64_t cols, std::vector<Complex> values) {
  return Operator::from_dense(rows, cols, std::move(values));
}

TEST(MatrixElements, Inner) {
  const std::vector<Complex> a{1.0 + i, 2.0, -i};
  // The sum stops after three terms, so 7 and 9 drop out: (3 - 3i) + 2i + i = 3.
  const std::vector<Complex> b{3.0, i, 1.0, 7.0, 9.0};
  // Only the common length counts; the first argument is conjugated.
  EXPECT_EQ(measure::inner(a, b), (1.0 - i) * 3.0 + 2.0 * i + i);
  EXPECT_EQ(measure::inner(b, a), std::conj(measure::inner(a, b)));
  // The sign shows which argument is conjugated: conj(i) * 1 = -i, while conjugating the second
  // would give +i.
  EXPECT_EQ(measure::inner(std::vector<Complex>{i}, std::vector<Complex>{1.0}), -i);
  EXPECT_EQ(measure::inner({}, b), Complex(0.0));
}

TEST(MatrixElements, ExpectationsAndFluctuations) {
  const Operator identity = dense(2, 2, {1, 0, 0, 1});
  const std::vector<Complex> psi{2.0, 0.0};
  // Not normalised: <I> in (2, 0) is 4.
  EXPECT_EQ(measure::matrix_element(psi, identity, psi), Complex(4.0));

  // Not Hermitian, so the expectation must stay complex. The state is an eigenvector, hence no
  // fluctuation.
  const Operator phase = dense(2, 2, {i, 0, 0, i});
  const std::vector<Complex> up{1.0, 0.0};
  EXPECT_EQ(measure::matrix_element(up, phase, up), i);
  EXPECT_EQ(measure::raw_quantum_fluctuation(phase, up), Complex(0.0));

  const Operator z = dense(2, 2, {1, 0, 0, -1});
  // An equal mixture of both levels: the trace gives 0.5 - 0.5 = 0, and since z squared is the
  // identity the variance is 1 - 0 = 1.
  const std::vector<Complex> mixed{0.5, 0, 0, 0.5};
  EXPECT_EQ(measure::density_expectation(z, mixed), Complex(0.0));
  EXPECT_EQ(measure::density_quantum_fluctuation(z, mixed), Complex(1.0));

  // A pure density gives what the state gives: sigma_x in (cos t, i sin t).
  const Operator x = dense(2, 2, {0, 1, 1, 0});
  // The two cross terms, i cos t sin t and its conjugate, cancel, so the expectation is 0 and the
  // fluctuation 1 up to rounding.
  const std::vector<Complex> state{std::cos(0.3), i * std::sin(0.3)};
  std::vector<Complex> rho(4);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) rho[r * 2 + c] = state[r] * std::conj(state[c]);
  EXPECT_NEAR(std::abs(measure::density_expectation(x, rho) - measure::matrix_element(state, x, state)), 0.0,
              1e-15);
  EXPECT_NEAR(
      std::abs(measure::density_quantum_fluctuation(x, rho) - measure::raw_quantum_fluctuation(x, state)),
      0.0, 1e-15);

  // A 0 x 0 operator with an empty density is a valid input whose sums are zero, not a shape
  // error.
  const Operator empty = dense(0, 0, {});
  EXPECT_EQ(measure::density_expectation(empty, {}), Complex(0.0));
  EXPECT_EQ(measure::density_quantum_fluctuation(empty, {}), Complex(0.0));
}

// The fluctuation of H + s I is that of H for every shift whose diagonal
// the doubles hold: a diagonal of levels s +- 1 on the uniform state
// (variance exactly 1), and a random Hermitian matrix plus s I in every
// storage format, against the variance of the stored matrix less s I (its
// diagonal minus s is exact) in long double; as a state and as a density.
TEST(MatrixElements, FluctuationIgnoresADiagonalShift) {
  const std::size_t n = 5;
  std::vector<Complex> r(n * n);
  std::uint64_t seed = 12345;
  // A linear congruential generator that relies on unsigned wraparound. Dropping 11 bits leaves
  // 53, which a double holds exactly, so the results lie in [-0.5, 0.5).
  const auto draw = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) * 0x1p-53 - 0.5;
  };
  for (std::size_t a = 0; a < n; ++a) {
    r[a * n + a] = draw();
    for (std::size_t b = a + 1; b < n; ++b) {
      r[a * n + b] = Complex(draw(), draw());
      // Mirroring the conjugate, together with the real diagonal above, makes the matrix
      // Hermitian; the reference variance below depends on that.
      r[b * n + a] = std::conj(r[a * n + b]);
    }
  }
  std::vector<Complex> v(n);
  double norm = 0.0;
  for (Complex& x : v) x = Complex(draw(), draw());
  for (const Complex& x : v) norm += std::norm(x);
  // Unit length is required: the reference subtracts mean * v, which is the projection onto v only
  // for a normalised state.
  for (Complex& x : v) x /= std::sqrt(norm);

  // At 1e15 the squares reach 1e30, where neighbouring doubles are about 1.4e14 apart, so
  // subtracting the squared mean from the mean square would lose a variance near 1 entirely.
  for (const double shift : {0.0, 1e8, 1e12, 1e15}) {
    SCOPED_TRACE(shift);
    const Operator levels = Operator::from_triplets(
        4, 4, {{0, 0, shift + 1}, {1, 1, shift - 1}, {2, 2, shift + 1}, {3, 3, shift - 1}}, MatrixFormat::Csr);
    // Four amplitudes of 0.5 have norm 1 and weight each level by 0.25, so the mean is the shift
    // and each deviation is 1 in size. The matching density has 0.5 * 0.5 = 0.25 everywhere.
    const std::vector<Complex> uniform(4, 0.5);
    std::vector<Complex> flat(16, 0.25);
    EXPECT_NEAR(std::abs(measure::raw_quantum_fluctuation(levels, uniform) - 1.0), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(measure::density_quantum_fluctuation(levels, flat) - 1.0), 0.0, 1e-15);

    std::vector<Complex> h = r;
    // Near 1e15 doubles are 0.125 apart, so this addition rounds the diagonal. The reference
    // therefore starts from the stored h, not from r.
    for (std::size_t a = 0; a < n; ++a) h[a * n + a] += shift;
    // The variance of the stored matrix less s I, in long double.
    std::vector<std::complex<long double>> x(n * n);
    for (std::size_t k = 0; k < n * n; ++k) x[k] = {h[k].real(), h[k].imag()};
    for (std::size_t a = 0; a < n; ++a) x[a * n + a] -= static_cast<long double>(shift);
    std::vector<std::complex<long double>> xv(n);
    std::complex<long double> mean = 0;
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = 0; b < n; ++b) xv[a] += x[a * n + b] * std::complex<long double>(v[b].real(), v[b].imag());
      mean += std::conj(std::complex<long double>(v[a].real(), v[a].imag())) * xv[a];
    }
    long double spread = 0;
    for (std::size_t a = 0; a < n; ++a) {
      // Sums |x v - mean v|^2, which equals the variance for a Hermitian matrix and a unit vector
      // without subtracting two large squares. The mean is real up to rounding, so its imaginary
      // part is dropped.
      spread += std::norm(xv[a] - mean.real() * std::complex<long double>(v[a].real(), v[a].imag()));
    }
    const double exact = static_cast<double>(spread);
    std::vector<Complex> rho(n * n);
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t b = 0; b < n; ++b) rho[a * n + b] = v[a] * std::conj(v[b]);
    for (const MatrixFormat format : {MatrixFormat::Dense, MatrixFormat::Csc, MatrixFormat::Csr, MatrixFormat::Dia,
                                      MatrixFormat::MatrixFree}) {
      const Operator op = Operator::from_dense(n, n, h).converted(format);
      // The tolerance is relative to the variance and the same for all shifts, so an error growing
      // with the shift fails here.
      EXPECT_NEAR(std::abs(measure::raw_quantum_fluctuation(op, v) - exact), 0.0, 1e-13 * exact);
      EXPECT_NEAR(std::abs(measure::density_quantum_fluctuation(op, rho) - exact), 0.0, 1e-13 * exact);
    }
  }
}

TEST(MatrixElements, ShapeErrors) {
  // Two rows and three columns give bra and ket different lengths, so swapping them cannot go
  // unnoticed.
  const Operator wide = dense(2, 3, std::vector<Complex>(6, 1.0));
  const std::vector<Complex> two(2), three(3), four(4);
  // The ket fits and only the bra is wrong, yet the message reports both lengths.
  expect_mismatch([&] { measure::matrix_element(three, wide, three); },
                  "matrix-element vectors do not match the operator shape; the bra has 3 values and the ket 3, the "
                  "operator's shape is (2, 3): a bra has 2 values, a ket 3");
  EXPECT_NO_THROW(measure::matrix_element(two, wide, three));
  const std::string wide_shape =
      "; the density has 4 values, the operator's shape is (2, 3): the operator must be square";
  // No density length fits a non-square operator, so the message asks for a square one instead of
  // naming a length.
  expect_mismatch([&] { measure::density_expectation(wide, four); },
                  "density expectation requires a square operator and matching density" + wide_shape);
  expect_mismatch([&] { measure::density_quantum_fluctuation(wide, four); },
                  "density fluctuation requires a square operator and matching density" + wide_shape);
  // Two values match the row count, but the operator must still be square.
  expect_mismatch([&] { measure::raw_quantum_fluctuation(wide, two); },
                  "raw quantum fluctuation requires a square operator matching the state; the state has 2 values, "
                  "the operator's shape is (2, 3): the operator must be square");
  // A square operator: the length it takes.
  const Operator square = dense(2, 2, std::vector<Complex>(4, 1.0));
  // With a square operator the message can name the expected length, here 2 x 2 = 4 against the 3
  // given.
  expect_mismatch([&] { measure::density_expectation(square, three); },
                  "density expectation requires a square operator and matching density; the density has 3 values, "
                  "the operator's shape is (2, 2): a density has 2 x 2 = 4 values (row-major)");
  expect_mismatch([&] { measure::raw_quantum_fluctuation(square, three); },
                  "raw quantum fluctuation requires a square operator matching the state; the state has 3 values, "
                  "the operator's shape is (2, 2): a state has 2 values");
}

}  // namespace
}  // namespace talvo
