#pragma once

// Eigen-solves and time evolution of a model: the shared handlers of the
// one-shot ("eigh", "eigsh") and registered ("eigh_model", "eigsh_model",
// "evolve_model") commands.

#include "capi/command_result.hpp"
#include "capi/model_view.hpp"
#include "capi/solver_request.hpp"
#include "capi/term_requests.hpp"

namespace talvo::capi {

// Every eigenpair of the model's "dense" operator.
EigensystemResult command_eigh(const ModelView& model, const ParameterMap& parameters, bool eigenvectors);

// Selected eigenpairs of the operator in `format`; the request's start
// vector, when given, is passed even when empty.
EigensystemResult command_eigsh(const ModelView& model, const ParameterMap& parameters, StorageFormat format,
                                const SolverRequest& solver);

// Real-time evolution of every vector to every output time, on the Krylov
// route; imaginary time is refused before anything else is looked at.
// Those first refusals alone: imaginary time, then the controls
// (judge_evolution_controls). An empty batch answers the times with no
// states, and nothing is built.
void judge_static_evolution(const EvolutionRequest& evolution);

TrajectoryResult command_evolve_model(const ModelView& model, const json::ComplexBatch& vectors,
                                      const EvolutionRequest& evolution, const ParameterMap& parameters);

}  // namespace talvo::capi
