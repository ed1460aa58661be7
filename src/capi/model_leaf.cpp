#include "capi/model_leaf.hpp"

#include "capi/registry.hpp"

namespace talvo::capi {

Operator model_leaf_operator(std::string_view handle, const ParameterMap& parameters, MatrixFormat format) {
  const auto model = model_registry().lookup(handle);
  (void)parameters;
  (void)format;
  throw TalvoError::internal_state("registered models cannot be materialised yet");
}

}  // namespace talvo::capi
