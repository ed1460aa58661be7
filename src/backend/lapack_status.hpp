#pragma once

// Included after <lapacke.h>, which each includer names with its own
// complex types.
#include <cstdint>

#include "core/allocation_failure.hpp"

namespace talvo::backend {

// LAPACKE allocates the work arrays of its high-level calls (and a
// transposed copy) itself and answers a status when that fails: memory,
// not a fault of the matrix. Such a status is refused as the failed
// allocation of `work_bytes`, the call's work as LAPACK documents it.
inline void refuse_lapack_memory(lapack_int info, std::uint64_t work_bytes) {
  if (info == LAPACK_WORK_MEMORY_ERROR || info == LAPACK_TRANSPOSE_MEMORY_ERROR) throw_failed_allocation(work_bytes);
}

// The work of a self-adjoint divide-and-conquer solve of order n: with
// eigenvectors n^2 + 2n complex (or 2n^2 + 6n real) numbers, 2n^2 + 5n real
// ones and 5n integers; without, a few per row.
inline std::uint64_t eigen_work_bytes(std::uint64_t n, bool vectors, bool complex) {
  if (!vectors) return n * 4 * sizeof(double) + 64;
  const std::uint64_t values = complex ? (n * n + 2 * n) * 2 + 2 * n * n + 5 * n : 2 * n * n + 6 * n;
  return (values + 1) * sizeof(double) + (5 * n + 3) * sizeof(lapack_int);
}

}  // namespace talvo::backend
