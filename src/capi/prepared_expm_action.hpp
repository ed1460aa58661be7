#pragma once

// The value kept under an "expm:<n>" handle: a model's operator at fixed
// parameters (csr) with the Taylor plan of exp(c A), chosen once. It owns
// the operator, so later changes to the model do not reach it.

#include "dynamics/expm_multiply_parallel.hpp"

namespace talvo::capi {

struct PreparedExpmAction {
  ExpmMultiplyParallel action;
};

}  // namespace talvo::capi
