// Driven evolution with two non-commuting components and complex
// coefficients, in real and imaginary time, against a fixed-step
// Runge-Kutta integration written here; imaginary time under a host-moved
// energy origin; output times near the overflow range are refused.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "capi/drive_evolution.hpp"
#include "capi/registered_model.hpp"
#include "json/record.hpp"
#include "talvo/talvo.h"

namespace talvo::capi {
namespace {

const Complex I(0.0, 1.0);
constexpr std::size_t kN = 4;
using Matrix = std::vector<Complex>;  // kN x kN, row-major

// Two spins one-half: a (x) b.
Matrix kron(const Complex (&a)[4], const Complex (&b)[4]) {
  Matrix m(kN * kN);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m[r * kN + c] = a[(r / 2) * 2 + c / 2] * b[(r % 2) * 2 + c % 2];
  return m;
}
Matrix plus(Matrix a, const Matrix& b, Complex s = 1.0) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += s * b[i];
  return a;
}

const Complex kOne[4] = {1, 0, 0, 1};
const Complex kX[4] = {0, 1, 1, 0};
const Complex kY[4] = {0, -I, I, 0};
const Complex kZ[4] = {1, 0, 0, -1};

// F = 0.3 Z Z, O_1 = X 1 + 0.5 1 X, O_2 = Z 1 + 0.7 Y Y: O_1 and O_2 do
// not commute, and neither commutes with F.
const Matrix kFixed = plus(Matrix(kN * kN), kron(kZ, kZ), 0.3);
const Matrix kFirst = plus(kron(kX, kOne), kron(kOne, kX), 0.5);
const Matrix kSecond = plus(kron(kZ, kOne), kron(kY, kY), 0.7);

// Complex coefficients: H(t) = F + c_1(t) O_1 + c_2(t) O_2 is not Hermitian
// when the imaginary parts are not zero, and does not commute with itself
// at different times.
Complex c1(double t) { return Complex(std::cos(2.0 * t), 0.3 * std::sin(t)); }
Complex c2(double t) { return Complex(0.5 + 0.25 * t, -0.2 * std::cos(t)); }

std::int32_t drive(void*, double* out, std::size_t n, double t) {
  if (n != 2) return 1;
  const Complex a = c1(t), b = c2(t);
  out[0] = a.real();
  out[1] = a.imag();
  out[2] = b.real();
  out[3] = b.imag();
  return 0;
}

std::vector<Complex> generator(double t, const std::vector<Complex>& x) {
  const Matrix h = plus(plus(kFixed, kFirst, c1(t)), kSecond, c2(t));
  std::vector<Complex> y(kN);
  for (std::size_t r = 0; r < kN; ++r)
    for (std::size_t c = 0; c < kN; ++c) y[r] += h[r * kN + c] * x[c];
  return y;
}

// dpsi/dt = factor H(t) psi by classical Runge-Kutta with `steps` equal
// steps from 0 to `end`.
std::vector<Complex> reference(std::vector<Complex> psi, double end, Complex factor, int steps) {
  const double h = end / steps;
  auto f = [&](double t, const std::vector<Complex>& x) {
    std::vector<Complex> y = generator(t, x);
    for (Complex& z : y) z *= factor;
    return y;
  };
  auto shifted = [](const std::vector<Complex>& x, const std::vector<Complex>& k, double s) {
    std::vector<Complex> out(x);
    for (std::size_t i = 0; i < x.size(); ++i) out[i] += s * k[i];
    return out;
  };
  for (int j = 0; j < steps; ++j) {
    const double t = j * h;
    const auto k1 = f(t, psi);
    const auto k2 = f(t + h / 2, shifted(psi, k1, h / 2));
    const auto k3 = f(t + h / 2, shifted(psi, k2, h / 2));
    const auto k4 = f(t + h, shifted(psi, k3, h));
    for (std::size_t i = 0; i < kN; ++i) psi[i] += h / 6 * (k1[i] + 2.0 * k2[i] + 2.0 * k3[i] + k4[i]);
  }
  return psi;
}

std::vector<Complex> normalised(std::vector<Complex> v, double norm = 1.0) {
  double sum = 0.0;
  for (const Complex& z : v) sum += std::norm(z);
  for (Complex& z : v) z *= norm / std::sqrt(sum);
  return v;
}

double distance(std::span<const Complex> a, const std::vector<Complex>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < b.size(); ++i) sum += std::norm(a[i] - b[i]);
  return std::sqrt(sum);
}

Operator dense(const Matrix& m) { return Operator::from_dense(kN, kN, m); }

std::string model() {
  std::vector<QuantumComponent> components;
  components.push_back({"first", dense(kFirst), {}});
  components.push_back({"second", dense(kSecond), {}});
  return register_model(PackedOperatorModel::with_components(dense(kFixed), std::move(components))).handle;
}

std::string number(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

std::string vector_text(const std::vector<Complex>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    out += "[" + number(v[i].real()) + "," + number(v[i].imag()) + "]";
  }
  return out + "]";
}

DriveEvolutionRequest request(const std::string& handle, const std::vector<std::vector<Complex>>& vectors,
                              const std::string& evolution) {
  std::string columns = "[";
  for (std::size_t j = 0; j < vectors.size(); ++j) columns += (j ? "," : "") + vector_text(vectors[j]);
  columns += "]";
  return json::read_request<DriveEvolutionRequest>(
      R"({"handle":")" + handle + R"(","component_names":["first","second"],"vectors":)" + columns +
          R"(,"initial_time":0,"evolution":)" + evolution + "}",
      "");
}

TEST(DriveReference, TwoNonCommutingComplexComponentsFollowTheReferenceIntegrator) {
  const std::vector<std::vector<Complex>> starts{
      {1.0, 0.0, 0.0, 0.0}, {Complex(0.3, -0.2), Complex(-0.5, 0.1), 0.4, Complex(0.0, 0.6)}};
  const std::vector<double> times{0.5, 1.0, 2.0};
  const std::string handle = model();
  for (const bool imaginary : {false, true}) {
    SCOPED_TRACE(imaginary ? "imaginary time" : "real time");
    const auto result = execute_drive_evolution(
        request(handle, starts,
                std::string(R"({"times":[0.5,1,2],"tolerance":1e-12,"imaginary_time":)") +
                    (imaginary ? "true" : "false") + "}"),
        drive, nullptr);
    ASSERT_EQ(result.times, times);
    // Real time: dpsi/dt = -i H psi, integrated as given (the complex
    // coefficients make H non-Hermitian, so the norm changes); imaginary
    // time: dpsi/dt = -H psi, every state rescaled to its initial norm, which
    // for a linear equation is the reference's state at that norm. The full
    // vector is compared, so a wrong sign of the generator fails.
    const Complex factor = imaginary ? Complex(-1.0, 0.0) : -I;
    for (std::size_t j = 0; j < starts.size(); ++j) {
      double start_norm = 0.0;
      for (const Complex& z : starts[j]) start_norm += std::norm(z);
      start_norm = std::sqrt(start_norm);
      for (std::size_t k = 0; k < times.size(); ++k) {
        const std::vector<Complex> fine = reference(starts[j], times[k], factor, 8000);
        const std::vector<Complex> finer = reference(starts[j], times[k], factor, 16000);
        ASSERT_LT(distance(normalised(fine), normalised(finer)), 1e-12) << "the reference itself";
        const std::vector<Complex> expected = imaginary ? normalised(finer, start_norm) : finer;
        EXPECT_LT(distance(result.states[k].vector(j), expected), 1e-9)
            << "column " << j << ", t " << times[k];
        // The opposite sign of the generator is far away.
        const std::vector<Complex> flipped = reference(starts[j], times[k], -factor, 8000);
        const std::vector<Complex> wrong = imaginary ? normalised(flipped, start_norm) : flipped;
        EXPECT_GT(distance(result.states[k].vector(j), wrong), 1e-3);
      }
    }
  }
}

// The host moves the energy origin through a component a 1 whose
// coefficient it writes: F = diag(2, 3) lies above zero, and normalised
// imaginary time from (0.6, 0.8) relaxes to the lower level (1, 0) whatever
// a is, at the rate set by the gap: (0.6, 0.8 e^-tau) normalised.
std::int32_t constant_drive(void* data, double* out, std::size_t n, double) {
  if (n != 1) return 1;
  out[0] = *static_cast<const double*>(data);
  out[1] = 0.0;
  return 0;
}

TEST(DriveReference, ImaginaryTimeFindsTheLowerLevelWhateverTheEnergyOrigin) {
  const Operator fixed = Operator::from_dense(2, 2, {2.0, 0.0, 0.0, 3.0});
  std::vector<QuantumComponent> components;
  components.push_back({"origin", Operator::from_dense(2, 2, {1.0, 0.0, 0.0, 1.0}), {}});
  const std::string handle =
      register_model(PackedOperatorModel::with_components(fixed, std::move(components))).handle;
  for (double origin : {-300.0, 0.0, 20.0, 300.0}) {
    SCOPED_TRACE(origin);
    const DriveEvolutionRequest r = json::read_request<DriveEvolutionRequest>(
        R"({"handle":")" + handle +
            R"(","component_names":["origin"],"vectors":[[[0.6,0],[0.8,0]]],"initial_time":0,)"
            R"("evolution":{"times":[20,40],"tolerance":1e-8,"imaginary_time":true}})",
        "");
    const auto result = execute_drive_evolution(r, constant_drive, &origin);
    for (std::size_t k = 0; k < 2; ++k) {
      const double tau = k == 0 ? 20.0 : 40.0;
      const std::vector<Complex> exact = normalised({0.6, 0.8 * std::exp(-tau)});
      EXPECT_LT(distance(result.states[k].vector(0), exact), 1e-8) << tau;
    }
  }
}

TEST(DriveReference, TimesNearTheOverflowRangeAreRefusedByTime) {
  const std::string handle = model();
  for (const bool imaginary : {false, true}) {
    for (const double t : {1e300, 1e308}) {
      try {
        execute_drive_evolution(
            request(handle, {{1.0, 0.0, 0.0, 0.0}},
                    R"({"times":[)" + number(t) + R"(],"max_substeps":200,"imaginary_time":)" +
                        (imaginary ? "true" : "false") + "}"),
            drive, nullptr);
        ADD_FAILURE() << "an answer for t = " << t;
      } catch (const TalvoError& e) {
        // In real time the rounding floor of the path is judged before any
        // step: a path this long is not even resolved, and the text goes on
        // with the path that the tolerance allows and the budget it takes. In imaginary time the
        // budget runs out with (almost) the whole time still to go.
        if (imaginary) {
          EXPECT_EQ(e.kind(), ErrorKind::NotConverged) << e.what();
          EXPECT_EQ(e.iterations(), 200u);
          EXPECT_GT(e.residual(), 0.999 * t) << e.what();
        } else {
          const std::string text = e.what();
          EXPECT_TRUE(text.starts_with("invalid options: the generator's scale ")) << text;
          EXPECT_NE(
              text.find(" cannot be resolved in doubles to that accuracy; rescale the coefficients or "
                        "loosen the tolerance; the tolerance (now 1e-10) lies below what double precision "
                        "can reach over this path"),
              std::string::npos)
              << text;
          // The budget of 200 steps does not cover the shorter path: the
          // steps it takes are named with it.
          EXPECT_TRUE(text.ends_with("shorten the times to a path of length 47 or less; so changed, raise "
                                     "max_substeps (now 200) to at least 30680"))
              << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace talvo::capi
