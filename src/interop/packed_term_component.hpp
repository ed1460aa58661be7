#pragma once

#include <optional>
#include <string>
#include <vector>

#include "operator/operator_terms.hpp"

namespace talvo {

// One named component of a term model: its terms, built on the model's
// basis, and the coefficient used when a parameter map does not name it.
struct PackedTermComponent {
  std::string name;
  std::vector<OperatorSpec> terms;
  std::optional<Complex> default_coefficient;
};

}  // namespace talvo
