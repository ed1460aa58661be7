#pragma once

// Evolution of a registered model whose component coefficients the host
// computes at every time the integrator asks for the generator.

#include <string>
#include <vector>

#include "capi/command_result.hpp"
#include "capi/export_requests.hpp"
#include "talvo/talvo.h"

namespace talvo::capi {

struct RegisteredModel;

// InvalidOptions "drive component order mismatch: expected [...], received
// [...]" unless `names` are the model's component names in its order.
void judge_drive_components(const RegisteredModel& model, const std::vector<std::string>& names);

// The refusal of driving a model without components, with the text its
// route gives (a term model's operator family, others' generator) and the
// advice of how to give it components, before any operator is built.
void judge_drive_components_present(const RegisteredModel& model);

// Looks the model up, checks that the request names the model's components
// in the model's order, and evolves every vector from `initial_time` through
// the output times under dψ/dt = -i H(t) ψ, or -H(t) ψ in imaginary time,
// with H(t) = F + Σ c_k(t) O_k and c(t) from `drive` (called on this thread,
// with `user_data` handed back unchanged).
TrajectoryResult execute_drive_evolution(const DriveEvolutionRequest& request, talvo_drive_callback drive,
                                         void* user_data);

}  // namespace talvo::capi
