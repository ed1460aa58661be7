#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "basis/packed_basis.hpp"
#include "basis/wide_packed_basis.hpp"
#include "interop/operator_action.hpp"
#include "interop/operator_cache.hpp"
#include "interop/packed_operator_model.hpp"
#include "interop/packed_term_component.hpp"
#include "operator/basis_projector.hpp"
#include "operator/column_sample.hpp"
#include "operator/operator.hpp"
#include "operator/operator_terms.hpp"
#include "solve/eigsh_options.hpp"

namespace talvo {

// One transition that a term produces from a ket: the produced (unreduced)
// state, the ket, and the amplitude times the coupling coefficient.
template <typename State>
struct BraKetTransition {
  State bra;
  State ket;
  Complex value;

  bool operator==(const BraKetTransition&) const = default;
};

// The term model: a basis, fixed terms, named components, three build checks
// and an optional site permutation, with two caches of built operators (the
// fixed operator and the fixed operator with its components, one per storage
// format). Exists over PackedBasis and WidePackedBasis.
//
// Configuration takes the model by value (`std::move(model).with_...`) and
// gives each changed cache a fresh object; a configured model is shared
// read-only and its caches may be filled by concurrent calls. A model is
// never copied, so two models never share a cache.
template <typename Basis>
class EdModel {
 public:
  using State = typename Basis::StateType;

  // No components, no permutation, all three checks on, empty caches.
  EdModel(Basis basis, std::vector<OperatorSpec> terms);

  EdModel(const EdModel&) = delete;
  EdModel& operator=(const EdModel&) = delete;
  EdModel(EdModel&&) noexcept = default;
  EdModel& operator=(EdModel&&) noexcept = default;

  // Stores the checks and replaces both caches, also when nothing changed.
  EdModel with_checks(bool hermiticity, bool particle_conservation, bool symmetry_compatibility) &&;
  // Validates and replaces the components and the family cache; the fixed
  // operator cache stays. Terms are taken as given (not permuted).
  EdModel with_components(std::vector<PackedTermComponent> components) &&;
  // Rewrites every term through p and stores p (composed after a stored
  // permutation q as p[q[i]]); replaces both caches.
  EdModel with_site_permutation(std::span<const std::uint64_t> permutation) &&;

  const Basis& basis() const noexcept { return basis_; }
  const std::vector<OperatorSpec>& terms() const noexcept { return terms_; }
  const std::vector<PackedTermComponent>& components() const noexcept { return components_; }
  const std::optional<std::vector<std::uint64_t>>& site_permutation() const noexcept {
    return site_permutation_;
  }
  bool hermiticity() const noexcept { return hermiticity_; }
  bool particle_conservation() const noexcept { return particle_conservation_; }
  bool symmetry_compatibility() const noexcept { return symmetry_compatibility_; }
  // The formats held by each cache, in format order.
  std::vector<MatrixFormat> materialized_formats() const { return materialized_cache_->formats(); }
  std::vector<MatrixFormat> family_formats() const { return parameterized_cache_->formats(); }

  // Request terms rewritten through the stored permutation (unchanged
  // without one), each coupling's sites and letters judged on the basis
  // (refuse_terms_off_lattice, `builtin_letters` for a build with the
  // particle-conservation check) before any state is walked.
  std::vector<OperatorSpec> prepare_terms(std::vector<OperatorSpec> terms, bool builtin_letters = false) const;
  // The same judgement of the model's own terms and components, with the
  // model's particle-conservation check.
  void refuse_own_terms_off_lattice() const;

  // The fixed-term operator in `format`, built at most once and shared.
  std::shared_ptr<const Operator> materialized(MatrixFormat format) const;
  // The fixed operator (shared with `materialized`) with every component
  // built in `format`, built at most once and shared. A model without
  // components fails with the QuantumOperator error once the fixed operator
  // is cached.
  std::shared_ptr<const PackedOperatorModel> operator_family(MatrixFormat format) const;
  // The caller's own operator model in `format` (immutable, so it shares the
  // cached storage).
  PackedOperatorModel operator_model(MatrixFormat format) const;
  // An operator built from request terms with the caller's checks; no cache
  // is touched.
  Operator assemble_terms(std::vector<OperatorSpec> terms, bool hermiticity, bool particle_conservation,
                          bool symmetry_compatibility, MatrixFormat format) const;

  // A sample of the columns of the matrix of `terms` (as this model holds
  // them, permuted) on its basis, for judging a build before it runs
  // (OperatorBuilder::sample).
  ColumnSample sample_terms(const std::vector<OperatorSpec>& terms, std::uint64_t count = 64) const;
  // The distinct diagonals of the matrix of `terms` on the basis, from a
  // walk of every column (nothing where the basis calls host code).
  std::optional<std::uint64_t> diagonals_of_terms(const std::vector<OperatorSpec>& terms) const;

  // The checks of a build that need no matrix (particle sector, symmetry
  // compatibility) on the fixed terms and on every component, with the
  // errors a build would give; for models that must refuse a broken sum at
  // creation rather than at first use. Bases that call host code are left
  // to their builds.
  void verify_terms() const;

  // Operator actions. With components the cached family of the action's
  // format resolves the parameters; without, the parameters must be empty
  // and the cached fixed operator acts.
  Operator materialize_with(const OperatorParameters& parameters, MatrixFormat format) const;
  std::vector<std::vector<Complex>> apply_batch_with(const OperatorParameters& parameters,
                                                     const std::vector<std::vector<Complex>>& batch,
                                                     OperatorAction action) const;
  Eigensystem eigh_with(const OperatorParameters& parameters, bool want_vectors) const;
  Eigensystem eigsh_with_optional_initial(const OperatorParameters& parameters, MatrixFormat format,
                                          const EigshOptions& options,
                                          std::optional<std::span<const Complex>> initial) const;
  Eigensystem eigsh_with_initial(
      MatrixFormat format, const EigshOptions& options,
      std::span<const Complex> initial) const requires std::same_as<Basis, PackedBasis>;
  StateBatchTrajectory evolve_batch_with(const OperatorParameters& parameters,
                                         std::span<const std::vector<Complex>> batch,
                                         EvolutionOptions options) const;
  // Always through the matrix_free family, so a model without components
  // fails while building it.
  StateBatchTrajectory evolve_time_dependent_batch_scaled(std::span<const std::vector<Complex>> initial,
                                                          EvolutionOptions options, CoefficientSource source,
                                                          double t0, Complex scale) const;

  // Basis queries.
  std::vector<State> states() const;
  std::vector<std::optional<ReductionImage<State>>> reduction_images(std::span<const State> states) const;
  // One list per ket, in ket order: every term and coupling (in order)
  // applied to the ket, values of modulus at most 2^-52 dropped.
  std::vector<std::vector<BraKetTransition<State>>> bra_ket_terms(std::vector<OperatorSpec> terms,
                                                                  std::span<const State> kets) const;

  // Cross-basis operations. Carrying terms between two models needs the
  // same site permutation in both (or none); a projector or embedding
  // depends on the two bases only, whatever their permutations.
  bool same_site_permutation(const EdModel& other) const noexcept;
  BasisProjector embedding_to(const EdModel& parent) const;
  BasisProjector projector_to(const EdModel& parent) const;
  // The refusals of carrying terms from this model's basis to the target's
  // that the two models decide (site permutations, lattices, callback
  // registrations), in the order the carrying meets them.
  void require_cross_basis(const EdModel& target) const;
  // Pushes each vector (lifted first by the source projector, projected
  // last by the target projector, when given) through the terms from this
  // basis to the target's, without forming a matrix.
  std::vector<std::vector<Complex>> apply_terms_between_subspaces_batch(
      const BasisProjector* source_projector, const EdModel& target, const BasisProjector* target_projector,
      std::vector<OperatorSpec> terms, const std::vector<std::vector<Complex>>& batch) const;
  // The state vector (or row-major density matrix) in the full
  // tensor-product index space of dimension D, each packed state standing
  // at its own value.
  std::vector<Complex> scatter_state_vector(std::span<const Complex> vector, std::uint64_t dimension)
      const requires std::same_as<Basis, PackedBasis>;
  std::vector<Complex> scatter_density(std::span<const Complex> density, std::uint64_t dimension)
      const requires std::same_as<Basis, PackedBasis>;

 private:
  // The error for parameters given to a model without components.
  void require_no_parameters(const OperatorParameters& parameters) const;
  // `component`: the name of the model component the terms are, if any.
  Operator build(std::vector<OperatorSpec> terms, bool hermiticity, bool particle_conservation,
                 bool symmetry_compatibility, MatrixFormat format, std::string component = {}) const;
  void require_same_site_permutation(const EdModel& other) const;
  std::vector<std::uint64_t> tensor_indices(
      std::uint64_t dimension) const requires std::same_as<Basis, PackedBasis>;

  Basis basis_;
  std::vector<OperatorSpec> terms_;
  std::vector<PackedTermComponent> components_;
  std::optional<std::vector<std::uint64_t>> site_permutation_;
  std::shared_ptr<OperatorCache<Operator>> materialized_cache_;
  std::shared_ptr<OperatorCache<PackedOperatorModel>> parameterized_cache_;
  bool hermiticity_ = true;
  bool particle_conservation_ = true;
  bool symmetry_compatibility_ = true;
};

extern template class EdModel<PackedBasis>;
extern template class EdModel<WidePackedBasis>;

}  // namespace talvo
