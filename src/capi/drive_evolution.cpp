#include "capi/drive_evolution.hpp"

#include <string>
#include <utility>
#include <vector>

#include "capi/drive_callback_source.hpp"
#include "capi/registered_model.hpp"
#include "capi/result_builders.hpp"
#include "capi/solver_request.hpp"
#include "core/overloaded.hpp"
#include "core/quoted_text.hpp"
#include "dynamics/runge_kutta.hpp"
#include "error/talvo_error.hpp"
#include "interop/driven_generator.hpp"
#include "operator/quantum_operator.hpp"

namespace talvo::capi {
namespace {

std::vector<std::string> operator_component_names(const PackedOperatorModel& model) {
  std::vector<std::string> names;
  if (const QuantumOperator* components = model.components()) {
    names.reserve(components->components().size());
    for (const QuantumComponent& c : components->components()) names.push_back(c.name);
  }
  return names;
}

// The component names a drive must follow, in the model's order.
std::vector<std::string> component_names(const RegisteredModel& model) {
  return std::visit(Overloaded{
                        [](const PackedOperatorModel& m) { return operator_component_names(m); },
                        [](const auto& m) -> std::vector<std::string> {
                          if constexpr (requires { m.inner; }) {
                            return operator_component_names(m.inner);
                          } else {
                            std::vector<std::string> names;
                            names.reserve(m.components().size());
                            for (const auto& c : m.components()) names.push_back(c.name);
                            return names;
                          }
                        },
                    },
                    model.value());
}

std::string no_components_remedy() {
  return "the driven evolution writes the coefficients of the model's named components, and this model has "
         "none: create it with \"components\" (in create_model [{\"name\": \"h\", \"terms\": [...]}], in "
         "create_operator_model [{\"name\": \"h\", \"operator\": {...}}]), put the terms to drive there "
         "(terms outside them stay fixed) and list the names in component_names";
}

}  // namespace

void judge_drive_components(const RegisteredModel& model, const std::vector<std::string>& names) {
  const std::vector<std::string> expected = component_names(model);
  if (expected != names) {
    throw TalvoError::invalid_options("drive component order mismatch: expected " + quoted_list(expected) +
                                      ", received " + quoted_list(names));
  }
}

void judge_drive_components_present(const RegisteredModel& model) {
  if (!component_names(model).empty()) return;
  with_remedy_on(ErrorKind::InvalidOptions, no_components_remedy, [&] {
    const bool term_model = std::holds_alternative<EdModel<PackedBasis>>(model.value()) ||
                            std::holds_alternative<EdModel<WidePackedBasis>>(model.value());
    if (term_model) QuantumOperator::require_components(0);
    DrivenGenerator::require_components(0);
  });
}

TrajectoryResult execute_drive_evolution(const DriveEvolutionRequest& request, talvo_drive_callback drive,
                                         void* user_data) {
  const std::shared_ptr<const RegisteredModel> model = registered_model(request.handle);
  judge_drive_components(*model, request.component_names);

  // The controls and the start time are judged before the states are copied
  // or the operator built.
  judge_evolution_controls(request.evolution);
  solve::validate_initial_time(request.evolution.times, request.initial_time);
  // An empty batch: its trajectory holds the times and no state, and the
  // drive is not called (the plan judged the model's components).
  if (request.vectors.size() == 0) return empty_trajectory(model->dimension(), request.evolution.times);
  std::vector<std::vector<Complex>> vectors;
  vectors.reserve(request.vectors.size());
  for (std::size_t i = 0; i < request.vectors.size(); ++i) {
    const auto v = request.vectors.vector(i);
    vectors.emplace_back(v.begin(), v.end());
  }
  const EvolutionRequest& controls = request.evolution;
  EvolutionOptions options;
  options.times = controls.times;
  options.dimension = controls.krylov_dimension;
  options.tolerance = controls.tolerance;
  options.max_substeps = controls.max_substeps;
  options.krylov = true;
  // Imaginary time answers normalised states; real time integrates the
  // equation as given, a non-Hermitian generator included.
  options.keep_norm = controls.imaginary_time;
  const Complex scale = controls.imaginary_time ? Complex(0.0, -1.0) : Complex(1.0, 0.0);
  const CoefficientSource source = drive_callback_source(drive, user_data);
  const double t0 = request.initial_time;

  // The route's refusals name what to change (the step budget of an
  // output interval, the tolerance, the times).
  const auto evolve = [&] {
    return std::visit(
        [&](const auto& m) {
          if constexpr (requires { m.inner; }) {
            return m.inner.evolve_time_dependent_batch_scaled(vectors, options, source, t0, scale);
          } else {
            return m.evolve_time_dependent_batch_scaled(vectors, options, source, t0, scale);
          }
        },
        model->value());
  };
  // The drive writes coefficients of named components: the refusal of a
  // model without any (in the words of its kind) says how to give them.
  StateBatchTrajectory trajectory =
      component_names(*model).empty() ? with_remedy_on(ErrorKind::InvalidOptions, no_components_remedy, evolve)
                                      : evolve();

  TrajectoryResult result;
  result.dimension = model->dimension();
  result.times = std::move(trajectory.times);
  result.states.reserve(trajectory.states.size());
  for (const auto& at_time : trajectory.states) {
    json::ComplexBatch batch;
    for (const auto& v : at_time) batch.push_back(v);
    result.states.push_back(std::move(batch));
  }
  return result;
}

}  // namespace talvo::capi
