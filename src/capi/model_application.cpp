#include "capi/model_application.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "basis/basis.hpp"
#include "capi/batch_columns.hpp"
#include "capi/registered_model.hpp"
#include "capi/result_builders.hpp"
#include "capi/scaled_products.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "core/order_one_scale.hpp"
#include "core/overloaded.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "interop/resolved_operator.hpp"
#include "measure/matrix_elements.hpp"
#include "operator/operator_builder.hpp"
#include "operator/symmetry_compatibility.hpp"

namespace talvo::capi {
namespace {

// The model's operator at the parameters, for repeated application.
std::shared_ptr<const LinearOperator> model_operator(const ModelView& model,
                                                     const OperatorParameters& values) {
  if (model.kind == ModelKind::PackedTerm) return resolved_operator(*model.packed, values);
  if (model.kind == ModelKind::WideTerm) return resolved_operator(*model.wide, values);
  return resolved_operator(*model.operator_model, values);
}

// Request terms applied within a model's own basis: the particle and
// Hermiticity checks stay off (a raising operator or a non-Hermitian string
// is a legitimate thing to apply), the symmetry check runs unless the model
// was created without it, since within a symmetry-reduced basis the matrix
// of a term that breaks the symmetry means nothing. Its refusal names the
// route that works: lift the state to a basis without the symmetry and
// apply the terms there.
template <typename Build>
decltype(auto) applied_terms_operator(Build&& build) {
  try {
    return build();
  } catch (const TalvoError& error) {
    if (error.kind() != ErrorKind::IncompatibleSymmetry) throw;
    throw TalvoError::incompatible_symmetry(
        error.text() +
        "; apply such terms on a basis without this symmetry: lift the state with apply_projector_model "
        "(a model of the unreduced basis as parent), apply the terms there, and project back if the result "
        "lies in a sector");
  }
}

// Whether the model was created with the symmetry check on.
bool model_symmetry_check(const RegisteredModel& model) {
  return std::visit(Overloaded{
                        [](const PackedOperatorModel&) { return false; },
                        []<class B>(const EdModel<B>& m) { return m.symmetry_compatibility(); },
                        [](const auto& s) { return s.parent.symmetry_compatibility(); },
                    },
                    model.value());
}

OperatorAction operator_action(OperatorActionRequest action) { return static_cast<OperatorAction>(action); }
static_assert(static_cast<int>(OperatorAction::Adjoint) == static_cast<int>(OperatorActionRequest::Adjoint) &&
              static_cast<int>(OperatorAction::Transpose) ==
                  static_cast<int>(OperatorActionRequest::Transpose) &&
              static_cast<int>(OperatorAction::Conjugate) ==
                  static_cast<int>(OperatorActionRequest::Conjugate));

}  // namespace

VectorsResult command_apply_model(const ModelView& model, const json::ComplexBatch& vectors,
                                  OperatorActionRequest action, const ParameterMap& parameters) {
  // An empty batch answers at once, with no operator built (the plan judged
  // the parameters).
  if (vectors.size() == 0) return command_vectors_with_dimension(model.dimension, {});
  std::vector<std::vector<Complex>> batch = batch_columns(vectors);
  const OperatorParameters values = operator_parameters(parameters);
  const OperatorAction how = operator_action(action);
  const auto apply = [&](const std::vector<std::vector<Complex>>& inputs) {
    if (model.kind == ModelKind::PackedTerm) return model.packed->apply_batch_with(values, inputs, how);
    if (model.kind == ModelKind::WideTerm) return model.wide->apply_batch_with(values, inputs, how);
    return model.operator_model->apply_batch(values, inputs, how);
  };
  // Vectors far from order-one size are applied at that size and scaled
  // back (exact: powers of two), so that no product over- or underflows on
  // the way to an answer that fits; so is a vector whose product overflowed
  // as given. What still does not fit is refused.
  constexpr int kScaledBeyond = 512;
  std::vector<int> shifts(batch.size(), 0);
  for (std::size_t v = 0; v < batch.size(); ++v) {
    const int e = order_one_scaling_exponent(batch[v]);
    if (e > kScaledBeyond || e < -kScaledBeyond) {
      shifts[v] = e;
      scale_by_power_of_two(batch[v], -e);
    }
  }
  std::vector<std::vector<Complex>> outputs = apply(batch);
  for (std::size_t v = 0; v < outputs.size(); ++v) {
    if (shifts[v] == 0 &&
        !all_finite(outputs[v])) {
      // Applied again alone, its first product freed before and its input
      // moved: no more is held than the plan counts.
      shifts[v] = order_one_scaling_exponent(batch[v]);
      scale_by_power_of_two(batch[v], -shifts[v]);
      std::vector<std::vector<Complex>> alone;
      alone.push_back(std::move(batch[v]));
      std::vector<Complex>().swap(outputs[v]);
      outputs[v] = std::move(apply(alone).front());
    }
    scale_back_or_refuse("vector " + std::to_string(v), outputs[v], shifts[v], "scale the vector down");
  }
  return command_vectors_with_dimension(model.dimension, joined_batch(outputs));
}

void judge_applied_terms(const RegisteredModel& model, const std::vector<OperatorSpec>& terms) {
  const bool symmetry = model_symmetry_check(model);
  applied_terms_operator([&] {
    std::visit(Overloaded{
                   [](const PackedOperatorModel&) {},
                   [&]<class B>(const EdModel<B>& m) {
                     // A basis that calls host code is checked by the build
                     // alone, so that its callbacks run once.
                     if (calls_host_code(m.basis())) return;
                     OperatorBuilder<B>(m.basis(), m.basis())
                         .terms(m.prepare_terms(terms))
                         .particle_conservation(false)
                         .symmetry_compatibility(symmetry)
                         .verify();
                   },
                   [&](const auto& sector) {
                     if (symmetry)
                       require_plan_commuting(sector.symmetry_check.get(),
                                              sector.parent.prepare_terms(terms));
                   },
               },
               model.value());
  });
}

VectorsResult command_apply_terms(const RegisteredModel& model, std::vector<TermRequest> terms,
                                  const json::ComplexBatch& vectors, OperatorActionRequest action) {
  std::vector<OperatorSpec> typed = typed_terms(std::move(terms));
  // An empty batch answers at once, with no operator built (the plan judged
  // the terms); an operator model refuses terms all the same.
  if (vectors.size() == 0 && !std::holds_alternative<PackedOperatorModel>(model.value()))
    return command_vectors_with_dimension(model.dimension(), {});
  const std::vector<std::vector<Complex>> batch = batch_columns(vectors);
  if (const auto* packed = std::get_if<EdModel<PackedBasis>>(&model.value())) {
    const Operator op = applied_terms_operator([&] {
      return packed->assemble_terms(std::move(typed), false, false, packed->symmetry_compatibility(),
                                    MatrixFormat::MatrixFree);
    });
    return command_vectors_with_dimension(packed->basis().len(), joined_batch(interop::apply_operator_batch(
                                                                     op, batch, operator_action(action))));
  }
  const ModelChecks checks{false, false, model_symmetry_check(model)};
  Operator op = applied_terms_operator(
      [&] { return model.temporary_operator(std::move(typed), checks, MatrixFormat::MatrixFree); });
  switch (action) {
    case OperatorActionRequest::Normal:
      break;
    case OperatorActionRequest::Transpose:
      op = op.transpose();
      break;
    case OperatorActionRequest::Conjugate:
      op = op.conjugated();
      break;
    case OperatorActionRequest::Adjoint:
      op = op.adjoint();
      break;
  }
  json::ComplexBatch out;
  out.values.reserve(batch.size() * op.rows());
  std::vector<Complex> y;
  for (const std::vector<Complex>& x : batch) {
    y.assign(op.rows(), Complex(0.0, 0.0));
    op.apply(x, y);
    out.push_back(y);
  }
  return command_vectors_with_dimension(op.rows(), std::move(out));
}

VectorsResult command_apply_terms_between(const RegisteredModel& source, const RegisteredModel& target,
                                          std::vector<TermRequest> terms, const json::ComplexBatch& vectors) {
  std::vector<OperatorSpec> typed = typed_terms(std::move(terms));
  const std::vector<std::vector<Complex>> batch = batch_columns(vectors);
  const auto wide = [](const RegisteredModel& m) {
    return std::holds_alternative<EdModel<WidePackedBasis>>(m.value()) ||
           std::holds_alternative<RegisteredProjectedBasisModel<WidePackedBasis>>(m.value());
  };
  std::vector<std::vector<Complex>> outputs;
  if (wide(source) && wide(target)) {
    const auto from = source.wide_local_subspace();
    const auto to = target.wide_local_subspace();
    outputs = from.model.apply_terms_between_subspaces_batch(from.projector, to.model, to.projector,
                                                             std::move(typed), batch);
  } else {
    const auto from = source.local_subspace();
    const auto to = target.local_subspace();
    outputs = from.model.apply_terms_between_subspaces_batch(from.projector, to.model, to.projector,
                                                             std::move(typed), batch);
  }
  return command_vectors_with_dimension(target.dimension(), joined_batch(outputs));
}

void judge_matrix_element_batches(std::size_t rows, std::size_t cols, bool diagonal) {
  if (diagonal && rows != cols) {
    throw TalvoError::dimension_mismatch("diagonal matrix elements require equal vector batches");
  }
  std::uint64_t count = 0;
  if (!holdable_product(rows, diagonal ? 1 : cols, sizeof(Complex), count)) {
    throw TalvoError::dimension_mismatch("matrix-element batch is too large to hold");
  }
}

MeasurementsResult command_matrix_elements(const ModelView& model, const json::ComplexBatch& left,
                                           const json::ComplexBatch& right, bool diagonal,
                                           const ParameterMap& parameters) {
  const std::size_t rows = left.size();
  const std::size_t cols = right.size();
  judge_matrix_element_batches(rows, cols, diagonal);
  MeasurementsResult out;
  // No pair: an empty answer of its shape, and no operator built (the plan
  // judged the parameters).
  if (diagonal ? rows == 0 : rows == 0 || cols == 0) {
    out.shape = diagonal ? std::vector<std::size_t>{rows} : std::vector<std::size_t>{rows, cols};
    return out;
  }
  const auto op = model_operator(model, operator_parameters(parameters));
  if (diagonal) {
    out.shape = {rows};
    out.values.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      out.values.push_back(measure::matrix_element(left.vector(i), *op, right.vector(i)));
    }
    return out;
  }
  out.shape = {rows, cols};
  // Every pair is one inner product with A r_j, so each right vector is
  // applied once; the lengths are those that every pair would check.
  const Shape shape = op->shape();
  for (std::size_t i = 0; i < rows; ++i) {
    if (left.vector(i).size() != shape.rows) {
      throw TalvoError::dimension_mismatch("matrix-element vectors do not match the operator shape");
    }
  }
  for (std::size_t j = 0; j < cols; ++j) {
    if (right.vector(j).size() != shape.cols) {
      throw TalvoError::dimension_mismatch("matrix-element vectors do not match the operator shape");
    }
  }
  out.values.resize(rows * cols);
  // Each right vector applied at order-one size, as matrix_element does.
  std::vector<Complex> applied(shape.rows);
  std::vector<Complex> scaled;
  for (std::size_t j = 0; j < cols; ++j) {
    const std::span<const Complex> ket = right.vector(j);
    const int shift = order_one_scaling_exponent(ket);
    scaled.assign(ket.begin(), ket.end());
    scale_by_power_of_two(scaled, -shift);
    op->apply(scaled, applied);
    for (std::size_t i = 0; i < rows; ++i)
      out.values[i * cols + j] = measure::matrix_element_of_product(left.vector(i), applied, shift);
  }
  return out;
}

namespace {

// Whether the model's operator is Hermitian at every parameter: a term model
// whose build passed the Hermiticity check, or a stored operator that
// passes it, either without components (whose complex coefficients could
// make it otherwise). Its expectations and fluctuations are real: what
// imaginary part the products leave is rounding.
bool hermitian_at_any_parameters(const ModelView& model) {
  if (model.packed && model.kind == ModelKind::PackedTerm)
    return model.packed->hermiticity() && model.packed->components().empty();
  if (model.wide && model.kind == ModelKind::WideTerm)
    return model.wide->hermiticity() && model.wide->components().empty();
  if (model.kind == ModelKind::Operator && model.operator_model != nullptr)
    return model.operator_model->component_count() == 0 &&
           model.operator_model->fixed().is_hermitian(kHermitianTolerance);
  return false;
}

}  // namespace

MeasurementsResult command_measure_model(const ModelView& model, MeasurementRequest measurement,
                                         const std::vector<MeasurementSampleRequest>& samples) {
  // Judged once, and only where a state's answer has an imaginary part.
  std::optional<bool> hermitian;
  MeasurementsResult out;
  out.shape = {samples.size()};
  out.values.reserve(samples.size());
  const bool expectation = measurement == MeasurementRequest::Expectation;
  for (const MeasurementSampleRequest& sample : samples) {
    const bool pure = sample.index() == 0;
    const auto& values = pure ? std::get<0>(sample).values : std::get<1>(sample).values;
    const auto& parameters = pure ? std::get<0>(sample).parameters : std::get<1>(sample).parameters;
    const auto op = model_operator(model, operator_parameters(parameters));
    Complex value;
    try {
      if (pure && expectation) measure::require_expectation_length(op->shape(), values.size());
      if (pure) {
        value = expectation ? measure::matrix_element(values, *op, values)
                            : measure::raw_quantum_fluctuation(*op, values);
      } else {
        value = expectation ? measure::density_expectation(*op, values)
                            : measure::density_quantum_fluctuation(*op, values);
      }
    } catch (const TalvoError& error) {
      // An answer that cannot be written names its sample.
      if (error.kind() != ErrorKind::InvalidOptions) throw;
      throw TalvoError::invalid_options("sample " + std::to_string(out.values.size()) + ": " + error.text());
    }
    // A density need not be Hermitian: only a state's answer is real.
    if (pure && value.imag() != 0.0) {
      if (!hermitian) hermitian = hermitian_at_any_parameters(model);
      if (*hermitian) value = Complex(value.real(), 0.0);
    }
    out.values.push_back(value);
  }
  return out;
}

}  // namespace talvo::capi
