/*
 * Subtracts sigma from the diagonal of a sparse matrix, factors the result with UMFPACK and solves
 * systems with the factors. Factoring checks the column storage, gathers the entries as triplets,
 * has the library compress them into columns, then runs the symbolic and the numeric phase. Memory
 * is judged twice: before the triplets are gathered, and between the two phases. The numeric
 * factors end up owned by a solver object, whose kind selects the matching real or complex library
 * routine for solving and freeing. Solves work in local buffers and write to the caller's span
 * only after the result has passed its checks.
 */
#include "backend/sparse_lu.hpp"

#include <umfpack.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "backend/blas_threads.hpp"
#include "core/allocation_failure.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "error/talvo_error.hpp"

namespace talvo {
namespace {

using Index = SuiteSparse_long;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Shared by a singular factorisation and by a solve that fails or yields non-finite values, so
// callers see both as the same kind of error.
TalvoError factorization_failed() { return TalvoError::not_converged(0, kInf); }

TalvoError invalid_storage() {
  return TalvoError::dimension_mismatch("invalid CSC storage for shifted factorization");
}

TalvoError construction_failed(bool real, const std::string& why) {
  return TalvoError::unsupported_backend(std::string("could not construct ") + (real ? "real" : "complex") +
                                         " sparse shifted matrix: " + why);
}

std::string describe_status(Index status) {
  switch (status) {
    case UMFPACK_ERROR_invalid_matrix:
      return "an entry lies outside the matrix bounds";
    case UMFPACK_ERROR_argument_missing:
      return "a required array is missing";
    case UMFPACK_ERROR_n_nonpositive:
      return "the dimension is not positive";
    default:
      return "status " + std::to_string(status);
  }
}

// The library's bytes for `units` of its storage units, as its Info array
// states them (0 when it states none).
std::uint64_t unit_bytes(const double* info, int units) {
  // The Info array counts in units, so 1000 units of 16 bytes become 16000 bytes. Without a stated
  // unit size, that of a double is used.
  const double unit = info[UMFPACK_SIZE_OF_UNIT] > 0 ? info[UMFPACK_SIZE_OF_UNIT] : sizeof(double);
  const double bytes = info[units] * unit;
  // The negated comparison also catches NaN, which a plain `bytes <= 0` would let through. The
  // upper limit lies just below 2^64 (about 1.845e19), so the cast that follows stays in range.
  if (!(bytes > 0) || !std::isfinite(bytes) || bytes >= 1.8e19) return 0;
  return static_cast<std::uint64_t>(bytes);
}

// A status of the library that is not singularity: memory that ran out is
// answered as memory (with the bytes the library estimated it needed, or
// `fallback`), anything else as a construction that failed.
[[noreturn]] void refuse_status(bool real, Index status, std::uint64_t needed, std::uint64_t fallback) {
  // Out of memory is split off first, so that it is reported as a failed allocation and not as a
  // matrix that could not be constructed.
  if (status == UMFPACK_ERROR_out_of_memory) throw_failed_allocation(needed > 0 ? needed : fallback);
  throw construction_failed(real, describe_status(status));
}

// An LU whose `what` cannot be held (kLuTooLarge).
[[noreturn]] void refuse_factors(double sigma, std::uint64_t needed, const char* what) {
  throw TalvoError::unsupported_backend(std::string(kLuTooLarge) + format_shortest(sigma) + " would take " +
                                        std::to_string(needed) + " bytes (" + what + "), more than the " +
                                        std::to_string(available_memory_bytes()) +
                                        " bytes this process may still allocate");
}

constexpr const char* kEstimatedFactors = "the sparse library's estimate of its factors and their work";

// Solve controls: the library's defaults (real or complex) without
// iterative refinement, so the assembled matrix need not be kept once it is
// factored.
template <void (*Defaults)(double*)>
const double* solve_control() {
  // Built once per Defaults routine, on the first call, and only read afterwards, so concurrent
  // solves can share it. The static storage keeps the returned pointer valid after the function
  // returns.
  static const auto control = [] {
    std::vector<double> c(UMFPACK_CONTROL);
    Defaults(c.data());
    c[UMFPACK_IRSTEP] = 0;
    return c;
  }();
  return control.data();
}

// The solve's workspace: n indices and n values (four values a complex one).
std::uint64_t solve_work_bytes(std::uint64_t n, bool real) {
  // With 8-byte indices this is 16 bytes per row for a real solve and 40 for a complex one: n =
  // 1000 gives 16000 or 40000.
  return n * (sizeof(Index) + (real ? 1 : 4) * sizeof(double));
}

bool all_finite(const double* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

}  // namespace

SparseLuShiftedSolver::~SparseLuShiftedSolver() {
  // An empty matrix has no factors. For the others the free routine must belong to the same real
  // or complex family that created them.
  if (numeric_ == nullptr) return;
  if (kind_ == Kind::Real) {
    umfpack_dl_free_numeric(&numeric_);
  } else {
    umfpack_zl_free_numeric(&numeric_);
  }
}

bool SparseLuShiftedSolver::solve_real_column(const double* b, double* x) const {
  if (n_ == 0) return true;
  const backend::SingleThreadedBlas blas;
  double info[UMFPACK_INFO];
  // The matrix arguments may be null only because solve_control turns iterative refinement off;
  // with refinement the library would need the matrix to form residuals.
  const Index status = umfpack_dl_solve(UMFPACK_A, nullptr, nullptr, nullptr, x, b, numeric_,
                                        solve_control<umfpack_dl_defaults>(), info);
  if (status == UMFPACK_ERROR_out_of_memory) throw_failed_allocation(solve_work_bytes(n_, true));
  // An OK status alone is not enough: the substitution can still overflow, so the entries are
  // tested too.
  return status == UMFPACK_OK && all_finite(x, n_);
}

void SparseLuShiftedSolver::solve(std::span<const Complex> b, std::span<Complex> out) const {
  if (b.size() != n_ || out.size() != n_) {
    throw TalvoError::dimension_mismatch("shifted solve input or output length does not match");
  }
  if (n_ == 0) return;
  if (kind_ == Kind::Complex) {
    std::vector<Complex> x(n_);
    const backend::SingleThreadedBlas blas;
    double info[UMFPACK_INFO];
    // A null imaginary array selects the library's packed form, in which real and imaginary parts
    // alternate in one array. That is the layout of an array of std::complex, hence the casts.
    const Index status =
        umfpack_zl_solve(UMFPACK_A, nullptr, nullptr, nullptr, nullptr, reinterpret_cast<double*>(x.data()),
                         nullptr, reinterpret_cast<const double*>(b.data()), nullptr, numeric_,
                         solve_control<umfpack_zl_defaults>(), info);
    if (status == UMFPACK_ERROR_out_of_memory) throw_failed_allocation(solve_work_bytes(n_, false));
    // The n complex values are scanned as 2n doubles, covering both parts of each.
    if (status != UMFPACK_OK || !all_finite(reinterpret_cast<const double*>(x.data()), 2 * n_)) {
      throw factorization_failed();
    }
    std::copy(x.begin(), x.end(), out.begin());
    return;
  }
  // Real factors: real and imaginary parts as two real solves.
  std::vector<double> work(4 * n_);
  // One allocation holds four columns of length n. For n = 3 they start at offsets 0, 3, 6 and 9.
  double* b_re = work.data();
  double* b_im = b_re + n_;
  double* x_re = b_im + n_;
  double* x_im = x_re + n_;
  for (std::size_t i = 0; i < n_; ++i) {
    b_re[i] = b[i].real();
    b_im[i] = b[i].imag();
  }
  if (!solve_real_column(b_re, x_re) || !solve_real_column(b_im, x_im)) {
    throw factorization_failed();
  }
  // Reached only when both solves succeeded, so a failure in the second one cannot leave half a
  // result in `out`. The right-hand side was copied earlier, so `b` and `out` may be the same
  // storage.
  for (std::size_t i = 0; i < n_; ++i) out[i] = Complex(x_re[i], x_im[i]);
}

void SparseLuShiftedSolver::solve_real(std::span<const double> b, std::span<double> out) const {
  if (b.size() != n_ || out.size() != n_) {
    throw TalvoError::dimension_mismatch("real shifted solve input or output length does not match");
  }
  // Tested before the empty case, so a complex solver of dimension 0 refuses as well.
  if (kind_ == Kind::Complex) {
    throw TalvoError::unsupported_backend("complex shifted factorization cannot use the real fast path");
  }
  if (n_ == 0) return;
  std::vector<double> x(n_);
  if (!solve_real_column(b.data(), x.data())) throw factorization_failed();
  std::copy(x.begin(), x.end(), out.begin());
}

namespace {

// These overloads let one template body read real and complex values alike.
inline double real_part(double v) { return v; }
inline double real_part(const Complex& v) { return v.real(); }
inline double imag_part(double) { return 0.0; }
inline double imag_part(const Complex& v) { return v.imag(); }

}  // namespace

template <typename Value>
std::unique_ptr<ShiftedLinearSolver> factor_shifted(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                                    std::span<const std::uint64_t> row_indices,
                                                    std::span<const Value> values, double sigma, bool real) {
  using Kind = SparseLuShiftedSolver::Kind;
  const Kind kind = real ? Kind::Real : Kind::Complex;
  // The largest n is refused first because n + 1 would wrap to 0. Once the size matches,
  // col_ptr[0] and col_ptr[n] below can be read.
  if (n == std::numeric_limits<std::uint64_t>::max() || col_ptr.size() != n + 1 ||
      values.size() != row_indices.size() || !std::isfinite(sigma)) {
    throw invalid_storage();
  }
  // The pointers are walked below, so they must describe the index arrays.
  const std::uint64_t stored = row_indices.size();
  if (col_ptr[0] != 0 || col_ptr[n] != stored) throw invalid_storage();
  for (std::uint64_t c = 0; c < n; ++c) {
    // Together with the fixed first and last pointers, this keeps each column's range inside the
    // index and value arrays.
    if (col_ptr[c + 1] < col_ptr[c]) throw invalid_storage();
  }
  // The library rejects a dimension that is not positive, so the empty matrix gets a solver with
  // null factors, and its solves return early.
  if (n == 0) {
    return std::unique_ptr<ShiftedLinearSolver>(new SparseLuShiftedSolver(kind, nullptr, 0));
  }

  constexpr std::uint64_t kIndexMax = static_cast<std::uint64_t>(std::numeric_limits<Index>::max());
  std::uint64_t total = 0;
  // `total` is the upper bound on triplets: all stored entries plus one added diagonal per column.
  // With 4 stored entries and n = 3 it is 7.
  if (n > kIndexMax || __builtin_add_overflow(stored, n, &total) || total > kIndexMax / 2) {
    throw construction_failed(real, "index overflow");
  }
  const std::size_t scalars = real ? 1 : 2;
  // Triplets plus the compressed copy: two index arrays and values, twice.
  const std::uint64_t entry_bytes = 2 * sizeof(Index) + scalars * sizeof(double);
  // With 8-byte indices a real entry takes 24 bytes and a complex one 32, doubled for the two
  // copies. The 7 real entries above count as 336 bytes.
  if (!holdable(total, 2 * entry_bytes))
    refuse_factors(sigma, total * 2 * entry_bytes, "the entries it gathers into columns before any factor");

  std::vector<Index> ti;
  std::vector<Index> tj;
  std::vector<double> tx;
  ti.reserve(total);
  tj.reserve(total);
  tx.reserve(total * scalars);
  for (std::uint64_t c = 0; c < n; ++c) {
    bool has_diagonal = false;
    for (std::uint64_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p) {
      const std::uint64_t r = row_indices[p];
      double re = real_part(values[p]);
      if (r == c) {
        re -= sigma;
        has_diagonal = true;
      }
      // Rows outside the matrix are reported by the assembly below.
      ti.push_back(r > kIndexMax ? Index(-1) : static_cast<Index>(r));
      tj.push_back(static_cast<Index>(c));
      tx.push_back(re);
      if (!real) tx.push_back(imag_part(values[p]));
    }
    // The shift needs a diagonal position even where the matrix stores none: an absent entry
    // counts as 0, so with sigma = 0.5 the column receives -0.5.
    if (!has_diagonal) {
      ti.push_back(static_cast<Index>(c));
      tj.push_back(static_cast<Index>(c));
      tx.push_back(-sigma);
      if (!real) tx.push_back(0.0);
    }
  }

  const Index dim = static_cast<Index>(n);
  const Index nz = static_cast<Index>(ti.size());
  std::vector<Index> ap(n + 1);
  // Sized for the triplets as gathered. The library sums entries at equal positions, so the used
  // part can be shorter; ap[n] states its length.
  std::vector<Index> ai(ti.size());
  std::vector<double> ax(tx.size());
  Index status = real ? umfpack_dl_triplet_to_col(dim, dim, nz, ti.data(), tj.data(), tx.data(), ap.data(),
                                                  ai.data(), ax.data(), nullptr)
                      : umfpack_zl_triplet_to_col(dim, dim, nz, ti.data(), tj.data(), tx.data(), nullptr,
                                                  ap.data(), ai.data(), ax.data(), nullptr, nullptr);
  // The assembly's work: a row's pointers and a map of the triplets.
  if (status != UMFPACK_OK) refuse_status(real, status, 0, (total + 2 * n + 1) * sizeof(Index));
  // Swapping with an empty vector releases the storage, whereas clear() would keep the capacity.
  // The triplets are thus gone before the analysis and the factorisation allocate.
  std::vector<Index>().swap(ti);
  std::vector<Index>().swap(tj);
  std::vector<double>().swap(tx);

  // UMFPACK's numeric factorisation calls the BLAS.
  const backend::SingleThreadedBlas blas;
  double info[UMFPACK_INFO];
  void* symbolic = nullptr;
  void* numeric = nullptr;
  // What the analysis needs if it fails (its own estimate, else the
  // matrix's columns again), then the factorisation's peak as the analysis
  // estimated it.
  const std::uint64_t analysis_bytes = (total + 2 * n + 1) * (sizeof(Index) + scalars * sizeof(double));
  std::uint64_t needed = 0;
  if (real) {
    status = umfpack_dl_symbolic(dim, dim, ap.data(), ai.data(), ax.data(), &symbolic, nullptr, info);
    needed = unit_bytes(info, status == UMFPACK_OK ? UMFPACK_PEAK_MEMORY_ESTIMATE : UMFPACK_SYMBOLIC_PEAK_MEMORY);
    // Judged after the analysis, the first point at which an estimate of the factors exists. The
    // symbolic object is freed before the refusal because refuse_factors throws and nothing else
    // owns it.
    if (status == UMFPACK_OK && !holdable(needed, 1)) {
      umfpack_dl_free_symbolic(&symbolic);
      refuse_factors(sigma, needed, kEstimatedFactors);
    }
    if (status == UMFPACK_OK) {
      status = umfpack_dl_numeric(ap.data(), ai.data(), ax.data(), symbolic, &numeric, nullptr, info);
    }
    if (symbolic != nullptr) umfpack_dl_free_symbolic(&symbolic);
    // A singular matrix also arrives here with factors allocated. They must be freed now, since
    // the throw below means no solver will take them.
    if (status != UMFPACK_OK && numeric != nullptr) umfpack_dl_free_numeric(&numeric);
  } else {
    // Same sequence as the real branch, with null imaginary arrays because `ax` holds alternating
    // real and imaginary parts.
    status =
        umfpack_zl_symbolic(dim, dim, ap.data(), ai.data(), ax.data(), nullptr, &symbolic, nullptr, info);
    needed = unit_bytes(info, status == UMFPACK_OK ? UMFPACK_PEAK_MEMORY_ESTIMATE : UMFPACK_SYMBOLIC_PEAK_MEMORY);
    if (status == UMFPACK_OK && !holdable(needed, 1)) {
      umfpack_zl_free_symbolic(&symbolic);
      refuse_factors(sigma, needed, kEstimatedFactors);
    }
    if (status == UMFPACK_OK) {
      status =
          umfpack_zl_numeric(ap.data(), ai.data(), ax.data(), nullptr, symbolic, &numeric, nullptr, info);
    }
    if (symbolic != nullptr) umfpack_zl_free_symbolic(&symbolic);
    if (status != UMFPACK_OK && numeric != nullptr) umfpack_zl_free_numeric(&numeric);
  }
  // A singular matrix is only a warning to the library, which still hands
  // back factors; solving with them would yield infinities. That alone is
  // a fault of the shift; any other status is not.
  if (status == UMFPACK_WARNING_singular_matrix) throw factorization_failed();
  if (status != UMFPACK_OK) refuse_status(real, status, needed, analysis_bytes);
  // Ownership of the numeric factors passes to the solver. Its constructor is private and open to
  // this friend template, which is why make_unique is not used.
  return std::unique_ptr<ShiftedLinearSolver>(new SparseLuShiftedSolver(kind, numeric, n));
}

std::unique_ptr<ShiftedLinearSolver> factor_shifted_csc(std::uint64_t n,
                                                        std::span<const std::uint64_t> col_ptr,
                                                        std::span<const std::uint64_t> row_indices,
                                                        std::span<const Complex> values, double sigma,
                                                        bool real) {
  // With `real` set, imaginary parts are dropped without a check, even when they are not zero.
  return factor_shifted<Complex>(n, col_ptr, row_indices, values, sigma, real);
}

std::unique_ptr<ShiftedLinearSolver> factor_shifted_csc_real(std::uint64_t n,
                                                             std::span<const std::uint64_t> col_ptr,
                                                             std::span<const std::uint64_t> row_indices,
                                                             std::span<const double> values, double sigma) {
  return factor_shifted<double>(n, col_ptr, row_indices, values, sigma, true);
}

}  // namespace talvo
