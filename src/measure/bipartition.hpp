#pragma once

// Bipartitions of a tensor-product space and the exchange phases of
// fermion-like sites.
//
// A space is given by its local dimensions d[0..N); a full index is
// F = sum_k x[k] * d[0] * ... * d[k-1], site 0 the least significant digit.
// The retained sites, in the caller's order, form subsystem A with index
// a(F) (first listed site least significant); the other sites, ascending,
// form the environment B with index b(F).

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/complex.hpp"

namespace talvo {

// Binary sites whose exchange carries `phase` (-1 for fermions).
struct NoncommutingGroup {
  // InvalidOptions "a noncommuting exchange phase must be finite and have unit
  // magnitude" unless both parts are finite and |phase| is within 1e-12 of 1.
  // The sites are checked where the group is used.
  NoncommutingGroup(std::vector<std::uint64_t> sites, Complex phase);

  std::vector<std::uint64_t> sites;
  Complex phase;
  // How the group's sites read as orbitals. By default their Jordan–Wigner
  // order is ascending site order and a digit of 1 is an occupied orbital.
  // With `listed_order` the order is that of `sites` as listed; the sites in
  // `empty_at_one` read a digit of 1 as the empty orbital (and 0 as the
  // occupied one), as the positions of a reversed fermion basis do.
  bool listed_order = false;
  std::vector<std::uint64_t> empty_at_one;
};

// a(F) and b(F) for every full index F, with the three dimensions.
struct SubsystemIndexMap {
  std::vector<std::uint64_t> retained_index;
  std::vector<std::uint64_t> environment_index;
  std::uint64_t full_dimension = 0;
  std::uint64_t retained_dimension = 0;
  std::uint64_t environment_dimension = 0;
};

namespace measure {

// Errors, in this order: InvalidOptions "local dimensions must be a nonempty
// list of positive values"; SiteOutOfRange (site, N) for a retained site;
// InvalidOptions "retained subsystem sites must be unique"; DimensionMismatch
// "Hilbert-space size overflow".
SubsystemIndexMap subsystem_index_map(std::span<const std::uint64_t> local_dimensions,
                                      std::span<const std::uint64_t> retained_sites);

// (retained dimension, environment dimension) with the checks of
// `subsystem_index_map`, without building the index tables.
std::pair<std::uint64_t, std::uint64_t> subsystem_dimensions(std::span<const std::uint64_t> local_dimensions,
                                                             std::span<const std::uint64_t> retained_sites);

// The checks of the groups over a layout (those of the exchange phases
// below), without any phase.
void check_noncommuting_groups(std::span<const std::uint64_t> local_dimensions,
                               std::span<const std::uint64_t> retained_sites,
                               std::span<const NoncommutingGroup> groups);

// For every full index, the phase that reordering the occupied sites of each
// group from its Jordan–Wigner order (ascending sites, or as listed) into the
// canonical order (the group's environment sites in that order, then its
// retained sites as `retained_sites` lists them) produces: the product over
// groups of phase^(number of inverted occupied pairs).
std::vector<Complex> noncommuting_subsystem_exchange_phases(std::span<const std::uint64_t> local_dimensions,
                                                            std::span<const std::uint64_t> retained_sites,
                                                            std::span<const NoncommutingGroup> groups);

// psi[F] *= phase(F). DimensionMismatch "state length does not match the
// noncommuting subsystem layout" after the checks of the phases; the state is
// unchanged on failure.
void apply_noncommuting_subsystem_exchange_phases(std::span<Complex> state,
                                                  std::span<const std::uint64_t> local_dimensions,
                                                  std::span<const std::uint64_t> retained_sites,
                                                  std::span<const NoncommutingGroup> groups);

// rho <- D rho D^H with D = diag(phase). DimensionMismatch "density matrix
// does not match the noncommuting subsystem layout" after the checks of the
// phases; the density is unchanged on failure.
void apply_noncommuting_subsystem_exchange_phases_density(std::span<Complex> density,
                                                          std::span<const std::uint64_t> local_dimensions,
                                                          std::span<const std::uint64_t> retained_sites,
                                                          std::span<const NoncommutingGroup> groups);

}  // namespace measure
}  // namespace talvo
