#pragma once

// Finite-temperature Lanczos observables: operators projected into the
// Lanczos basis of a decomposition, and their contraction with the Ritz
// pairs and Boltzmann factors at a list of inverse temperatures, by the
// finite-temperature ("ftlm") or the low-temperature ("ltlm") method.

#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/complex.hpp"
#include "solve/lanczos_ritz.hpp"

namespace talvo::solve {

struct ProjectedThermalObservable {
  std::string name;
  // "ftlm": m values <q_a, O q_0>; "ltlm": m * m values, <q_a, O q_r> at
  // r * m + a.
  std::vector<Complex> values;
};

struct ThermalLanczosContraction {
  std::vector<double> inverse_temperatures;
  // The contraction of the identity, one value per inverse temperature.
  std::vector<double> identity;
  // One value per inverse temperature for each observable, not divided by
  // the identity. The order of the names is unspecified.
  std::unordered_map<std::string, std::vector<Complex>> values;
};

// The tests of `thermal_observable_contraction` that its inputs' counts
// decide, in its order (the square finite Ritz eigensystem, `observables`
// and the inverse temperatures nonempty and finite, the "ltlm" size):
// answers the number of values each observable's projection holds.
std::uint64_t require_thermal_contraction_inputs(bool ltlm, std::span<const double> eigenvalues,
                                                std::span<const std::vector<double>> eigenvectors,
                                                std::size_t observables,
                                                std::span<const double> inverse_temperatures);

// The contraction's test of one observable: a nonempty name not in `seen`
// (added to it) and, unless `values` is null (a projection the engine makes
// of that size), `size` finite values; DimensionMismatch "thermal
// observables require unique names and matching finite projections".
void require_thermal_projection(std::unordered_set<std::string>& seen, const std::string& name,
                                const std::vector<Complex>* values, std::uint64_t size);

// Contracts the projections with the Ritz pairs (eigenvectors[k] belongs to
// eigenvalues[k]) at every inverse temperature; the eigenvalues enter the
// Boltzmann factors unshifted. "ltlm" drops, at each inverse temperature
// beta, the Ritz states whose Boltzmann factor relative to the largest one
// (that of the lowest Ritz value for beta >= 0, of the highest for beta < 0)
// times the largest overlap with q_0 is below 2^-52: the truncation does not
// depend on the energy origin, and the value at one beta not on the other
// inverse temperatures listed. Errors in this order: DimensionMismatch
// "thermal Lanczos contraction requires a finite square Ritz eigensystem";
// InvalidOptions "thermal observables and inverse temperatures must be
// nonempty and valid"; DimensionMismatch "Lanczos dimension overflows";
// DimensionMismatch "thermal observables require unique names and matching
// finite projections"; for "ftlm", InvalidOptions "thermal Lanczos
// contraction has no weight: ..." when every overlap with q_0 is zero; for
// "ltlm", NotConverged (0, 0) when no Ritz state is retained (every overlap
// with q_0 is zero); InvalidOptions "thermal Lanczos contraction underflowed
// at inverse temperature {beta}: ..." when the largest term of the identity,
// exp(-beta theta_k) s_k[0]^2, is below n 2^-1032 (where the ratios would
// lose digits to underflow, or be 0/0); InvalidOptions "thermal
// Lanczos contraction overflowed; shift the eigenvalues" when an identity or
// a value is not finite. Neither case is shifted away: the identity and the
// values are answered in the caller's energy origin.
ThermalLanczosContraction thermal_observable_contraction(
    bool ltlm, std::span<const double> eigenvalues, std::span<const std::vector<double>> eigenvectors,
    std::span<const ProjectedThermalObservable> observables, std::span<const double> inverse_temperatures);

}  // namespace talvo::solve
