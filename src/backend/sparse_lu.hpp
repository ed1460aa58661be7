#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "backend/shifted_linear_solver.hpp"

namespace talvo {

// Sparse LU factorisation of (A - sigma I) for an n x n matrix A given by
// compressed columns. A real factorisation uses only the real parts of the
// values and solves complex right-hand sides as two real solves.
class SparseLuShiftedSolver final : public ShiftedLinearSolver {
 public:
  enum class Kind : std::uint8_t { Real, Complex };

  ~SparseLuShiftedSolver() override;
  SparseLuShiftedSolver(const SparseLuShiftedSolver&) = delete;
  SparseLuShiftedSolver& operator=(const SparseLuShiftedSolver&) = delete;

  void solve(std::span<const Complex> b, std::span<Complex> out) const override;
  bool supports_real() const override { return kind_ == Kind::Real; }
  void solve_real(std::span<const double> b, std::span<double> out) const override;

  Kind kind() const noexcept { return kind_; }
  std::uint64_t dimension() const noexcept { return n_; }

 private:
  template <typename Value>
  friend std::unique_ptr<ShiftedLinearSolver> factor_shifted(std::uint64_t, std::span<const std::uint64_t>,
                                                             std::span<const std::uint64_t>,
                                                             std::span<const Value>, double, bool);

  SparseLuShiftedSolver(Kind kind, void* numeric, std::uint64_t n) : kind_(kind), numeric_(numeric), n_(n) {}

  // Solves the real system for one column; returns false on any failure.
  bool solve_real_column(const double* b, double* x) const;

  Kind kind_;
  void* numeric_;  // the library's numeric factors (null when n = 0)
  std::uint64_t n_;
};

// The start of the refusal of a factorisation that cannot be held:
// UnsupportedBackend "the LU of (A - shift I) for the shift {sigma} would
// take {bytes} bytes ({what}), more than the {available} bytes this process
// may still allocate", {what} "the entries it gathers into columns before
// any factor" (judged before they are gathered) or "the sparse library's
// estimate of its factors and their work" (judged after its analysis,
// before the factorisation).
inline constexpr std::string_view kLuTooLarge = "the LU of (A - shift I) for the shift ";

// Factor (A - sigma I). The column pointers must number n + 1, start at 0,
// never decrease and end at the number of row indices; values and row indices
// must match in number and sigma must be finite, else DimensionMismatch
// "invalid CSC storage for shifted factorization". Every column receives a
// diagonal position (a missing one is appended as -sigma). A failed or
// singular factorisation is NotConverged with 0 iterations and residual inf.
std::unique_ptr<ShiftedLinearSolver> factor_shifted_csc(std::uint64_t n,
                                                        std::span<const std::uint64_t> col_ptr,
                                                        std::span<const std::uint64_t> row_indices,
                                                        std::span<const Complex> values, double sigma,
                                                        bool real);

// The same with the values held as doubles; always a real factorisation.
std::unique_ptr<ShiftedLinearSolver> factor_shifted_csc_real(std::uint64_t n,
                                                             std::span<const std::uint64_t> col_ptr,
                                                             std::span<const std::uint64_t> row_indices,
                                                             std::span<const double> values, double sigma);

}  // namespace talvo
