/*
 * Applies a model as its fixed operator plus coefficient-weighted components, leaving the sum
 * unformed. The resolved_operator functions turn a model and a parameter map into such an
 * operator: with components present, the map is resolved once into coefficients that every later
 * application reuses; without them, the model's own operator is handed back. The term model
 * overload reduces to the packed model one whenever it has components.
 */
#include "interop/resolved_operator.hpp"

#include <algorithm>
#include <vector>

#include "core/exact_arithmetic.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

void ResolvedOperator::apply(std::span<const Complex> x, std::span<Complex> y) const {
  require_apply_lengths(shape(), x.size(), y.size());
  model_.apply_coefficients(coefficients_, x, y);
}

bool ResolvedOperator::apply_shifted(Complex sigma, std::span<const Complex> x, std::span<Complex> y,
                                     Complex rest) const {
  require_apply_lengths(shape(), x.size(), y.size());
  // A fixed-only model has no coefficients to combine, so its operator does the whole job.
  if (model_.components() == nullptr) return model_.fixed().apply_shifted(sigma, x, y, rest);
  const Shape s = shape();
  if (s.rows != s.cols) return LinearOperator::apply_shifted(sigma, x, y, rest);
  // y and diagonal both start at zero because the fixed part and then each component add their
  // share to them.
  std::fill(y.begin(), y.end(), Complex(0.0, 0.0));
  std::vector<Complex> diagonal(s.rows, Complex(0.0, 0.0));
  model_.fixed().add_apart_from_diagonal(Complex(1.0, 0.0), x, y, diagonal);
  const std::vector<QuantumComponent>& components = model_.components()->components();
  for (std::size_t k = 0; k < components.size(); ++k)
    components[k].op.add_apart_from_diagonal(coefficients_[k], x, y, diagonal);
  // The shift is subtracted before rest, so large parts cancel first: with diagonal 1e16 + 2,
  // sigma 1e16 and rest 0.5 this gives 1.5, whereas sigma + rest would round to 1e16 and give 2.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += plain_product((diagonal[i] - sigma) - rest, x[i]);
  return true;
}

std::optional<Complex> ResolvedOperator::diagonal_mean() const {
  if (model_.components() == nullptr) return model_.fixed().diagonal_mean();
  const Shape s = shape();
  if (s.rows != s.cols) return std::nullopt;
  // Without rows the mean would divide zero by zero.
  if (s.rows == 0) return Complex(0.0, 0.0);
  // Each row's entry at the coefficients, then their sum without overflow.
  std::vector<Complex> diagonal = model_.fixed().diagonal();
  const std::vector<QuantumComponent>& components = model_.components()->components();
  for (std::size_t k = 0; k < components.size(); ++k) {
    const std::vector<Complex> part = components[k].op.diagonal();
    for (std::size_t i = 0; i < diagonal.size(); ++i) diagonal[i] += coefficients_[k] * part[i];
  }
  WideSum sum;
  for (const Complex& d : diagonal) sum.add(d);
  return sum.mean(static_cast<double>(s.rows));
}

void ResolvedOperator::apply_real(std::span<const double>, std::span<double>) const {
  throw TalvoError::invalid_options("a parameterised operator has no real form");
}

std::shared_ptr<const LinearOperator> resolved_operator(const PackedOperatorModel& model,
                                                        const OperatorParameters& parameters) {
  if (model.components() == nullptr) {
    // Refuses any parameter with the model's own text.
    if (!parameters.empty()) model.materialize(parameters, MatrixFormat::MatrixFree);
    // Returning the operator itself keeps its real form usable, which a ResolvedOperator refuses.
    return model.shared_fixed();
  }
  std::vector<Complex> coefficients = model.components()->resolve_coefficients(parameters);
  // The new operator holds its own model copy, so it keeps the shared operators alive after the
  // caller's model is gone.
  return std::make_shared<const ResolvedOperator>(model, std::move(coefficients));
}

template <typename Basis>
std::shared_ptr<const LinearOperator> resolved_operator(const EdModel<Basis>& model,
                                                        const OperatorParameters& parameters) {
  if (!model.components().empty()) {
    return resolved_operator(*model.operator_family(MatrixFormat::MatrixFree), parameters);
  }
  if (!parameters.empty()) model.materialize_with(parameters, MatrixFormat::MatrixFree);
  return model.materialized(MatrixFormat::MatrixFree);
}

template std::shared_ptr<const LinearOperator> resolved_operator(const EdModel<PackedBasis>&,
                                                                 const OperatorParameters&);
template std::shared_ptr<const LinearOperator> resolved_operator(const EdModel<WidePackedBasis>&,
                                                                 const OperatorParameters&);

}  // namespace talvo
