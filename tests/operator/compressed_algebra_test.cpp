/*
 * Checks that arithmetic on compressed sparse operators gives the same results as the path through
 * plain entry lists. Random operators are held both in compressed form and converted to
 * MatrixFree, the same operation is applied to each, and the outcomes are compared exactly.
 * Separate cases cover stored values too small to count and results that overflow.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "operator/model_terms.hpp"
#include "operator/operator.hpp"

namespace talvo {
namespace {

using testing::expect_error;

// Random entries, some real, some complex, some repeated so that they cancel.
std::vector<Triplet> random_entries(std::uint64_t rows, std::uint64_t cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Triplet> t;
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t j = 0; j < cols; ++j) {
      // Two of the five outcomes store nothing, so empty rows and columns occur as well.
      switch (gen() % 5) {
        case 0:
          t.push_back({i, j, Complex(u(gen), 0.0)});
          break;
        case 1:
          t.push_back({i, j, Complex(u(gen), u(gen))});
          break;
        // The two values are exact in binary and sum to exactly zero, so no rounding residue is
        // left at this position.
        case 2:
          t.push_back({i, j, Complex(0.25, -0.5)});
          t.push_back({i, j, Complex(-0.25, 0.5)});
          break;
        default:
          break;
      }
    }
  }
  return t;
}

// Equality is exact, including the order of the triplets. The format is compared with the
// requested one, since the reference is held in another.
void expect_same(const Operator& fast, const Operator& reference, MatrixFormat format) {
  EXPECT_EQ(fast.format(), format);
  EXPECT_EQ(fast.rows(), reference.rows());
  EXPECT_EQ(fast.cols(), reference.cols());
  EXPECT_EQ(fast.is_real(), reference.is_real());
  EXPECT_EQ(fast.triplets(), reference.triplets());
}

// Scaling, conjugation, transposition and sums of compressed storage give
// exactly the entries of the entry-list path ("matrix_free" operands).
TEST(CompressedAlgebra, AgreesEntryForEntryWithEntryLists) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    // Shapes run from 1 to 7 rows and 1 to 9 columns; seed 7, for instance, gives 1 x 9.
    const std::uint64_t rows = 1 + seed % 7;
    const std::uint64_t cols = 1 + (seed * 5) % 9;
    const Operator a =
        Operator::from_triplets(rows, cols, random_entries(rows, cols, seed), MatrixFormat::Csc);
    const Operator b =
        Operator::from_triplets(rows, cols, random_entries(rows, cols, seed + 100), MatrixFormat::Csr);
    const Operator al = a.converted(MatrixFormat::MatrixFree);
    const Operator bl = b.converted(MatrixFormat::MatrixFree);
    for (const MatrixFormat format : {MatrixFormat::Csc, MatrixFormat::Csr}) {
      SCOPED_TRACE(static_cast<int>(format));
      const Operator x = a.converted(format);
      // The last factor shrinks the entries to almost nothing, so both paths must agree on whether
      // such values are stored.
      for (const Complex c : {Complex(0.5, -2.0), Complex(3.0, 0.0), Complex(1e-300, 0.0)}) {
        expect_same(x.scaled(c), al.scaled(c), format);
      }
      expect_same(x.conjugated(), al.conjugated(), format);
      expect_same(x.transpose(), al.transpose(), format);
      expect_same(x.adjoint(), al.adjoint(), format);
      // Here b stays in CSR, so one of the two formats adds operands of unlike layout; the result
      // must keep the layout of the left one.
      expect_same(x.add(b), al.add(bl), format);
      expect_same(x.subtract(b.converted(format)), al.subtract(bl), format);
      // A - A stores nothing.
      EXPECT_EQ(x.subtract(x).nnz(), 0u);
    }
  }
}

TEST(CompressedAlgebra, StoredZerosAndOverflow) {
  // A stored value of modulus 2^-60 counts as zero, also after scaling up.
  const Operator tiny = Operator::from_storage(2, 2, Csc{{0, 1, 2}, {0, 1}, ValueArray{0x1p-60, 1.0}});
  // The product would be 2^-40, yet it is absent: smallness is judged on the stored value before
  // the factor is applied.
  EXPECT_EQ(tiny.scaled(Complex(0x1p20, 0.0)).triplets(),
            (std::vector<Triplet>{{1, 1, Complex(0x1p20, 0.0)}}));
  EXPECT_EQ(tiny.adjoint().nnz(), 1u);
  // Doubling gives 2^-59, still counted as zero, so only the diagonal entry of 2 remains.
  EXPECT_EQ(tiny.add(tiny).nnz(), 1u);
  // The value is finite, but both 1e308 * 1e300 and 1e308 + 1e308 exceed the range of a double, so
  // the results must be refused and not stored as infinity.
  const Operator big = Operator::from_triplets(1, 1, {{0, 0, Complex(1e308, 0.0)}}, MatrixFormat::Csr);
  const std::string text = "invalid coupling: triplet index is out of bounds or its value is non-finite";
  expect_error([&] { big.scaled(Complex(1e300, 0.0)); }, ErrorKind::InvalidCoupling, text);
  expect_error([&] { big.add(big); }, ErrorKind::InvalidCoupling, text);
}

}  // namespace
}  // namespace talvo
