/*
 * Checks the block matrix product bit for bit against plain scalar loops, first for real operands,
 * then for complex ones held as separate real and imaginary views. Inputs come from a seeded
 * generator, expected values are summed with j ascending, and the output is compared through the
 * public call and again for each width the test hook accepts. A last test compares
 * materialize_dense on an operator with the same call on a wrapper that withholds its stored
 * entries, so both routes must agree down to signed zeros and NaN bytes.
 */
#include "operator/strided_block_product.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "operator/operator.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

// Comparing bytes separates +0 from -0, which == would accept as equal, and lets identical NaNs
// match. The size test comes first, so the byte comparison runs only on equal lengths.
bool bitwise_equal(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && testing::same_bytes(a.data(), b.data(), a.size() * sizeof(double));
}

// W(i, c) = sum over j ascending from +0 of M(i, j) U(j, first + c), one
// product and one sum at a time: the order of a one-column product.
std::vector<double> reference(std::uint64_t n, StridedMatrix m, StridedMatrix columns, std::uint64_t first,
                              std::uint64_t count) {
  // Column after column: W(i, c) sits at c * n + i, the layout in which the product under test
  // must fill its output.
  std::vector<double> w(n * count);
  for (std::uint64_t c = 0; c < count; ++c) {
    for (std::uint64_t i = 0; i < n; ++i) {
      double s = 0.0;
      // The first index of `columns` picks the column of U and the second runs along it, so U is
      // laid out with its columns as the rows of the view.
      for (std::uint64_t j = 0; j < n; ++j) s += m.at(i, j) * columns.at(first + c, j);
      w[c * n + i] = s;
    }
  }
  return w;
}

// Values over many magnitudes with both signs and signed zeros, so that the
// order of the sums shows in the last bits.
std::vector<double> awkward_values(std::size_t count, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::vector<double> out(count);
  for (std::size_t k = 0; k < count; ++k) {
    const int kind = static_cast<int>(engine() % 16);
    // Two of the 16 kinds are zeros, one of each sign. The rest scale a value from [-1, 1) by a
    // power of two from 2^-30 to 2^30.
    out[k] = kind == 0 ? 0.0 : kind == 1 ? -0.0 : std::ldexp(unit(engine), exponent(engine));
  }
  return out;
}

TEST(StridedBlockProduct, EveryWidthMatchesTheOneColumnSums) {
  struct Case {
    std::uint64_t n, first, count;
  };
  // Sizes around the tile sizes and past one inner pass (256).
  const Case cases[] = {{1, 0, 1}, {5, 1, 3}, {23, 0, 23}, {50, 7, 41}, {300, 13, 70}, {521, 500, 21}};
  // In each case first + count stays within n; {521, 500, 21} ends exactly at the last column,
  // since 500 + 21 = 521.
  for (const Case& c : cases) {
    // M read with stride 2 (the real or imaginary parts of complex
    // values), U read from contiguous columns and from interleaved ones.
    const std::vector<double> m = awkward_values(2 * c.n * c.n, 3);
    // Twice n * n values serve both layouts: the contiguous view uses the first half, the
    // interleaved one every second value of the whole.
    const std::vector<double> u = awkward_values(2 * c.n * c.n, 4);
    const StridedMatrix rows{m.data() + 1, 2 * c.n, 2};
    for (const StridedMatrix& columns : {StridedMatrix{u.data(), c.n, 1}, StridedMatrix{u.data(), 2 * c.n, 2}}) {
      const std::vector<double> want = reference(c.n, rows, columns, c.first, c.count);
      // Starting from NaN exposes an entry the product leaves unwritten or adds to instead of
      // overwriting.
      std::vector<double> got(c.n * c.count, std::numeric_limits<double>::quiet_NaN());
      multiply_strided_columns(c.n, rows, columns, c.first, c.count, got.data());
      EXPECT_TRUE(bitwise_equal(got, want)) << "n " << c.n;
      for (int width : {0, 1, 2}) {
        // Without the refill, results of the previous call could pass for those of this width.
        std::fill(got.begin(), got.end(), std::numeric_limits<double>::quiet_NaN());
        // A false return skips the comparison for this width, so the loop can name widths that
        // give no result here.
        if (!testing::multiply_strided_columns_with(width, c.n, rows, columns, c.first, c.count, got.data()))
          continue;
        EXPECT_TRUE(bitwise_equal(got, want)) << "n " << c.n << " width " << width;
      }
    }
  }
}

TEST(StridedBlockProduct, ComplexProductsMatchTheOneColumnSums) {
  struct Case {
    std::uint64_t n, first, count;
  };
  const Case cases[] = {{1, 0, 1}, {9, 2, 5}, {40, 0, 40}, {290, 30, 37}};
  for (const Case& c : cases) {
    const std::vector<double> m = awkward_values(2 * c.n * c.n, 5);
    const std::vector<double> u = awkward_values(2 * c.n * c.n, 6);
    const StridedMatrix m_re{m.data(), 2 * c.n, 2};
    const StridedMatrix m_im{m.data() + 1, 2 * c.n, 2};
    const StridedMatrix u_re{u.data(), 2 * c.n, 2};
    const StridedMatrix u_im{u.data() + 1, 2 * c.n, 2};
    // Each entry as the complex products sum it.
    std::vector<double> want_re(c.n * c.count);
    std::vector<double> want_im(c.n * c.count);
    for (std::uint64_t k = 0; k < c.count; ++k) {
      for (std::uint64_t i = 0; i < c.n; ++i) {
        double s[2] = {};
        for (std::uint64_t j = 0; j < c.n; ++j) {
          const double a[2] = {m_re.at(i, j), m_im.at(i, j)};
          const double x[2] = {u_re.at(c.first + k, j), u_im.at(c.first + k, j)};
          // The two products are combined before they join the sum. Adding a[0] * x[0] and then
          // subtracting a[1] * x[1] from s would round at other points and could change the last
          // bits.
          s[0] += a[0] * x[0] - a[1] * x[1];
          s[1] += a[0] * x[1] + a[1] * x[0];
        }
        want_re[k * c.n + i] = s[0];
        want_im[k * c.n + i] = s[1];
      }
    }
    // Width -1 stands for the public function; 0, 1 and 2 go through the test hook, which may
    // decline.
    for (int width : {-1, 0, 1, 2}) {
      std::vector<double> got_re(c.n * c.count, std::numeric_limits<double>::quiet_NaN());
      std::vector<double> got_im = got_re;
      if (width < 0) {
        multiply_strided_columns(c.n, m_re, m_im, u_re, u_im, c.first, c.count, got_re.data(), got_im.data());
      } else if (!testing::multiply_strided_columns_with(width, c.n, m_re, m_im, u_re, u_im, c.first, c.count,
                                                         got_re.data(), got_im.data())) {
        continue;
      }
      EXPECT_TRUE(bitwise_equal(got_re, want_re)) << "n " << c.n << " width " << width;
      EXPECT_TRUE(bitwise_equal(got_im, want_im)) << "n " << c.n << " width " << width;
    }
  }
}

// The operator viewed only through its products, so that materialize_dense
// takes the unit-vector route.
class ProductsOnly final : public LinearOperator {
 public:
  // Keeps a reference, so the operator must outlive the wrapper; the test below uses it as a
  // temporary within one call.
  explicit ProductsOnly(const Operator& op) : op_(op) {}
  Shape shape() const override { return op_.shape(); }
  MatrixFormat format() const override { return op_.format(); }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override { op_.apply(x, y); }
  bool is_real() const override { return op_.is_real(); }
  void apply_real(std::span<const double> x, std::span<double> y) const override { op_.apply_real(x, y); }
  // With no triplets to hand out, the entries can be learnt only by applying the operator.
  std::optional<std::vector<Triplet>> stored_triplets() const override { return std::nullopt; }
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }

 private:
  const Operator& op_;
};

TEST(StridedBlockProduct, DenseMaterialisationMatchesTheUnitVectorProducts) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::uint64_t rows, cols;
    std::vector<Complex> values;
  };
  // The values probe where copying entries and multiplying by unit vectors could part: signed
  // zeros, a subnormal imaginary part (1e-310), and infinities, since infinity times a unit
  // vector's zero is NaN. The last two shapes hold no entries.
  const std::vector<Case> cases = {
      {2, 3, {{1.5, 0.0}, {-0.0, 0.0}, {0.0, -0.0}, {-2.0, 0.0}, {3.0, 0.0}, {1e-300, 0.0}}},
      {2, 2, {{1.0, -0.0}, {-0.0, 2.0}, {-0.0, -0.0}, {-4.0, 1e-310}}},
      {3, 3, {{1.0, 0.0}, {kInf, 0.0}, {2.0, 0.0}, {3.0, 0.0}, {4.0, 0.0}, {-0.0, 0.0}, {5.0, 0.0},
              {6.0, 0.0}, {kNaN, 0.0}}},
      {2, 3, {{1.0, 1.0}, {2.0, -kInf}, {-0.0, 0.5}, {-1.0, -0.0}, {kNaN, 2.0}, {0.0, 0.0}}},
      {0, 0, {}},
      {3, 0, {}},
  };
  for (const Case& c : cases) {
    const Operator op = Operator::from_dense(c.rows, c.cols, c.values);
    const std::vector<Complex> fast = materialize_dense(op);
    const std::vector<Complex> probed = materialize_dense(ProductsOnly(op));
    // Must stop the test on a mismatch, because the byte comparison takes its length from `fast`
    // alone.
    ASSERT_EQ(fast.size(), probed.size());
    EXPECT_TRUE(testing::same_bytes(fast.data(), probed.data(), fast.size() * sizeof(Complex)))
        << c.rows << "x" << c.cols;
  }
}

}  // namespace
}  // namespace talvo
