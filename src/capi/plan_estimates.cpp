#include "capi/plan_estimates.hpp"

namespace talvo::capi {

void plan_operator(CommandPlan& /*plan*/, std::uint64_t /*rows*/, std::uint64_t /*columns*/,
                   std::uint64_t /*entries*/, StorageFormat /*format*/) {}

void plan_partial_solve(CommandPlan& /*plan*/, std::uint64_t /*dimension*/, const SolverRequest& /*solver*/) {}

void plan_dense_solve(CommandPlan& /*plan*/, std::uint64_t /*dimension*/, bool /*eigenvectors*/) {}

void plan_vectors(CommandPlan& /*plan*/, const char* /*what*/, std::uint64_t /*count*/, std::uint64_t /*length*/,
                  bool /*answered*/) {}

}  // namespace talvo::capi
