/*
 * Checks operators assembled from named components whose coefficients are supplied only when the
 * operator is used. Given parameters and defaults are resolved into one coefficient per component,
 * which either weigh the components into a new matrix or weigh their products with a vector
 * directly. Both routes are compared with an operator built in one go from the already weighted
 * terms. The remaining tests fix which error is reported first and what an output vector holds
 * after a refusal.
 */
#include "operator/quantum_operator.hpp"

#include <gtest/gtest.h>

#include "basis/spin_basis.hpp"
#include "operator/model_terms.hpp"
#include "operator/operator_builder.hpp"

namespace talvo {
namespace {

using testing::bonds;
using testing::expect_dense_near;
using testing::expect_error;
using testing::term;

// Source and target are the same basis, so the component is square, and the Hermiticity check is
// off for it.
Operator component(const SpinBasis1D& basis, std::vector<OperatorSpec> terms, MatrixFormat format) {
  return OperatorBuilder<SpinBasis1D>(basis, basis).terms(std::move(terms)).hermiticity(false).build(format);
}

// Ising and exchange parts of an XXZ ring as named components.
QuantumOperator xxz(const SpinBasis1D& basis, std::optional<Complex> ising_default) {
  // The two components use different storage formats, so a weighted sum has to combine unlike
  // layouts. Their order here is the order of the resolved coefficients. The exchange part
  // defaults to 1, while passing no Ising default makes that parameter required.
  return QuantumOperator::make({
      {"ising", component(basis, {term("zz", bonds(6, true, 1.0))}, MatrixFormat::Csr), ising_default},
      {"exchange",
       component(basis, {term("+-", bonds(6, true, 0.5)), term("-+", bonds(6, true, 0.5))},
                 MatrixFormat::Dia),
       Complex(1.0, 0.0)},
  });
}

TEST(QuantumOperator, EvaluateEqualsTheDirectBuild) {
  const SpinBasis1D basis = SpinBasisBuilder(6, 1).up(3).build();
  const QuantumOperator q = xxz(basis, std::nullopt);
  // Carries the weights in its couplings: 0.7 times the Ising coefficient 1.0, and the exchange
  // default 1 times 0.5.
  const Operator direct = OperatorBuilder<SpinBasis1D>(basis, basis)
                              .terms({term("zz", bonds(6, true, 0.7)), term("+-", bonds(6, true, 0.5)),
                                      term("-+", bonds(6, true, 0.5))})
                              .build(MatrixFormat::Csc);
  // The result's format is chosen by the caller and is independent of the components' own formats.
  for (MatrixFormat f : kAllMatrixFormats) {
    const Operator sum = q.evaluate({{"ising", Complex(0.7, 0)}}, f);
    EXPECT_EQ(sum.format(), f);
    EXPECT_TRUE(sum.is_real());
    expect_dense_near(sum.to_dense(), direct.to_dense(), 1e-15);
  }
  // The matrix-free weighted application gives the same product.
  std::vector<Complex> x(basis.len());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = Complex(std::sin(i + 0.5), 0.1 * i);
  std::vector<Complex> expected(basis.len());
  // The value 5 + 5i must not show up in the result, so the output is overwritten.
  std::vector<Complex> y(basis.len(), Complex(5, 5));
  direct.apply(x, expected);
  q.apply_coefficients(q.resolve_coefficients({{"ising", Complex(0.7, 0)}}), x, y);
  expect_dense_near(y, expected, 1e-14);
}

TEST(QuantumOperator, ResolvingParameters) {
  const SpinBasis1D basis = SpinBasisBuilder(6, 1).up(3).build();
  const QuantumOperator with_defaults = xxz(basis, Complex(2, 0));
  // Resolved values follow the order in which components were declared, Ising first, although the
  // error texts below list the names sorted.
  EXPECT_EQ(with_defaults.resolve_coefficients({}), (std::vector<Complex>{{2, 0}, {1, 0}}));
  EXPECT_EQ(with_defaults.resolve_coefficients({{"exchange", Complex(0, 3)}}),
            (std::vector<Complex>{{2, 0}, {0, 3}}));
  const QuantumOperator q = xxz(basis, std::nullopt);
  const auto O = ErrorKind::InvalidOptions;
  // Unknown keys come first, and the smallest of them is named.
  expect_error(
      [&] {
        // The required "ising" is missing here as well, so this also shows that unknown names are
        // reported before missing ones.
        q.resolve_coefficients({{"zeta", 1.0}, {"beta", 1.0}, {"gamma", 1.0}});
      },
      O,
      "invalid options: unknown operator parameter \"beta\""
      "; a parameter is the coefficient of one of the model's components, [\"exchange\", \"ising\"]");
  expect_error([&] { q.resolve_coefficients({}); }, O,
               "invalid options: missing required operator parameter \"ising\"");
  expect_error(
      [&] {
        // An infinite imaginary part alone is enough for the refusal.
        q.resolve_coefficients({{"ising", Complex(0, INFINITY)}});
      },
      O, "invalid options: operator parameter \"ising\" must be finite");
  expect_error(
      [&] {
        // Evaluating goes through the same name check as resolving, and a quote inside a name is
        // escaped in the message.
        q.evaluate({{"a\"b", 1.0}}, MatrixFormat::Csr);
      },
      O,
      "invalid options: unknown operator parameter \"a\\\"b\""
      "; a parameter is the coefficient of one of the model's components, [\"exchange\", \"ising\"]");
}

TEST(QuantumOperator, Construction) {
  // The first matrix holds i and -i off the diagonal and the second is its negative, so equal
  // weights cancel exactly. The third has another shape.
  const Operator a = Operator::from_triplets(2, 2, {{0, 1, {0, 1}}, {1, 0, {0, -1}}}, MatrixFormat::Csr);
  const Operator b = Operator::from_triplets(2, 2, {{0, 1, {0, -1}}, {1, 0, {0, 1}}}, MatrixFormat::Dense);
  const Operator wide = Operator::from_triplets(2, 3, {}, MatrixFormat::Csr);
  const auto O = ErrorKind::InvalidOptions;
  expect_error([] { QuantumOperator::make({}); }, O,
               "invalid options: QuantumOperator requires at least one component");
  expect_error(
      [&] {
        // Both the name and the shape are wrong here; the name is reported first.
        QuantumOperator::make({{"a", a, {}}, {"a", wide, {}}});
      },
      O, "invalid options: component names must be nonempty and unique");
  expect_error(
      [&] {
        QuantumOperator::make({{"", a, {}}});
      },
      O, "invalid options: component names must be nonempty and unique");
  expect_error(
      [&] {
        QuantumOperator::make({{"a", a, {}}, {"b", wide, {}}});
      },
      ErrorKind::DimensionMismatch,
      "dimension mismatch: all parameterized components must have equal shapes");
  expect_error(
      [&] {
        QuantumOperator::make({{"a", a, Complex(NAN, 0)}});
      },
      O, "invalid options: component defaults must be finite");

  // Names are case-sensitive: "a" and "A" are two components.
  const QuantumOperator q = QuantumOperator::make({{"a", a, {}}, {"b", b, {}}, {"A", a, {}}});
  // Exact cancellation leaves nothing stored; a factor i on imaginary
  // entries gives a real result.
  const Operator cancel = q.evaluate({{"a", 1.0}, {"b", 1.0}, {"A", 0.0}}, MatrixFormat::Csr);
  EXPECT_EQ(cancel.nnz(), 0u);
  EXPECT_EQ(q.evaluate({{"a", 1.0}, {"b", 1.0}, {"A", 0.0}}, MatrixFormat::Dense).to_dense(),
            std::vector<Complex>(4, Complex(0, 0)));
  // The factor i turns the stored i at (0, 1) into -1 and the -i at (1, 0) into 1, so no imaginary
  // part is left.
  const Operator real = q.evaluate({{"a", Complex(0, 1)}, {"b", 0.0}, {"A", 0.0}}, MatrixFormat::Dia);
  EXPECT_TRUE(real.is_real());
  EXPECT_EQ(real.value_at(0, 1), Complex(-1, 0));

  std::vector<Complex> x{{1, 0}, {2, 0}};
  std::vector<Complex> y(2, Complex(7, 7));
  expect_error([&] { q.apply_coefficients(std::vector<Complex>{1.0}, x, y); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: received 1 operator coefficients for 3 components");
  expect_error(
      [&] {
        // Three coefficients are right for three components, so the vector lengths are what is
        // refused. Both refusals leave the output at 7 + 7i.
        q.apply_coefficients(std::vector<Complex>{1.0, 1.0, 1.0}, std::span(x).first(1), y);
      },
      ErrorKind::DimensionMismatch,
      "dimension mismatch: shape (2, 2) requires input length 2 and output length 2, got 1 and 2");
  EXPECT_EQ(y, std::vector<Complex>(2, Complex(7, 7)));
  // A non-finite coefficient names its component and keeps the earlier parts.
  expect_error(
      [&] {
        q.apply_coefficients(std::vector<Complex>{1.0, NAN, 1.0}, x, y);
      },
      O, "invalid options: operator parameter \"b\" must be finite");
  // The output was cleared and only the first component applied before the NaN was met: i times 2
  // gives 2i in row 0, and -i times 1 gives -i in row 1.
  EXPECT_EQ(y, (std::vector<Complex>{{0, 2}, {0, -1}}));
}

}  // namespace
}  // namespace talvo
