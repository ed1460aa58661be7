#include "capi/model_leaf.hpp"

#include "capi/registered_model.hpp"

namespace talvo::capi {

Operator model_leaf_operator(std::string_view handle, const ParameterMap& parameters, MatrixFormat format) {
  // The reference is given up when the operator has been materialised.
  const std::shared_ptr<const RegisteredModel> model = registered_model(handle);
  return model->materialize(operator_parameters(parameters), format);
}

}  // namespace talvo::capi
