/*
 * Builds operators from coordinate triplets, dense arrays or ready-made storage, and checks their
 * contents, conversions, products and error messages in the storage formats. The expected values
 * come mostly from slow dense sums over the same triplets, so the sparse code is judged against
 * arithmetic that shares none of its index handling. Two dense references recur: one keeps each
 * summed value, the other has values of tiny modulus removed, because dense storage keeps such
 * values while the sparse formats drop them. Exact comparison is used where the order of additions
 * is part of the contract, and a tolerance where it is not. Random inputs use fixed seeds, so a
 * failure repeats on the next run.
 */
#include "operator/operator.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "error/talvo_error.hpp"
#include "operator/operator_fixture.hpp"

namespace talvo {
namespace {

using testing::fixture_triplets;
using testing::kCols;
using testing::kEps;
using testing::kRows;
using testing::naive_dense;
using testing::naive_product;
using testing::test_vector;

using talvo::testing::expect_error;

// Compares bytes and not numbers, so 0.0 and -0.0 count as different and a NaN equals an identical
// NaN. The size test comes first, which keeps memcmp from reading past the shorter vector.
bool bitwise_equal(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

// A size mismatch returns from this helper only; the calling test records the failure and goes on.
void expect_near(const std::vector<Complex>& got, const std::vector<Complex>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The bound is absolute near zero and relative for large values: an expected modulus of 0
    // allows 1e-13, one of 9 allows 1e-12.
    EXPECT_LE(std::abs(got[i] - want[i]), 1e-13 * (1.0 + std::abs(want[i]))) << "index " << i;
  }
}

// Runs through each pair of source and target format, for real and for complex input. Comparisons
// are exact, so duplicates must be summed in the same order as in the dense reference.
TEST(Operator, FixtureAgreesInEveryFormatAndConversion) {
  for (bool real : {false, true}) {
    const auto triplets = fixture_triplets(real);
    // raw is what dense storage must hold; dropped is what remains once tiny sums are removed, and
    // is what the other formats must hold.
    const auto raw = naive_dense(triplets, kRows, kCols, false);
    const auto dropped = naive_dense(triplets, kRows, kCols, true);
    std::vector<Triplet> expected_entries;
    for (std::uint64_t p = 0; p < dropped.size(); ++p) {
      // Scanning in row-major order yields entries sorted by row and then column, the order
      // triplets() must return. With 5 columns, for example, p = 7 would become row 1, column 2.
      if (dropped[p] != Complex(0.0, 0.0)) expected_entries.push_back({p / kCols, p % kCols, dropped[p]});
    }
    for (MatrixFormat from : kAllMatrixFormats) {
      const Operator op = Operator::from_triplets(kRows, kCols, triplets, from);
      SCOPED_TRACE(std::string(matrix_format_name(from)) + (real ? " real" : " complex"));
      EXPECT_EQ(op.format(), from);
      EXPECT_EQ(op.shape(), (Shape{kRows, kCols}));
      EXPECT_EQ(op.is_real(), real);
      // The count is the same for dense, although its storage also holds zeros and tiny values:
      // nnz() counts what survives the drop, not the slots.
      EXPECT_EQ(op.nnz(), expected_entries.size());
      EXPECT_EQ(op.triplets(), expected_entries);
      EXPECT_EQ(op.to_dense(), from == MatrixFormat::Dense ? raw : dropped);
      for (std::uint64_t i = 0; i < kRows; ++i) {
        for (std::uint64_t j = 0; j < kCols; ++j) {
          const auto& truth = from == MatrixFormat::Dense ? raw : dropped;
          EXPECT_EQ(op.value_at(i, j), truth[i * kCols + j]);
        }
      }
      const auto diagonal = op.diagonal();
      // Stops the test before the loop below could index past the end. One element per row is
      // right only while the fixture has no more rows than columns.
      ASSERT_EQ(diagonal.size(), kRows);
      // The diagonal is compared with the dropped values even for dense, whereas value_at() above
      // returns the raw ones.
      for (std::uint64_t i = 0; i < kRows; ++i) EXPECT_EQ(diagonal[i], dropped[i * kCols + i]);
      for (MatrixFormat to : kAllMatrixFormats) {
        const Operator converted = op.converted(to);
        EXPECT_EQ(converted.format(), to);
        EXPECT_EQ(converted.is_real(), real);
        // Tiny values survive only if neither end of the conversion is sparse; a single sparse
        // step loses them for good.
        const bool keeps_everything = from == MatrixFormat::Dense && to == MatrixFormat::Dense;
        EXPECT_EQ(converted.to_dense(), keeps_everything ? raw : dropped) << "to " << matrix_format_name(to);
        // Building directly and converting give the same storage.
        if (!keeps_everything) {
          // expected_entries is already summed and filtered, so equal storage means that
          // conversion leaves no trace of the source format, such as stored zeros or another index
          // order.
          EXPECT_EQ(converted.storage(),
                    Operator::from_triplets(kRows, kCols, expected_entries, to).storage());
        }
      }
    }
  }
}

// Checks the forward, transposed, adjoint and real-valued products of each format against the
// dense reference.
TEST(Operator, ApplicationsMatchNaiveDenseProducts) {
  for (bool real : {false, true}) {
    const auto triplets = fixture_triplets(real);
    const auto raw = naive_dense(triplets, kRows, kCols, false);
    const auto dropped = naive_dense(triplets, kRows, kCols, true);
    const auto x = test_vector(kCols, 0.5);
    const auto xt = test_vector(kRows, 3.0);
    std::vector<double> x_real(kCols);
    for (std::uint64_t j = 0; j < kCols; ++j) x_real[j] = x[j].real();
    std::vector<std::vector<Complex>> sparse_results;
    for (MatrixFormat format : kAllMatrixFormats) {
      SCOPED_TRACE(std::string(matrix_format_name(format)) + (real ? " real" : " complex"));
      const Operator op = Operator::from_triplets(kRows, kCols, triplets, format);
      // The dense product includes the tiny values it stores, so its forward reference is raw.
      const auto& m = format == MatrixFormat::Dense ? raw : dropped;
      // The output starts with junk so that a product which adds to y, or skips a row without
      // entries, gives a wrong result. The other prefilled outputs in this test serve the same
      // end.
      std::vector<Complex> y(kRows, Complex(99.0, -99.0));
      op.apply(x, y);
      expect_near(y, naive_product(m, kRows, kCols, x, false, false));
      if (format == MatrixFormat::Csc || format == MatrixFormat::Csr || format == MatrixFormat::MatrixFree) {
        sparse_results.push_back(y);
      }
      std::vector<Complex> yt(kCols, Complex(7.0, 7.0));
      op.apply_transpose(xt, yt);
      // The transposed and adjoint references use the dropped matrix for all formats, dense
      // included.
      const auto truth_t = naive_product(dropped, kRows, kCols, xt, true, false);
      expect_near(yt, truth_t);
      std::vector<Complex> by_default(kCols);
      // The qualified name bypasses virtual dispatch and runs the base class's own version. The
      // comparison after it is exact, so an override may be faster but may not round differently.
      op.LinearOperator::apply_transpose(xt, by_default);
      EXPECT_EQ(yt, by_default);
      std::vector<Complex> ya(kCols, Complex(7.0, 7.0));
      op.apply_adjoint(xt, ya);
      expect_near(ya, naive_product(dropped, kRows, kCols, xt, true, true));
      // by_default still holds the transposed product here, so the base version must overwrite its
      // output too.
      op.LinearOperator::apply_adjoint(xt, by_default);
      EXPECT_EQ(ya, by_default);
      // The double-only product is exercised for real operators alone; its reference is summed
      // from the real parts.
      if (real) {
        std::vector<double> yr(kRows, 5.0);
        op.apply_real(x_real, yr);
        for (std::uint64_t i = 0; i < kRows; ++i) {
          double want = 0.0;
          for (std::uint64_t j = 0; j < kCols; ++j) want += m[i * kCols + j].real() * x_real[j];
          EXPECT_NEAR(yr[i], want, 1e-13 * (1.0 + std::fabs(want)));
        }
      }
    }
    // csc, csr and matrix_free sum every element in the same order.
    ASSERT_EQ(sparse_results.size(), 3U);
    // Exact bits are required among these three only. A format outside them is held to the
    // tolerance above, so it may add its terms in another order.
    EXPECT_TRUE(bitwise_equal(sparse_results[0], sparse_results[1]));
    EXPECT_TRUE(bitwise_equal(sparse_results[0], sparse_results[2]));
  }
}

// Entry (0, 3) lies on offset 0 - 3 = -3 and entry (2, 0) on offset 2 - 0 = 2.
TEST(Operator, DiaLayoutIsRowIndexedByOffsetRowMinusCol) {
  const Operator op =
      Operator::from_triplets(3, 4, {{2, 0, {5.0, 0.0}}, {0, 3, {1.0, 2.0}}}, MatrixFormat::Dia);
  const Dia& dia = std::get<Dia>(op.storage());
  // Offsets are kept in ascending order, whatever the order of the input.
  EXPECT_EQ(dia.offsets, (std::vector<std::int64_t>{-3, 2}));
  ASSERT_EQ(dia.data.size(), 6U);
  // Each diagonal takes one slot per row, so an entry sits at diagonal * 3 + row. Entry (0, 3) is
  // on diagonal 0 and lands at 0 * 3 + 0 = 0; entry (2, 0) is on diagonal 1 and lands at 1 * 3 + 2
  // = 5. Slots without an entry hold zero and are not counted by nnz().
  const std::vector<Complex> want = {{1, 2}, 0, 0, 0, 0, {5, 0}};
  EXPECT_EQ(dia.data, want);
  EXPECT_EQ(op.nnz(), 2U);
  EXPECT_EQ(op.value_at(0, 3), Complex(1, 2));
  EXPECT_EQ(op.value_at(2, 0), Complex(5, 0));
  // Position (1, 0) is on offset 1, which has no stored diagonal, so the lookup must report zero
  // instead of failing.
  EXPECT_EQ(op.value_at(1, 0), Complex(0, 0));
}

TEST(Operator, EntryOrderDoesNotChangeStorage) {
  std::vector<Triplet> entries;
  for (std::uint64_t i = 0; i < 9; ++i) {
    for (std::uint64_t j = 0; j < 6; ++j) {
      // Each position occurs at most once, so shuffling cannot change a rounded sum. The real part
      // is a whole number minus 2.5 and so never zero, which means that no entry is dropped.
      if ((i * 7 + j * 3) % 4 == 0) entries.push_back({i, j, {double(i) - 2.5, double(j) * 0.5}});
    }
  }
  std::vector<Triplet> shuffled = entries;
  std::mt19937_64 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (MatrixFormat format : kAllMatrixFormats) {
    EXPECT_EQ(Operator::from_triplets(9, 6, entries, format).storage(),
              Operator::from_triplets(9, 6, shuffled, format).storage());
  }
}

TEST(Operator, LongRowsAndColumnsWithDuplicatesSumInInputOrder) {
  // Rows and columns of a few hundred entries each, every position given
  // twice or three times, in shuffled order.
  std::vector<Triplet> entries;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (std::uint64_t i = 0; i < 6; ++i) {
    for (std::uint64_t j = 0; j < 300; j += 2) {
      // j is even, so even rows get two copies and odd rows three: 300 or 450 entries over 150
      // distinct columns.
      for (std::uint64_t copy = 0; copy < 2 + (i + j) % 2; ++copy) {
        entries.push_back({i, j, {value(rng), copy == 0 ? 0.0 : value(rng)}});
      }
    }
  }
  // Floating-point addition depends on order, so after the shuffle only a sum taken in input order
  // matches the reference exactly. A sort that moves equal positions past each other would show up
  // here.
  std::shuffle(entries.begin(), entries.end(), rng);
  const auto truth = naive_dense(entries, 6, 300, true);
  for (MatrixFormat format : kAllMatrixFormats) {
    const Operator op = Operator::from_triplets(6, 300, entries, format);
    // The reference drops tiny sums while dense storage keeps them, so equality for dense relies
    // on this seed giving no such sum.
    EXPECT_EQ(op.to_dense(), truth) << matrix_format_name(format);
    // Swapping row and column turns the long rows into long columns, so both directions of
    // grouping are covered. The duplicates keep their relative order, and the sums must still
    // match the same reference exactly.
    const Operator transposed = Operator::from_triplets(
        300, 6,
        [&] {
          std::vector<Triplet> t = entries;
          for (Triplet& e : t) std::swap(e.row, e.col);
          return t;
        }(),
        format);
    for (std::uint64_t i = 0; i < 6; ++i) {
      for (std::uint64_t j = 0; j < 300; ++j) {
        EXPECT_EQ(transposed.value_at(j, i), truth[i * 300 + j]);
      }
    }
  }
}

TEST(Operator, RealValuesAreHeldCompactly) {
  // Sums that become real make a real operator; negative zero counts as zero.
  const std::vector<Triplet> t = {{0, 0, {1, 1}}, {0, 0, {1, -1}}, {1, 0, {3, -0.0}}};
  for (MatrixFormat format : kAllMatrixFormats) {
    EXPECT_TRUE(Operator::from_triplets(2, 2, t, format).is_real()) << matrix_format_name(format);
  }
  const Operator op = Operator::from_triplets(2, 2, t, MatrixFormat::Csr);
  const Csr& csr = std::get<Csr>(op.storage());
  EXPECT_TRUE(csr.values.is_real());
  EXPECT_EQ(csr.values.real_values().size(), 2U);
  // Indexing a compact array still yields a complex number, with a zero imaginary part.
  EXPECT_EQ(csr.values[0], Complex(2, 0));
  // One value with an imaginary part is enough to make the whole array complex.
  const ValueArray mixed{{1, 0}, {2, 3}};
  EXPECT_FALSE(mixed.is_real());
  EXPECT_EQ(mixed.to_complex(), (std::vector<Complex>{{1, 0}, {2, 3}}));
  EXPECT_TRUE((ValueArray{{1, -0.0}, {2, 0}}).is_real());
}

TEST(Operator, SparseConversionsDropAndRefuseLikeConstruction) {
  // Storage assembled elsewhere may hold a tiny or a non-finite value.
  const Csr tiny{{0, 2, 2}, {0, 1}, ValueArray{{1e-300, 0}, {2, 1}}};
  const Operator op = Operator::from_storage(2, 2, tiny);
  for (MatrixFormat to : {MatrixFormat::Csc, MatrixFormat::MatrixFree, MatrixFormat::Dia}) {
    const Operator converted = op.converted(to);
    EXPECT_EQ(converted.nnz(), 1U);
    EXPECT_EQ(converted.value_at(0, 1), Complex(2, 1));
  }
  // The NaN sits at row 0, column 1. from_storage() does not refuse it, so the conversion must,
  // with the same error that bad triplets give.
  const Csr bad{{0, 1, 1}, {1}, ValueArray{{std::nan(""), 0}}};
  const Operator with_nan = Operator::from_storage(2, 2, bad);
  for (MatrixFormat to : {MatrixFormat::Csc, MatrixFormat::MatrixFree, MatrixFormat::Dense}) {
    expect_error([&] { (void)with_nan.converted(to); }, ErrorKind::InvalidCoupling,
                 "invalid coupling: triplet index is out of bounds or its value is non-finite");
  }
}

// The threshold applies to the sum of the duplicates: here 1 and -1 are each large, yet nothing is
// left of them.
TEST(Operator, DropsAfterSummingAndKeepsDenseValues) {
  const std::vector<Triplet> cancel = {{0, 0, {1, 0}}, {0, 0, {-1, 0}}};
  const Operator csr = Operator::from_triplets(2, 2, cancel, MatrixFormat::Csr);
  EXPECT_EQ(csr.nnz(), 0U);
  EXPECT_TRUE(std::get<Csr>(csr.storage()).values.empty());
  const Operator dense = Operator::from_triplets(2, 2, cancel, MatrixFormat::Dense);
  EXPECT_EQ(dense.nnz(), 0U);
  // Dense storage keeps its four slots although nnz() is 0.
  EXPECT_EQ(std::get<Dense>(dense.storage()).values.size(), 4U);
  // Exactly 2^-52 in modulus is dropped; the next double above is kept.
  const double above = std::nextafter(kEps, 1.0);
  // The first value is purely imaginary, so the test is on the modulus and not on the real part
  // alone.
  const std::vector<Triplet> small = {{0, 0, {0.0, kEps}}, {1, 1, {above, 0.0}}};
  for (MatrixFormat format : kAllMatrixFormats) {
    const Operator op = Operator::from_triplets(2, 2, small, format);
    EXPECT_EQ(op.nnz(), 1U) << matrix_format_name(format);
    EXPECT_EQ(op.triplets().size(), 1U);
  }
  // A dense operator keeps tiny values until it is converted elsewhere.
  const Operator tiny = Operator::from_dense(1, 2, {{1e-20, 0}, {1, 0}});
  // Dense to dense is the one conversion that leaves 1e-20 in place; going through csr, as below,
  // turns it into zero.
  EXPECT_EQ(tiny.converted(MatrixFormat::Dense).to_dense()[0], Complex(1e-20, 0));
  EXPECT_EQ(tiny.converted(MatrixFormat::Csr).nnz(), 1U);
  EXPECT_EQ(tiny.converted(MatrixFormat::Csr).to_dense()[0], Complex(0, 0));
  // Empty input gives the zero operator in every format.
  for (MatrixFormat format : kAllMatrixFormats) {
    const Operator zero = Operator::from_triplets(3, 2, {}, format);
    // With no values there is no imaginary part to find, so an empty operator counts as real.
    EXPECT_TRUE(zero.is_real());
    EXPECT_EQ(zero.nnz(), 0U);
    EXPECT_EQ(zero.to_dense(), std::vector<Complex>(6));
  }
}

TEST(Operator, RefusesBadTripletsAndShapes) {
  const std::string text = "invalid coupling: triplet index is out of bounds or its value is non-finite";
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In turn: column 3 of 3, row 2 of 2, a NaN real part and an infinite imaginary part. Three of
  // the lists begin with a valid entry, so checking only the first one is not enough.
  const std::vector<std::vector<Triplet>> bad = {
      {{0, 0, {1, 0}}, {0, 3, {1, 0}}},
      {{0, 0, {1, 0}}, {2, 0, {1, 0}}},
      {{1, 1, {nan, 0}}},
      {{0, 0, {1, 0}}, {1, 2, {0, inf}}},
  };
  for (MatrixFormat format : kAllMatrixFormats) {
    for (const auto& triplets : bad) {
      expect_error([&] { Operator::from_triplets(2, 3, triplets, format); }, ErrorKind::InvalidCoupling,
                   text);
    }
  }
  expect_error([] { Operator::from_dense(2, 3, std::vector<Complex>(5)); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: dense storage has 5 entries for shape (2, 3)");
  // 2^33 * 2^33 is 2^66, which wraps to 0 in 64 bits and would match the empty vector's size. The
  // shape product therefore needs an overflow check before it is compared.
  expect_error([] { Operator::from_dense(std::uint64_t(1) << 33, std::uint64_t(1) << 33, {}); },
               ErrorKind::DimensionMismatch,
               "dimension mismatch: dense storage has 0 entries for shape (8589934592, 8589934592)");
  // Sizes that cannot be held are refused before anything is allocated.
  const std::uint64_t huge = std::uint64_t(1) << 40;
  // This product, 2^80, also wraps to 0, so a plain multiplication would make the matrix look
  // empty.
  expect_error([&] { Operator::from_triplets(huge, huge, {}, MatrixFormat::Dense); },
               ErrorKind::DimensionMismatch,
               "dimension mismatch: dense matrix of shape (1099511627776, 1099511627776) is too "
               "large to hold");
  // This format stores only the coordinates and values of its entries, so 2^40 rows cost nothing
  // here. The conversions below differ in what they must allocate per row.
  const Operator sparse = Operator::from_triplets(huge, 4, {{huge - 1, 3, {1, 0}}}, MatrixFormat::MatrixFree);
  EXPECT_EQ(sparse.value_at(huge - 1, 3), Complex(1, 0));
  expect_error([&] { (void)sparse.to_dense(); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: dense matrix of shape (1099511627776, 4) is too large to hold");
  // Csr needs a pointer for each row plus one, however few entries there are.
  expect_error([&] { (void)sparse.converted(MatrixFormat::Csr); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: csr storage with 1099511627776 rows is too large to hold");
  // Dia needs a slot for each row on each diagonal, so a single entry already asks for 2^40
  // values.
  expect_error([&] { (void)sparse.converted(MatrixFormat::Dia); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: dia storage of 1 diagonals with 1099511627776 rows is too "
               "large to hold");
  // Csc has pointers per column, five in this case, so the same matrix fits.
  EXPECT_EQ(sparse.converted(MatrixFormat::Csc).value_at(huge - 1, 3), Complex(1, 0));
  // An infinite dense value survives in dense storage but not a conversion.
  const Operator with_inf = Operator::from_dense(1, 1, {{inf, 0}});
  expect_error([&] { (void)with_inf.converted(MatrixFormat::Csc); }, ErrorKind::InvalidCoupling, text);
}

TEST(Operator, TraceDiagonalAndHermiticity) {
  const Operator rect = Operator::from_triplets(2, 3, {{0, 0, {1, 0}}, {1, 1, {2, 0}}}, MatrixFormat::Csr);
  // A rectangular operator has a diagonal, of length min(2, 3) = 2, but no trace.
  expect_error([&] { (void)rect.trace(); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: operator trace requires a square operator");
  EXPECT_EQ(rect.diagonal().size(), 2U);
  const std::vector<Triplet> herm = {{0, 0, {1, 0}}, {0, 2, {2, 3}}, {2, 0, {2, -3}}, {1, 1, {-4, 0}}};
  // This matrix is symmetric but not Hermitian: the mirror of 1+i would have to be 1-i, and the
  // two differ by 2.
  const std::vector<Triplet> not_herm = {{0, 1, {1, 1}}, {1, 0, {1, 1}}};
  for (MatrixFormat format : kAllMatrixFormats) {
    SCOPED_TRACE(matrix_format_name(format));
    // The diagonal is 1, -4 and an absent entry that counts as zero, which gives -3.
    EXPECT_EQ(Operator::from_triplets(3, 3, herm, format).trace(), Complex(-3, 0));
    EXPECT_TRUE(Operator::from_triplets(3, 3, herm, format).is_hermitian(1e-12));
    // A comparison with NaN is false, and a NaN tolerance must lead to a refusal, not to a pass
    // because no difference was found to exceed it.
    EXPECT_FALSE(Operator::from_triplets(3, 3, herm, format).is_hermitian(std::nan("")));
    EXPECT_FALSE(Operator::from_triplets(2, 2, not_herm, format).is_hermitian(1e-12));
    // A non-square shape answers false here, where trace() throws.
    EXPECT_FALSE(Operator::from_triplets(2, 3, {}, format).is_hermitian(1e-12));
    // With no entries to compare, a square operator passes, even one of size zero.
    EXPECT_TRUE(Operator::from_triplets(0, 0, {}, format).is_hermitian(1e-12));
    EXPECT_TRUE(Operator::from_triplets(3, 3, {}, format).is_hermitian(1e-12));
    // A lone entry without its mirror fails whichever side is visited.
    EXPECT_FALSE(Operator::from_triplets(3, 3, {{2, 0, {1, 0}}}, format).is_hermitian(1e-12));
  }
  // The value differs from its own conjugate by 2e-13. That is within 1e-12 but not within 1e-13,
  // although the imaginary part by itself equals the smaller tolerance.
  const Operator almost = Operator::from_dense(1, 1, {{1, 1e-13}});
  EXPECT_TRUE(almost.is_hermitian(1e-12));
  EXPECT_FALSE(almost.is_hermitian(1e-13));
  // Even an all-zero matrix fails under a NaN tolerance, so the tolerance matters when there is no
  // difference at all.
  EXPECT_FALSE(Operator::from_dense(2, 2, std::vector<Complex>(4)).is_hermitian(std::nan("")));
  EXPECT_TRUE(Operator::from_dense(1, 2, {{1, -0.0}, {2, 0}}).is_real());
  // A NaN imaginary part is not equal to zero, so the value must stay complex.
  EXPECT_FALSE(Operator::from_dense(1, 1, {{1, std::nan("")}}).is_real());
}

// Column order would give (0, 0), (2, 0), (1, 1), (0, 2). Both listings must reorder this by row.
TEST(Operator, CscTripletsAreListedByRow) {
  const Operator op = Operator::from_triplets(
      3, 3, {{2, 0, {1, 0}}, {0, 2, {2, 0}}, {1, 1, {3, 0}}, {0, 0, {4, 0}}}, MatrixFormat::Csc);
  const std::vector<Triplet> want = {{0, 0, {4, 0}}, {0, 2, {2, 0}}, {1, 1, {3, 0}}, {2, 0, {1, 0}}};
  EXPECT_EQ(op.triplets(), want);
  EXPECT_EQ(op.stored_triplets(), want);
}

TEST(Operator, FromStorageChecksInvariants) {
  const Operator ref = Operator::from_triplets(3, 3, {{0, 1, {1, 0}}, {2, 2, {2, 0}}}, MatrixFormat::Csc);
  // Storage taken from a valid operator must be accepted again and describe the same matrix.
  EXPECT_EQ(Operator::from_storage(3, 3, ref.storage()).to_dense(), ref.to_dense());
  // One malformed storage with the end of its expected message; the common prefix is added in the
  // loop.
  struct Case {
    Storage storage;
    std::string text;
  };
  // Each case breaks one rule. Csc: pointers that fall from 1 to 0, row 3 of 3, rows out of order
  // within a column. Csr: three pointers where 3 rows need four, and pointers that promise two
  // entries where one exists. Dia: offsets out of order, and a nonzero in row 0 of offset 1, which
  // would be column -1. Matrix_free: rows out of order, a repeated position, column 3 of 3, and
  // lists of unequal length. Dense: 8 values for 9 slots.
  const std::vector<Case> cases = {
      {Csc{{0, 1, 0, 1}, {0}, {{1, 0}}}, "invalid csc storage for shape (3, 3)"},
      {Csc{{0, 1, 1, 1}, {3}, {{1, 0}}}, "invalid csc storage for shape (3, 3)"},
      {Csc{{0, 2, 2, 2}, {1, 0}, {{1, 0}, {1, 0}}}, "invalid csc storage for shape (3, 3)"},
      {Csr{{0, 1, 1}, {0}, {{1, 0}}}, "invalid csr storage for shape (3, 3)"},
      {Csr{{0, 1, 1, 2}, {0}, {{1, 0}}}, "invalid csr storage for shape (3, 3)"},
      {Dia{{1, 0}, std::vector<Complex>(6)}, "invalid dia storage for shape (3, 3)"},
      {Dia{{1}, {{1, 0}, {0, 0}, {0, 0}}}, "invalid dia storage for shape (3, 3)"},
      {MatrixFree{{1, 0}, {0, 2}, {{1, 0}, {1, 0}}}, "invalid matrix_free storage for shape (3, 3)"},
      {MatrixFree{{0, 0}, {2, 2}, {{1, 0}, {1, 0}}}, "invalid matrix_free storage for shape (3, 3)"},
      {MatrixFree{{0, 1}, {0, 3}, {{1, 0}, {1, 0}}}, "invalid matrix_free storage for shape (3, 3)"},
      {MatrixFree{{0, 1}, {0}, {{1, 0}, {1, 0}}}, "invalid matrix_free storage for shape (3, 3)"},
      {Dense{std::vector<Complex>(8)}, "invalid dense storage for shape (3, 3)"},
  };
  for (const Case& c : cases) {
    expect_error([&] { Operator::from_storage(3, 3, c.storage); }, ErrorKind::DimensionMismatch,
                 "dimension mismatch: " + c.text);
  }
}

TEST(Operator, LargerProductsAgreeAcrossSparseFormats) {
  // Enough entries for the kernels' look-ahead paths, with rows of uneven length.
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<std::uint64_t> index(0, 299);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (bool real : {true, false}) {
    std::vector<Triplet> entries;
    for (int k = 0; k < 4000; ++k) {
      // Two thirds of the entries are folded into the first 40 rows, which get about 70 each,
      // while a later row gets about 4. Repeated positions are possible and are summed.
      const std::uint64_t row = index(rng) % (k % 3 == 0 ? 300 : 40);
      entries.push_back({row, index(rng), {value(rng), real ? 0.0 : value(rng)}});
    }
    const auto m = naive_dense(entries, 300, 300, true);
    const auto x = test_vector(300, 0.25);
    std::vector<double> xr(300);
    for (std::size_t j = 0; j < 300; ++j) xr[j] = x[j].real();
    std::vector<std::vector<Complex>> complex_results;
    std::vector<std::vector<double>> real_results;
    for (MatrixFormat format : {MatrixFormat::Csc, MatrixFormat::Csr, MatrixFormat::MatrixFree}) {
      const Operator op = Operator::from_triplets(300, 300, entries, format);
      std::vector<Complex> y(300);
      op.apply(x, y);
      expect_near(y, naive_product(m, 300, 300, x, false, false));
      complex_results.push_back(y);
      if (real) {
        std::vector<double> yr(300);
        op.apply_real(xr, yr);
        for (std::size_t i = 0; i < 300; ++i) {
          double want = 0.0;
          for (std::size_t j = 0; j < 300; ++j) want += m[i * 300 + j].real() * xr[j];
          // The tolerance is absolute here, unlike in expect_near().
          EXPECT_NEAR(yr[i], want, 1e-12);
        }
        real_results.push_back(yr);
      }
    }
    // The results were stored in loop order: csc, csr, matrix_free. Equal bits require each row's
    // terms to be added in the same order, whether the kernel walks rows, columns or a plain list.
    EXPECT_TRUE(bitwise_equal(complex_results[0], complex_results[1]));
    EXPECT_TRUE(bitwise_equal(complex_results[0], complex_results[2]));
    if (real) {
      // Comparing doubles by value is slightly weaker than the byte check above: 0.0 and -0.0 pass
      // as equal.
      EXPECT_EQ(real_results[0], real_results[1]);
      EXPECT_EQ(real_results[0], real_results[2]);
    }
  }
}

// The threads share one operator and one input but write to separate outputs, so hidden mutable
// state in apply() would show up as a wrong result.
TEST(Operator, ApplyIsSafeFromSeveralThreads) {
  std::vector<Triplet> entries;
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::uint64_t> index(0, 199);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (int k = 0; k < 2000; ++k) entries.push_back({index(rng), index(rng), {value(rng), value(rng)}});
  const auto x = test_vector(200, 1.0);
  for (MatrixFormat format : kAllMatrixFormats) {
    const Operator op = Operator::from_triplets(200, 200, entries, format);
    std::vector<Complex> want(200);
    // The reference is computed before the threads start, with the same operator.
    op.apply(x, want);
    // Sized once up front: the threads hold references to these vectors, so the outer vector must
    // not grow while they run.
    std::vector<std::vector<Complex>> got(4, std::vector<Complex>(200));
    std::vector<std::thread> threads;
    for (auto& y : got) {
      threads.emplace_back([&op, &x, &y] {
        // Repeating the product makes it likelier that the threads overlap.
        for (int rep = 0; rep < 50; ++rep) op.apply(x, y);
      });
    }
    // Joining comes before the results are read and before the operator and outputs leave scope.
    // Destroying a thread that is still joinable ends the process.
    for (auto& t : threads) t.join();
    for (const auto& y : got) EXPECT_TRUE(bitwise_equal(y, want)) << matrix_format_name(format);
  }
}

}  // namespace
}  // namespace talvo
