/*
 * Carries vectors and operator terms from one model's basis to another's, and spreads packed-basis
 * vectors and density matrices over a larger index space. The transfer path checks the projectors'
 * parent dimensions, then that both models share a site permutation and a lattice, lifts the
 * inputs, has the target prepare the terms, and chooses between direct application, averaged terms
 * and whole-orbit images before projecting the results. The scatter methods share one index table
 * that reads each packed state as a flat position.
 */
#include <string>

#include "basis/lattice_description.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "error/talvo_error.hpp"
#include "interop/ed_model.hpp"
#include "operator/basis_overlap.hpp"
#include "operator/linear_operator.hpp"
#include "operator/particle_sector.hpp"
#include "operator/symmetry_compatibility.hpp"
#include "operator/tensor_sector_shift.hpp"

namespace talvo {

template <typename Basis>
bool EdModel<Basis>::same_site_permutation(const EdModel& other) const noexcept {
  return site_permutation_ == other.site_permutation_;
}

template <typename Basis>
void EdModel<Basis>::require_same_site_permutation(const EdModel& other) const {
  if (!same_site_permutation(other))
    throw TalvoError::invalid_options("models must use the same site permutation for cross-basis operations");
}

// A projector or embedding depends on the two bases only: a site
// permutation relabels the sites of terms, not states, so models of any
// permutations have one. Terms carried between two models need the same
// permutation in both.
template <typename Basis>
BasisProjector EdModel<Basis>::embedding_to(const EdModel& parent) const {
  return overlap_projector(basis_, parent.basis_, true);
}

template <typename Basis>
BasisProjector EdModel<Basis>::projector_to(const EdModel& parent) const {
  // The overlap matrix, states located through each basis's own encoding
  // (a symmetry-reduced parent included).
  return overlap_projector(basis_, parent.basis_, false);
}

template <typename Basis>
void EdModel<Basis>::require_cross_basis(const EdModel& target) const {
  // The permutation is compared before the lattice, so when both differ the caller hears of the
  // permutation.
  require_same_site_permutation(target);
  // A state of one basis means the same in the other only when both
  // describe one lattice alike.
  require_same_lattice(basis_, target.basis_);
  // Compiled for PackedBasis alone. A returned string is the reason for the mismatch and ends up
  // in the message; an empty optional lets the pair through.
  if constexpr (std::same_as<Basis, PackedBasis>) {
    if (const std::optional<std::string> why = user_registration_mismatch(basis_, target.basis_))
      throw TalvoError::invalid_options(
          "cross-basis operations require two bases of the same lattice and state encoding: " + *why);
  }
}

// Either projector may be null: without a source projector the batch is taken as given in this
// model's parent basis, and without a target projector the results stay in the target's parent
// basis. Outputs follow the order of the batch.
template <typename Basis>
std::vector<std::vector<Complex>> EdModel<Basis>::apply_terms_between_subspaces_batch(
    const BasisProjector* source_projector, const EdModel& target, const BasisProjector* target_projector,
    std::vector<OperatorSpec> terms, const std::vector<std::vector<Complex>>& batch) const {
  if (source_projector && source_projector->parent_dimension() != basis_.len())
    throw TalvoError::dimension_mismatch("source projector rows do not match the source parent basis");
  if (target_projector && target_projector->parent_dimension() != target.basis_.len())
    throw TalvoError::dimension_mismatch("target projector rows do not match the target parent basis");
  require_cross_basis(target);
  std::vector<std::vector<Complex>> lifted;
  if (source_projector) lifted = source_projector->lift_batch(batch);
  // Binds to the lifted vectors or straight to the caller's batch, so an unprojected batch is not
  // copied. The lifted vectors are declared outside the if because this reference is used to the
  // end of the method.
  const std::vector<std::vector<Complex>>& inputs = source_projector ? lifted : batch;
  const std::vector<OperatorSpec> prepared = target.prepare_terms(std::move(terms));
  // Representatives stand for their orbits: acting on a representative
  // alone is the exact map between the two sectors only when the terms
  // carry the source sector's characters into the target's; otherwise the
  // whole orbit of every representative is carried. An unreduced source
  // needs neither: each image is projected into the target as P_t^H does.
  std::optional<std::vector<OperatorSpec>> averaged;
  // A reduced source has three ways on: terms that carry the characters are used as prepared,
  // otherwise their averaged form is used if there is one, and failing that the orbit route
  // returns its own result from inside this block.
  if (symmetry_reduced(basis_)) {
    const SectorChange change = sector_change(basis_, target.basis_, std::span<const OperatorSpec>(prepared));
    // Terms averaged over the group carry the characters and act between
    // the sectors as the terms do.
    if (!change.carried) averaged = sector_averaged_terms(basis_, target.basis_, std::span<const OperatorSpec>(prepared));
    if (!change.carried && !averaged) {
      std::optional<std::vector<std::vector<Complex>>> exact =
          apply_terms_through_orbits(basis_, target.basis_, std::span<const OperatorSpec>(prepared), inputs);
      // No orbit result means that the last route is closed too, so the request is refused. An
      // empty name in the change puts the blame on the tensor factors' symmetries in the message.
      if (!exact) {
        throw TalvoError::incompatible_symmetry(
            "the terms do not carry the source sector into the target sector of " +
            (change.broken.empty() ? std::string("the tensor factors' symmetries") : change.broken) +
            ": between symmetry sectors of tensor factors only terms that carry the characters from one "
            "sector to the other are applied; apply them between the unreduced tensor bases and project");
      }
      std::vector<std::vector<Complex>>& out = *exact;
      if (target_projector) return target_projector->project_batch(out);
      return out;
    }
  }
  // Only a view: it points into the averaged or the prepared terms, so both must live as long as
  // the loop below. That is why the averaged terms are declared before the symmetry block.
  const std::span<const OperatorSpec> active =
      averaged ? std::span<const OperatorSpec>(*averaged) : std::span<const OperatorSpec>(prepared);
  // Tensor states are flat indices over the factors' own sectors: the
  // images are placed factor by factor.
  bool factor_wise = false;
  // Stays false for WidePackedBasis. The test looks at the source basis alone.
  if constexpr (std::same_as<Basis, PackedBasis>) factor_wise = tensor_behind(basis_) != nullptr;

  std::vector<std::vector<Complex>> out;
  out.reserve(inputs.size());
  // Outputs have the target's length, which need not be the length of the inputs.
  const std::uint64_t rows = target.basis_.len();
  for (const std::vector<Complex>& x : inputs) {
    std::vector<Complex> y(rows, Complex(0.0, 0.0));
    // The compile-time test is needed beside the flag: with a plain if, the tensor call would
    // still be compiled for WidePackedBasis.
    if constexpr (std::same_as<Basis, PackedBasis>) {
      if (factor_wise) {
        apply_tensor_sector_shift(basis_, target.basis_, active, x, y);
        out.push_back(std::move(y));
        continue;
      }
    }
    apply_sector_shift(basis_, target.basis_, active, x, y);
    out.push_back(std::move(y));
  }
  if (target_projector) return target_projector->project_batch(out);
  return out;
}

// Entry i is the flat position of basis state i, with the packed bits read as an integer: bits 101
// give index 5, which fits a dimension of 8 and is refused for a dimension of 5.
template <typename Basis>
std::vector<std::uint64_t> EdModel<Basis>::tensor_indices(
    std::uint64_t dimension) const requires std::same_as<Basis, PackedBasis> {
  const std::uint64_t n = basis_.len();
  std::vector<std::uint64_t> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const PackedState state = basis_.state(i);
    // This test has to come before the narrowing cast: a state of 2^64 + 3 would be cut down to 3
    // and pass the range test.
    if ((state >> 64) != 0)
      throw TalvoError::dimension_mismatch("packed state does not fit the tensor-product index space");
    const auto index = static_cast<std::uint64_t>(state);
    if (index >= dimension)
      throw TalvoError::dimension_mismatch("packed state exceeds the tensor-product index space");
    out.push_back(index);
  }
  return out;
}

// Positions that no basis state maps to stay zero. With states 1 and 2 and dimension 4, the vector
// (a, b) becomes (0, a, b, 0). The indices are checked before the output is allocated.
template <typename Basis>
std::vector<Complex> EdModel<Basis>::scatter_state_vector(
    std::span<const Complex> vector,
    std::uint64_t dimension) const requires std::same_as<Basis, PackedBasis> {
  if (vector.size() != basis_.len())
    throw TalvoError::dimension_mismatch("state vector does not match the basis dimension");
  const std::vector<std::uint64_t> indices = tensor_indices(dimension);
  if (!holdable(dimension, sizeof(Complex)))
    throw TalvoError::dimension_mismatch("tensor-product vector of length " + std::to_string(dimension) +
                                         " is too large to hold");
  std::vector<Complex> out(dimension, Complex(0.0, 0.0));
  for (std::size_t i = 0; i < indices.size(); ++i) out[indices[i]] = vector[i];
  return out;
}

// Both matrices are row-major. With states 1 and 2 and dimension 4, density[1], which is row 0 and
// column 1, goes to out[4 * 1 + 2] = out[6]. The saturating product keeps n * n from wrapping
// round to a small number that a short input could match.
template <typename Basis>
std::vector<Complex> EdModel<Basis>::scatter_density(
    std::span<const Complex> density,
    std::uint64_t dimension) const requires std::same_as<Basis, PackedBasis> {
  const std::uint64_t n = basis_.len();
  if (density.size() != saturating_mul(n, n))
    throw TalvoError::dimension_mismatch("density matrix does not match the basis dimension");
  const std::vector<std::uint64_t> indices = tensor_indices(dimension);
  std::vector<Complex> out(checked_dense_count(dimension, dimension), Complex(0.0, 0.0));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t row = dimension * indices[i];
    for (std::uint64_t j = 0; j < n; ++j) out[row + indices[j]] = density[n * i + j];
  }
  return out;
}

// The template bodies live in this source file, so other translation units can link only to what
// is instantiated here; a new cross-basis method needs its own entry.
#define TALVO_ED_MODEL_CROSS_BASIS(B)                                                          \
  template bool EdModel<B>::same_site_permutation(const EdModel&) const noexcept;              \
  template void EdModel<B>::require_same_site_permutation(const EdModel&) const;               \
  template void EdModel<B>::require_cross_basis(const EdModel&) const;                         \
  template BasisProjector EdModel<B>::embedding_to(const EdModel&) const;                      \
  template BasisProjector EdModel<B>::projector_to(const EdModel&) const;                      \
  template std::vector<std::vector<Complex>> EdModel<B>::apply_terms_between_subspaces_batch(  \
      const BasisProjector*, const EdModel&, const BasisProjector*, std::vector<OperatorSpec>, \
      const std::vector<std::vector<Complex>>&) const;

// The scatter methods and their index table are constrained to PackedBasis, so they are
// instantiated separately from the macro.
TALVO_ED_MODEL_CROSS_BASIS(PackedBasis)
TALVO_ED_MODEL_CROSS_BASIS(WidePackedBasis)
template std::vector<std::uint64_t> EdModel<PackedBasis>::tensor_indices(std::uint64_t) const;
template std::vector<Complex> EdModel<PackedBasis>::scatter_state_vector(std::span<const Complex>,
                                                                         std::uint64_t) const;
template std::vector<Complex> EdModel<PackedBasis>::scatter_density(std::span<const Complex>,
                                                                    std::uint64_t) const;

}  // namespace talvo
