#include "capi/level_statistics_commands.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "capi/batch_columns.hpp"
#include "capi/operator_expression.hpp"
#include "core/hermitian.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "measure/diagonal_ensemble.hpp"
#include "measure/level_statistics.hpp"

namespace talvo::capi {
namespace {

// One probability column per initial condition, in input order.
std::vector<std::vector<double>> probability_columns(const command::AnalyzeDiagonalEnsemble& request,
                                                     const measure::Eigenvectors& eigenvectors) {
  const std::vector<double>& energies = request.eigenvalues;
  return std::visit(
      [&](const auto& in) -> std::vector<std::vector<double>> {
        using Input = std::decay_t<decltype(in)>;
        std::vector<std::vector<double>> out;
        if constexpr (std::is_same_v<Input, PureEnsembleInput>) {
          out.push_back(measure::diagonal_ensemble(energies, eigenvectors, in.values).probabilities);
        } else if constexpr (std::is_same_v<Input, PureColumnsEnsembleInput>) {
          out.reserve(in.vectors.size());
          for (std::size_t j = 0; j < in.vectors.size(); ++j) {
            out.push_back(
                measure::diagonal_ensemble(energies, eigenvectors, in.vectors.vector(j)).probabilities);
          }
        } else if constexpr (std::is_same_v<Input, DensityEnsembleInput>) {
          out.push_back(measure::diagonal_ensemble_density(energies, eigenvectors, in.values).probabilities);
        } else {
          out = in.columns;
        }
        return out;
      },
      static_cast<const DiagonalEnsembleInputRequest::variant&>(request.input));
}

// Whether every stored entry of a square operator matches the conjugate of
// its mirror entry within 1e-12 of the largest entry modulus: the entries
// are judged at the operator's own scale, so an observable and any nonzero
// multiple of it pass or fail together. The analysis repeats the test in the
// eigenbasis.
bool hermitian_at_its_scale(const Operator& o) {
  const std::vector<Triplet> entries = o.triplets();
  double scale = 0.0;
  for (const Triplet& e : entries) scale = std::max(scale, std::hypot(e.value.real(), e.value.imag()));
  return std::none_of(entries.begin(), entries.end(), [&](const Triplet& e) {
    return !hermitian_pair_within_at(e.value, o.value_at(e.col, e.row), kHermitianTolerance, scale);
  });
}

}  // namespace

CommandResult mean_level_spacing_command(const command::MeanLevelSpacing& request) {
  StatisticResult out;
  out.value = measure::mean_level_spacing(request.eigenvalues);
  return out;
}

CommandResult analyze_diagonal_ensemble_command(const command::AnalyzeDiagonalEnsemble& request) {
  const measure::Eigenvectors eigenvectors = batch_columns(request.eigenvectors);
  // Given probability columns alone never touch the eigenvectors.
  const auto& input = static_cast<const DiagonalEnsembleInputRequest::variant&>(request.input);
  if (!std::holds_alternative<ProbabilitiesEnsembleInput>(input) || request.observable ||
      request.reconstruct_density) {
    measure::require_orthonormal_eigenvectors(eigenvectors);
  }
  const std::vector<std::vector<double>> columns = probability_columns(request, eigenvectors);
  std::optional<Operator> observable;
  if (request.observable) {
    observable.emplace(evaluate_operator_expression(*request.observable));
    // A shape that does not match the eigensystem is the analysis's own
    // dimension error.
    const std::uint64_t n = request.eigenvalues.size();
    if (observable->rows() == n && observable->cols() == n && !hermitian_at_its_scale(*observable)) {
      throw TalvoError::invalid_options("diagonal-ensemble observable must be Hermitian");
    }
  }
  std::vector<DiagonalEnsembleColumn> analysed = measure::analyze_diagonal_ensemble(
      request.eigenvalues, eigenvectors, columns, request.alpha, observable ? &*observable : nullptr);

  DiagonalEnsembleResult out;
  const std::size_t count = analysed.size();
  out.probabilities.reserve(count);
  out.mean_energies.reserve(count);
  out.energy_variances.reserve(count);
  out.von_neumann_entropies.reserve(count);
  out.diagonal_entropies.reserve(count);
  if (observable) {
    out.observables.emplace().reserve(count);
    out.temporal_fluctuations.emplace().reserve(count);
    out.quantum_fluctuations.emplace().reserve(count);
  }
  for (DiagonalEnsembleColumn& c : analysed) {
    out.mean_energies.push_back(c.mean_energy);
    out.energy_variances.push_back(c.energy_variance);
    out.von_neumann_entropies.push_back(c.von_neumann_entropy);
    out.diagonal_entropies.push_back(c.diagonal_entropy);
    if (observable) {
      out.observables->push_back(c.observable.value_or(0.0));
      out.temporal_fluctuations->push_back(c.temporal_fluctuation.value_or(0.0));
      out.quantum_fluctuations->push_back(c.quantum_fluctuation.value_or(0.0));
    }
    out.probabilities.push_back(std::move(c.probabilities));
  }

  if (request.reconstruct_density) {
    // Every column's n x n matrix is held in the answer at once; the plan
    // judged that they can be.
    const std::uint64_t n = eigenvectors.size();
    ComplexBatch densities;
    densities.values.reserve(n * n * count);
    densities.offsets.reserve(count + 1);
    for (const std::vector<double>& p : out.probabilities) {
      densities.push_back(measure::diagonal_density_matrix(eigenvectors, p));
    }
    out.density_matrices = std::move(densities);
  }
  return out;
}

}  // namespace talvo::capi
