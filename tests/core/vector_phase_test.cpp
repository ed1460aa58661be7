#include "core/vector_phase.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace talvo {
namespace {

TEST(VectorPhase, RealVectorsTakeTheSignOfTheirLargestComponentExactly) {
  std::vector<double> v = {0.25, -0.75, 0.5};
  fix_vector_phase(v);
  EXPECT_EQ(v, (std::vector<double>{-0.25, 0.75, -0.5}));
  fix_vector_phase(v);
  EXPECT_EQ(v, (std::vector<double>{-0.25, 0.75, -0.5}));
}

TEST(VectorPhase, ComponentsTiedByRoundingDecideAtTheLowestIndex) {
  // Equal moduli up to rounding: the first of them decides, whichever is
  // larger by an ulp.
  const double a = 0.6, b = std::nextafter(0.6, 1.0);
  std::vector<double> one = {0.1, -a, b}, other = {0.1, -b, a};
  fix_vector_phase(one);
  fix_vector_phase(other);
  EXPECT_GT(one[1], 0.0);
  EXPECT_GT(other[1], 0.0);
  EXPECT_EQ(phase_component(std::vector<double>{0.0, 0.0}), 0u);
}

TEST(VectorPhase, ComplexVectorsTurnTheirLargestComponentRealPositive) {
  // A unit vector times an arbitrary phase comes back as the unit vector
  // whose largest component is real and positive: the same whatever phase
  // it was given.
  const std::vector<Complex> base = {{0.3, 0.1}, {0.0, -0.8}, {0.2, 0.4}};
  std::vector<Complex> reference;
  for (const double angle : {0.0, 0.7, 2.5, -1.9}) {
    std::vector<Complex> v = base;
    for (Complex& z : v) z *= std::polar(1.0, angle);
    fix_vector_phase(v);
    EXPECT_EQ(v[1].imag(), 0.0);
    EXPECT_GT(v[1].real(), 0.0);
    if (reference.empty()) reference = v;
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(std::abs(v[i] - reference[i]), 0.0, 1e-15);
  }
  // Real entries stay real (a sign flip).
  std::vector<Complex> real = {{0.5, 0.0}, {-0.9, 0.0}};
  fix_vector_phase(real);
  EXPECT_EQ(real[0], Complex(-0.5, 0.0));
  EXPECT_EQ(real[1], Complex(0.9, 0.0));
  // A flipped zero stays +0, whose text is no longer than before.
  EXPECT_FALSE(std::signbit(real[0].imag()));
  std::vector<double> zeros = {0.0, -1.0};
  fix_vector_phase(zeros);
  EXPECT_FALSE(std::signbit(zeros[0]));
  // A zero vector and one that is not finite are left alone.
  std::vector<Complex> zero(2), infinite = {{-1.0, 0.0}, {INFINITY, 0.0}};
  fix_vector_phase(zero);
  fix_vector_phase(infinite);
  EXPECT_EQ(zero[0], Complex());
  EXPECT_EQ(infinite[0], Complex(-1.0, 0.0));
}

}  // namespace
}  // namespace talvo
