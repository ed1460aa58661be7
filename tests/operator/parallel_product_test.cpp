/*
 * Checks that matrix-vector products spread over several threads give the same bits as a product
 * run on one thread, and that index arrays use 32 bits when their values fit. Large random
 * matrices are multiplied first under a one-thread limit to get a reference, then under other
 * limits, inside the runtime's workers and from several host threads at once. The thread limit is
 * held by a scoped object, so it must stay alive for as long as the products it governs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.hpp"
#include "operator/operator.hpp"
#include "runtime/cpu_runtime.hpp"

namespace talvo {
namespace {

// A sparse matrix large enough for the products to spread over threads:
// rows of 0 to 9 entries at random columns (some rows empty).
std::vector<Triplet> random_entries(std::uint64_t rows, std::uint64_t cols, bool real, unsigned seed) {
  // The same seed repeats the same entries within a build. A column can come up twice in a row, so
  // the operator may hold fewer entries than this list. cols must be at least 1, since cols - 1
  // would wrap at zero.
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> count(0, 9);
  std::uniform_int_distribution<std::uint64_t> col(0, cols - 1);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<Triplet> out;
  // A row has 4.5 entries on average, so this usually avoids regrowth.
  out.reserve(rows * 5);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t n = count(rng);
    for (std::uint64_t k = 0; k < n; ++k) {
      out.push_back({r, col(rng), Complex(value(rng), real ? 0.0 : value(rng))});
    }
  }
  return out;
}

// Works for double and Complex, whose bytes are all value and no padding. Comparing bytes also
// tells 0.0 from -0.0.
template <typename T>
bool bitwise_equal(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Each row summed in column order, one term at a time, from zero.
std::vector<Complex> row_sums(const std::vector<Triplet>& sorted, std::uint64_t rows,
                              const std::vector<Complex>& x) {
  // The input must list each row's entries by rising column with duplicates already summed, as
  // triplets() returns them. Rows without entries stay zero.
  std::vector<Complex> y(rows, Complex(0.0, 0.0));
  for (const Triplet& e : sorted) y[e.row] += e.value * x[e.col];
  return y;
}

TEST(ParallelProduct, RowBlocksGiveBitIdenticalResultsForAnyWorkerCount) {
  constexpr std::uint64_t kRows = 160000;
  constexpr std::uint64_t kCols = 150000;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<Complex> x(kCols);
  std::vector<double> xr(kCols);
  for (std::uint64_t j = 0; j < kCols; ++j) {
    x[j] = Complex(value(rng), value(rng));
    xr[j] = value(rng);
  }
  for (bool real : {true, false}) {
    const Operator csr =
        Operator::from_triplets(kRows, kCols, random_entries(kRows, kCols, real, 5), MatrixFormat::Csr);
    // Read back from the operator, not from the random list, so duplicates are merged and sorted
    // before the reference is summed.
    const std::vector<Triplet> sorted = csr.triplets();
    const std::vector<Complex> truth = row_sums(sorted, kRows, x);
    for (MatrixFormat format : {MatrixFormat::Csr, MatrixFormat::MatrixFree}) {
      SCOPED_TRACE(std::string(matrix_format_name(format)) + (real ? " real" : " complex"));
      const Operator op = csr.converted(format);
      std::vector<Complex> serial(kRows);
      std::vector<double> serial_real(kRows);
      {
        // The limit needs a named object: a temporary would be gone before the next statement. The
        // braces end it before other limits are set.
        const ScopedProductThreads one(1);
        op.apply(x, serial);
        if (real) op.apply_real(xr, serial_real);
      }
      // Samples 161 rows against the independent sum, within a tolerance. The later checks compare
      // only with the one-thread result, so this one shows that the result itself is right.
      for (std::uint64_t i = 0; i < kRows; i += 997) {
        EXPECT_NEAR(serial[i].real(), truth[i].real(), 1e-12);
        EXPECT_NEAR(serial[i].imag(), truth[i].imag(), 1e-12);
      }
      // 160000 rows split evenly in 2 but not in 3 or 7, so blocks of unequal length are covered
      // as well.
      for (std::size_t threads : {2, 3, 7, 0}) {
        const ScopedProductThreads limit(threads);
        // The value 7 would survive in a row that no block wrote, including an empty row, which
        // must come out as zero.
        std::vector<Complex> y(kRows, Complex(7.0, 7.0));
        op.apply(x, y);
        EXPECT_TRUE(bitwise_equal(y, serial)) << threads << " threads";
        if (real) {
          std::vector<double> yr(kRows, 7.0);
          op.apply_real(xr, yr);
          EXPECT_TRUE(bitwise_equal(yr, serial_real)) << threads << " threads";
        }
      }
      // Products inside the runtime's workers stay on them and agree too.
      const std::vector<int> tasks{0, 1};
      // The worker count is read inside the task because it depends on where the call is made. It
      // is returned with the product and checked on the calling thread.
      const auto inside = CpuRuntime::make(2).map_ordered(std::span<const int>(tasks), [&](int) {
        std::vector<Complex> y(kRows);
        op.apply(x, y);
        return std::pair(product_workers(), y);
      });
      for (const auto& [workers, y] : inside) {
        EXPECT_EQ(workers, 1u);
        EXPECT_TRUE(bitwise_equal(y, serial));
      }
    }
  }
}

TEST(ParallelProductConcurrent, HostThreadsShareTheProductWorkers) {
  // Products from several host threads at once, each spread over the
  // process's product workers, agree bit for bit with a one-thread product.
  constexpr std::uint64_t kRows = 60000;
  const Operator csr =
      Operator::from_triplets(kRows, kRows, random_entries(kRows, kRows, true, 9), MatrixFormat::Csr);
  std::vector<double> x(kRows);
  for (std::uint64_t j = 0; j < kRows; ++j) x[j] = 1.0 / static_cast<double>(j + 3);
  std::vector<double> serial(kRows);
  {
    // The one-thread reference is finished before the hosts start, and they only read it.
    const ScopedProductThreads one(1);
    csr.apply_real(x, serial);
  }
  // Each host counts in its own slot and the vector is never resized, so no lock is needed. The
  // totals are read after the joins.
  std::vector<int> mismatches(3, 0);
  std::vector<std::thread> hosts;
  for (std::size_t h = 0; h < mismatches.size(); ++h) {
    hosts.emplace_back([&, h] {
      // Set within each host's own thread, so that all three ask for four threads at the same
      // time.
      const ScopedProductThreads limit(4);
      for (int call = 0; call < 10; ++call) {
        std::vector<double> y(kRows, 7.0);
        csr.apply_real(x, y);
        if (!bitwise_equal(y, serial)) ++mismatches[h];
      }
    });
  }
  for (std::thread& t : hosts) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(3, 0));
}

TEST(ParallelProduct, IndicesNarrowWheneverTheyFit) {
  const std::vector<Triplet> entries{{0, 3, 1.0}, {2, 1, Complex(0.0, 2.0)}, {1, 0, -1.0}};
  for (MatrixFormat format : {MatrixFormat::Csr, MatrixFormat::Csc}) {
    const Operator op = Operator::from_triplets(3, 4, entries, format);
    // The round trip through csr must reproduce the storage, index arrays included.
    const Operator back = op.converted(MatrixFormat::Csr).converted(format);
    // The reference points into op's storage, so op has to outlive it.
    const IndexArray& idx = format == MatrixFormat::Csr ? std::get<Csr>(op.storage()).col_indices
                                                        : std::get<Csc>(op.storage()).row_indices;
    EXPECT_TRUE(idx.is_narrow());
    EXPECT_EQ(back.storage(), op.storage());
  }
  // Columns past 2^32 keep 64-bit indices; narrow and wide arrays of the
  // same indices compare equal.
  const std::uint64_t far = (std::uint64_t{1} << 32) + 5;
  // The last column is far = 2^32 + 5. Column 7 would fit in 32 bits, but one index that does not
  // fit makes the whole array wide.
  const Operator wide = Operator::from_storage(2, far + 1, Csr{{0, 1, 2}, {7, far}, ValueArray{1.0, 2.0}});
  const IndexArray& idx = std::get<Csr>(wide.storage()).col_indices;
  EXPECT_FALSE(idx.is_narrow());
  // Cut to 32 bits, this index would read 5.
  EXPECT_EQ(idx[1], far);
  EXPECT_EQ(wide.value_at(1, far), Complex(2.0, 0.0));
  // Column 7 is stored in row 0 only, so row 1 must report zero.
  EXPECT_EQ(wide.value_at(1, 7), Complex(0.0, 0.0));
  EXPECT_EQ(wide.triplets(), (std::vector<Triplet>{{0, 7, 1.0}, {1, far, 2.0}}));
  EXPECT_EQ(IndexArray(std::vector<std::uint32_t>{1, 4}), IndexArray(std::vector<std::uint64_t>{1, 4}));
  EXPECT_FALSE(IndexArray(std::vector<std::uint32_t>{1, 4}) ==
               IndexArray(std::vector<std::uint64_t>{1, far}));
}

}  // namespace
}  // namespace talvo
