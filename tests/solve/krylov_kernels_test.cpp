/*
 * Pins the vector kernels under the Krylov solvers: inner products, norms, normalisation, seeded
 * start vectors and Gram-Schmidt sweeps. The earlier tests use short vectors whose results can be
 * worked by hand. check_fused_sweeps() instead compares the kernels with plain_pass(), a direct
 * loop, and demands equal values, not close ones. Orthonormalisation sweeps over the locked
 * vectors and then the basis, repeats both when too little of the norm is left, and divides by
 * what remains. Failure shows in two ways: normalisation throws, while a dependent candidate comes
 * back as an absent vector.
 */
#include "solve/krylov_kernels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "solve/krylov_block.hpp"

namespace talvo::solve {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(KrylovKernels, InnerProductsAndNorms) {
  const std::vector<Complex> a = {Complex(0.0, 1.0)};
  const std::vector<Complex> b = {Complex(1.0, 0.0)};
  // The first argument is conjugated: conj(i) * 1 = -i. Swapping the arguments gives the
  // conjugate, +i.
  EXPECT_EQ(workflow::state_inner(a, b), Complex(0.0, -1.0));
  EXPECT_EQ(inner(b, a), Complex(0.0, 1.0));
  // Common length: the trailing 100 of the longer vector is ignored.
  const std::vector<Complex> longer = {Complex(2.0, 1.0), Complex(100.0, 0.0)};
  const std::vector<Complex> shorter = {Complex(3.0, -1.0)};
  // conj(2 + i) * (3 - i) = (2 - i)(3 - i) = 6 - 5i - 1 = 5 - 5i.
  EXPECT_EQ(inner(longer, shorter), Complex(5.0, -5.0));
  // The real product also stops at the shorter length: 1 * 4 + 2 * 5 = 14, and the 3 is ignored.
  EXPECT_EQ(real_inner(std::vector<double>{1.0, 2.0, 3.0}, std::vector<double>{4.0, 5.0}), 14.0);
  EXPECT_EQ(inner({}, {}), Complex(0.0, 0.0));
  // sqrt(9 + 16 + 144) = 13, with real and imaginary parts both counted.
  EXPECT_EQ(vector_norm(std::vector<Complex>{Complex(3.0, 4.0), Complex(0.0, 12.0)}), 13.0);
  EXPECT_EQ(real_vector_norm(std::vector<double>{3.0, -4.0}), 5.0);
  // No scaling: squares beyond the double range overflow.
  EXPECT_EQ(vector_norm(std::vector<Complex>{Complex(1e200, 0.0)}), kInf);
}

TEST(KrylovKernels, Normalize) {
  std::vector<Complex> z = {Complex(3.0, 0.0), Complex(0.0, -4.0)};
  normalize(z);
  EXPECT_EQ(z[0], Complex(0.6, 0.0));
  EXPECT_EQ(z[1], Complex(0.0, -0.8));

  // The limit for a norm is 2^-52, and it is exclusive: the next double above it is normalised to
  // exactly 1, while 2^-52 itself stands among the failing cases below.
  const double tiny = 0x1p-52;
  std::vector<double> above = {std::nextafter(tiny, 1.0)};
  normalize_real(above);
  EXPECT_EQ(above[0], 1.0);

  struct Case {
    std::vector<Complex> z;
    double residual;
    // Null where the text is not compared; kind, iteration count and residual are still checked.
    const char* message;
  };
  // The norm travels in the error as its residual. An infinite or NaN norm is refused like one
  // that is too small, and an empty vector counts as norm 0.
  const Case failing[] = {
      {{Complex(0.0, 0.0), Complex(0.0, 0.0)},
       0.0,
       "solver did not converge after 0 iterations; residual=0e0"},
      {{Complex(tiny, 0.0)}, tiny, nullptr},
      {{Complex(1.0, 0.0), Complex(kInf, 0.0)},
       kInf,
       "solver did not converge after 0 iterations; residual=inf"},
      {{Complex(1.0, kNaN)}, kNaN, nullptr},
      {{}, 0.0, nullptr},
  };
  for (const auto& c : failing) {
    // Works on a copy, so the original is there to show that a failed call changed nothing.
    std::vector<Complex> copy = c.z;
    try {
      normalize(copy);
      ADD_FAILURE() << "normalised a vector of norm " << c.residual;
    } catch (const TalvoError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::NotConverged);
      EXPECT_EQ(error.iterations(), 0u);
      // NaN is not equal to itself, so EXPECT_EQ could not confirm it.
      if (std::isnan(c.residual)) {
        EXPECT_TRUE(std::isnan(error.residual()));
      } else {
        EXPECT_EQ(error.residual(), c.residual);
      }
      if (c.message != nullptr) {
        EXPECT_EQ(error.message(), c.message);
      }
    }
    // Unchanged after the failure (compared bitwise, NaN included).
    ASSERT_EQ(copy.size(), c.z.size());
    for (std::size_t i = 0; i < copy.size(); ++i) {
      using Bits = std::array<std::uint64_t, 2>;
      EXPECT_TRUE(std::bit_cast<Bits>(copy[i]) == std::bit_cast<Bits>(c.z[i]));
    }
  }
  std::vector<double> real_zero = {0.0, 0.0};
  EXPECT_THROW(normalize_real(real_zero), TalvoError);
}

TEST(KrylovKernels, DeterministicStart) {
  const std::vector<Complex> seed0 = deterministic_start(3, 0);
  // Exact values, so a change to the generator, to its use of the seed or to the scaling fails
  // here. Solves that begin from a seeded vector would change their start with it.
  const double expected0[] = {-0.4589470642045075, 0.05622439999962174, 0.8866828120036759};
  const std::vector<Complex> seed42 = deterministic_start(3, 42);
  const double expected42[] = {0.9469167669251592, 0.30516334282768964, -0.10111365244235693};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seed0[i], Complex(expected0[i], 0.0)) << i;
    EXPECT_EQ(seed42[i], Complex(expected42[i], 0.0)) << i;
  }
  // The lowest bit of the seed has no effect: seeds 2k and 2k + 1 give the same vector. The
  // largest k gives 2^64 - 2 and 2^64 - 1, which still fit in 64 bits. Code that wants different
  // vectors must step the seed by at least 2.
  for (std::uint64_t k : {0ULL, 1ULL, 20ULL, 0x7fffffffffffffffULL}) {
    EXPECT_EQ(deterministic_start(17, 2 * k), deterministic_start(17, 2 * k + 1)) << k;
  }
  EXPECT_NE(deterministic_start(17, 2), deterministic_start(17, 4));
  EXPECT_NEAR(vector_norm(deterministic_start(1000, 7)), 1.0, 1e-15);
  for (std::uint64_t seed : {0ULL, 5ULL, 99ULL}) {
    const auto one = deterministic_start(1, seed);
    // A single entry divided by its own norm leaves only the sign.
    EXPECT_EQ(std::abs(one[0].real()), 1.0);
    EXPECT_EQ(one[0].imag(), 0.0);
  }
  try {
    // An empty vector has norm 0, so the refusal is of the same kind as that of normalize(), with
    // residual 0.
    deterministic_start(0, 3);
    ADD_FAILURE();
  } catch (const TalvoError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::NotConverged);
    EXPECT_EQ(error.residual(), 0.0);
  }
  // A length that cannot be held is refused before allocating.
  try {
    deterministic_start(std::numeric_limits<std::uint64_t>::max(), 0);
    ADD_FAILURE();
  } catch (const TalvoError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::InvalidOptions);
  }
}

// The standard basis e0, e1 of a length-4 space (complex and real).
std::vector<std::vector<Complex>> unit_basis() { return {{1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}}; }

TEST(KrylovKernels, DgksPasses) {
  struct Case {
    std::vector<Complex> w;
    bool second_pass;
    double norm;
  };
  // In the second row the whole norm of 1 is projected away, which asks for another pass. The
  // fourth falls from about 1.41 to 1e-3 and does too. The zero row needs care: 0 <= factor * 0
  // holds, so the bare norm comparison would ask for a second pass, yet one is expected.
  const Case cases[] = {
      {{0.0, 0.0, 3.0, 4.0}, false, 5.0},                             // orthogonal: one pass
      {{Complex(0.6, 0.0), Complex(0.0, 0.8), 0.0, 0.0}, true, 0.0},  // in the span: two passes
      {{0.0, 0.0, 0.0, 0.0}, false, 0.0},                             // zero: one pass
      {{1.0, 1.0, 1e-3, 0.0}, true, 1e-3},                            // mostly in the span
  };
  const auto basis = unit_basis();
  for (const auto& c : cases) {
    std::vector<Complex> w = c.w;
    const DgksResult result = dgks_reorthogonalize_complex(basis, w);
    EXPECT_EQ(result.second_pass, c.second_pass);
    EXPECT_NEAR(result.norm, c.norm, 1e-15);
    EXPECT_EQ(w[0], Complex(0.0, 0.0));
    EXPECT_EQ(w[1], Complex(0.0, 0.0));
    // The basis has zeros in the last two places, so these entries must come through unchanged,
    // not merely close.
    EXPECT_EQ(w[2], c.w[2]);
    EXPECT_EQ(w[3], c.w[3]);
  }

  // A basis vector shorter than w touches only the leading entries; a basis
  // vector of length zero is skipped.
  const std::vector<std::vector<double>> short_basis = {{}, {0.6, 0.8}};
  // The projection is 0.6 + 0.8 = 1.4, which leaves 0.16 and -0.12 in the leading entries. The
  // norm falls only from about 5.20 to 5.00, so one pass is enough.
  std::vector<double> w = {1.0, 1.0, 5.0};
  const DgksResult result = dgks_reorthogonalize_real(short_basis, w);
  EXPECT_NEAR(w[0], 1.0 - 0.6 * 1.4, 1e-15);
  EXPECT_NEAR(w[1], 1.0 - 0.8 * 1.4, 1e-15);
  EXPECT_EQ(w[2], 5.0);
  EXPECT_FALSE(result.second_pass);

  // NaN norms compare false: no second pass.
  std::vector<double> nan_w = {kNaN, 0.0, 0.0, 0.0};
  const std::vector<std::vector<double>> real_basis = {{1.0, 0.0, 0.0, 0.0}};
  EXPECT_FALSE(dgks_reorthogonalize_real(real_basis, nan_w).second_pass);
}

TEST(KrylovKernels, OrthonormalizeComplex) {
  const auto basis = unit_basis();
  const std::vector<Complex> locked_vector = {0.0, 0.0, 1.0, 0.0};
  // The spans only point at locked_vector, which has to outlive them.
  const std::vector<std::span<const Complex>> locked = {locked_vector};

  // Dependent candidate of norm 1: discarded after two passes, projections
  // from the first pass.
  {
    const auto r =
        orthonormalize_complex_with_projection({}, basis, {Complex(0.6, 0.0), Complex(0.0, 0.8), 0.0, 0.0});
    EXPECT_FALSE(r.vector.has_value());
    EXPECT_EQ(r.passes, 2u);
    EXPECT_EQ(r.second_passes, 1u);
    ASSERT_EQ(r.projections.size(), 2u);
    EXPECT_EQ(r.projections[0], Complex(0.6, 0.0));
    EXPECT_EQ(r.projections[1], Complex(0.0, 0.8));
  }
  // Independent candidate: locked and basis directions removed, unit norm.
  {
    const auto r = orthonormalize_complex_with_projection(locked, basis, {1.0, 2.0, 3.0, Complex(0.0, 4.0)});
    ASSERT_TRUE(r.vector.has_value());
    EXPECT_EQ(r.passes, 1u);  // 4/sqrt(30) > 1/sqrt(2) of the norm is left
    const std::vector<Complex> expected = {0.0, 0.0, 0.0, Complex(0.0, 1.0)};
    // The locked e2 takes the 3, the basis takes 1 and 2, and the remaining 4i divided by 4 is i.
    // The locked projection is not reported: projections holds only 1 and 2.
    EXPECT_EQ(*r.vector, expected);
    EXPECT_EQ(r.projections, (std::vector<Complex>{1.0, 2.0}));
  }
  // No locked vectors, no basis: plain normalisation, or absent for zero.
  {
    const auto r = orthonormalize_complex({}, {}, {3.0, 4.0});
    ASSERT_TRUE(r.vector.has_value());
    EXPECT_EQ(*r.vector, (std::vector<Complex>{0.6, 0.8}));
    EXPECT_EQ(r.passes, 1u);
    EXPECT_EQ(r.second_passes, 0u);
    // A zero or infinite norm gives an absent vector here, where normalize() would throw.
    EXPECT_FALSE(orthonormalize_complex({}, {}, {0.0, 0.0}).vector.has_value());
    EXPECT_FALSE(orthonormalize_complex({}, {}, {kInf, 0.0}).vector.has_value());
  }
  // One projection per basis vector, zero for an empty one.
  {
    const std::vector<std::vector<Complex>> ragged = {{}, {Complex(0.0, 1.0)}};
    // The basis vector i has length 1, so its projection is conj(i) * 2 = -2i. Subtracting -2i * i
    // = 2 clears the first entry and leaves the second at 1.
    const auto r = orthonormalize_complex_with_projection({}, ragged, {2.0, 1.0});
    EXPECT_EQ(r.projections, (std::vector<Complex>{0.0, Complex(0.0, -2.0)}));
    ASSERT_TRUE(r.vector.has_value());
    EXPECT_EQ(*r.vector, (std::vector<Complex>{0.0, 1.0}));
  }
}

TEST(KrylovKernels, OrthonormalizeReal) {
  const std::vector<std::vector<double>> basis = {{0.6, 0.8, 0.0}};
  const std::vector<double> locked_vector = {0.0, 0.0, 1.0};
  const std::vector<std::span<const double>> locked = {locked_vector};
  // The candidate has norm sqrt(50), about 7.07. Removing the locked direction takes the 7 and
  // leaves norm 1, small enough for a second pass although the basis projection is 0.48 - 0.48 =
  // 0.
  const auto r = orthonormalize_real_with_projection(locked, basis, {0.8, -0.6, 7.0});
  ASSERT_TRUE(r.vector.has_value());
  EXPECT_NEAR((*r.vector)[0], 0.8, 1e-15);
  EXPECT_NEAR((*r.vector)[1], -0.6, 1e-15);
  EXPECT_EQ((*r.vector)[2], 0.0);
  EXPECT_EQ(r.passes, 2u);
  EXPECT_EQ(r.projections.size(), 1u);
  EXPECT_NEAR(r.projections[0], 0.0, 1e-15);
  // The first two entries are the basis vector and the third lies along the locked one, so nothing
  // independent is left.
  const auto dependent = orthonormalize_real(locked, basis, {0.6, 0.8, 2.0});
  EXPECT_FALSE(dependent.vector.has_value());
  EXPECT_EQ(dependent.second_passes, 1u);
}

// Modified Gram-Schmidt as written down, one vector at a time: h = <q, w>,
// then w -= h q. Appends each h to `coefficients` when given.
template <typename Scalar>
std::vector<Scalar> plain_pass(const std::vector<std::vector<Scalar>>& vectors, std::vector<Scalar> w,
                               std::vector<Scalar>* coefficients = nullptr) {
  // Each h is taken from the w already reduced by the earlier vectors, so the order of the vectors
  // affects the result. Taking every h from the original w would be the classical variant, with
  // other bits. A q shorter than w changes only the leading entries.
  for (const auto& q : vectors) {
    Scalar h;
    if constexpr (std::is_same_v<Scalar, double>) {
      h = real_inner(q, w);
    } else {
      h = inner(q, w);
    }
    if (coefficients != nullptr) coefficients->push_back(h);
    for (std::size_t i = 0; i < q.size(); ++i) w[i] -= h * q[i];
  }
  return w;
}

template <typename Scalar>
double norm_of_vector(const std::vector<Scalar>& v) {
  if constexpr (std::is_same_v<Scalar, double>) {
    return real_vector_norm(v);
  } else {
    return vector_norm(v);
  }
}

// The solvers hand their bases over as contiguous blocks, whose passes run
// fused; the result must be the very bits of the plain definition, and of
// the same vectors given as a list.
template <typename Scalar>
void check_fused_sweeps() {
  constexpr std::size_t n = 33;
  std::vector<std::vector<Scalar>> vectors;
  KrylovBlock<Scalar> block(n, 7);
  // The seeds go up by 2 because neighbours that differ in the lowest bit give the same vector; 0
  // to 12 makes the seven vectors the block has room for. They have unit norm but are not made
  // orthogonal to each other, so a kernel that swept them in another order would give a different
  // result.
  for (std::uint64_t seed = 0; seed < 14; seed += 2) {
    const std::vector<Complex> drawn = deterministic_start(n, seed);
    std::vector<Scalar> q(n);
    for (std::size_t i = 0; i < n; ++i) {
      if constexpr (std::is_same_v<Scalar, double>) {
        q[i] = drawn[i].real();
      } else {
        // A factor of modulus 1 keeps the length of the entry and gives it an imaginary part, so a
        // missing conjugation would show.
        q[i] = drawn[i] * std::polar(1.0, static_cast<double>(i + seed));
      }
    }
    vectors.push_back(q);
    block.push_back(q);
  }
  const std::vector<Complex> noise = deterministic_start(n, 99);
  // A candidate well outside the span (one pass) and one nearly inside it
  // (two passes).
  for (const double inside : {0.0, 1.0}) {
    std::vector<Scalar> w0(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (const auto& q : vectors) w0[i] += inside * q[i];
      // With inside = 0 the candidate is the noise alone. With inside = 1 it is the sum of all
      // seven vectors plus 1e-7 of the noise, so nearly everything is projected away.
      w0[i] += (inside > 0.0 ? 1e-7 : 1.0) * noise[i].real();
    }
    std::vector<Scalar> coefficients;
    // The coefficients are collected in this first pass only; the possible second call below
    // passes no list, as projections are defined by the first pass.
    std::vector<Scalar> expected = plain_pass(vectors, w0, &coefficients);
    // The criterion is worked out here from the plain pass and then required of the kernels. The
    // check after it makes sure the two candidates really take the two different paths.
    const bool two_passes = norm_of_vector(expected) <= kDgksFactor * norm_of_vector(w0);
    EXPECT_EQ(two_passes, inside > 0.0);
    if (two_passes) expected = plain_pass(vectors, expected);

    std::vector<Scalar> from_block = w0;
    std::vector<Scalar> from_list = w0;
    DgksResult block_result;
    DgksResult list_result;
    if constexpr (std::is_same_v<Scalar, double>) {
      block_result = dgks_reorthogonalize_real(block, from_block);
      list_result = dgks_reorthogonalize_real(vectors, from_list);
    } else {
      block_result = dgks_reorthogonalize_complex(block, from_block);
      list_result = dgks_reorthogonalize_complex(vectors, from_list);
    }
    EXPECT_EQ(from_block, expected);
    EXPECT_EQ(from_list, expected);
    EXPECT_EQ(block_result.second_pass, two_passes);
    EXPECT_EQ(list_result.second_pass, two_passes);
    EXPECT_EQ(block_result.norm, norm_of_vector(expected));
    EXPECT_EQ(list_result.norm, norm_of_vector(expected));

    // Locked vectors first, then the basis; projections of the basis only.
    const std::vector<std::vector<Scalar>> locked(vectors.begin(), vectors.begin() + 2);
    const std::vector<std::vector<Scalar>> rest(vectors.begin() + 2, vectors.end());
    KrylovBlock<Scalar> locked_block(n, 2);
    KrylovBlock<Scalar> rest_block(n, 5);
    for (const auto& q : locked) locked_block.push_back(q);
    for (const auto& q : rest) rest_block.push_back(q);
    std::vector<Scalar> projections;
    // The inner call runs first, so the locked vectors are swept before the basis, and only the
    // outer call records its coefficients.
    std::vector<Scalar> orthonormal = plain_pass(rest, plain_pass(locked, w0), &projections);
    // The second pass goes over the locked vectors again too, not just the basis.
    if (two_passes) orthonormal = plain_pass(rest, plain_pass(locked, orthonormal));
    const double remaining = norm_of_vector(orthonormal);
    // Divides by the norm that remains, entry by entry; scaling by a rounded reciprocal could
    // change the last bits.
    for (Scalar& x : orthonormal) x /= remaining;
    OrthonormalizedWithProjection<Scalar> fused;
    if constexpr (std::is_same_v<Scalar, double>) {
      fused = orthonormalize_real_with_projection(locked_block, rest_block, w0);
    } else {
      fused = orthonormalize_complex_with_projection(locked_block, rest_block, w0);
    }
    ASSERT_TRUE(fused.vector.has_value());
    EXPECT_EQ(*fused.vector, orthonormal);
    EXPECT_EQ(fused.projections, projections);
    EXPECT_EQ(fused.passes, two_passes ? 2u : 1u);

    // The single pass of the shifted GMRES solve.
    if constexpr (std::is_same_v<Scalar, Complex>) {
      // This kernel makes one pass whatever is left of the norm, so it is compared with the first
      // pass even for the candidate that needs two elsewhere. The coefficient buffer is sized
      // beforehand, one entry for each of the seven vectors.
      std::vector<Complex> w = w0;
      std::vector<Complex> pass(7);
      const double after = modified_gram_schmidt(block, w, pass);
      EXPECT_EQ(pass, coefficients);
      EXPECT_EQ(w, plain_pass(vectors, w0));
      EXPECT_EQ(after, vector_norm(w));
    }
  }
}

TEST(KrylovKernels, FusedSweepsGiveThePlainPassBitForBit) {
  check_fused_sweeps<double>();
  check_fused_sweeps<Complex>();
}

}  // namespace
}  // namespace talvo::solve
