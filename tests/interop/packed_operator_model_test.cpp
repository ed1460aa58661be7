/*
 * Tests a square operator model, a fixed matrix plus named components weighted by coefficients,
 * against sums and products worked out in the tests themselves. Small matrices are packed into a
 * model, which is then applied, materialised, projected or diagonalised. naive_action is the
 * independent reference for the four actions, so it must stay free of the library's own kernels.
 * Other cases pin the errors for bad shapes, unknown names and non-Hermitian input, and the last
 * test covers two standalone validators.
 */
#include "interop/packed_operator_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "interop/model_validation.hpp"
#include "interop/operator_action.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::expect_error;

const Complex I(0.0, 1.0);

Operator dense(std::uint64_t rows, std::uint64_t cols, std::vector<Complex> values) {
  return Operator::from_dense(rows, cols, std::move(values));
}

// A size mismatch ends only this helper, since ASSERT_EQ returns from the function it stands in;
// it does so before the loop could index past the shorter vector.
void expect_vector_near(const std::vector<Complex>& a, const std::vector<Complex>& b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_LT(std::abs(a[i] - b[i]), tol) << "entry " << i;
}

// y = op(A) x for a row-major rows x cols matrix, straight from the definition.
std::vector<Complex> naive_action(const std::vector<Complex>& a, std::uint64_t rows, std::uint64_t cols,
                                  const std::vector<Complex>& x, OperatorAction action) {
  // Normal and Conjugate read x by column; Transpose and Adjoint swap the roles, so x has length
  // rows and y has length cols. Conjugation touches the matrix entries only, not x. For A = [[0,
  // i], [0, 0]] and x = (1, 0), Adjoint gives y[1] = conj(i) * 1 = -i.
  const bool forward = action == OperatorAction::Normal || action == OperatorAction::Conjugate;
  const bool conjugate = action == OperatorAction::Conjugate || action == OperatorAction::Adjoint;
  std::vector<Complex> y(forward ? rows : cols, Complex(0.0, 0.0));
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t j = 0; j < cols; ++j) {
      const Complex v = conjugate ? std::conj(a[i * cols + j]) : a[i * cols + j];
      if (forward) {
        y[i] += v * x[j];
      } else {
        y[j] += v * x[i];
      }
    }
  }
  return y;
}

TEST(PackedOperatorModel, FourActionsOnANilpotentMatrix) {
  const PackedOperatorModel model = PackedOperatorModel::make(dense(2, 2, {0, I, 0, 0}));
  struct Case {
    OperatorAction action;
    std::vector<Complex> x;
    std::vector<Complex> y;
  };
  const Case cases[] = {
      {OperatorAction::Normal, {0, 1}, {I, 0}},
      {OperatorAction::Conjugate, {0, 1}, {-I, 0}},
      {OperatorAction::Transpose, {1, 0}, {0, I}},
      {OperatorAction::Adjoint, {1, 0}, {0, -I}},
  };
  // Each action goes through the model and also through the free function on its fixed part. Exact
  // equality is fair because the products involve only 0, 1 and plus or minus i.
  for (const Case& c : cases) {
    EXPECT_EQ(model.apply_batch({}, {c.x}, c.action), std::vector<std::vector<Complex>>{c.y});
    EXPECT_EQ(interop::apply_operator_batch(model.fixed(), {c.x}, c.action),
              std::vector<std::vector<Complex>>{c.y});
  }
  expect_error(
      [&] {
        interop::apply_operator_batch(dense(2, 3, std::vector<Complex>(6)), {{1, 2}}, OperatorAction::Normal);
      },
      ErrorKind::DimensionMismatch, "dimension mismatch: operator action needs input length 3, got 2");
}

TEST(PackedOperatorModel, EveryFormatAndActionMatchesTheDenseSum) {
  // F + a X + b Y on 3 x 3, complex and non-Hermitian.
  const std::vector<Complex> f = {1, 2.0 * I, 0, 0.5, -1, I, 0, 3, 0.25};
  const std::vector<Complex> xm = {0, 1, 0, 1, 0, -I, 0, I, 2};
  const std::vector<Complex> ym = {0.5, 0, 1.0 + I, 0, 0, 0, -2, 0, 0};
  const Complex a(0.75, -0.5);
  const Complex b(-1.5, 0.25);
  // The components are stored as CSR and DIA beside a dense fixed part, so the combination has to
  // work across formats. X falls back on its default a because the parameters below name only Y,
  // which has no default.
  const PackedOperatorModel model = PackedOperatorModel::with_components(
      dense(3, 3, f), {{"X", dense(3, 3, xm).converted(MatrixFormat::Csr), a},
                       {"Y", dense(3, 3, ym).converted(MatrixFormat::Dia), {}}});
  const OperatorParameters params = {{"Y", b}};
  std::vector<Complex> sum(9);
  for (std::size_t p = 0; p < 9; ++p) sum[p] = f[p] + a * xm[p] + b * ym[p];
  const std::vector<Complex> x = {Complex(0.3, -1), Complex(2, 0.5), Complex(-0.7, 0.1)};

  std::vector<Complex> applied(3);
  model.apply(params, x, applied);
  expect_vector_near(applied, naive_action(sum, 3, 3, x, OperatorAction::Normal), 1e-14);
  std::vector<Complex> explicit_coefficients(3);
  // Here the coefficients are positional, X then Y, so a is written out instead of coming from the
  // default.
  model.apply_coefficients(std::vector<Complex>{a, b}, x, explicit_coefficients);
  expect_vector_near(explicit_coefficients, applied, 1e-14);
  for (MatrixFormat format : kAllMatrixFormats) {
    const Operator m = model.materialize(params, format);
    EXPECT_EQ(m.format(), format);
    std::vector<Complex> y(3);
    m.apply(x, y);
    expect_vector_near(y, applied, 1e-14);
  }
  for (OperatorAction action : {OperatorAction::Normal, OperatorAction::Transpose, OperatorAction::Conjugate,
                                OperatorAction::Adjoint}) {
    // The same vector is sent twice and the second result is compared, so a batch that handles
    // only its first member correctly fails.
    const auto out = model.apply_batch(params, {x, x}, action);
    ASSERT_EQ(out.size(), 2u);
    expect_vector_near(out[1], naive_action(sum, 3, 3, x, action), 1e-14);
  }
  // Conversion moves entries without arithmetic, so they must come back exactly, and without the
  // coefficient b.
  EXPECT_EQ(model.component_operator("Y", MatrixFormat::Dense).to_dense(), ym);
  expect_error([&] { model.component_operator("Z", MatrixFormat::Csr); }, ErrorKind::InvalidOptions,
               "invalid options: unknown operator component \"Z\"");
}

TEST(PackedOperatorModel, ParametersOfFixedOnlyModels) {
  const Operator f = dense(2, 2, {1, 2, 3, 4});
  const PackedOperatorModel model = PackedOperatorModel::make(f);
  // With no components the result is the fixed matrix itself. The equality also requires triplets
  // to come out in the same order from CSC as from the dense source.
  EXPECT_EQ(model.materialize({}, MatrixFormat::Csc).triplets(), f.triplets());
  EXPECT_EQ(model.materialize({}, MatrixFormat::Csc).format(), MatrixFormat::Csc);
  // Of several unknown keys the smallest is named, whatever the map's order.
  const OperatorParameters several = {{"zeta", 1}, {"beta", 1}, {"gamma", 1}, {"omega", 1}};
  expect_error([&] { model.materialize(several, MatrixFormat::Dense); }, ErrorKind::InvalidOptions,
               "invalid options: unknown operator parameter \"beta\"; the model has no components, so it "
               "takes no parameters: drop them");
  // The output starts at 9 + 9i so that leftovers show: the successful call below must replace
  // these values with the first column (1, 3), not add to them.
  std::vector<Complex> y(2, Complex(9, 9));
  expect_error(
      [&] {
        model.apply(several, std::vector<Complex>{1, 0}, y);
      },
      ErrorKind::InvalidOptions,
      "invalid options: unknown operator parameter \"beta\"; the model has no components, so it takes no "
      "parameters: drop them");
  model.apply_coefficients({}, std::vector<Complex>{1, 0}, y);
  EXPECT_EQ(y, (std::vector<Complex>{1, 3}));
  expect_error(
      [&] {
        // The model has no components, so even one surplus coefficient is an error and is not
        // silently ignored.
        model.apply_coefficients(std::vector<Complex>{1}, std::vector<Complex>{1, 0}, y);
      },
      ErrorKind::DimensionMismatch,
      "dimension mismatch: a fixed operator model accepts no component coefficients");
  expect_error([&] { model.component_operator("J", MatrixFormat::Csr); }, ErrorKind::InvalidOptions,
               "invalid options: fixed operator model has no component \"J\"");
  // An empty normal batch never looks at the parameters; the other actions
  // materialise first and refuse them.
  EXPECT_TRUE(model.apply_batch(several, {}, OperatorAction::Normal).empty());
  expect_error([&] { model.apply_batch(several, {}, OperatorAction::Transpose); }, ErrorKind::InvalidOptions,
               "invalid options: unknown operator parameter \"beta\"; the model has no components, so it "
               "takes no parameters: drop them");
}

TEST(PackedOperatorModel, ConstructorsCheckShapes) {
  // No fixed part is given, so the model supplies an empty one: its shape comes from the component
  // and its format from the second argument.
  const PackedOperatorModel square =
      PackedOperatorModel::parameterized({{"A", dense(2, 2, {1, 0, 0, 1}), {}}}, MatrixFormat::Csr);
  EXPECT_EQ(square.fixed().shape(), (Shape{2, 2}));
  EXPECT_EQ(square.fixed().format(), MatrixFormat::Csr);
  EXPECT_EQ(square.fixed().nnz(), 0u);
  expect_error(
      [&] { PackedOperatorModel::parameterized({{"A", dense(2, 3, {1, 0, 0, 0, 1, 0}), {}}}, MatrixFormat::Csr); },
      ErrorKind::DimensionMismatch, "dimension mismatch: a persistent operator model must be square");
  expect_error([&] { PackedOperatorModel::make(dense(2, 3, std::vector<Complex>(6))); },
               ErrorKind::DimensionMismatch,
               "dimension mismatch: a persistent operator model must be square");
  expect_error(
      [&] {
        // Both matrices are square here, so only their difference in size can cause the error.
        PackedOperatorModel::with_components(dense(2, 2, {1, 0, 0, 1}),
                                             {{"A", dense(3, 3, std::vector<Complex>(9)), {}}});
      },
      ErrorKind::DimensionMismatch,
      "dimension mismatch: fixed and parameterized operators must have equal shapes");

  // P^H H P keeps names and defaults; a projector with the wrong row count is
  // refused by the projection itself.
  const PackedOperatorModel model = PackedOperatorModel::with_components(
      dense(2, 2, {1, 2, 2, 4}), {{"J", dense(2, 2, {0, 1, 1, 0}), Complex(0.5, 0)}});
  // p picks out the second basis vector, so the projection keeps the entry in row 1, column 1 of
  // the fixed matrix, which is 4. J has 0 there, yet the component survives with its default of
  // 0.5.
  const Operator p = dense(2, 1, {0, 1}).converted(MatrixFormat::Csc);
  const PackedOperatorModel projected = model.projected_by(p);
  EXPECT_EQ(projected.fixed().to_dense(), std::vector<Complex>{4});
  EXPECT_EQ(projected.components()->components()[0].default_coefficient, Complex(0.5, 0));
  expect_error(
      [&] {
        model.projected_by(dense(3, 1, {1, 0, 0}));
      },
      ErrorKind::DimensionMismatch,
      "dimension mismatch: operator projection requires a square source and matching projector rows");
}

TEST(PackedOperatorModel, HermitianTestOfTheSolvers) {
  // An asymmetry of 1e-9 is refused, 1e-13 accepted; the spectrum of
  // [[1, g], [g, 1]] is 1 -+ |g|.
  for (double defect : {1e-9, 1e-13}) {
    // The coefficient scales the asymmetry too: with g = 0.5 the summed matrix is off by 5e-10 or
    // 5e-14. The fixed part is the identity, so checking that part alone would not find the
    // defect.
    const PackedOperatorModel model = PackedOperatorModel::with_components(
        dense(2, 2, {1, 0, 0, 1}), {{"g", dense(2, 2, {0, 1, 1.0 + defect, 0}), {}}});
    const OperatorParameters params = {{"g", 0.5}};
    // This bound only sorts the two loop values; both eigh and eigsh must refuse the larger
    // defect.
    if (defect > 1e-12) {
      expect_error([&] { model.eigh(params, false); }, ErrorKind::NotHermitian);
      EigshOptions options;
      options.eigenpairs = 1;
      options.tolerance = 1e-10;
      options.max_iterations = 10;
      expect_error([&] { model.eigsh(params, MatrixFormat::Csr, options); }, ErrorKind::NotHermitian);
    } else {
      const Eigensystem e = model.eigh(params, true);
      ASSERT_EQ(e.eigenvalues.size(), 2u);
      EXPECT_NEAR(e.eigenvalues[0], 0.5, 1e-12);
      EXPECT_NEAR(e.eigenvalues[1], 1.5, 1e-12);
      EXPECT_EQ(e.eigenvectors.size(), 2u);
    }
  }
}

// The test is relative to the entries, as the builder's: entries of 1e4
// whose mirror differs by 1e-9 (1e-13 relative) pass, and the spectrum of
// [[0, g], [g, 0]] is -+ g.
TEST(PackedOperatorModel, HermitianTestScalesWithTheEntries) {
  const double g = 1e4;
  // Doubles near 1e4 are about 2e-12 apart, so adding 1e-9 really changes the entry. The test
  // above refuses a smaller asymmetry, 5e-10, for entries near 1, so no absolute threshold could
  // satisfy both tests.
  const PackedOperatorModel model = PackedOperatorModel::make(dense(2, 2, {0, g, g + 1e-9, 0}));
  const Eigensystem e = model.eigh({}, false);
  ASSERT_EQ(e.eigenvalues.size(), 2u);
  EXPECT_NEAR(e.eigenvalues[0], -g, 1e-8);
  EXPECT_NEAR(e.eigenvalues[1], g, 1e-8);
}

TEST(ModelValidation, SitePermutationsAndTermComponents) {
  interop::validate_site_permutation(std::vector<std::uint64_t>{1, 0}, std::nullopt);
  // An empty permutation is accepted although the lattice has 4 sites; it is not held to the
  // lattice's size.
  interop::validate_site_permutation({}, 4);
  // The permutation's own sites and the lattice's are named apart.
  expect_error(
      [] {
        interop::validate_site_permutation(std::vector<std::uint64_t>{0, 2}, std::nullopt);
      },
      ErrorKind::SiteOutOfRange,
      "site 2 is outside the 2 sites that `site_permutation` [0, 2] relabels: a permutation of n sites holds "
      "each of 0 to n - 1 once");
  expect_error(
      [] {
        // Site 2 exists on this lattice, but a permutation with two entries can hold only 0 and 1.
        // The range is therefore judged by the permutation's length, and the lattice size only
        // extends the message.
        interop::validate_site_permutation(std::vector<std::uint64_t>{0, 2}, 3);
      },
      ErrorKind::SiteOutOfRange,
      "site 2 is outside the 2 sites that `site_permutation` [0, 2] relabels: a permutation of n sites holds "
      "each of 0 to n - 1 once; the lattice has 3 sites: give a permutation of 0 to 2");
  expect_error(
      [] {
        // Both entries are in range, so the repeat is what gets reported, under a different error
        // kind.
        interop::validate_site_permutation(std::vector<std::uint64_t>{1, 1}, std::nullopt);
      },
      ErrorKind::InvalidOptions, "invalid options: site permutation must be bijective");

  const double nan = std::nan("");
  struct Case {
    std::vector<PackedTermComponent> components;
    const char* message;
  };
  // The last two rows fix the order of checks. A repeated name and a NaN default in the same
  // component report the name, while a NaN in the first component wins over an empty name in the
  // second. Components are thus examined one after another, name before default.
  const Case cases[] = {
      {{}, nullptr},
      {{{"J", {}, Complex(1, 0)}, {"h", {}, {}}}, nullptr},
      {{{"", {}, {}}}, "invalid options: component names must be nonempty and unique"},
      {{{"J", {}, {}}, {"J", {}, Complex(nan, 0)}},
       "invalid options: component names must be nonempty and unique"},
      {{{"J", {}, Complex(0, nan)}, {"", {}, {}}}, "invalid options: component defaults must be finite"},
  };
  for (const Case& c : cases) {
    if (c.message == nullptr) {
      interop::validate_term_components(c.components);
    } else {
      expect_error([&] { interop::validate_term_components(c.components); }, ErrorKind::InvalidOptions,
                   c.message);
    }
  }
}

}  // namespace
}  // namespace talvo
