/*
 * Keeps a basis with operator terms and named components, and turns them into operators on demand.
 * The with_... methods configure the model by moving it through and replace the caches whose
 * contents a change makes stale. Later const calls reach `build` through `materialized`,
 * `operator_family` or `assemble_terms`; the first two cache their result per storage format, the
 * last does not. A stored site permutation has already been written into the model's own terms, so
 * just request terms pass through it, in `prepare_terms`.
 */
#include "interop/ed_model.hpp"

#include <utility>

#include "error/talvo_error.hpp"
#include "interop/model_validation.hpp"
#include "operator/operator_builder.hpp"
#include "operator/tensor_sector_shift.hpp"
#include "operator/term_reach.hpp"

namespace talvo {

namespace {

// The photon basis behind a basis (through reversed views), or null.
const PackedPhotonBasis* photon_behind(const PackedBasis& basis) noexcept {
  // Reversed views can nest, so the walk goes on until it meets another kind of basis. The result
  // is a plain pointer that owns nothing: it is usable only as long as `basis` keeps the photon
  // basis alive.
  const PackedBasis* at = &basis;
  while (const auto* r = std::get_if<PackedBasis::Reversed>(&at->value())) at = r->inner.get();
  const auto* photon = std::get_if<PackedBasis::Photon>(&at->value());
  return photon ? photon->get() : nullptr;
}

// The sites a site permutation of the basis relabels, where one count
// holds for every term: a chain's or a user basis's sites, a photon basis's
// matter sites. Absent for spinful fermions (a term's letters index sites or
// orbitals by its form) and tensor bases.
template <typename B>
std::optional<std::uint64_t> permuted_lattice_sites(const B& b) {
  // The branches are tried in this order and just the chosen one is compiled for a type. Views and
  // bases with a parent recurse to what they wrap, so the last branch needs sites() only on the
  // types that reach it.
  if constexpr (is_reversed_view_v<B>) {
    return permuted_lattice_sites(b.inner());
  } else if constexpr (requires { b.parent(); }) {
    return permuted_lattice_sites(b.parent());
  } else if constexpr (std::same_as<B, PackedPhotonBasis>) {
    return b.matter().visit([](const auto& m) { return permuted_lattice_sites(m); });
  } else if constexpr (std::same_as<B, SpinfulFermionBasis1D> || std::same_as<B, PackedTensorBasis>) {
    return std::nullopt;
  } else {
    return b.sites();
  }
}

// An empty answer means that no single count fits the basis, not that the lattice has zero sites;
// it is handed on as such to the permutation check and to the terms.
template <typename Basis>
std::optional<std::uint64_t> lattice_sites_of(const Basis& basis) {
  return basis.visit([](const auto& b) { return permuted_lattice_sites(b); });
}

// A site permutation relabels the lattice's sites: on a photon basis the
// matter sites (the photon letters' 0 stays), on a chain every site. A
// tensor's factors each number their own sites, so one permutation of them
// would be ambiguous.
template <typename Basis>
std::vector<OperatorSpec> permuted_terms(const Basis& basis, const std::vector<OperatorSpec>& terms,
                                         std::span<const std::uint64_t> permutation,
                                         std::optional<std::uint64_t> lattice_sites) {
  const PackedPhotonBasis* photon = nullptr;
  // photon_behind takes a PackedBasis, so this block is compiled for that type alone. Over
  // WidePackedBasis `photon` stays null and the loop below takes its second branch for each term.
  if constexpr (std::same_as<Basis, PackedBasis>) {
    if (tensor_behind(basis) != nullptr)
      throw TalvoError::invalid_options(
          "a site permutation is not defined on a tensor basis: each factor numbers its own sites; "
          "give the terms' sites in the order wanted instead");
    photon = photon_behind(basis);
    if (photon != nullptr && tensor_behind(photon->matter()) != nullptr)
      throw TalvoError::invalid_options(
          "a site permutation is not defined on a photon basis whose matter is a tensor basis: each factor "
          "numbers its own sites");
  }
  std::vector<OperatorSpec> out;
  out.reserve(terms.size());
  for (const OperatorSpec& term : terms) {
    if (photon) {
      // Only the letters before the separator, the matter part of the product, have their sites
      // relabelled. The count is worked out per term, since terms may have matter parts of
      // different lengths.
      const auto parts = PackedPhotonBasis::operator_parts(term.product().text());
      out.push_back(
          term.with_site_permutation(permutation, letters_before_separator(parts.first), lattice_sites));
    } else {
      // The cast gives the largest std::size_t, a count no product text reaches, so no letter is
      // held back from the permutation.
      out.push_back(term.with_site_permutation(permutation, static_cast<std::size_t>(-1), lattice_sites));
    }
  }
  return out;
}

}  // namespace

// The caches live behind shared pointers, so a const model can fill them. They must never be null,
// as `materialized` and the format queries use them untested.
template <typename Basis>
EdModel<Basis>::EdModel(Basis basis, std::vector<OperatorSpec> terms)
    : basis_(std::move(basis)),
      terms_(std::move(terms)),
      materialized_cache_(std::make_shared<OperatorCache<Operator>>()),
      parameterized_cache_(std::make_shared<OperatorCache<PackedOperatorModel>>()) {}

template <typename Basis>
EdModel<Basis> EdModel<Basis>::with_checks(bool hermiticity, bool particle_conservation,
                                           bool symmetry_compatibility) && {
  // Fixed terms and components are both built with these checks, so an operator cached under the
  // old ones could have skipped a test that is now asked for.
  hermiticity_ = hermiticity;
  particle_conservation_ = particle_conservation;
  symmetry_compatibility_ = symmetry_compatibility;
  materialized_cache_ = std::make_shared<OperatorCache<Operator>>();
  parameterized_cache_ = std::make_shared<OperatorCache<PackedOperatorModel>>();
  return std::move(*this);
}

template <typename Basis>
EdModel<Basis> EdModel<Basis>::with_components(std::vector<PackedTermComponent> components) && {
  // Validation comes before the assignment: components that are refused do not replace the ones
  // held.
  interop::validate_term_components(components);
  components_ = std::move(components);
  parameterized_cache_ = std::make_shared<OperatorCache<PackedOperatorModel>>();
  return std::move(*this);
}

template <typename Basis>
EdModel<Basis> EdModel<Basis>::with_site_permutation(std::span<const std::uint64_t> permutation) && {
  const std::optional<std::uint64_t> lattice_sites = lattice_sites_of(basis_);
  interop::validate_site_permutation(permutation, lattice_sites);
  const std::uint64_t length = permutation.size();
  // A stored permutation is composed through the new one, so each of its
  // entries must be a site of the new one; checked before any term changes.
  if (site_permutation_) {
    // For a stored q = [0, 3] and a new permutation of length 3, the entry 3 would index past its
    // end in the composition below, so it is refused here.
    for (const std::uint64_t site : *site_permutation_)
      if (site >= length) refuse_site_past_permutation(site, permutation, lattice_sites);
  }
  // All rewritten terms are collected in locals first. If a later term or component refuses the
  // permutation, the model's terms, components and stored permutation are still the old ones and
  // agree with each other.
  std::vector<OperatorSpec> terms = permuted_terms(basis_, terms_, permutation, lattice_sites);
  std::vector<std::vector<OperatorSpec>> component_terms;
  component_terms.reserve(components_.size());
  for (const PackedTermComponent& component : components_)
    component_terms.push_back(permuted_terms(basis_, component.terms, permutation, lattice_sites));

  terms_ = std::move(terms);
  for (std::size_t k = 0; k < components_.size(); ++k) components_[k].terms = std::move(component_terms[k]);
  if (site_permutation_) {
    // With q = [2, 0, 1] stored and p = [1, 2, 0] new, the entries become p[2], p[0], p[1] = [0,
    // 1, 2]. Request terms rewritten once through the result then match the model's own terms,
    // which went through q and then p.
    for (std::uint64_t& site : *site_permutation_) site = permutation[site];
  } else {
    site_permutation_.emplace(permutation.begin(), permutation.end());
  }
  materialized_cache_ = std::make_shared<OperatorCache<Operator>>();
  parameterized_cache_ = std::make_shared<OperatorCache<PackedOperatorModel>>();
  return std::move(*this);
}

template <typename Basis>
std::vector<OperatorSpec> EdModel<Basis>::prepare_terms(std::vector<OperatorSpec> terms,
                                                        bool builtin_letters) const {
  // The permutation comes before the lattice check, so the sites judged are those the build will
  // use. Do not pass the model's own terms through here: they are already rewritten and would be
  // permuted twice.
  if (site_permutation_) terms = permuted_terms(basis_, terms, *site_permutation_, lattice_sites_of(basis_));
  refuse_terms_off_lattice(basis_, terms, builtin_letters);
  return terms;
}

template <typename Basis>
void EdModel<Basis>::refuse_own_terms_off_lattice() const {
  refuse_terms_off_lattice(basis_, terms_, particle_conservation_);
  for (const PackedTermComponent& component : components_)
    refuse_terms_off_lattice(basis_, component.terms, particle_conservation_);
}

template <typename Basis>
Operator EdModel<Basis>::build(std::vector<OperatorSpec> terms, bool hermiticity, bool particle_conservation,
                               bool symmetry_compatibility, MatrixFormat format, std::string component) const {
  // The builder keeps bases that call host code on this thread, where the
  // cache marker sees any callback.
  return OperatorBuilder<Basis>(basis_, basis_)
      .terms(std::move(terms))
      .hermiticity(hermiticity)
      .particle_conservation(particle_conservation)
      .symmetry_compatibility(symmetry_compatibility)
      .component(std::move(component))
      .build(format);
}

template <typename Basis>
ColumnSample EdModel<Basis>::sample_terms(const std::vector<OperatorSpec>& terms, std::uint64_t count) const {
  return OperatorBuilder<Basis>(basis_, basis_).terms(terms).sample(count);
}

template <typename Basis>
std::optional<std::uint64_t> EdModel<Basis>::diagonals_of_terms(const std::vector<OperatorSpec>& terms) const {
  return OperatorBuilder<Basis>(basis_, basis_).terms(terms).diagonals();
}

template <typename Basis>
void EdModel<Basis>::verify_terms() const {
  // Without the symmetry check nothing is verified here, and the particle-sector test also waits
  // for the build.
  if (!symmetry_compatibility_ || calls_host_code(basis_)) return;
  auto verify = [&](const std::vector<OperatorSpec>& terms, const std::string& component) {
    OperatorBuilder<Basis>(basis_, basis_)
        .terms(terms)
        .particle_conservation(particle_conservation_)
        .symmetry_compatibility(true)
        .component(component)
        .verify();
  };
  verify(terms_, {});
  for (const PackedTermComponent& component : components_) verify(component.terms, component.name);
}

template <typename Basis>
std::shared_ptr<const Operator> EdModel<Basis>::materialized(MatrixFormat format) const {
  // The marker lives exactly as long as the build it covers. The checks are read from the model,
  // which is why with_checks must replace this cache.
  return materialized_cache_->get_or_build(format, calls_host_code(basis_), [&] {
    CacheBuildMarker marker;
    return build(terms_, hermiticity_, particle_conservation_, symmetry_compatibility_, format);
  });
}

template <typename Basis>
std::shared_ptr<const PackedOperatorModel> EdModel<Basis>::operator_family(MatrixFormat format) const {
  return parameterized_cache_->get_or_build(format, calls_host_code(basis_), [&] {
    std::vector<QuantumComponent> built;
    built.reserve(components_.size());
    {
      // The inner block ends this marker before `materialized` below makes its own cache lookup
      // and, if needed, builds under its own marker.
      CacheBuildMarker marker;
      // Components are built without the Hermitian test: the actions test
      // the operator resolved at their parameters.
      for (const PackedTermComponent& component : components_)
        built.push_back(QuantumComponent{component.name,
                                         build(component.terms, false, particle_conservation_,
                                               symmetry_compatibility_, format, component.name),
                                         component.default_coefficient});
    }
    // Parameterised lock first, then the fixed-operator lock; the family
    // shares the cached fixed operator.
    return PackedOperatorModel::with_components(materialized(format), std::move(built));
  });
}

template <typename Basis>
PackedOperatorModel EdModel<Basis>::operator_model(MatrixFormat format) const {
  // A model without components must not go through the family, which refuses an empty component
  // list; its fixed operator is wrapped directly instead.
  if (!components_.empty()) return *operator_family(format);
  return PackedOperatorModel::make(materialized(format));
}

template <typename Basis>
Operator EdModel<Basis>::assemble_terms(std::vector<OperatorSpec> terms, bool hermiticity,
                                        bool particle_conservation, bool symmetry_compatibility,
                                        MatrixFormat format) const {
  // The caller's particle-conservation flag serves twice: it decides how letters are judged in
  // `prepare_terms` and which check the build runs. The model's own three flags play no part.
  return build(prepare_terms(std::move(terms), particle_conservation), hermiticity, particle_conservation,
               symmetry_compatibility, format);
}

// These instantiate only the members whose definitions are visible here. A member defined in
// another source file needs an explicit instantiation there, because the header declares the class
// templates extern.
template class EdModel<PackedBasis>;
template class EdModel<WidePackedBasis>;

}  // namespace talvo
