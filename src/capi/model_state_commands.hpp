#pragma once

// Single basis states of a registered model: the transitions that request
// terms produce from given kets, and how the model's basis represents given
// states.

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"

namespace talvo::capi {

// Lattice models list every unreduced transition of each ket; sector models
// list the nonzero entries of a label ket's column of the terms' compressed
// matrix, labelled by the label states.
TransitionsResult bra_ket_terms_model(command::BraKetTermsModel request);

// Lattice models answer each state's reduction image in their basis; sector
// models answer their label states as themselves. No period product.
ReductionsResult reduce_states_model(command::ReduceStatesModel request);

}  // namespace talvo::capi
