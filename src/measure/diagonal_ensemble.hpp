#pragma once

// Diagonal ensembles: the weights of an initial state on the eigenstates of a
// Hamiltonian, their energy moments and entropies, the long-time value and
// fluctuations of an observable, and the diagonal density matrix.
// Eigenvector j belongs to energy j; eigenvectors are used as supplied (the
// command checks them with require_orthonormal_eigenvectors).

#include <optional>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "operator/linear_operator.hpp"

namespace talvo {

struct DiagonalEnsembleSummary {
  std::vector<double> probabilities;
  double mean_energy = 0.0;
  double energy_variance = 0.0;
  double von_neumann_entropy = 0.0;
};

struct DiagonalEnsembleColumn {
  std::vector<double> probabilities;
  double mean_energy = 0.0;
  double energy_variance = 0.0;
  double von_neumann_entropy = 0.0;
  double diagonal_entropy = 0.0;
  // Present exactly when an observable was analysed.
  std::optional<double> observable;
  std::optional<double> temporal_fluctuation;
  std::optional<double> quantum_fluctuation;
};

namespace measure {

using Eigenvectors = std::vector<std::vector<Complex>>;

// Normalises the weights by their sum (InvalidOptions "eigenvectors have no
// finite overlap with the initial state" unless finite and above 2^-52) and
// summarises them.
DiagonalEnsembleSummary summarize_diagonal_probabilities(std::span<const double> energies,
                                                         std::vector<double> weights);

// InvalidOptions "diagonal probabilities must be finite, nonnegative, and
// match the spectrum" unless the lengths agree and every entry is finite and
// nonnegative. The column is brought to order-one size before it is summed.
DiagonalEnsembleSummary diagonal_ensemble_from_probabilities(std::span<const double> energies,
                                                             std::span<const double> probabilities);

// Weights |<v_j|psi>|^2 / |psi|^2; fewer eigenvectors than the dimension give
// the distribution over the captured weight. The state is brought to
// order-one size first (see unit_scale.hpp), so only a zero or non-finite
// state is refused for its norm.
DiagonalEnsembleSummary diagonal_ensemble(std::span<const double> energies, const Eigenvectors& eigenvectors,
                                          std::span<const Complex> state);

// Weights <v_j|rho|v_j> / Tr rho of a row-major density, brought to order-one
// size first like a state. The real trace t
// must be positive and finite; |Im t| and every |Im <v_j|rho|v_j>| may be at
// most 1e-10 t and Re <v_j|rho|v_j> no lower than -1e-10 t, so a density and
// any positive multiple of it give the same weights.
DiagonalEnsembleSummary diagonal_ensemble_density(std::span<const double> energies,
                                                  const Eigenvectors& eigenvectors,
                                                  std::span<const Complex> density);

// sum_j p_j v_j v_j^H, row-major, probabilities used as given.
std::vector<Complex> diagonal_density_matrix(const Eigenvectors& eigenvectors,
                                             std::span<const double> probabilities);

// Shannon entropy for alpha within 2^-52 of 1, else the Renyi entropy of
// order alpha, both of the weights above the rounding floor (see
// weight_entropy.hpp); InvalidOptions "Renyi probability moment is not
// positive and finite" when no weight is above it.
double distribution_entropy(std::span<const double> probabilities, double alpha);

// InvalidOptions "diagonal-ensemble eigenvectors must be orthonormal within
// 1e-8: ..." when some |<v_j|v_k> - delta_jk| exceeds 1e-8, naming the pair.
// Vectors of unequal lengths are left to the shape checks. Costs O(k^2 n)
// for k vectors of length n.
void require_orthonormal_eigenvectors(const Eigenvectors& eigenvectors);

// DimensionMismatch "diagonal-ensemble observable and eigensystem do not
// match" unless the observable is `dimension` x `dimension`: the check of
// the analysis, for callers that judge the shape before the observable is
// built.
void require_observable_shape(Shape observable, std::uint64_t dimension);

// One analysed column per probability column, or the first error. The
// spectrum must be finite and nondegenerate (no two levels within 1e-12 x
// max(1, |E|)); the observable, when given, is an n x n map applied once per
// eigenvector and must be Hermitian in the eigenbasis: InvalidOptions
// "diagonal-ensemble observable must be Hermitian" when a pair <m|O|j>,
// conj(<j|O|m>) (the diagonal included) differs by more than 1e-9 times the
// largest |<m|O|j>|, so an observable and any nonzero multiple of it pass or
// fail together. Its value and fluctuations are computed in units of that
// largest element and hold at every finite scale.
std::vector<DiagonalEnsembleColumn> analyze_diagonal_ensemble(std::span<const double> energies,
                                                              const Eigenvectors& eigenvectors,
                                                              std::span<const std::vector<double>> columns,
                                                              double alpha, const LinearOperator* observable);

}  // namespace measure
}  // namespace talvo
