/*
 * Runs the model's operator actions and basis queries: matrices, batch products, eigen-solves,
 * time evolution and the transitions that terms produce from given states. Most actions split the
 * same way: with components, the cached family resolves the parameters; without them, parameters
 * are refused first and the fixed operator acts. The eigen-solves of a model without components
 * may avoid the cache, to keep a large matrix from outliving the solve. The definitions are
 * instantiated at the end, member by member, for both basis types.
 */
#include <algorithm>

#include "core/quoted_text.hpp"
#include "core/thresholds.hpp"
#include "dynamics/evolve_batch.hpp"
#include "error/talvo_error.hpp"
#include "interop/ed_model.hpp"
#include "operator/on_the_fly_operator.hpp"
#include "solve/dense_eigensolver.hpp"
#include "solve/eigsh.hpp"

namespace talvo {

template <typename Basis>
void EdModel<Basis>::require_no_parameters(const OperatorParameters& parameters) const {
  // The null stands for a model that has no components to match the parameters against.
  refuse_unknown_parameters(parameters, nullptr);
}

template <typename Basis>
Operator EdModel<Basis>::materialize_with(const OperatorParameters& parameters, MatrixFormat format) const {
  // The family is fetched in the same format as the result, so each format asked for fills its own
  // cache entry. The fixed operator below is returned as a copy of the cached object.
  if (!components_.empty()) return operator_family(format)->materialize(parameters, format);
  require_no_parameters(parameters);
  return *materialized(format);
}

template <typename Basis>
std::vector<std::vector<Complex>> EdModel<Basis>::apply_batch_with(
    const OperatorParameters& parameters, const std::vector<std::vector<Complex>>& batch,
    OperatorAction action) const {
  // Products take the matrix_free format on both paths, so they share cache entries with the
  // evolutions below.
  if (!components_.empty())
    return operator_family(MatrixFormat::MatrixFree)->apply_batch(parameters, batch, action);
  require_no_parameters(parameters);
  return interop::apply_operator_batch(*materialized(MatrixFormat::MatrixFree), batch, action);
}

template <typename Basis>
Eigensystem EdModel<Basis>::eigh_with(const OperatorParameters& parameters, bool want_vectors) const {
  if (!components_.empty()) return operator_family(MatrixFormat::Dense)->eigh(parameters, want_vectors);
  require_no_parameters(parameters);
  // Looks without building: a dense operator that `materialized` cached earlier is reused, but a
  // miss here leaves the cache as it was.
  if (const auto cached = materialized_cache_->find(MatrixFormat::Dense))
    return solve::eigh_with_options(*cached, want_vectors);
  // A dense matrix kept for later calls would hold n^2 values between
  // them, and a repeated solve would meet less room than the first: it is
  // built for this solve alone.
  if (calls_host_code(basis_)) CacheBuildMarker::require_unmarked();
  // The lambda ends the marker with the build, so the solve runs without it.
  const Operator dense = [&] {
    CacheBuildMarker marker;
    return build(terms_, hermiticity_, particle_conservation_, symmetry_compatibility_, MatrixFormat::Dense);
  }();
  return solve::eigh_with_options(dense, want_vectors);
}

template <typename Basis>
Eigensystem EdModel<Basis>::eigsh_with_optional_initial(
    const OperatorParameters& parameters, MatrixFormat format, const EigshOptions& options,
    std::optional<std::span<const Complex>> initial) const {
  if (!components_.empty()) {
    // The shared pointer is held in a local so that the family outlives both calls below.
    const auto family = operator_family(format);
    if (initial) return family->eigsh_with_initial(parameters, format, options, *initial);
    return family->eigsh(parameters, format, options);
  }
  require_no_parameters(parameters);
  // Takes the LinearOperator interface, so the on-the-fly operator and the stored one go through
  // the same choice of start vector.
  const auto solve = [&](const LinearOperator& op) {
    if (initial) return solve::eigsh_with_initial(op, options, *initial);
    return solve::eigsh(op, options);
  };
  // "matrix_free" stores nothing when the terms' matrix can be applied on
  // the fly; the solve then holds the basis, its Krylov vectors and the
  // products' per-thread buffers of one column. A model built without the
  // Hermiticity test is tested once built, as every eigen-solve takes only
  // a Hermitian operator, so it is stored.
  if (format == MatrixFormat::MatrixFree && hermiticity_) {
    // An empty answer means that these terms cannot be applied on the fly; control then falls
    // through to the stored operator, which `materialized` builds and caches.
    if (const auto applied =
            terms_on_the_fly(basis_, terms_, particle_conservation_, symmetry_compatibility_)) {
      return solve(*applied);
    }
  }
  const auto op = materialized(format);
  // With the check on, the build has already tested the operator. With it off, the cached operator
  // is untested, so the test is repeated at each solve.
  if (!hermiticity_ && !op->is_hermitian(kHermitianTolerance)) throw TalvoError::not_hermitian();
  return solve(*op);
}

template <typename Basis>
Eigensystem EdModel<Basis>::eigsh_with_initial(
    MatrixFormat format, const EigshOptions& options,
    std::span<const Complex> initial) const requires std::same_as<Basis, PackedBasis> {
  return eigsh_with_optional_initial(OperatorParameters{}, format, options, initial);
}

template <typename Basis>
StateBatchTrajectory EdModel<Basis>::evolve_batch_with(const OperatorParameters& parameters,
                                                       std::span<const std::vector<Complex>> batch,
                                                       EvolutionOptions options) const {
  if (!components_.empty())
    return operator_family(MatrixFormat::MatrixFree)->evolve_batch(parameters, batch, std::move(options));
  require_no_parameters(parameters);
  return solve::evolve_batch(*materialized(MatrixFormat::MatrixFree), batch, std::move(options));
}

template <typename Basis>
StateBatchTrajectory EdModel<Basis>::evolve_time_dependent_batch_scaled(
    std::span<const std::vector<Complex>> initial, EvolutionOptions options, CoefficientSource source,
    double t0, Complex scale) const {
  // There is no branch for a model without components: a driven evolution needs at least one
  // coefficient to drive, and building the family raises the error.
  return operator_family(MatrixFormat::MatrixFree)
      ->evolve_time_dependent_batch_scaled(initial, std::move(options), std::move(source), t0, scale);
}

template <typename Basis>
std::vector<typename EdModel<Basis>::State> EdModel<Basis>::states() const {
  const std::uint64_t n = basis_.len();
  std::vector<State> out;
  out.reserve(n);
  // The position in the result is the basis index of the state, so callers may match it with
  // vector entries.
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(basis_.state(i));
  return out;
}

template <typename Basis>
std::vector<std::optional<ReductionImage<typename EdModel<Basis>::State>>> EdModel<Basis>::reduction_images(
    std::span<const State> states) const {
  std::vector<std::optional<ReductionImage<State>>> out;
  out.reserve(states.size());
  // States without an image keep their place as empty entries, so result i belongs to input i.
  for (const State& state : states) out.push_back(basis_.reduction_image(state));
  return out;
}

template <typename Basis>
std::vector<std::vector<BraKetTransition<typename EdModel<Basis>::State>>> EdModel<Basis>::bra_ket_terms(
    std::vector<OperatorSpec> terms, std::span<const State> kets) const {
  const std::vector<OperatorSpec> prepared = prepare_terms(std::move(terms));
  std::vector<PreparsedTerm> parsed;
  parsed.reserve(prepared.size());
  // Each term is parsed once here, as the loops below use it again for every ket and coupling.
  // `parsed` and `prepared` share the index t and must stay the same length.
  for (const OperatorSpec& term : prepared) parsed.push_back(term.preparsed());
  std::vector<std::vector<BraKetTransition<State>>> out;
  out.reserve(kets.size());
  for (const State& ket : kets) {
    std::vector<BraKetTransition<State>> transitions;
    for (std::size_t t = 0; t < prepared.size(); ++t) {
      for (const Coupling& coupling : prepared[t].couplings()) {
        basis_.visit_preparsed_local_unreduced_transitions(
            ket, parsed[t], Sites(coupling.sites), [&](const State& bra, Complex amplitude) {
              const Complex value = amplitude * coupling.coefficient;
              // The test is on the product, so a coupling of coefficient 0 leaves no entry
              // whatever its amplitude. With amplitude 1, a coefficient of 1e-16 is dropped and
              // one of 1e-15 is kept. A NaN compares false and is dropped too. Equal bras from
              // different couplings stay separate entries.
              if (std::abs(value) > kZeroTolerance) transitions.push_back({bra, ket, value});
            });
      }
    }
    // A ket that no term connects still gets its empty list, which keeps the lists aligned with
    // `kets`.
    out.push_back(std::move(transitions));
  }
  return out;
}

// Members are named one by one because the class as a whole is instantiated in another source
// file, which does not see these definitions. A new member defined here needs an entry too, or its
// callers elsewhere fail to link.
#define TALVO_ED_MODEL_ACTIONS(B)                                                                            \
  template void EdModel<B>::require_no_parameters(const OperatorParameters&) const;                          \
  template Operator EdModel<B>::materialize_with(const OperatorParameters&, MatrixFormat) const;             \
  template std::vector<std::vector<Complex>> EdModel<B>::apply_batch_with(                                   \
      const OperatorParameters&, const std::vector<std::vector<Complex>>&, OperatorAction) const;            \
  template Eigensystem EdModel<B>::eigh_with(const OperatorParameters&, bool) const;                         \
  template Eigensystem EdModel<B>::eigsh_with_optional_initial(                                              \
      const OperatorParameters&, MatrixFormat, const EigshOptions&, std::optional<std::span<const Complex>>) \
      const;                                                                                                 \
  template StateBatchTrajectory EdModel<B>::evolve_batch_with(                                               \
      const OperatorParameters&, std::span<const std::vector<Complex>>, EvolutionOptions) const;             \
  template StateBatchTrajectory EdModel<B>::evolve_time_dependent_batch_scaled(                              \
      std::span<const std::vector<Complex>>, EvolutionOptions, CoefficientSource, double, Complex) const;    \
  template std::vector<EdModel<B>::State> EdModel<B>::states() const;                                        \
  template std::vector<std::optional<ReductionImage<EdModel<B>::State>>> EdModel<B>::reduction_images(       \
      std::span<const State>) const;                                                                         \
  template std::vector<std::vector<BraKetTransition<EdModel<B>::State>>> EdModel<B>::bra_ket_terms(          \
      std::vector<OperatorSpec>, std::span<const State>) const;

// eigsh_with_initial is constrained to PackedBasis, so it stands outside the macro and is
// instantiated for that basis alone.
TALVO_ED_MODEL_ACTIONS(PackedBasis)
TALVO_ED_MODEL_ACTIONS(WidePackedBasis)
template Eigensystem EdModel<PackedBasis>::eigsh_with_initial(MatrixFormat, const EigshOptions&,
                                                              std::span<const Complex>) const;

}  // namespace talvo
