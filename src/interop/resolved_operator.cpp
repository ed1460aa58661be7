#include "interop/resolved_operator.hpp"

#include "error/talvo_error.hpp"

namespace talvo {

void ResolvedOperator::apply(std::span<const Complex> x, std::span<Complex> y) const {
  require_apply_lengths(shape(), x.size(), y.size());
  model_.apply_coefficients(coefficients_, x, y);
}

bool ResolvedOperator::apply_shifted(Complex sigma, std::span<const Complex> x, std::span<Complex> y,
                                     Complex rest) const {
  require_apply_lengths(shape(), x.size(), y.size());
  const bool combined = model_.fixed().apply_shifted(sigma, x, y, rest);
  if (model_.components() == nullptr) return combined;
  std::vector<Complex> z(y.size(), Complex(0.0, 0.0));
  model_.components()->apply_coefficients(coefficients_, x, z);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += z[i];
  return false;
}

void ResolvedOperator::apply_real(std::span<const double>, std::span<double>) const {
  throw TalvoError::invalid_options("a parameterised operator has no real form");
}

std::shared_ptr<const LinearOperator> resolved_operator(const PackedOperatorModel& model,
                                                        const OperatorParameters& parameters) {
  if (model.components() == nullptr) {
    // Refuses any parameter with the model's own text.
    if (!parameters.empty()) model.materialize(parameters, MatrixFormat::MatrixFree);
    return model.shared_fixed();
  }
  std::vector<Complex> coefficients = model.components()->resolve_coefficients(parameters);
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
