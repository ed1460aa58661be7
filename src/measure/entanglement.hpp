#pragma once

// Partial traces, density and entanglement spectra and entropies of a
// bipartition (see bipartition.hpp for the index conventions). Reduced
// density matrices are row-major, indexed by retained indices; spectra are
// ascending in IEEE total order. Nothing the caller owns is modified.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "measure/bipartition.hpp"

namespace talvo::measure {

// rho_A = M M^H / |psi|^2 of the retained x environment matrix M of psi.
// Errors after those of the index map: DimensionMismatch "state length does
// not match the product of local dimensions"; InvalidOptions "state must have
// positive finite norm".
std::vector<Complex> partial_trace_subsystem(std::span<const Complex> state,
                                             std::span<const std::uint64_t> local_dimensions,
                                             std::span<const std::uint64_t> retained_sites);

// The real trace t of the n x n density, after the tests that
// partial_trace_density_subsystem makes (a positive real trace, Hermitian
// within 1e-10 t), with its texts.
double require_density_trace(std::span<const Complex> density, std::uint64_t n);

// Tr_B rho / Tr rho. Errors after those of the index map: DimensionMismatch
// "density shape does not match the product of local dimensions";
// InvalidOptions "density matrix must have a positive real trace", "density
// matrix must be Hermitian". Both tests are relative to the real trace t
// (|Im t| and every |rho_ij - conj(rho_ji)| at most 1e-10 t), so a density
// and any positive multiple of it pass or fail together.
std::vector<Complex> partial_trace_density_subsystem(std::span<const Complex> density,
                                                     std::span<const std::uint64_t> local_dimensions,
                                                     std::span<const std::uint64_t> retained_sites);

// The singular values of a Hermitian, positive semidefinite n x n matrix
// (its eigenvalues), ascending, after tests of shape, finiteness,
// Hermiticity and positivity.
std::vector<double> density_matrix_spectrum(std::vector<Complex> density, std::uint64_t n);

// The spectrum of the retained sites' reduced density matrix of psi.
std::vector<double> entanglement_spectrum_subsystem(std::span<const Complex> state,
                                                    std::span<const std::uint64_t> local_dimensions,
                                                    std::span<const std::uint64_t> retained_sites);

// The Schmidt spectrum of the cut after the exchange phases of the groups
// for this cut (environment ascending, then the retained sites as listed):
// the spectrum of the retained sites' reduced density matrix of the phased
// state, computed on the smaller side (the retained sites sorted, or the
// environment); its length is the smaller side's dimension.
std::vector<double> canonical_schmidt_spectrum_subsystem_with_exchange_phases(
    std::span<const Complex> state, std::span<const std::uint64_t> local_dimensions,
    std::span<const std::uint64_t> retained_sites, std::span<const NoncommutingGroup> groups);

// Von Neumann entropy (no order) or Renyi entropy of the given order (positive,
// finite and not within 1e-12 of 1), of the weights above the rounding floor
// (see weight_entropy.hpp; `rounding_count` weights, the spectrum's length
// when not given); 0 when no weight is above it. Any other order is refused:
// InvalidOptions "Renyi order must be positive, finite, and different from
// one", for an order of 1 followed by the advice to leave `renyi_order` out.
double entropy_from_spectrum(std::span<const double> spectrum, std::optional<double> order,
                             std::size_t rounding_count);
double entropy_from_spectrum(std::span<const double> spectrum, std::optional<double> order);

}  // namespace talvo::measure
