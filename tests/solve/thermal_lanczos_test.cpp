#include "solve/thermal_lanczos.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/talvo_error.hpp"
#include "solve/heisenberg_lanczos.hpp"
#include "solve/workflow.hpp"
#include "test_support.hpp"

namespace talvo::testing {
namespace {

using solve::ProjectedThermalObservable;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void expect_relative(Complex value, Complex exact, double tolerance) {
  EXPECT_LE(std::abs(value - exact), tolerance * std::abs(exact)) << value << " vs " << exact;
}

// An orthonormal set of n Ritz vectors, from Gram-Schmidt on a fixed matrix.
std::vector<std::vector<double>> orthonormal_ritz_vectors(std::size_t n) {
  std::vector<std::vector<double>> vectors(n, std::vector<double>(n));
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < n; ++i) vectors[k][i] = std::sin(1.0 + 3.0 * k + 7.0 * i * (k + 1));
    for (std::size_t j = 0; j < k; ++j) {
      double dot = 0.0;
      for (std::size_t i = 0; i < n; ++i) dot += vectors[j][i] * vectors[k][i];
      for (std::size_t i = 0; i < n; ++i) vectors[k][i] -= dot * vectors[j][i];
    }
    double norm = 0.0;
    for (const double x : vectors[k]) norm += x * x;
    for (double& x : vectors[k]) x /= std::sqrt(norm);
  }
  return vectors;
}

// A Hermitian n x n projection, entry r * n + a.
std::vector<Complex> hermitian_projection(std::size_t n) {
  std::vector<Complex> v(n * n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t a = 0; a <= r; ++a) {
      v[r * n + a] = Complex(std::cos(2.0 * r + a), a == r ? 0.0 : std::sin(r - 3.0 * a));
      v[a * n + r] = std::conj(v[r * n + a]);
    }
  }
  return v;
}

// sum_ab u_a u_b <psi_b|O|psi_a> / sum_a u_a^2 with u_a = e^(-beta theta_a / 2)
// s_a[0] (the full low-temperature sum), and the denominator, in long
// double. The exponents are taken relative to `origin`, which the ratio does
// not depend on.
std::pair<Complex, double> exact_ltlm_ratio(const std::vector<double>& theta,
                                            const std::vector<std::vector<double>>& vectors,
                                            const std::vector<Complex>& v, double beta, double origin = 0.0) {
  const std::size_t n = theta.size();
  long double num_re = 0.0L, num_im = 0.0L, den = 0.0L;
  for (std::size_t a = 0; a < n; ++a) {
    const long double ua = expl(-beta * (theta[a] - origin) / 2.0L) * vectors[a][0];
    den += ua * ua;
    for (std::size_t b = 0; b < n; ++b) {
      const long double ub = expl(-beta * (theta[b] - origin) / 2.0L) * vectors[b][0];
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          const long double w = ua * ub * vectors[a][i] * vectors[b][j];
          num_re += w * v[i * n + j].real();
          num_im += w * v[i * n + j].imag();
        }
      }
    }
  }
  return {Complex(static_cast<double>(num_re / den), static_cast<double>(num_im / den)),
          static_cast<double>(den)};
}

// sum_k e^(-beta theta_k) s_k[0] sum_a s_k[a] <q_a|O|q_0> / sum_k
// e^(-beta theta_k) s_k[0]^2 for the projection row v[0 .. n), in long
// double with the exponents relative to `origin`.
Complex exact_ftlm_ratio(const std::vector<double>& theta, const std::vector<std::vector<double>>& vectors,
                         const std::vector<Complex>& v, double beta, double origin) {
  const std::size_t n = theta.size();
  long double num_re = 0.0L, num_im = 0.0L, den = 0.0L;
  for (std::size_t k = 0; k < n; ++k) {
    const long double w = expl(-beta * (theta[k] - origin)) * vectors[k][0];
    den += w * vectors[k][0];
    for (std::size_t a = 0; a < n; ++a) {
      num_re += w * vectors[k][a] * v[a].real();
      num_im += w * vectors[k][a] * v[a].imag();
    }
  }
  return Complex(static_cast<double>(num_re / den), static_cast<double>(num_im / den));
}

std::vector<Complex> identity_projection(std::size_t n, bool ltlm) {
  std::vector<Complex> values(ltlm ? n * n : n);
  for (std::size_t i = 0; i < (ltlm ? n : 1); ++i) values[i * n + i] = 1.0;
  return values;
}

TEST(ThermalLanczos, HeisenbergRingMatchesDenseExponentials) {
  const HeisenbergLanczos& f = heisenberg_lanczos();
  const Operator zz = chain_operator(f.basis, {{"zz", {0, 4}, {1.0, 0.0}}}, MatrixFormat::Csr);
  const std::vector<solve::NamedObservable> observables = {{"zz04", std::cref(zz)},
                                                           {"energy", std::cref(f.h)}};
  const std::vector<double> betas = {0.0, 0.5, 2.0};
  std::vector<Complex> oq0(70), hq0(70);
  zz.apply(f.q0, oq0);
  f.h.apply(f.q0, hq0);
  for (const bool ltlm : {false, true}) {
    SCOPED_TRACE(ltlm ? "ltlm" : "ftlm");
    const std::vector<ProjectedThermalObservable> projected =
        f.ritz.project_thermal_observables(observables, ltlm);
    ASSERT_EQ(projected.size(), 2u);
    EXPECT_EQ(projected[0].name, "zz04");
    const solve::ThermalLanczosContraction c = solve::thermal_observable_contraction(
        ltlm, f.ritz.ritz_values, f.ritz.ritz_vectors, projected, betas);
    EXPECT_EQ(c.inverse_temperatures, betas);
    for (std::size_t t = 0; t < betas.size(); ++t) {
      const std::vector<Complex> e = f.exact_exponential(-betas[t], f.q0);
      expect_relative(c.identity[t], workflow::state_inner(f.q0, e), 1e-8);
      if (ltlm) {
        const std::vector<Complex> half = f.exact_exponential(-betas[t] / 2.0, f.q0);
        std::vector<Complex> o_half(70), h_half(70);
        zz.apply(half, o_half);
        f.h.apply(half, h_half);
        expect_relative(c.values.at("zz04")[t], workflow::state_inner(half, o_half), 1e-8);
        expect_relative(c.values.at("energy")[t], workflow::state_inner(half, h_half), 1e-8);
      } else {
        expect_relative(c.values.at("zz04")[t], workflow::state_inner(e, oq0), 1e-8);
        expect_relative(c.values.at("energy")[t], workflow::state_inner(e, hq0), 1e-8);
      }
    }
  }
  EXPECT_NEAR(solve::thermal_observable_contraction(false, f.ritz.ritz_values, f.ritz.ritz_vectors,
                                                    f.ritz.project_thermal_observables(observables, false),
                                                    std::vector<double>{0.0})
                  .identity[0],
              1.0, 1e-13);
}

TEST(ThermalLanczos, IdentityObservableGivesTheNormalisation) {
  const HeisenbergLanczos& f = heisenberg_lanczos();
  const std::size_t n = f.ritz.ritz_values.size();
  const std::vector<double> betas = {-0.5, 0.0, 1.0, 3.0};
  for (const bool ltlm : {false, true}) {
    const std::vector<ProjectedThermalObservable> identity = {{"one", identity_projection(n, ltlm)}};
    const solve::ThermalLanczosContraction c =
        solve::thermal_observable_contraction(ltlm, f.ritz.ritz_values, f.ritz.ritz_vectors, identity, betas);
    for (std::size_t t = 0; t < betas.size(); ++t) {
      expect_relative(c.values.at("one")[t], c.identity[t], 1e-12);
    }
    EXPECT_NEAR(c.identity[1], 1.0, 1e-12);
  }
}

TEST(ThermalLanczos, LowTemperatureKeepsEveryQualifyingState) {
  // Unsorted Ritz values: the state at 50 is dropped at beta = 1 (its weight
  // exp(-50) is below 2^-52), the two after it are kept. The result is that
  // of all three states up to the dropped cross terms (about exp(-25)).
  const std::vector<double> theta = {50.0, -1.0, 0.5};
  const double c = std::cos(0.3), s = std::sin(0.3), c2 = std::cos(1.1), s2 = std::sin(1.1);
  // Columns of a rotation: an orthonormal set of Ritz vectors.
  const std::vector<std::vector<double>> vectors = {
      {c, s, 0.0}, {-s * c2, c * c2, s2}, {s * s2, -c * s2, c2}};
  std::vector<Complex> v(9);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t a = 0; a < 3; ++a)
      v[r * 3 + a] = Complex(1.0 + r + 2.0 * a, r == a ? 0.0 : double(a) - double(r));
  }
  const std::vector<ProjectedThermalObservable> observables = {{"o", v}};
  const solve::ThermalLanczosContraction out =
      solve::thermal_observable_contraction(true, theta, vectors, observables, std::vector<double>{1.0});
  Complex exact{};
  double identity = 0.0;
  for (std::size_t a = 0; a < 3; ++a) {
    identity += std::exp(-theta[a]) * vectors[a][0] * vectors[a][0];
    for (std::size_t b = 0; b < 3; ++b) {
      Complex p{};
      for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) p += vectors[a][i] * vectors[b][j] * v[i * 3 + j];
      }
      exact += std::exp(-theta[a] / 2.0) * vectors[a][0] * std::exp(-theta[b] / 2.0) * vectors[b][0] * p;
    }
  }
  expect_relative(out.values.at("o")[0], exact, 1e-9);
  EXPECT_NEAR(out.identity[0], identity, 1e-14 * identity);

  // No state has weight (no Ritz vector overlaps q_0): refused with that
  // cause by both methods.
  for (const bool ltlm : {true, false}) {
    const std::vector<ProjectedThermalObservable> one = {{"o", identity_projection(2, ltlm)}};
    expect_error(
        [&] {
          solve::thermal_observable_contraction(ltlm, std::vector<double>{100.0, 200.0},
                                                std::vector<std::vector<double>>{{0.0, 1.0}, {0.0, 1.0}}, one,
                                                std::vector<double>{1.0});
        },
        ErrorKind::InvalidOptions,
        "invalid options: thermal Lanczos contraction has no weight: every Ritz vector is orthogonal to the "
        "start vector");
  }
}

// The low-temperature truncation drops a state that is negligible next to
// the others, not next to 1: a spectrum shifted by 33 (Boltzmann factors of
// e^-33 and below) gives the same thermal ratios as the unshifted one, with
// identities in the caller's energy origin, whatever other inverse
// temperatures the request lists. The reference sums every state.
TEST(ThermalLanczos, LowTemperatureRatiosIgnoreTheEnergyOriginAndOtherTemperatures) {
  for (const std::size_t n : {std::size_t{2}, std::size_t{8}}) {
    // Ritz values 0 .. n - 1 over [0, 4] or [0, 7]; an orthonormal set of
    // Ritz vectors; a Hermitian projection.
    std::vector<double> theta(n);
    for (std::size_t k = 0; k < n; ++k) theta[k] = n == 2 ? 4.0 * k : static_cast<double>(k);
    const std::vector<std::vector<double>> vectors = orthonormal_ritz_vectors(n);
    const std::vector<Complex> v = hermitian_projection(n);
    const std::vector<ProjectedThermalObservable> observables = {{"o", v}};
    const auto exact_ratio = [&](double beta) { return exact_ltlm_ratio(theta, vectors, v, beta); };
    // The ratio at each beta asked alone in the unshifted spectrum: within
    // the truncation's own error of the full sum (a dropped state's cross
    // terms weigh the square root of its relative factor, 2^-26 at most).
    const std::vector<double> all_betas{-0.5, 0.0, 1.0, 5.0, 10.0};
    std::vector<Complex> alone;
    for (const double beta : all_betas) {
      const solve::ThermalLanczosContraction out =
          solve::thermal_observable_contraction(true, theta, vectors, observables, std::vector<double>{beta});
      alone.push_back(out.values.at("o")[0] / out.identity[0]);
      expect_relative(alone.back(), exact_ratio(beta).first, 0x1p-25);
    }
    for (const double shift : {0.0, 33.0}) {
      std::vector<double> shifted = theta;
      for (double& x : shifted) x += shift;
      for (const std::vector<double>& betas :
           {std::vector<double>{1.0}, std::vector<double>{0.0, 1.0}, std::vector<double>{1.0, 5.0},
            std::vector<double>{-0.5, 1.0, 10.0}}) {
        SCOPED_TRACE("n " + std::to_string(n) + ", shift " + std::to_string(shift) + ", " +
                     std::to_string(betas.size()) + " temperatures");
        const solve::ThermalLanczosContraction out =
            solve::thermal_observable_contraction(true, shifted, vectors, observables, betas);
        for (std::size_t b = 0; b < betas.size(); ++b) {
          const std::size_t index = static_cast<std::size_t>(
              std::find(all_betas.begin(), all_betas.end(), betas[b]) - all_betas.begin());
          expect_relative(out.values.at("o")[b] / out.identity[b], alone[index], 1e-12);
          // The identity keeps the caller's origin: e^(-beta shift) times the
          // unshifted one.
          const double identity = std::exp(-betas[b] * shift) * exact_ratio(betas[b]).second;
          EXPECT_NEAR(out.identity[b], identity, 1e-12 * identity);
        }
      }
    }
  }
}

TEST(ThermalLanczos, OverflowIsAnError) {
  const std::vector<std::vector<double>> vectors = {{1.0, 0.0}, {0.0, 1.0}};
  for (const bool ltlm : {false, true}) {
    expect_error(
        [&] {
          const std::vector<ProjectedThermalObservable> one = {{"o", identity_projection(2, ltlm)}};
          solve::thermal_observable_contraction(ltlm, std::vector<double>{-1000.0, 0.0}, vectors, one,
                                                std::vector<double>{1.0});
        },
        ErrorKind::InvalidOptions,
        "invalid options: thermal Lanczos contraction overflowed at inverse temperature 1: the identity is "
        "exp(1000), beyond the double range; shift the eigenvalues");
  }
}

// A contraction is linear in the observable: projections of any scale give
// that scale times the unit answer wherever it can be written, although the
// products inside would overflow (1e308 everywhere), and an observable whose
// value cannot be written is told to be scaled down.
TEST(ThermalLanczos, ObservableScalesAreCarried) {
  const double s = std::sqrt(0.5);
  const std::vector<std::vector<double>> vectors = {{s, s}, {s, -s}};
  const std::vector<double> energies = {0.0, 1.0};
  const std::vector<double> betas = {0.0, 1.0};
  for (const bool ltlm : {false, true}) {
    const std::vector<Complex> unit(ltlm ? 4 : 2, Complex(1.0, 0.0));
    const auto contraction = [&](double scale) {
      std::vector<Complex> values = unit;
      for (Complex& v : values) v *= scale;
      const std::vector<ProjectedThermalObservable> o = {{"o", values}};
      return solve::thermal_observable_contraction(ltlm, energies, vectors, o, betas);
    };
    const solve::ThermalLanczosContraction one = contraction(1.0);
    for (const double scale : {1e-300, 1e300, 1e308}) {
      const solve::ThermalLanczosContraction scaled = contraction(scale);
      for (std::size_t t = 0; t < betas.size(); ++t)
        expect_relative(scaled.values.at("o")[t], scale * one.values.at("o")[t], 1e-14);
    }
    // e^1 times 1.7e308 at the origin of energies {-1, 0}.
    std::vector<Complex> large = unit;
    for (Complex& v : large) v *= 1.7e308;
    const std::vector<ProjectedThermalObservable> o = {{"o", large}};
    try {
      solve::thermal_observable_contraction(ltlm, std::vector<double>{-1.0, 0.0}, vectors, o,
                                            std::vector<double>{1.0});
      ADD_FAILURE() << "an overflowing value was answered";
    } catch (const TalvoError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidOptions);
      EXPECT_TRUE(e.message().starts_with(
          "invalid options: thermal Lanczos contraction overflowed at inverse temperature 1: the value of \"o\" is "
          "exp(710."))
          << e.message();
      EXPECT_TRUE(e.message().ends_with("beyond the double range; scale the observable down or shift the eigenvalues"))
          << e.message();
    }
  }
}

// Boltzmann weights below the normal range would cost the ratios their
// digits, or leave 0/0: with the lowest Ritz value at beta E0 = 730 or 760
// both methods refuse, naming the inverse temperature, as they refuse
// overflow; at 0 and 700 they answer the exact ratio (computed here
// relative to the lowest level), the same whatever the energy origin.
TEST(ThermalLanczos, WeightsBelowTheNormalRangeAreRefused) {
  constexpr std::size_t n = 30;
  const std::vector<std::vector<double>> vectors = orthonormal_ritz_vectors(n);
  const std::vector<Complex> v = hermitian_projection(n);
  const double beta = 2.0;
  const struct {
    double lowest_exponent;
    bool answered;
  } cases[] = {{0.0, true}, {700.0, true}, {730.0, false}, {760.0, false}};
  for (const bool ltlm : {false, true}) {
    const std::vector<Complex> values = ltlm ? v : std::vector<Complex>(v.begin(), v.begin() + n);
    const std::vector<ProjectedThermalObservable> observables = {{"o", values}};
    std::optional<Complex> at_zero;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(ltlm ? "ltlm" : "ftlm") + ", beta E0 " + std::to_string(c.lowest_exponent));
      const double lowest = c.lowest_exponent / beta;
      std::vector<double> theta(n);
      for (std::size_t k = 0; k < n; ++k) theta[k] = lowest + 0.05 * static_cast<double>(k);
      const auto contract = [&] {
        return solve::thermal_observable_contraction(ltlm, theta, vectors, observables,
                                                     std::vector<double>{beta});
      };
      if (!c.answered) {
        try {
          contract();
          ADD_FAILURE() << "answered";
        } catch (const TalvoError& e) {
          EXPECT_EQ(e.kind(), ErrorKind::InvalidOptions);
          EXPECT_NE(std::string(e.what()).find("underflowed at inverse temperature 2:"), std::string::npos)
              << e.what();
        }
        continue;
      }
      const solve::ThermalLanczosContraction out = contract();
      ASSERT_GT(out.identity[0], 0.0);
      const Complex ratio = out.values.at("o")[0] / out.identity[0];
      const Complex exact = ltlm ? exact_ltlm_ratio(theta, vectors, v, beta, lowest).first
                                 : exact_ftlm_ratio(theta, vectors, values, beta, lowest);
      // The low-temperature truncation drops cross terms of at most 2^-26.
      expect_relative(ratio, exact, ltlm ? 0x1p-25 : 1e-12);
      // The same spectrum in another origin gives the same ratio.
      if (at_zero) expect_relative(ratio, *at_zero, 1e-12);
      at_zero = ratio;
    }
  }
}

TEST(ThermalLanczos, ValidationInItsOrder) {
  const std::string square =
      "dimension mismatch: thermal Lanczos contraction requires a finite square Ritz eigensystem";
  const std::string request =
      "invalid options: thermal observables and inverse temperatures must be nonempty and valid";
  const std::string projections =
      "dimension mismatch: thermal observables require unique names and matching finite projections";
  const std::vector<double> theta = {0.0, 1.0};
  const std::vector<std::vector<double>> vectors = {{1.0, 0.0}, {0.0, 1.0}};
  const ProjectedThermalObservable ftlm_o{"o", {1.0, 0.0}};
  const ProjectedThermalObservable ltlm_o{"o", identity_projection(2, true)};
  struct Case {
    bool ltlm;
    std::vector<double> theta;
    std::vector<std::vector<double>> vectors;
    std::vector<ProjectedThermalObservable> observables;
    std::vector<double> betas;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      // The eigensystem first, even when nothing else is valid.
      {false, {}, {}, {}, {}, ErrorKind::DimensionMismatch, square},
      {false, theta, {{1.0, 0.0}}, {}, {}, ErrorKind::DimensionMismatch, square},
      {false, {0.0, kNaN}, vectors, {ftlm_o}, {1.0}, ErrorKind::DimensionMismatch, square},
      {false, theta, {{1.0, 0.0}, {0.0, kInf}}, {ftlm_o}, {1.0}, ErrorKind::DimensionMismatch, square},
      {false, theta, {{1.0, 0.0}, {0.0}}, {ftlm_o}, {1.0}, ErrorKind::DimensionMismatch, square},
      // Then the request, before the projections.
      {false, theta, vectors, {}, {1.0}, ErrorKind::InvalidOptions, request},
      {false, theta, vectors, {{"", {}}}, {}, ErrorKind::InvalidOptions, request},
      {true, theta, vectors, {ftlm_o}, {1.0, kNaN}, ErrorKind::InvalidOptions, request},
      {false, theta, vectors, {ftlm_o}, {kInf}, ErrorKind::InvalidOptions, request},
      // Then each projection.
      {false, theta, vectors, {ftlm_o, ftlm_o}, {1.0}, ErrorKind::DimensionMismatch, projections},
      {false, theta, vectors, {{"", {1.0, 0.0}}}, {1.0}, ErrorKind::DimensionMismatch, projections},
      {false, theta, vectors, {ltlm_o}, {1.0}, ErrorKind::DimensionMismatch, projections},
      {true, theta, vectors, {ftlm_o}, {1.0}, ErrorKind::DimensionMismatch, projections},
      {false,
       theta,
       vectors,
       {{"o", {1.0, Complex(0.0, kInf)}}},
       {1.0},
       ErrorKind::DimensionMismatch,
       projections},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    expect_error(
        [&] { solve::thermal_observable_contraction(c.ltlm, c.theta, c.vectors, c.observables, c.betas); },
        c.kind, c.text);
  }
}

TEST(ThermalLanczos, ProjectionValidation) {
  const HeisenbergLanczos& f = heisenberg_lanczos();
  expect_error([&] { f.ritz.project_thermal_observables({}, false); }, ErrorKind::InvalidOptions,
               "invalid options: thermal observables must be nonempty");
  const std::string text =
      "dimension mismatch: thermal observables require unique names and matching square shapes";
  const Operator small = Operator::from_triplets(2, 2, {}, MatrixFormat::Csr);
  const std::vector<std::vector<solve::NamedObservable>> bad = {
      {{"h", std::cref(f.h)}, {"h", std::cref(f.h)}},
      {{"", std::cref(f.h)}},
      {{"h", std::cref(f.h)}, {"small", std::cref(small)}},
  };
  for (const auto& observables : bad) {
    expect_error([&] { f.ritz.project_thermal_observables(observables, true); }, ErrorKind::DimensionMismatch,
                 text);
  }
}

}  // namespace
}  // namespace talvo::testing
