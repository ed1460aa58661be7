#include <utility>

#include "dynamics/evolve_batch.hpp"
#include "dynamics/runge_kutta.hpp"
#include "interop/packed_operator_model.hpp"

namespace talvo {

StateBatchTrajectory PackedOperatorModel::evolve_batch(const OperatorParameters& parameters,
                                                       std::span<const std::vector<Complex>> vectors,
                                                       EvolutionOptions options) const {
  // The Hermitian test comes before the solver's own checks, so the Krylov
  // route refuses a non-Hermitian model even for an empty batch.
  const Operator op = options.krylov ? hermitian_operator(parameters, MatrixFormat::MatrixFree)
                                     : materialize(parameters, MatrixFormat::MatrixFree);
  return solve::evolve_batch(op, vectors, std::move(options));
}

StateBatchTrajectory PackedOperatorModel::evolve_time_dependent_batch_scaled(
    std::span<const std::vector<Complex>> initial, EvolutionOptions options, CoefficientSource source,
    double t0, Complex scale) const {
  const TimeOperator generator = time_operator_scaled(std::move(source), scale);
  return solve::evolve_time_dependent_batch_from(generator, initial, std::move(options), t0);
}

}  // namespace talvo
