/*
 * Keeps a square operator as a fixed part plus optional named components whose coefficients are
 * settled at each call. The factories check the shapes, so later methods can add the parts without
 * testing them again, and a null component set marks a fixed-only model. From there control takes
 * one of two paths: plain application resolves the coefficients and adds up the parts' results on
 * the vector, while the other actions and the eigensolvers first have the parts summed into a
 * single operator.
 */
#include "interop/packed_operator_model.hpp"

#include <string>

#include "core/quoted_text.hpp"
#include "core/smallest_key.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "solve/dense_eigensolver.hpp"
#include "solve/eigsh.hpp"

namespace talvo {
namespace {

void require_square(const Operator& op) {
  if (op.rows() != op.cols()) {
    throw TalvoError::dimension_mismatch("a persistent operator model must be square");
  }
}

// A fixed-only model takes no parameter.
void refuse_parameters(const OperatorParameters& parameters) {
  refuse_unknown_parameters(parameters, nullptr);
}

}  // namespace

void PackedOperatorModel::require_equal_shapes(Shape fixed, Shape components) {
  if (components != fixed) {
    throw TalvoError::dimension_mismatch("fixed and parameterized operators must have equal shapes");
  }
}

PackedOperatorModel PackedOperatorModel::make(Operator fixed) {
  return make(std::make_shared<const Operator>(std::move(fixed)));
}

PackedOperatorModel PackedOperatorModel::make(std::shared_ptr<const Operator> fixed) {
  require_square(*fixed);
  return PackedOperatorModel(std::move(fixed), nullptr);
}

PackedOperatorModel PackedOperatorModel::parameterized(std::vector<QuantumComponent> components,
                                                       MatrixFormat format) {
  return over_zero_fixed(QuantumOperator::make(std::move(components)), format);
}

// Pairs the components with a fixed part that has no entries, so a model made of components alone
// runs through the same code as one with both parts.
PackedOperatorModel PackedOperatorModel::over_zero_fixed(QuantumOperator components, MatrixFormat format) {
  // Taken by value before the components are moved into the model below.
  const Shape shape = components.shape();
  // A model is an operator on one space, whatever its parts.
  if (shape.rows != shape.cols)
    throw TalvoError::dimension_mismatch("a persistent operator model must be square");
  // Built first: a shape too large for even an empty operator of the format
  // is refused by the size checks of from_triplets.
  auto zero = std::make_shared<const Operator>(Operator::from_triplets(shape.rows, shape.cols, {}, format));
  return PackedOperatorModel(std::move(zero), std::make_shared<const QuantumOperator>(std::move(components)));
}

PackedOperatorModel PackedOperatorModel::with_components(Operator fixed,
                                                         std::vector<QuantumComponent> components) {
  return with_components(std::make_shared<const Operator>(std::move(fixed)), std::move(components));
}

PackedOperatorModel PackedOperatorModel::with_components(std::shared_ptr<const Operator> fixed,
                                                         std::vector<QuantumComponent> components) {
  // Only the fixed part is tested for squareness; the equal-shape test below then makes the
  // components square as well.
  require_square(*fixed);
  auto quantum = std::make_shared<const QuantumOperator>(QuantumOperator::make(std::move(components)));
  require_equal_shapes(fixed->shape(), quantum->shape());
  return PackedOperatorModel(std::move(fixed), std::move(quantum));
}

// Projects every part on its own and leaves this model unchanged. Names and default coefficients
// carry over, so the same parameters fit the projected model.
PackedOperatorModel PackedOperatorModel::projected_by(const Operator& projector) const {
  Operator fixed = fixed_->projected_by(projector);
  if (!components_) {
    require_square(fixed);
    return PackedOperatorModel(std::make_shared<const Operator>(std::move(fixed)), nullptr);
  }
  std::vector<QuantumComponent> projected;
  projected.reserve(components_->components().size());
  for (const QuantumComponent& c : components_->components()) {
    projected.push_back(QuantumComponent{c.name, c.op.projected_by(projector), c.default_coefficient});
  }
  // This path builds the model directly and not through with_components, so it has to repeat both
  // shape tests on the projected parts.
  require_square(fixed);
  auto quantum = std::make_shared<const QuantumOperator>(QuantumOperator::make(std::move(projected)));
  require_equal_shapes(fixed.shape(), quantum->shape());
  return PackedOperatorModel(std::make_shared<const Operator>(std::move(fixed)), std::move(quantum));
}

std::size_t PackedOperatorModel::component_count() const noexcept {
  return components_ ? components_->components().size() : 0;
}

// Throws on both paths, which is what lets component_operator end in a call to it without a return
// statement.
void refuse_component_name(std::string_view name, bool fixed_only) {
  if (fixed_only)
    throw TalvoError::invalid_options("fixed operator model has no component " + quoted_text(name));
  throw TalvoError::invalid_options("unknown operator component " + quoted_text(name));
}

// Gives the bare component: neither its default coefficient nor a parameter is applied to it.
Operator PackedOperatorModel::component_operator(std::string_view name, MatrixFormat format) const {
  if (!components_) refuse_component_name(name, true);
  for (const QuantumComponent& c : components_->components()) {
    if (c.name == name) return c.op.converted(format);
  }
  refuse_component_name(name, false);
}

Operator PackedOperatorModel::materialize(const OperatorParameters& parameters, MatrixFormat format) const {
  if (!components_) {
    refuse_parameters(parameters);
    return fixed_->converted(format);
  }
  const Operator sum = components_->evaluate(parameters, format);
  // Both operands of combine are in the requested format. When the fixed part already has it, the
  // conversion and its temporary are skipped.
  if (fixed_->format() == format) return fixed_->combine(sum, 1.0);
  return fixed_->converted(format).combine(sum, 1.0);
}

void PackedOperatorModel::apply(const OperatorParameters& parameters, std::span<const Complex> x,
                                std::span<Complex> y) const {
  if (!components_) {
    refuse_parameters(parameters);
    fixed_->apply(x, y);
    return;
  }
  const std::vector<Complex> coefficients = components_->resolve_coefficients(parameters);
  apply_coefficients(coefficients, x, y);
}

// The coefficients are taken by position, as resolve_coefficients returns them, and must be empty
// for a fixed-only model. x and y must not overlap, because the components read x after y has been
// written.
void PackedOperatorModel::apply_coefficients(std::span<const Complex> coefficients,
                                             std::span<const Complex> x, std::span<Complex> y) const {
  fixed_->apply(x, y);
  if (!components_) {
    if (!coefficients.empty()) {
      throw TalvoError::dimension_mismatch("a fixed operator model accepts no component coefficients");
    }
    return;
  }
  // A separate buffer keeps the fixed part's result in y apart from the components' output. If the
  // fixed part gives 2 and the components give 0.5, y ends as 2.5.
  std::vector<Complex> z(y.size(), Complex(0.0, 0.0));
  components_->apply_coefficients(coefficients, x, z);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += z[i];
}

std::vector<std::vector<Complex>> PackedOperatorModel::apply_batch(
    const OperatorParameters& parameters, const std::vector<std::vector<Complex>>& vectors,
    OperatorAction action) const {
  // The loop below can only compute the plain product, so the other actions need the parts summed
  // into one operator first.
  if (action != OperatorAction::Normal) {
    const Operator op = materialize(parameters, MatrixFormat::MatrixFree);
    return interop::apply_operator_batch(op, vectors, action);
  }
  std::vector<std::vector<Complex>> outputs;
  outputs.reserve(vectors.size());
  // An empty batch returns here before the parameters are looked at; in the branch above they are
  // resolved even then.
  if (vectors.empty()) return outputs;
  // The coefficients do not change from one vector to the next.
  std::vector<Complex> coefficients;
  // For a fixed-only model the coefficients stay empty, as apply_coefficients requires.
  if (components_) {
    coefficients = components_->resolve_coefficients(parameters);
  } else {
    refuse_parameters(parameters);
  }
  for (const std::vector<Complex>& x : vectors) {
    std::vector<Complex> y(fixed_->rows(), Complex(0.0, 0.0));
    apply_coefficients(coefficients, x, y);
    outputs.push_back(std::move(y));
  }
  return outputs;
}

// The test is made on the sum, since Hermitian parts do not guarantee a Hermitian whole: an
// identity component with coefficient i makes the sum fail unless another part cancels it.
Operator PackedOperatorModel::hermitian_operator(const OperatorParameters& parameters,
                                                 MatrixFormat format) const {
  Operator op = materialize(parameters, format);
  if (!op.is_hermitian(kHermitianTolerance)) throw TalvoError::not_hermitian();
  return op;
}

Eigensystem PackedOperatorModel::eigh(const OperatorParameters& parameters, bool want_vectors) const {
  return solve::eigh_with_options(hermitian_operator(parameters, MatrixFormat::Dense), want_vectors);
}

Eigensystem PackedOperatorModel::eigsh(const OperatorParameters& parameters, MatrixFormat format,
                                       const EigshOptions& options) const {
  return solve::eigsh(hermitian_operator(parameters, format), options);
}

// The Hermitian test runs while the solver's arguments are being evaluated, so a model that fails
// it throws before the solver sees the options or the initial vector.
Eigensystem PackedOperatorModel::eigsh_with_initial(const OperatorParameters& parameters, MatrixFormat format,
                                                    const EigshOptions& options,
                                                    std::span<const Complex> initial) const {
  return solve::eigsh_with_initial(hermitian_operator(parameters, format), options, initial);
}

}  // namespace talvo
