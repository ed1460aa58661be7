// Shift-invert answers the levels nearest the requested shift, whatever its
// distance to a level and however close the levels around it: clusters of
// four levels split by 1e-12 to 1e-3, shifts on, between and beside them,
// on the dense route and through the sparse LU of every stored format and
// GMRES, on both sides of the dense route's size.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/talvo_error.hpp"
#include "operator/operator.hpp"
#include "solve/eigsh.hpp"
#include "solve/eigsh_test_options.hpp"
#include "solve/shift_invert.hpp"

namespace talvo::testing {
namespace {

Operator diagonal(const std::vector<double>& values, MatrixFormat format) {
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < values.size(); ++i) t.push_back({i, i, {values[i], 0.0}});
  return Operator::from_triplets(values.size(), values.size(), std::move(t), format);
}

// An operator that offers no factorisation and whose entries are not
// gathered: shift-invert solves with it by GMRES, as on "matrix_free".
class Unfactorised final : public LinearOperator {
 public:
  explicit Unfactorised(const Operator& inner) : inner_(inner) {}
  Shape shape() const override { return inner_.shape(); }
  MatrixFormat format() const override { return MatrixFormat::MatrixFree; }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override { inner_.apply(x, y); }
  bool is_real() const override { return inner_.is_real(); }
  void apply_real(std::span<const double> x, std::span<double> y) const override { inner_.apply_real(x, y); }
  std::optional<std::vector<Triplet>> stored_triplets() const override { return std::nullopt; }
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }

 private:
  const Operator& inner_;
};

// The k answers are k distinct levels, ranked nearest the shift first, at
// the k smallest distances of `levels` from it (within `tolerance`).
void expect_nearest(const Eigensystem& result, const std::vector<double>& levels, double sigma, std::size_t k,
                    double tolerance) {
  ASSERT_EQ(result.eigenvalues.size(), k);
  EXPECT_TRUE(result.converged);
  std::vector<double> distances;
  for (const double level : levels) distances.push_back(std::fabs(level - sigma));
  std::sort(distances.begin(), distances.end());
  std::vector<bool> used(levels.size(), false);
  for (std::size_t i = 0; i < k; ++i) {
    const double value = result.eigenvalues[i];
    EXPECT_NEAR(std::fabs(value - sigma), distances[i], tolerance) << "answer " << i << " = " << value;
    std::size_t match = levels.size();
    for (std::size_t j = 0; j < levels.size(); ++j) {
      if (used[j] || std::fabs(levels[j] - value) > tolerance) continue;
      if (match == levels.size() || std::fabs(levels[j] - value) < std::fabs(levels[match] - value)) match = j;
    }
    ASSERT_LT(match, levels.size()) << "answer " << i << " = " << value << " is no level left";
    used[match] = true;
  }
}

struct Route {
  std::size_t n;
  MatrixFormat format;
  std::optional<std::uint64_t> krylov;
  // Whether the shift-invert factorises (else GMRES solves).
  bool factorised = true;
  // Every k from 1 to 4, or only 1 and 4 where the route repeats another's
  // solve (the gathered formats) or costs most (GMRES, long vectors).
  bool every_k = true;
  // Only the cluster at the foot of the spectrum.
  bool foot_only = false;
};

TEST(ShiftNearestLevels, ClustersAnswerTheLevelsNearestTheRequestedShift) {
  const Route routes[] = {
      {200, MatrixFormat::Csc, std::nullopt},
      {300, MatrixFormat::Csc, std::nullopt},
      {300, MatrixFormat::Csc, 20},
      {300, MatrixFormat::Csc, 120},
      {300, MatrixFormat::Csr, std::nullopt, true, false},
      {300, MatrixFormat::Dia, std::nullopt, true, false},
      {300, MatrixFormat::Dense, std::nullopt, true, false},
      {300, MatrixFormat::Csr, std::nullopt, false, false},
      {3000, MatrixFormat::Csc, std::nullopt, true, false, true},
  };
  // The cluster at the foot of the spectrum (its other levels 1 and up) and
  // inside it (the others spread over [-1, 1]).
  struct Placement {
    double centre;
    double low;
    double high;
  };
  const Placement placements[] = {{-3.0, 1.0, 2.0}, {0.123456789, -1.0, 1.0}};
  // Shifts in units of the split from the centre: on the levels, between
  // them (the second a tie of 0 and -3) and beside them.
  const double offsets[] = {0.0, 1.0, -3.0, 0.5, -1.5, 1.3, -4.2, 10.0};
  for (const Route& route : routes) {
    for (const Placement& placement : placements) {
      if (route.foot_only && placement.centre != placements[0].centre) continue;
      for (const double split : {1e-12, 1e-9, 1e-6, 1e-3}) {
        const double c = placement.centre;
        std::vector<double> levels = {c, c + split, c + 2.0 * split, c - 3.0 * split};
        const std::size_t rest = route.n - levels.size();
        for (std::size_t i = 0; i < rest; ++i)
          levels.push_back(placement.low + (placement.high - placement.low) * static_cast<double>(i) /
                                               static_cast<double>(rest - 1));
        // The cluster not first among the entries.
        std::rotate(levels.begin(), levels.begin() + 4, levels.begin() + 4 + rest / 3);
        const Operator a = diagonal(levels, route.format);
        const Unfactorised unfactorised(a);
        const LinearOperator& solved = route.factorised ? static_cast<const LinearOperator&>(a) : unfactorised;
        for (const double offset : offsets) {
          const double sigma = c + offset * split;
          for (std::size_t k = 1; k <= 4; ++k) {
            if (!route.every_k && k != 1 && k != 4) continue;
            SCOPED_TRACE("n " + std::to_string(route.n) + " format " +
                         std::to_string(static_cast<int>(route.format)) + (route.factorised ? "" : " GMRES") +
                         " krylov " + std::to_string(route.krylov.value_or(0)) + " centre " +
                         std::to_string(c) + " split " + std::to_string(split) + " shift at " +
                         std::to_string(offset) + " k " + std::to_string(k));
            const EigshOptions options = make_options(k, eigsh_target::Shift{sigma}, route.krylov);
            Eigensystem result;
            try {
              result = solve::eigsh(solved, options);
            } catch (const TalvoError& error) {
              // GMRES may fail on a (nearly) singular shift; it never
              // answers a wrong level.
              EXPECT_FALSE(route.factorised) << error.message();
              EXPECT_EQ(error.kind(), ErrorKind::NotConverged) << error.message();
              continue;
            }
            expect_nearest(result, levels, sigma, k, 0.1 * split);
          }
        }
      }
    }
  }
}

// A level is settled only once no level left unsolved can lie nearer the
// requested shift: every such one lies at least as far from the moved
// shift as the farthest found.
TEST(ShiftNearestLevels, SettledOnlyWhereNoUnsolvedLevelCanBeNearer) {
  struct Case {
    std::vector<double> values;
    double requested;
    double moved;
    std::size_t k;
    std::vector<std::size_t> chosen;
  };
  const Case cases[] = {
      // The shift on -3 moved up by 1e-3: -2.999999 is nearer the moved
      // shift, -3 nearer the requested one, and no level left unsolved lies
      // within 1e-3 of the moved shift, so none nearer -3 than -3 itself.
      {{-2.999999, -3.0}, -3.0, -2.999, 1, {1}},
      // An unsolved level just below -3 could be nearer -3 than -2.999999.
      {{-2.999999, -3.0}, -3.0, -2.999, 2, {}},
      // The one found is not the requested shift's nearest for certain.
      {{-2.9995}, -3.0, -2.999, 1, {}},
      {{-2.999999, -3.0}, -3.0000005, -2.999, 1, {}},
      // -3.000003 found keeps every unsolved level 2.5e-6 from the shift.
      {{-2.999999, -3.0, -3.000003}, -3.0000005, -2.999, 2, {1, 0}},
      // A level far beyond the move settles all three nearest.
      {{-2.999999, -3.0, -3.000003, 1.0}, -3.0000014, -2.9987, 3, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<double> residuals(c.values.size(), 1e-15);
    EXPECT_EQ(solve::settled_nearest(c.values, residuals, c.requested, c.moved, c.k), c.chosen)
        << "requested " << c.requested << " k " << c.k;
  }
}

}  // namespace
}  // namespace talvo::testing
