#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "interop/packed_term_component.hpp"
#include "operator/operator_terms.hpp"

namespace talvo::interop {

// Names nonempty and unique, defaults finite, checked component by component
// in order: InvalidOptions "component names must be nonempty and unique" or
// "component defaults must be finite" for the first component that fails.
void validate_term_components(std::span<const PackedTermComponent> components);

// Every entry below the length (SiteOutOfRange for the first that is not,
// naming the lattice's site count when it is given), then all entries
// distinct (InvalidOptions "site permutation must be bijective").
void validate_site_permutation(std::span<const std::uint64_t> permutation,
                               std::optional<std::uint64_t> lattice_sites);

}  // namespace talvo::interop
