#include "capi/model_application.hpp"

#include <memory>
#include <utility>

#include "basis/basis.hpp"
#include "capi/batch_columns.hpp"
#include "capi/registered_model.hpp"
#include "capi/result_builders.hpp"
#include "core/memory_limits.hpp"
#include "core/overloaded.hpp"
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
  const std::vector<std::vector<Complex>> batch = batch_columns(vectors);
  const OperatorParameters values = operator_parameters(parameters);
  std::vector<std::vector<Complex>> outputs;
  if (model.kind == ModelKind::PackedTerm) {
    outputs = model.packed->apply_batch_with(values, batch, operator_action(action));
  } else if (model.kind == ModelKind::WideTerm) {
    outputs = model.wide->apply_batch_with(values, batch, operator_action(action));
  } else {
    outputs = model.operator_model->apply_batch(values, batch, operator_action(action));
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
  std::vector<Complex> applied(shape.rows);
  for (std::size_t j = 0; j < cols; ++j) {
    op->apply(right.vector(j), applied);
    for (std::size_t i = 0; i < rows; ++i) out.values[i * cols + j] = measure::inner(left.vector(i), applied);
  }
  return out;
}

MeasurementsResult command_measure_model(const ModelView& model, MeasurementRequest measurement,
                                         const std::vector<MeasurementSampleRequest>& samples) {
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
    if (pure) {
      value = expectation ? measure::matrix_element(values, *op, values)
                          : measure::raw_quantum_fluctuation(*op, values);
    } else {
      value = expectation ? measure::density_expectation(*op, values)
                          : measure::density_quantum_fluctuation(*op, values);
    }
    out.values.push_back(value);
  }
  return out;
}

}  // namespace talvo::capi
