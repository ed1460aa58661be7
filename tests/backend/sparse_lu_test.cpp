#include "backend/sparse_lu.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "cost_guards.hpp"

#include <sys/resource.h>

#include <cmath>
#include <new>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "error/talvo_error.hpp"
#include "operator/operator.hpp"

namespace talvo {
namespace {

using talvo::testing::expect_error;

// Column 0 stores only (1, 0) = 5 and column 1 is empty; with sigma = 2 the
// missing diagonals are appended and A - sigma I = [[-2, 0], [5, -2]].
const std::vector<std::uint64_t> kPtr = {0, 1, 1};
const std::vector<std::uint64_t> kRowsIdx = {1};
const std::vector<Complex> kValues = {{5, 0}};

// With b = (1, 1) the first row gives -2 x0 = 1, so x0 = -0.5; the second gives 5 x0 - 2 x1 = 1,
// so x1 = -1.75. The imaginary parts must be exactly zero in complex arithmetic as well.
TEST(SparseLu, AppendsMissingDiagonalsInRealAndComplexArithmetic) {
  for (bool real : {true, false}) {
    SCOPED_TRACE(real ? "real" : "complex");
    const auto solver = factor_shifted_csc(2, kPtr, kRowsIdx, kValues, 2.0, real);
    EXPECT_EQ(solver->supports_real(), real);
    std::vector<Complex> out(2);
    solver->solve(std::vector<Complex>{{1, 0}, {1, 0}}, out);
    EXPECT_NEAR(out[0].real(), -0.5, 1e-15);
    EXPECT_NEAR(out[1].real(), -1.75, 1e-15);
    EXPECT_EQ(out[0].imag(), 0.0);
    EXPECT_EQ(out[1].imag(), 0.0);
    // Only real factors offer solve_real; on a complex factorisation the call is refused, as
    // SolveChecksLengthsAndKind shows.
    if (real) {
      std::vector<double> x(2);
      solver->solve_real(std::vector<double>{1, 1}, x);
      EXPECT_NEAR(x[0], -0.5, 1e-15);
      EXPECT_NEAR(x[1], -1.75, 1e-15);
    }
  }
}

TEST(SparseLu, ShiftsStoredDiagonalRealPartOnly) {
  const std::vector<std::uint64_t> ptr = {0, 1};
  const std::vector<std::uint64_t> rows = {0};
  const std::vector<Complex> values = {{3, 4}};
  std::vector<Complex> out(1);
  factor_shifted_csc(1, ptr, rows, values, 1.0, false)->solve(std::vector<Complex>{{1, 0}}, out);
  EXPECT_LE(std::abs(out[0] - 1.0 / Complex(2, 4)), 1e-16);
  // The real factorisation uses only the real part of the stored 3 + 4i, so the pivot is 3 - 1 = 2
  // and the solution 0.5. The complex one above keeps the 4i and divides by 2 + 4i.
  factor_shifted_csc(1, ptr, rows, values, 1.0, true)->solve(std::vector<Complex>{{1, 0}}, out);
  EXPECT_EQ(out[0], Complex(0.5, 0));
}

TEST(SparseLu, RealFactorsSolveComplexRightHandSidesPartwise) {
  // A 3 x 3 real matrix, sigma = -0.5.
  const std::vector<std::uint64_t> ptr = {0, 2, 3, 5};
  // Column by column this is [[4, 0, -1], [0, 3, 0], [1, 0, 2]]. Subtracting sigma = -0.5 raises
  // the diagonal to 4.5, 3.5, 2.5.
  const std::vector<std::uint64_t> rows = {0, 2, 1, 0, 2};
  const std::vector<Complex> values = {{4, 0}, {1, 0}, {3, 0}, {-1, 0}, {2, 0}};
  const auto solver = factor_shifted_csc(3, ptr, rows, values, -0.5, true);
  const std::vector<Complex> b = {{1, 2}, {-3, 0.5}, {0.25, -1}};
  std::vector<Complex> out(3);
  solver->solve(b, out);
  std::vector<double> re(3);
  std::vector<double> im(3);
  solver->solve_real(std::vector<double>{1, -3, 0.25}, re);
  solver->solve_real(std::vector<double>{2, 0.5, -1}, im);
  // Exact equality: the complex solve must do the same arithmetic as two real solves, one per
  // part, with no mixing between them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], Complex(re[i], im[i]));
}

// The cases are small departures from a valid 2 x 2 matrix with one entry, whose pointer array has
// n + 1 = 3 elements. They must fail with one text in either arithmetic, before any numbers are
// factored.
TEST(SparseLu, RefusesMalformedArrays) {
  const std::string text = "dimension mismatch: invalid CSC storage for shifted factorization";
  struct Case {
    std::vector<std::uint64_t> ptr;
    std::vector<std::uint64_t> rows;
    std::vector<Complex> values;
    double sigma;
  };
  const std::vector<Case> cases = {
      {{0, 1}, {1}, {{5, 0}}, 2.0},              // pointers one short
      {{0, 1, 1}, {1}, {{5, 0}, {1, 0}}, 2.0},   // one value too many
      {{0, 1, 1}, {1}, {{5, 0}}, std::nan("")},  // sigma not finite
      {{0, 1, 1}, {1}, {{5, 0}}, -std::numeric_limits<double>::infinity()},
      {{0, 2, 1}, {1}, {{5, 0}}, 2.0},  // decreasing pointers
      {{0, 1, 3}, {1}, {{5, 0}}, 2.0},  // pointers past the entries
      {{1, 1, 1}, {1}, {{5, 0}}, 2.0},  // not starting at zero
  };
  for (const Case& c : cases) {
    for (bool real : {true, false}) {
      expect_error([&] { factor_shifted_csc(2, c.ptr, c.rows, c.values, c.sigma, real); },
                   ErrorKind::DimensionMismatch, text);
    }
  }
  // Here the pointers are consistent and only the row index is wrong, which is a different error
  // kind whose text names the arithmetic in use. Row 2 is the first index outside a 2 x 2 matrix.
  expect_error(
      [] {
        factor_shifted_csc(2, std::vector<std::uint64_t>{0, 1, 1}, std::vector<std::uint64_t>{2},
                           std::vector<Complex>{{1, 0}}, 0.0, true);
      },
      ErrorKind::UnsupportedBackend,
      "unsupported backend: could not construct real sparse shifted matrix: an entry lies outside "
      "the matrix bounds");
  expect_error(
      [] {
        factor_shifted_csc(2, std::vector<std::uint64_t>{0, 1, 1}, std::vector<std::uint64_t>{7},
                           std::vector<Complex>{{1, 0}}, 0.0, false);
      },
      ErrorKind::UnsupportedBackend,
      "unsupported backend: could not construct complex sparse shifted matrix: an entry lies "
      "outside the matrix bounds");
}

TEST(SparseLu, SingularShiftIsNotConverged) {
  // diag(1, 2) shifted by the eigenvalue 1, and the all-zero matrix at sigma 0.
  const std::vector<std::uint64_t> ptr = {0, 1, 2};
  const std::vector<std::uint64_t> rows = {0, 1};
  const std::vector<Complex> values = {{1, 0}, {2, 0}};
  for (bool real : {true, false}) {
    // Each shift zeroes one pivot: sigma = 1 leaves diag(0, 1) and sigma = 2 leaves diag(-1, 0),
    // so both the first and the last pivot are tried.
    for (double sigma : {1.0, 2.0}) {
      try {
        factor_shifted_csc(2, ptr, rows, values, sigma, real);
        // Reached only if no exception was thrown; without it the test would pass when the
        // singular matrix was accepted.
        ADD_FAILURE() << "singular factorisation accepted";
      } catch (const TalvoError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::NotConverged);
        EXPECT_EQ(e.iterations(), 0U);
        EXPECT_TRUE(std::isinf(e.residual()));
        EXPECT_EQ(std::string(e.what()), "solver did not converge after 0 iterations; residual=inf");
      }
    }
    expect_error(
        [&] {
          // No stored entries and no shift: the diagonal is still zero after the missing entries
          // are added.
          factor_shifted_csc(2, std::vector<std::uint64_t>{0, 0, 0}, {}, {}, 0.0, real);
        },
        ErrorKind::NotConverged, "solver did not converge after 0 iterations; residual=inf");
  }
}

// The five-point Laplacian of a side x side grid as compressed columns: its
// LU fills in far beyond its own entries.
struct GridLaplacian {
  // Starts with 0 so that appending the entry count after each column completes the n + 1
  // pointers.
  std::vector<std::uint64_t> ptr{0};
  std::vector<std::uint64_t> rows;
  std::vector<Complex> values;
};
GridLaplacian grid_laplacian(std::uint64_t side) {
  GridLaplacian out;
  const std::uint64_t n = side * side;
  for (std::uint64_t c = 0; c < n; ++c) {
    // Column c is the grid point (x, y) with c = y * side + x. Neighbours beyond the border are
    // left out, not wrapped around.
    const std::uint64_t x = c % side;
    const std::uint64_t y = c / side;
    // The pushes go from c - side up to c + side, which keeps the row indices ascending within a
    // column. On a 3 x 3 grid column 4 gets rows 1, 3, 4, 5, 7 and column 0 gets 0, 1, 3.
    if (y > 0) out.rows.push_back(c - side), out.values.push_back({-1, 0});
    if (x > 0) out.rows.push_back(c - 1), out.values.push_back({-1, 0});
    out.rows.push_back(c), out.values.push_back({4, 0});
    if (x + 1 < side) out.rows.push_back(c + 1), out.values.push_back({-1, 0});
    if (y + 1 < side) out.rows.push_back(c + side), out.values.push_back({-1, 0});
    out.ptr.push_back(out.rows.size());
  }
  return out;
}

// Factors that the memory left cannot hold are refused with the bytes the
// library's analysis estimated, before any factor is computed: never a
// singular shift (NotConverged) nor a failed construction. With room for
// them, the same matrix factorises.
TEST(SparseLu, FactorsBeyondTheMemoryLeftAreRefusedWithTheirBytes) {
  if (talvo::testing::kSanitized) GTEST_SKIP() << "the sanitizer reserves its own address space";
  // The address-space limit applies to a whole process, so it is lowered in a child and the other
  // tests keep theirs.
  const talvo::testing::ChildEnd end = talvo::testing::run_in_child([] {
    // 400 x 400 points make 160000 unknowns and 5 * 160000 - 4 * 400 = 798400 stored entries.
    const std::uint64_t side = 400;
    const GridLaplacian a = grid_laplacian(side);
    for (bool real : {true, false}) {
      SCOPED_TRACE(real ? "real" : "complex");
      // Room for the shifted matrix's own arrays, not for its factors.
      const rlimit limit{talvo::testing::mapped_bytes() + (std::uint64_t{96} << 20), RLIM_INFINITY};
      // The soft limit is what is mapped at this moment plus 96 MiB. The hard limit stays
      // infinite, since an unprivileged process could not raise it again for the unlimited run
      // below.
      ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
      std::string refusal;
      try {
        (void)factor_shifted_csc(side * side, a.ptr, a.rows, a.values, 0.5, real);
      } catch (const TalvoError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::UnsupportedBackend);
        refusal = error.message();
      } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "the factors were allocated before they were judged";
      }
      // The limit is lifted before the message is examined, because the second factorisation needs
      // the memory that the first was denied.
      const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
      ::setrlimit(RLIMIT_AS, &none);
      const std::string head = "unsupported backend: " + std::string(kLuTooLarge) + "0.5 would take ";
      ASSERT_TRUE(refusal.starts_with(head)) << refusal;
      // The estimate is the number between the fixed head and this phrase; finding the phrase
      // first keeps the substring length below from being computed from npos.
      const std::size_t middle = refusal.find(" bytes (the sparse library's estimate of its factors and their "
                                              "work), more than the ");
      ASSERT_NE(middle, std::string::npos) << refusal;
      const std::uint64_t bytes = std::stoull(refusal.substr(head.size(), middle - head.size()));
      // 14 is the length of "more than the ", so parsing starts at the first digit and stops at
      // the space after the number.
      const std::uint64_t available = std::stoull(refusal.substr(refusal.find("more than the ") + 14));
      EXPECT_GT(bytes, available) << refusal;
      EXPECT_TRUE(refusal.ends_with(" bytes this process may still allocate")) << refusal;
      // Without the limit the estimate is held, and the factors solve.
      const auto solver = factor_shifted_csc(side * side, a.ptr, a.rows, a.values, 0.5, real);
      std::vector<Complex> b(side * side, Complex(1.0, 0.0));
      std::vector<Complex> x(side * side);
      solver->solve(b, x);
      EXPECT_TRUE(std::isfinite(std::abs(x[side * side / 2])));
    }
  });
  EXPECT_EQ(end.code, 0);
}

TEST(SparseLu, SolveChecksLengthsAndKind) {
  const auto complex = factor_shifted_csc(2, kPtr, kRowsIdx, kValues, 2.0, false);
  std::vector<double> b2(2, 1.0);
  std::vector<double> out2(2, 9.0);
  std::vector<double> out3(3, 9.0);
  // The length check comes first: this call is wrong in both length and kind, and the length error
  // is the one reported. Only with matching lengths does the kind matter.
  expect_error([&] { complex->solve_real(b2, out3); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: real shifted solve input or output length does not match");
  expect_error([&] { complex->solve_real(b2, out2); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: complex shifted factorization cannot use the real fast path");
  // The 9.0 fill is a marker: a refused call must leave the caller's output untouched.
  EXPECT_EQ(out2, std::vector<double>(2, 9.0));
  std::vector<Complex> out(3, Complex(9, 9));
  expect_error([&] { complex->solve(std::vector<Complex>(2), out); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: shifted solve input or output length does not match");
  EXPECT_EQ(out, std::vector<Complex>(3, Complex(9, 9)));
  // Non-finite right-hand sides give non-finite solutions: refused, output kept.
  const auto real = factor_shifted_csc(2, kPtr, kRowsIdx, kValues, 2.0, true);
  std::vector<Complex> kept(2, Complex(9, 9));
  expect_error(
      [&] {
        real->solve(std::vector<Complex>{{1, 0}, {std::nan(""), 0}}, kept);
      },
      ErrorKind::NotConverged, "solver did not converge after 0 iterations; residual=inf");
  EXPECT_EQ(kept, std::vector<Complex>(2, Complex(9, 9)));
  // The empty system.
  const auto empty = factor_shifted_csc(0, std::vector<std::uint64_t>{0}, {}, {}, 1.0, true);
  // Zero unknowns with the single pointer 0 is valid, and solving on empty vectors must return
  // without an error.
  std::vector<Complex> none;
  empty->solve(none, none);
}

TEST(SparseLu, OperatorSolverInvertsTheShiftedMatrix) {
  const std::uint64_t n = 40;
  for (bool real : {true, false}) {
    SCOPED_TRACE(real ? "real" : "complex");
    std::vector<Triplet> entries;
    for (std::uint64_t i = 0; i < n; ++i) {
      entries.push_back({i, i, {2.0 + std::sin(double(i)), 0.0}});
      // Each row i is coupled to one other row, for example 0 to 3. Some pairs come up twice: 2
      // leads to 17 and 17 back to 2, so the triplet list contains repeated coordinates.
      const std::uint64_t j = (i * 7 + 3) % n;
      if (j != i) {
        entries.push_back({i, j, {0.3, real ? 0.0 : 0.2}});
        // The mirrored entry is the conjugate of the one before it, so the pair is Hermitian. The
        // imaginary part 0.2 is what makes is_real() false in the complex run.
        entries.push_back({j, i, {0.3, real ? 0.0 : -0.2}});
      }
    }
    const Operator op = Operator::from_triplets(n, n, entries, MatrixFormat::Csc);
    ASSERT_EQ(op.is_real(), real);
    const double sigma = 0.37;
    const auto solver = op.shifted_solver(sigma);
    ASSERT_NE(solver, nullptr);
    EXPECT_EQ(solver->supports_real(), real);
    std::vector<Complex> b(n);
    for (std::uint64_t i = 0; i < n; ++i) b[i] = Complex(std::cos(double(i)), 0.5 - double(i % 3));
    std::vector<Complex> x(n);
    solver->solve(b, x);
    std::vector<Complex> ax(n);
    op.apply(x, ax);
    // Checks A x - sigma x = b with the operator's own apply, so the factorised matrix and the one
    // the operator applies have to agree, repeated coordinates included.
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_LE(std::abs(ax[i] - sigma * x[i] - b[i]), 1e-12);
  }
}

}  // namespace
}  // namespace talvo
