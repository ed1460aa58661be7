#include "operator/strided_block_product.hpp"

// This file is compiled with floating-point contraction off (see
// CMakeLists.txt): every product and sum below must stay a rounded product
// followed by a rounded sum, also in the clones built for wider vector units.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace talvo {
namespace {

// Entries of the inner dimension per pass: a pass's packed columns stay in
// the second-level cache while every row panel streams past them.
constexpr std::uint64_t kDepth = 256;

// The operands of one product: M and U, with their imaginary parts when
// Complex (then W = M U in complex arithmetic).
template <bool Complex>
struct Operands {
  StridedMatrix m_re, m_im, u_re, u_im;
};

// An MR x NR tile of sums, NR = NRV vectors of neighbouring columns, carried
// over `depth` inner steps. `a` holds the tile's rows interleaved (MR values
// per step, then as many imaginary parts when Complex), `b` the tile's
// columns (NR values per step, then NR imaginary parts). The sums start at +0
// on the first pass and continue from `c` on the later ones, so each is one
// running sum over the whole inner dimension: s += a x, or for complex
// values re += a.re x.re - a.im x.im and im += a.re x.im + a.im x.re.
template <typename Vec, int MR, int NRV, bool Complex>
[[gnu::always_inline]] inline void tile(const double* a, const double* b, std::uint64_t depth, double* c,
                                        bool first) {
  constexpr int kLanes = sizeof(Vec) / sizeof(double);
  constexpr int NR = NRV * kLanes;
  constexpr int kParts = Complex ? 2 : 1;
  Vec acc[kParts][MR][NRV];
  for (int q = 0; q < kParts; ++q) {
    for (int r = 0; r < MR; ++r) {
      for (int v = 0; v < NRV; ++v) {
        if (first) {
          acc[q][r][v] = Vec{};
        } else {
          std::memcpy(&acc[q][r][v], c + (q * MR + r) * NR + v * kLanes, sizeof(Vec));
        }
      }
    }
  }
  for (std::uint64_t j = 0; j < depth; ++j) {
    Vec x[kParts][NRV];
    for (int q = 0; q < kParts; ++q) {
      for (int v = 0; v < NRV; ++v) std::memcpy(&x[q][v], b + (j * kParts + q) * NR + v * kLanes, sizeof(Vec));
    }
    for (int r = 0; r < MR; ++r) {
      const double ar = a[(j * kParts) * MR + r];
      if constexpr (Complex) {
        const double ai = a[(j * kParts + 1) * MR + r];
        for (int v = 0; v < NRV; ++v) {
          acc[0][r][v] = acc[0][r][v] + (ar * x[0][v] - ai * x[1][v]);
          acc[1][r][v] = acc[1][r][v] + (ar * x[1][v] + ai * x[0][v]);
        }
      } else {
        for (int v = 0; v < NRV; ++v) acc[0][r][v] = acc[0][r][v] + ar * x[0][v];
      }
    }
  }
  for (int q = 0; q < kParts; ++q) {
    for (int r = 0; r < MR; ++r) {
      for (int v = 0; v < NRV; ++v) std::memcpy(c + (q * MR + r) * NR + v * kLanes, &acc[q][r][v], sizeof(Vec));
    }
  }
}

template <typename Vec, int MR, int NRV, bool Complex>
[[gnu::always_inline]] inline void product(std::uint64_t n, const Operands<Complex>& in, std::uint64_t first,
                                           std::uint64_t count, double* w_re, double* w_im) {
  constexpr int kLanes = sizeof(Vec) / sizeof(double);
  constexpr std::uint64_t NR = NRV * kLanes;
  constexpr std::uint64_t kParts = Complex ? 2 : 1;
  const std::uint64_t panels = (count + NR - 1) / NR;
  const std::uint64_t row_panels = (n + MR - 1) / MR;
  // Scratch that every pass writes before reading (the first pass writes
  // every tile of sums), so none of it is cleared.
  const auto packed_columns = std::make_unique_for_overwrite<double[]>(panels * kDepth * NR * kParts);
  const auto packed_rows = std::make_unique_for_overwrite<double[]>(kDepth * MR * kParts);
  const auto sums = std::make_unique_for_overwrite<double[]>(row_panels * panels * MR * NR * kParts);
  const StridedMatrix* u[2] = {&in.u_re, &in.u_im};
  const StridedMatrix* m[2] = {&in.m_re, &in.m_im};
  for (std::uint64_t j0 = 0; j0 < n; j0 += kDepth) {
    const std::uint64_t depth = std::min(kDepth, n - j0);
    for (std::uint64_t p = 0; p < panels; ++p) {
      double* panel = packed_columns.get() + p * kDepth * NR * kParts;
      for (std::uint64_t q = 0; q < kParts; ++q) {
        for (std::uint64_t c = 0; c < NR; ++c) {
          const std::uint64_t k = p * NR + c;
          double* out = panel + q * NR + c;
          if (k < count) {
            for (std::uint64_t j = 0; j < depth; ++j) out[j * kParts * NR] = u[q]->at(first + k, j0 + j);
          } else {
            for (std::uint64_t j = 0; j < depth; ++j) out[j * kParts * NR] = 0.0;
          }
        }
      }
    }
    for (std::uint64_t rp = 0; rp < row_panels; ++rp) {
      for (std::uint64_t q = 0; q < kParts; ++q) {
        for (std::uint64_t r = 0; r < MR; ++r) {
          const std::uint64_t i = rp * MR + r;
          double* out = packed_rows.get() + q * MR + r;
          if (i < n) {
            for (std::uint64_t j = 0; j < depth; ++j) out[j * kParts * MR] = m[q]->at(i, j0 + j);
          } else {
            for (std::uint64_t j = 0; j < depth; ++j) out[j * kParts * MR] = 0.0;
          }
        }
      }
      for (std::uint64_t p = 0; p < panels; ++p) {
        tile<Vec, MR, NRV, Complex>(packed_rows.get(), packed_columns.get() + p * kDepth * NR * kParts, depth,
                                    sums.get() + (rp * panels + p) * MR * NR * kParts, j0 == 0);
      }
    }
  }
  double* w[2] = {w_re, w_im};
  for (std::uint64_t rp = 0; rp < row_panels; ++rp) {
    for (std::uint64_t p = 0; p < panels; ++p) {
      const double* t = sums.get() + (rp * panels + p) * MR * NR * kParts;
      for (std::uint64_t q = 0; q < kParts; ++q) {
        for (std::uint64_t r = 0; r < MR; ++r) {
          const std::uint64_t i = rp * MR + r;
          if (i >= n) break;
          for (std::uint64_t c = 0; c < NR; ++c) {
            const std::uint64_t k = p * NR + c;
            if (k < count) w[q][k * n + i] = t[(q * MR + r) * NR + c];
          }
        }
      }
    }
  }
}

using Vec2 = double __attribute__((vector_size(16)));
using Vec4 = double __attribute__((vector_size(32)));
using Vec8 = double __attribute__((vector_size(64)));

template <bool Complex>
void product_baseline(std::uint64_t n, const Operands<Complex>& in, std::uint64_t first, std::uint64_t count,
                      double* w_re, double* w_im) {
  product<Vec2, Complex ? 2 : 4, 2, Complex>(n, in, first, count, w_re, w_im);
}

template <bool Complex>
[[gnu::target("avx2")]] void product_avx2(std::uint64_t n, const Operands<Complex>& in, std::uint64_t first,
                                           std::uint64_t count, double* w_re, double* w_im) {
  product<Vec4, Complex ? 3 : 6, 2, Complex>(n, in, first, count, w_re, w_im);
}

template <bool Complex>
[[gnu::target("avx512f")]] void product_avx512(std::uint64_t n, const Operands<Complex>& in,
                                                std::uint64_t first, std::uint64_t count, double* w_re,
                                                double* w_im) {
  product<Vec8, Complex ? 4 : 8, Complex ? 2 : 3, Complex>(n, in, first, count, w_re, w_im);
}

// 0 the baseline width, 1 AVX2, 2 AVX-512: the widest this CPU has.
int widest() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 2;
  if (__builtin_cpu_supports("avx2")) return 1;
  return 0;
}

template <bool Complex>
void run_width(int width, std::uint64_t n, const Operands<Complex>& in, std::uint64_t first, std::uint64_t count,
               double* w_re, double* w_im) {
  if (n == 0 || count == 0) return;
  if (width == 2) {
    product_avx512<Complex>(n, in, first, count, w_re, w_im);
  } else if (width == 1) {
    product_avx2<Complex>(n, in, first, count, w_re, w_im);
  } else {
    product_baseline<Complex>(n, in, first, count, w_re, w_im);
  }
}

int chosen_width() {
  static const int width = widest();
  return width;
}

}  // namespace

void multiply_strided_columns(std::uint64_t n, StridedMatrix m, StridedMatrix columns, std::uint64_t first,
                              std::uint64_t count, double* w) {
  run_width<false>(chosen_width(), n, Operands<false>{m, {}, columns, {}}, first, count, w, nullptr);
}

void multiply_strided_columns(std::uint64_t n, StridedMatrix m_re, StridedMatrix m_im, StridedMatrix columns_re,
                              StridedMatrix columns_im, std::uint64_t first, std::uint64_t count, double* w_re,
                              double* w_im) {
  run_width<true>(chosen_width(), n, Operands<true>{m_re, m_im, columns_re, columns_im}, first, count, w_re,
                  w_im);
}

namespace testing {

bool multiply_strided_columns_with(int width, std::uint64_t n, StridedMatrix m, StridedMatrix columns,
                                   std::uint64_t first, std::uint64_t count, double* w) {
  if (width > widest()) return false;
  run_width<false>(width, n, Operands<false>{m, {}, columns, {}}, first, count, w, nullptr);
  return true;
}

bool multiply_strided_columns_with(int width, std::uint64_t n, StridedMatrix m_re, StridedMatrix m_im,
                                   StridedMatrix columns_re, StridedMatrix columns_im, std::uint64_t first,
                                   std::uint64_t count, double* w_re, double* w_im) {
  if (width > widest()) return false;
  run_width<true>(width, n, Operands<true>{m_re, m_im, columns_re, columns_im}, first, count, w_re, w_im);
  return true;
}

}  // namespace testing
}  // namespace talvo
