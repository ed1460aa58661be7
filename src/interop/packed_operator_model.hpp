#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "basis/site_layout.hpp"
#include "dynamics/evolution_options.hpp"
#include "interop/operator_action.hpp"
#include "operator/operator.hpp"
#include "operator/quantum_operator.hpp"
#include "operator/time_operator.hpp"
#include "solve/eigsh_options.hpp"

namespace talvo {

class OperatorArchive;
template <typename Basis>
class EdModel;

// Supplies the component coefficients of a driven model at a time: fills the
// buffer (one value per component, in component order, every part a quiet
// NaN on entry) or throws a TalvoError.
using CoefficientSource = std::function<void(double t, std::span<Complex> coefficients)>;

// The refusals of naming a component of a model whose components (elements
// with a `name`) are `components`: InvalidOptions "fixed operator model has
// no component {name}" when there are none, "unknown operator component
// {name}" when none has that name.
[[noreturn]] void refuse_component_name(std::string_view name, bool fixed_only);
template <class Components>
void require_component_name(const Components& components, std::string_view name) {
  bool found = false;
  for (const auto& c : components) found = found || c.name == name;
  if (!found) refuse_component_name(name, std::size(components) == 0);
}

// A basis-independent operator model: a fixed operator F plus, optionally,
// named components O_k of the same shape, standing for F + sum_k c_k O_k at
// a parameter map. The component order is the coefficient order everywhere.
//
// A model is immutable. The fixed part and the components are shared, so
// copies of a model (sector models, registry entries, driven generators)
// cost two reference counts, and one model may serve concurrent calls.
class PackedOperatorModel {
 public:
  // A fixed-only model; DimensionMismatch "a persistent operator model must
  // be square".
  static PackedOperatorModel make(Operator fixed);
  static PackedOperatorModel make(std::shared_ptr<const Operator> fixed);
  // Components over a zero fixed part of their common shape, in `format`;
  // DimensionMismatch "a persistent operator model must be square" unless
  // the shape is square.
  static PackedOperatorModel parameterized(std::vector<QuantumComponent> components, MatrixFormat format);
  // F must be square and the components of F's shape (DimensionMismatch
  // "fixed and parameterized operators must have equal shapes").
  static PackedOperatorModel with_components(Operator fixed, std::vector<QuantumComponent> components);
  // The same over a shared fixed operator, which the model shares (no copy).
  static PackedOperatorModel with_components(std::shared_ptr<const Operator> fixed,
                                             std::vector<QuantumComponent> components);
  // The shape test of `with_components` alone: DimensionMismatch "fixed
  // and parameterized operators must have equal shapes" unless they are.
  static void require_equal_shapes(Shape fixed, Shape components);

  // The block-diagonal direct sum of sector models; the components are the
  // union of the sectors' names in first-seen order, absent sectors
  // contributing zero blocks. Defined with the block operators.
  static PackedOperatorModel from_blocks(std::vector<PackedOperatorModel> models, MatrixFormat format);
  // sum_i P_i B_i P_i^H over (sector model, projector) pairs whose stacked
  // projectors form an isometry within `tolerance`; components joined as in
  // `from_blocks`. The sums are assembled on up to `threads` workers (0: one
  // per hardware thread). Defined with the block operators.
  static PackedOperatorModel from_projected_blocks(
      std::vector<std::pair<PackedOperatorModel, Operator>> pairs, MatrixFormat format, double tolerance,
      std::size_t threads = 0);

  // A model of components only, over the all-zero fixed part in `format`,
  // from the entries of an archive in ascending name order (the metadata is
  // dropped). Defined with the archives.
  static PackedOperatorModel from_component_archive(OperatorArchive archive, MatrixFormat format);

  // The components as archive entries (name, operator, default); `formats`
  // names the storage format of some of them, the others keep their own.
  // The fixed part must be zero. Defined with the archives.
  OperatorArchive component_archive(const std::unordered_map<std::string, MatrixFormat>& formats) const;

  // P^H H P, every operator in P's format.
  PackedOperatorModel projected_by(const Operator& projector) const;

  const Operator& fixed() const noexcept { return *fixed_; }
  const std::shared_ptr<const Operator>& shared_fixed() const noexcept { return fixed_; }
  // Null for a fixed-only model.
  const QuantumOperator* components() const noexcept { return components_.get(); }
  const std::shared_ptr<const QuantumOperator>& shared_components() const noexcept { return components_; }
  std::size_t component_count() const noexcept;
  Shape shape() const noexcept { return fixed_->shape(); }

  // The named component's operator in `format`.
  Operator component_operator(std::string_view name, MatrixFormat format) const;
  // F + sum_k c_k O_k at the parameters, in `format`.
  Operator materialize(const OperatorParameters& parameters, MatrixFormat format) const;
  // y = H x without forming H.
  void apply(const OperatorParameters& parameters, std::span<const Complex> x, std::span<Complex> y) const;
  // y = F x + sum_k c_k O_k x with explicit coefficients in component order.
  void apply_coefficients(std::span<const Complex> coefficients, std::span<const Complex> x,
                          std::span<Complex> y) const;
  // One output per vector. The normal action applies F and the components
  // directly; the others materialise once in matrix_free.
  std::vector<std::vector<Complex>> apply_batch(const OperatorParameters& parameters,
                                                const std::vector<std::vector<Complex>>& vectors,
                                                OperatorAction action) const;

  // The generator s (F + sum_k c_k(t) O_k) of shape (n, n), n the row count
  // of F, with the coefficients that `source` gives at each time (see
  // DrivenGenerator, which it wraps and which makes its checks).
  TimeOperator time_operator_scaled(CoefficientSource source, Complex scale) const;

  // The states of every vector at the output times of `options`, under the
  // operator materialised at the parameters in matrix_free. With `krylov`
  // set the operator must pass the Hermitian test below (NotHermitian
  // otherwise); the Taylor route takes any generator.
  StateBatchTrajectory evolve_batch(const OperatorParameters& parameters,
                                    std::span<const std::vector<Complex>> vectors,
                                    EvolutionOptions options) const;

  // The states of every initial state at the output times of `options`,
  // evolved from t0 under the driven generator of `time_operator_scaled`
  // (whose checks come first) by the adaptive Runge-Kutta solver.
  StateBatchTrajectory evolve_time_dependent_batch_scaled(std::span<const std::vector<Complex>> initial,
                                                          EvolutionOptions options, CoefficientSource source,
                                                          double t0, Complex scale) const;

  // Full and partial Hermitian spectra. The operator must pass the builder's
  // scaled Hermiticity test at 1e-12 (NotHermitian otherwise), so an operator
  // that a build accepted is accepted here too.
  Eigensystem eigh(const OperatorParameters& parameters, bool want_vectors) const;
  Eigensystem eigsh(const OperatorParameters& parameters, MatrixFormat format,
                    const EigshOptions& options) const;
  Eigensystem eigsh_with_initial(const OperatorParameters& parameters, MatrixFormat format,
                                 const EigshOptions& options, std::span<const Complex> initial) const;

  // Whether term components were built on a basis whose index i is not the
  // product state i (a particle or symmetry sector, or positions not in the
  // order of their digits): the vectors of such a model are not vectors of
  // the product space. Kept by copies only; a derived model drops it.
  bool indexes_a_sector_basis() const noexcept { return indexes_a_sector_basis_; }
  void mark_sector_basis() noexcept { indexes_a_sector_basis_ = true; }
  // The sites of the basis that term components were built on, when its
  // index is the product index: they say which product digits are fermion
  // orbitals and in what order. Absent for a model of explicit matrices
  // only; kept by copies, dropped by a derived model.
  const std::optional<BasisSites>& basis_sites() const noexcept { return basis_sites_; }
  void keep_basis_sites(BasisSites sites) { basis_sites_ = std::move(sites); }
  // The term model (without terms) of the basis that term components were
  // built on, when that basis is the whole product space of its sites with
  // its positions in another order than their digits (a spinful fermion
  // chain, positions by up pattern first; a reversed chain; a photon of such
  // matter): the model's vectors are that basis's, and a subsystem analysis
  // reads them as that term model does. Null otherwise; kept by copies,
  // dropped by a derived model.
  const std::shared_ptr<const EdModel<PackedBasis>>& reordered_basis() const noexcept {
    return reordered_basis_;
  }
  void keep_reordered_basis(std::shared_ptr<const EdModel<PackedBasis>> model) {
    reordered_basis_ = std::move(model);
  }

 private:
  PackedOperatorModel(std::shared_ptr<const Operator> fixed,
                      std::shared_ptr<const QuantumOperator> components)
      : fixed_(std::move(fixed)), components_(std::move(components)) {}

  // The components over the all-zero fixed part of their shape in `format`.
  static PackedOperatorModel over_zero_fixed(QuantumOperator components, MatrixFormat format);

  // Materialised and required to be Hermitian.
  Operator hermitian_operator(const OperatorParameters& parameters, MatrixFormat format) const;

  std::shared_ptr<const Operator> fixed_;
  std::shared_ptr<const QuantumOperator> components_;
  bool indexes_a_sector_basis_ = false;
  std::optional<BasisSites> basis_sites_;
  std::shared_ptr<const EdModel<PackedBasis>> reordered_basis_;
};

}  // namespace talvo
