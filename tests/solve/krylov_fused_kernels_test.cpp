// The fused and in-place kernels of the Krylov solvers against the plain
// sequence of kernels they stand for: the same bits and counts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "solve/krylov_block.hpp"
#include "solve/krylov_kernels.hpp"
#include "test_support.hpp"

namespace talvo::solve {
namespace {

// The sizes are compared first because the byte count comes from a alone and could run past the
// end of b.
template <typename Scalar>
bool same_bits(const std::vector<Scalar>& a, std::span<const Scalar> b) {
  return a.size() == b.size() && talvo::testing::same_bytes(a.data(), b.data(), a.size() * sizeof(Scalar));
}

// A fixed formula instead of a random engine, so each run sees the same numbers. The salt shifts
// the phase and so gives different vectors. The complex entry has the real one as its real part:
// at i = 0 and salt 0 they are 0.05 + 1i and 0.05.
template <typename Scalar>
Scalar entry(std::size_t i, std::size_t salt) {
  const double x = std::sin(0.7 * static_cast<double>(i) + 1.3 * static_cast<double>(salt)) + 0.05;
  if constexpr (std::is_same_v<Scalar, double>) {
    return x;
  } else {
    return Complex(x, std::cos(0.4 * static_cast<double>(i * (salt + 1))));
  }
}

// An orthonormal block of `count` vectors of length n.
template <typename Scalar>
KrylovBlock<Scalar> orthonormal_block(std::size_t n, std::size_t count, std::size_t salt) {
  KrylovBlock<Scalar> block(n, count);
  // One vector at a time, because each is orthogonalised against those already in the block. With
  // a count of 0 the block stays empty, which the callers use for the cases without locked or
  // basis vectors.
  for (std::size_t k = 0; k < count; ++k) {
    std::vector<Scalar> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = entry<Scalar>(i, salt + k);
    auto done = orthonormalized(VectorList<Scalar>(block), VectorList<Scalar>{}, std::move(v));
    // A dependent vector comes back absent and is left out, so the block could then hold fewer
    // than count vectors. Callers that index up to count - 1 rely on the entries being
    // independent.
    if (done.vector) block.push_back(*done.vector);
  }
  return block;
}

// Runs the allocating orthonormalisation once per case as the reference, then the in-place one in
// both its modes. Vector, projections and pass counts must agree, for each mix of locked and basis
// sizes.
template <typename Scalar>
void check_orthonormalisation() {
  const std::size_t n = 37;
  for (const std::size_t locked_count : {0u, 2u}) {
    for (const std::size_t basis_count : {0u, 1u, 4u}) {
      for (const bool dependent : {false, true}) {
        SCOPED_TRACE(::testing::Message() << locked_count << " locked, " << basis_count << " in the basis"
                                        << (dependent ? ", dependent" : ""));
        const KrylovBlock<Scalar> locked = orthonormal_block<Scalar>(n, locked_count, 3);
        const KrylovBlock<Scalar> basis = orthonormal_block<Scalar>(n, basis_count, 11);
        std::vector<Scalar> source(n);
        for (std::size_t i = 0; i < n; ++i) source[i] = entry<Scalar>(i, 29);
        // Twice the first basis vector lies wholly in the span of the basis. With an empty basis
        // there is nothing to copy, so that round repeats the independent one.
        if (dependent && basis_count > 0) {
          for (std::size_t i = 0; i < n; ++i) source[i] = basis[0][i] * 2.0;
        }
        const auto want = orthonormalized_with_projection(VectorList<Scalar>(locked), VectorList<Scalar>(basis),
                                                          source);
        // In place from a copy, and taking the copy within the first sweep.
        for (const bool fused : {false, true}) {
          // In the fused mode v starts as sevens and the data comes through the source pointer, so
          // an entry the kernel failed to overwrite would show up as a mismatch. In the other mode
          // the pointer is null and v itself holds the data.
          std::vector<Scalar> v = fused ? std::vector<Scalar>(n, Scalar(7.0)) : source;
          // One slot more than there are basis vectors, so data() points at real storage even for
          // an empty basis. The spare slot is cut off before the comparison, and its content is
          // not checked.
          std::vector<Scalar> projections(basis_count + 1, Scalar(-1.0));
          const OrthonormalizedInPlace got = orthonormalize_in_place(
              VectorList<Scalar>(locked), VectorList<Scalar>(basis), fused ? source.data() : nullptr, v,
              projections.data());
          EXPECT_EQ(got.passes, want.passes);
          EXPECT_EQ(got.second_passes, want.second_passes);
          ASSERT_EQ(got.independent, want.vector.has_value());
          // For a dependent vector only the counts and projections are compared; what is left in v
          // is not pinned.
          if (want.vector) {
            EXPECT_TRUE(same_bits(*want.vector, std::span<const Scalar>(v)));
          }
          projections.resize(basis_count);
          EXPECT_TRUE(same_bits(want.projections, std::span<const Scalar>(projections)));
        }
      }
    }
  }
}

TEST(KrylovFusedKernels, InPlaceOrthonormalisationMatches) {
  check_orthonormalisation<double>();
  check_orthonormalisation<Complex>();
}

// The reference subtracts alpha q and beta p in a loop of its own and then reorthogonalises; the
// fused kernel gets the untouched w and does both in one call.
template <typename Scalar>
void check_three_term() {
  const std::size_t n = 41;
  for (const std::size_t count : {1u, 2u, 5u}) {
    for (const bool with_previous : {false, true}) {
      SCOPED_TRACE(::testing::Message() << count << (with_previous ? " with the previous vector" : ""));
      const KrylovBlock<Scalar> basis = orthonormal_block<Scalar>(n, count, 5);
      std::vector<Scalar> w(n);
      for (std::size_t i = 0; i < n; ++i) w[i] = entry<Scalar>(i, 17);
      const Scalar* q = basis[count - 1].data();
      const Scalar* p = with_previous && count > 1 ? basis[count - 2].data() : nullptr;
      const double alpha = 0.375;
      // With a count of 1 there is no previous vector, so p is null while beta may still be
      // 0.8125. The kernel must then leave the beta term out, as the loop below does.
      const double beta = with_previous ? 0.8125 : 0.0;
      std::vector<Scalar> want = w;
      for (std::size_t i = 0; i < n; ++i) {
        // The two products are subtracted one after the other. Subtracting alpha q + beta p as one
        // sum would round differently and break the bitwise comparison.
        Scalar x = want[i] - alpha * q[i];
        if (p != nullptr) x -= beta * p[i];
        want[i] = x;
      }
      const DgksResult plain = dgks_reorthogonalize(VectorList<Scalar>(basis), std::span<Scalar>(want));
      const DgksResult fused = three_term_reorthogonalize(VectorList<Scalar>(basis), w, alpha, q, beta, p);
      // The norm is compared by its bytes, so a difference in the last bit fails.
      EXPECT_EQ(std::memcmp(&plain.norm, &fused.norm, sizeof(double)), 0);
      EXPECT_EQ(plain.second_pass, fused.second_pass);
      EXPECT_TRUE(same_bits(want, std::span<const Scalar>(w)));
    }
  }
}

TEST(KrylovFusedKernels, ThreeTermUpdateInTheFirstSweepMatches) {
  check_three_term<double>();
  check_three_term<Complex>();
}

template <typename Scalar>
void check_scaled_pair() {
  const std::size_t n = 23;
  std::vector<Scalar> y(n), z(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = entry<Scalar>(i, 2);
    z[i] = entry<Scalar>(i, 9);
  }
  std::vector<Scalar> y_plain = y, z_plain = z;
  const double by = 3.1;
  // Division, not multiplication by 1 / 3.1: the reciprocal is itself rounded, and the products
  // could differ in the last bit.
  for (Scalar& x : y_plain) x /= by;
  for (Scalar& x : z_plain) x /= by;
  // Both figures are taken after the scaling, and the norm is that of y alone, so the fused kernel
  // must form them from the scaled entries.
  const double inner = inner_real_part(std::span<const Scalar>(y_plain), std::span<const Scalar>(z_plain));
  const double norm = norm_of(std::span<const Scalar>(y_plain));
  const ScaledPair got = scale_pair_and_inner(std::span<Scalar>(y), std::span<Scalar>(z), by);
  EXPECT_EQ(std::memcmp(&got.inner, &inner, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&got.norm, &norm, sizeof(double)), 0);
  EXPECT_TRUE(same_bits(y_plain, std::span<const Scalar>(y)));
  EXPECT_TRUE(same_bits(z_plain, std::span<const Scalar>(z)));
}

TEST(KrylovFusedKernels, ScaledPairMatches) {
  check_scaled_pair<double>();
  check_scaled_pair<Complex>();
}

TEST(KrylovFusedKernels, StartVectorInPlaceIsTheRealPartOfTheComplexOne) {
  for (const std::uint64_t n : {1u, 5u, 1000u}) {
    for (const std::uint64_t seed : {0u, 7u, 2654435769u}) {
      const std::vector<Complex> complex_start = deterministic_start(n, seed);
      std::vector<double> real_start(n);
      std::vector<Complex> in_place(n);
      deterministic_start_into(std::span<double>(real_start), seed);
      deterministic_start_into(std::span<Complex>(in_place), seed);
      EXPECT_TRUE(same_bits(complex_start, std::span<const Complex>(in_place)));
      for (std::size_t i = 0; i < n; ++i) {
        // real() returns a temporary, so the value needs a variable whose address memcmp can take.
        const double re = complex_start[i].real();
        ASSERT_EQ(std::memcmp(&re, &real_start[i], sizeof(double)), 0) << i;
      }
    }
  }
}

// Combining vectors named by pointers gives the block's combination.
TEST(KrylovFusedKernels, CombinationOfScatteredVectorsMatches) {
  const std::size_t n = 70000;  // more than one tile and worker part
  const KrylovBlock<double> block = orthonormal_block<double>(n, 5, 1);
  const std::vector<double> c = {0.3, -1.25, 2.0, 1e-3, 0.7};
  std::vector<double> want(n), got(n);
  // Here the vectors are found from the start of the block, their count and their length; the call
  // further down gets five separate pointers. Coefficient k belongs to vector k in both, so -1.25
  // goes with block[1].
  block_kernels::combine(block.data(), 5, n, c.data(), want.data());
  // The same vectors, named one by one.
  const double* pointers[5] = {block[0].data(), block[1].data(), block[2].data(), block[3].data(),
                               block[4].data()};
  block_kernels::combine_vectors(pointers, 5, n, c.data(), got.data());
  EXPECT_TRUE(same_bits(want, std::span<const double>(got)));
}

}  // namespace
}  // namespace talvo::solve
