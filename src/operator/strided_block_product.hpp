#pragma once

// A dense matrix product over many columns at once whose every entry is
// rounded exactly as the operator products round it: W(i, k) is the sum over
// j ascending, from +0, of M(i, j) U(j, k), one multiplication and one
// addition at a time. It computes the same numbers as applying M to each
// column of U in turn, only in cache-sized tiles and with vector registers
// holding neighbouring columns' sums.

#include <cstdint>

namespace talvo {

// A matrix of doubles read in place: element (i, j) at base[i * major + j * minor].
struct StridedMatrix {
  const double* base = nullptr;
  std::uint64_t major = 0;
  std::uint64_t minor = 0;

  double at(std::uint64_t i, std::uint64_t j) const { return base[i * major + j * minor]; }
};

// W = M U for the n x n matrix M and the columns [first, first + count) of the
// n-row matrix U given as its transpose: U(j, k) = columns.at(k, j). W is
// written column by column, W(i, c) at w[c * n + i] for c in [0, count).
// Runs on the calling thread; its result does not depend on the CPU's vector
// width. Allocates about (n + 256) (count + 24) doubles of scratch.
void multiply_strided_columns(std::uint64_t n, StridedMatrix m, StridedMatrix columns, std::uint64_t first,
                              std::uint64_t count, double* w);

// The same in complex arithmetic, M = m_re + i m_im and U likewise: every
// entry gathers re += M.re U.re - M.im U.im and im += M.re U.im + M.im U.re,
// each term's two products formed and combined before it is added, as the
// complex operator products do. W's parts go to w_re and w_im.
void multiply_strided_columns(std::uint64_t n, StridedMatrix m_re, StridedMatrix m_im, StridedMatrix columns_re,
                              StridedMatrix columns_im, std::uint64_t first, std::uint64_t count, double* w_re,
                              double* w_im);

namespace testing {

// The products of one vector width (0 the baseline, 1 AVX2, 2 AVX-512);
// false, with nothing written, when this CPU lacks it.
bool multiply_strided_columns_with(int width, std::uint64_t n, StridedMatrix m, StridedMatrix columns,
                                   std::uint64_t first, std::uint64_t count, double* w);
bool multiply_strided_columns_with(int width, std::uint64_t n, StridedMatrix m_re, StridedMatrix m_im,
                                   StridedMatrix columns_re, StridedMatrix columns_im, std::uint64_t first,
                                   std::uint64_t count, double* w_re, double* w_im);

}  // namespace testing

}  // namespace talvo
