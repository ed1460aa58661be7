/*
 * Checks component descriptions and site permutations, throwing at the first fault and otherwise
 * leaving no trace.
 */
#include "interop/model_validation.hpp"

#include <string_view>
#include <unordered_set>

#include "core/complex.hpp"
#include "error/talvo_error.hpp"

namespace talvo::interop {

void validate_term_components(std::span<const PackedTermComponent> components) {
  // Holds views of the names, not copies, so the components must stay in place during the loop.
  std::unordered_set<std::string_view> seen;
  seen.reserve(components.size());
  for (const PackedTermComponent& c : components) {
    // insert reports false for a repeat: names a, b, a fail at the third.
    if (c.name.empty() || !seen.insert(c.name).second) {
      throw TalvoError::invalid_options("component names must be nonempty and unique");
    }
    if (c.default_coefficient && !finite(*c.default_coefficient)) {
      throw TalvoError::invalid_options("component defaults must be finite");
    }
  }
}

void validate_site_permutation(std::span<const std::uint64_t> permutation,
                               std::optional<std::uint64_t> lattice_sites) {
  check_site_permutation(permutation, lattice_sites);
}

}  // namespace talvo::interop
