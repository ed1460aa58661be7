/*
 * Checks that the backend's BLAS and LAPACK work gives the same bits whatever thread count the
 * host process has set, and that it leaves that setting as it was. OpenBLAS keeps the count as
 * process-wide state, so tests that change it hold a guard that puts it back. The list of routes
 * supplies the workloads, and regions of single-threaded BLAS are also tested directly. Several
 * tests skip themselves when the loaded build has no threads to control.
 */
#include "backend/blas_threads.hpp"

#include <cblas.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "backend/dense_backend.hpp"
#include "backend/projected_eigen.hpp"
#include "backend/random_dense.hpp"
#include "backend/sparse_lu.hpp"

namespace talvo::backend {
namespace {

using testing::random_hermitian;
using testing::random_matrix;

void append(std::vector<double>& out, std::span<const double> values) {
  out.insert(out.end(), values.begin(), values.end());
}
void append(std::vector<double>& out, std::span<const Complex> values) {
  // Real and imaginary parts alternate, so complex results can share the comparison of plain
  // doubles.
  for (Complex z : values) {
    out.push_back(z.real());
    out.push_back(z.imag());
  }
}

// Stricter than ==, which would let 0.0 pass for -0.0 and never match a NaN. Sizes are compared
// first, so memcmp stays within both buffers.
bool bitwise_equal(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Restores the thread count the test found.
class HostBlasThreads {
 public:
  HostBlasThreads() : original_(openblas_get_num_threads()) {}
  ~HostBlasThreads() { openblas_set_num_threads(original_); }
  // Not copyable, since a copy would set the count a second time when it is destroyed.
  HostBlasThreads(const HostBlasThreads&) = delete;
  HostBlasThreads& operator=(const HostBlasThreads&) = delete;

 private:
  int original_;
};

// Each BLAS/LAPACK route of the backend, its results flattened to numbers.
// The sizes are large enough for OpenBLAS to share the work among threads
// when it is allowed to.
struct Route {
  const char* name;
  // Builds its input from fixed seeds on each call, so differences between two calls come from the
  // computation and not from the data.
  std::function<std::vector<double>()> run;
};

std::vector<Route> routes() {
  // A constant expression, which lets the lambdas below use it without capturing it.
  constexpr std::size_t n = 192;
  return {
      {"hermitian eigenpairs",
       [] {
         const HermitianEigensystem e = hermitian_eigenpairs(random_hermitian(n, 1), n);
         std::vector<double> out(e.eigenvalues);
         for (const auto& v : e.eigenvectors) append(out, v);
         return out;
       }},
      {"real symmetric eigenpairs",
       [] {
         std::vector<Complex> m = random_hermitian(n, 11);
         // Dropping the imaginary parts leaves a real matrix in complex storage.
         for (std::size_t i = 0; i < n; ++i) {
           for (std::size_t j = 0; j < n; ++j) m[i * n + j] = Complex(m[i * n + j].real(), 0.0);
         }
         // Copies the lower triangle onto the upper, so that mirrored elements agree to the last
         // bit.
         for (std::size_t i = 0; i < n; ++i) {
           for (std::size_t j = 0; j < i; ++j) m[j * n + i] = m[i * n + j];
         }
         const HermitianEigensystem e = hermitian_eigenpairs(m, n);
         std::vector<double> out(e.eigenvalues);
         for (const auto& v : e.eigenvectors) append(out, v);
         return out;
       }},
      {"complex eigenpairs",
       [] {
         const ComplexEigensystem e = complex_eigenpairs(random_matrix(n / 2, n / 2, 2), n / 2);
         std::vector<double> out;
         append(out, e.eigenvalues);
         for (const auto& v : e.eigenvectors) append(out, v);
         return out;
       }},
      {"singular values", [] { return singular_values(random_matrix(n, n, 3), n, n); }},
      {"products",
       [] {
         const std::vector<Complex> a = random_matrix(n, n, 4);
         std::vector<double> out;
         append(out, dense_product(a, random_matrix(n, n, 5), n));
         append(out, spectral_exponential(random_hermitian(n, 6), n, Complex(0.0, -0.3)));
         out.push_back(unitarity_residual(a, n));
         return out;
       }},
      {"projected eigenpairs",
       [] {
         std::vector<double> diagonal(n);
         std::vector<double> off(n - 1);
         std::mt19937_64 engine(7);
         std::uniform_real_distribution<double> dist(-1.0, 1.0);
         for (double& x : diagonal) x = dist(engine);
         for (double& x : off) x = dist(engine);
         std::vector<double> out;
         const auto t = tridiagonal_eigenpairs(diagonal, off);
         append(out, t->values);
         append(out, t->vectors);
         const auto h = hermitian_projection_eigenpairs(random_hermitian(n, 8), n);
         append(out, h->values);
         append(out, h->vectors);
         return out;
       }},
      {"sparse factorisation",
       [] {
         // A random sparse matrix with a strong diagonal, by columns.
         constexpr std::size_t m = 600;
         std::mt19937_64 engine(9);
         std::uniform_real_distribution<double> dist(-1.0, 1.0);
         // Column c occupies the positions from col_ptr[c] up to col_ptr[c + 1]. The leading 0 and
         // one push per column give m + 1 pointers, and rows ascend within a column.
         std::vector<std::uint64_t> col_ptr{0};
         std::vector<std::uint64_t> rows;
         std::vector<Complex> values;
         for (std::size_t c = 0; c < m; ++c) {
           for (std::size_t r = 0; r < m; ++r) {
             // The diagonal is kept without a draw. Elsewhere a draw from [-1, 1) exceeds 0.96
             // with probability 0.02, which leaves about 12 off-diagonal elements per column of
             // 600.
             if (r == c || dist(engine) > 0.96) {
               rows.push_back(r);
               // Adding 8 puts the real part of each diagonal element between 7 and 9, well above
               // the other elements.
               values.emplace_back(dist(engine) + (r == c ? 8.0 : 0.0), dist(engine));
             }
           }
           col_ptr.push_back(rows.size());
         }
         const auto solver = factor_shifted_csc(m, col_ptr, rows, values, 0.5, false);
         std::vector<Complex> b(m, Complex(1.0, 0.0));
         std::vector<Complex> x(m);
         solver->solve(b, x);
         std::vector<double> out;
         append(out, x);
         return out;
       }},
  };
}

// The engine's own BLAS is the single-threaded build; the tests of a
// threaded one (a host's, loaded first) run again with it in its place
// (the BlasThreadsThreadedBuild test), where they are not skipped.
bool threaded_build() { return openblas_get_parallel() != 0; }

TEST(SingleThreadedBlas, TheEngineLoadsTheSingleThreadedBuild) {
  // With this variable set, the expectation is reversed: the threaded build must really be loaded,
  // or the other tests would skip without anyone noticing.
  if (std::getenv("TALVO_TEST_THREADED_BLAS") != nullptr) {
    EXPECT_TRUE(threaded_build());
    GTEST_SKIP() << "the threaded build stands in";
  }
  EXPECT_FALSE(threaded_build());
  EXPECT_EQ(openblas_get_num_threads(), 1);
}

TEST(SingleThreadedBlas, LoadingLeavesTheHostSettingAlone) {
  if (!threaded_build()) GTEST_SKIP() << "a single-threaded build";
  // A count set through the environment would say nothing about what loading did, so the test
  // steps aside.
  for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"}) {
    if (std::getenv(name) != nullptr) GTEST_SKIP() << name << " sets the thread count";
  }
  if (openblas_get_num_procs() < 2) GTEST_SKIP() << "one CPU";
  // Without a setting in the environment OpenBLAS starts with one thread per CPU.
  EXPECT_GT(openblas_get_num_threads(), 1);
}

TEST(SingleThreadedBlas, RoutesRestoreTheHostSettingAndIgnoreIt) {
  // Declared first and so destroyed last, after all changes to the count below.
  const HostBlasThreads restore;
  for (const Route& route : routes()) {
    std::vector<double> reference;
    // The first count supplies the reference and the later ones are compared with it, so one
    // thread is the baseline for four and three.
    for (int host : {1, 4, 3}) {
      openblas_set_num_threads(host);
      // Read back instead of assuming the request was honoured: a single-threaded build may keep
      // reporting 1.
      const int before = openblas_get_num_threads();
      const std::vector<double> got = route.run();
      EXPECT_EQ(openblas_get_num_threads(), before) << route.name;
      if (reference.empty()) {
        reference = got;
      } else {
        EXPECT_TRUE(bitwise_equal(got, reference)) << route.name << " with " << host << " host threads";
      }
    }
  }
}

TEST(SingleThreadedBlas, HostSettingChangedDuringARegionStays) {
  if (!threaded_build()) GTEST_SKIP() << "a single-threaded build has no thread count to keep";
  const HostBlasThreads restore;
  openblas_set_num_threads(4);
  {
    const SingleThreadedBlas region;
    EXPECT_EQ(openblas_get_num_threads(), 1);
    // Stands for a host that changes its setting while a region is open. When the region ends, the
    // newer 2 must survive instead of the 4 that was found at the start.
    openblas_set_num_threads(2);
  }
  EXPECT_EQ(openblas_get_num_threads(), 2);
}

// A region has the library's workspace mapped before it calls the library;
// it stays mapped, so a later plan counts none.
TEST(SingleThreadedBlas, RegionsMapTheLibrarysWorkspaceFirst) {
  {
    // Built with std::nothrow, the region is asked through workspace() whether the mapping is
    // there.
    const SingleThreadedBlas region(std::nothrow);
    EXPECT_TRUE(region.workspace());
  }
  EXPECT_EQ(blas_workspace_to_map(), 0u);
}

TEST(SingleThreadedBlas, UnderAnAddressSpaceLimitTheCountStaysAtOne) {
  if (!threaded_build()) GTEST_SKIP() << "a single-threaded build has no thread count to keep";
  const HostBlasThreads restore;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  // 2^46 bytes is 64 TiB, far more than the test needs, so it is the presence of a limit that
  // matters and not its size. Only the soft limit changes; keeping the hard one allows the old
  // value to be restored.
  const rlimit far{std::uint64_t{1} << 46, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &far), 0);
  openblas_set_num_threads(3);
  { const SingleThreadedBlas region; }
  // Read while the limit still holds, but checked after it is lifted, so that later tests do not
  // run under it.
  const int after = openblas_get_num_threads();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  // A raised count would start workers whose workspaces the limit may not hold.
  EXPECT_EQ(after, 1);
}

// Dense solves on several threads at once answer as one alone: the
// single-threaded build, which locks none of its buffers, is called in turn.
TEST(SingleThreadedBlasConcurrent, ConcurrentSolvesAgreeWithOneAlone) {
  constexpr std::size_t n = 96;
  const std::vector<Complex> h = random_hermitian(n, 11);
  // Computed before any thread starts, as the answer of one solve alone.
  const std::vector<double> want = hermitian_eigenpairs(h, n).eigenvalues;
  // One counter per thread. The vector is not resized while they run, so the references stay
  // valid, and no two threads write the same element.
  std::vector<int> mismatches(6, 0);
  std::vector<std::thread> threads;
  for (int& count : mismatches) {
    threads.emplace_back([&h, &want, &count] {
      for (int rep = 0; rep < 30; ++rep) {
        if (!bitwise_equal(hermitian_eigenpairs(h, n).eigenvalues, want)) ++count;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

// Regions that overlap cannot simply save and restore. If A saves 3 and sets 1, B then saves 1, A
// restores 3 and B restores 1, the host is left with 1 instead of 3.
TEST(SingleThreadedBlasConcurrent, OverlappingRegionsRestoreTheHostSetting) {
  if (!threaded_build()) GTEST_SKIP() << "a single-threaded build has no thread count to keep";
  const HostBlasThreads restore;
  openblas_set_num_threads(3);
  const int before = openblas_get_num_threads();
  constexpr std::size_t n = 64;
  const std::vector<Complex> h = random_hermitian(n, 10);
  const std::vector<double> want = hermitian_eigenpairs(h, n).eigenvalues;
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int& count : mismatches) {
    threads.emplace_back([&h, &want, &count] {
      for (int rep = 0; rep < 20; ++rep) {
        if (!bitwise_equal(hermitian_eigenpairs(h, n).eigenvalues, want)) ++count;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  // Checked after the joins, when no region of the workers is open any more.
  EXPECT_EQ(openblas_get_num_threads(), before);
}

}  // namespace
}  // namespace talvo::backend
