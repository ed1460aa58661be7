#pragma once

// Matrix symmetry sectors: the part of a parent basis that transforms under a
// finite group like one selected row s of a unitary representation of
// dimension e. Generators are lattice maps with their e x e matrices.
//
// Public API:
//   MatrixSymmetryReducer<State>(e, s)        s must be below e.
//   reducer.with_map(map, matrix) &&          checks the matrix (entry count,
//                                             finite, unitary, D^period = 1).
//   reducer.subspace(parent)                  orbit by orbit: trace, close the
//                                             group, project onto row s,
//                                             orthonormalise (Gram-Schmidt).
//   MatrixSymmetrySubspace<State>             representatives and columns.
//   identity_matrix, multiply_square_matrices, matrices_close,
//   validate_unitary_matrix, orbit_group_elements_close,
//   compose_orbit_group_elements              the matrix and group routines.
// State is PackedState (parent PackedBasis) or ErasedState (parent
// WidePackedBasis). The projector operator of a subspace is built by
// matrix_sector_projector in the operator layer.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "basis/erased_state.hpp"
#include "basis/packed_state.hpp"
#include "basis/sector_count.hpp"
#include "basis/symmetry_map.hpp"
#include "basis/symmetry_reducer.hpp"
#include "core/memory_limits.hpp"
#include "core/complex.hpp"
#include "core/hashing.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

// The n x n identity, row-major.
std::vector<Complex> identity_matrix(std::uint64_t n);
// A B for row-major n x n matrices; entries of A of modulus at most 2^-52
// are skipped.
std::vector<Complex> multiply_square_matrices(std::span<const Complex> a, std::span<const Complex> b,
                                              std::uint64_t n);
// Same entry count and every |a - b| at most the tolerance.
bool matrices_close(std::span<const Complex> a, std::span<const Complex> b, double tolerance);
// InvalidSector unless finite and M^H M = 1 within 1e-10.
void validate_unitary_matrix(std::span<const Complex> m, std::uint64_t n);

// One element of the group generated on an orbit of n states (positions in
// ascending state order): U e_k = phases[k] e_{permutation[k]}, with its
// representation matrix.
struct OrbitGroupElement {
  std::vector<std::uint64_t> permutation;
  std::vector<Complex> phases;
  std::vector<Complex> matrix;
};

bool orbit_group_elements_close(const OrbitGroupElement& a, const OrbitGroupElement& b);
// left * right: right acts first.
OrbitGroupElement compose_orbit_group_elements(const OrbitGroupElement& left, const OrbitGroupElement& right,
                                               std::uint64_t e);

// The most group elements closed on one orbit.
inline constexpr std::uint64_t kMaxOrbitGroupElements = 65536;

template <typename State>
struct MatrixSymmetryGenerator {
  std::vector<Complex> matrix;
  SharedSymmetryMap<State> map;
};

template <typename State>
struct MatrixSymmetrySubspace {
  using Column = std::vector<std::pair<State, Complex>>;
  // Per column, the orbit state whose projected unit vector produced it.
  std::vector<State> representatives;
  // Orthonormal sector vectors: amplitudes of modulus above 1e-10, states
  // ascending.
  std::vector<Column> columns;
};

namespace matrix_symmetry_detail {

struct ErasedStateHasher {
  std::size_t operator()(const ErasedState& s) const noexcept {
    const std::size_t h =
        std::visit([](const auto& v) -> std::size_t { return StateHasher{}(v); }, s.value());
    return hash_mix(h ^ s.width_bits());
  }
};

template <typename State>
using Hasher = std::conditional_t<std::is_same_v<State, ErasedState>, ErasedStateHasher, StateHasher>;

std::uint64_t permutation_hash(const std::vector<std::uint64_t>& permutation) noexcept;

// Column k of M = sum over g of c_g U_g into v (length n).
void projected_unit_vector(const std::vector<OrbitGroupElement>& group,
                           const std::vector<Complex>& coefficients, std::uint64_t k,
                           std::vector<Complex>& v);

// Orthogonalises v against the kept columns (two passes), normalises it and
// fixes its phase; false when nothing remains.
bool orthonormalise(const std::vector<std::vector<Complex>>& kept, std::vector<Complex>& v);

// UnsupportedBackend "matrix symmetry group exceeds the finite closure
// limit", then what was exceeded (`detail`) and what to do.
TalvoError closure_limit_error(const std::string& detail);

}  // namespace matrix_symmetry_detail

template <typename State>
class MatrixSymmetryReducer {
 public:
  // InvalidSector unless 0 <= selected_row < dimension.
  MatrixSymmetryReducer(std::uint64_t dimension, std::uint64_t selected_row)
      : dimension_(dimension), selected_row_(selected_row) {
    if (selected_row >= dimension)
      throw TalvoError::invalid_sector(
          "matrix symmetry selected row must be below the representation dimension");
  }

  const std::vector<MatrixSymmetryGenerator<State>>& generators() const noexcept { return generators_; }
  std::uint64_t dimension() const noexcept { return dimension_; }
  std::uint64_t selected_row() const noexcept { return selected_row_; }

  MatrixSymmetryReducer with_map(LatticeSymmetryMap map, std::vector<Complex> matrix) &&;

  template <typename Parent>
  MatrixSymmetrySubspace<State> subspace(const Parent& parent) const;

  // The refusals subspace() makes on the orbit of one state before it closes
  // the group (the orbit and the group beyond the closure limit, a
  // generator leaving its orbit), without building anything else: one
  // orbit judged before the parent basis is listed.
  void probe(const State& x) const;

 private:
  // What tracing one orbit leaves: its states ascending, and the generators
  // as permutations (with phases and matrices) of them.
  struct OrbitScratch {
    std::vector<State> orbit;
    std::unordered_set<State, matrix_symmetry_detail::Hasher<State>> in_orbit;
    std::deque<State> queue;
    std::vector<OrbitGroupElement> generator_elements;
  };
  void trace_orbit(const State& x, OrbitScratch& scratch) const;

  std::vector<MatrixSymmetryGenerator<State>> generators_;
  std::uint64_t dimension_;
  std::uint64_t selected_row_;
};

template <typename State>
MatrixSymmetryReducer<State> MatrixSymmetryReducer<State>::with_map(LatticeSymmetryMap map,
                                                                    std::vector<Complex> matrix) && {
  const std::uint64_t e = dimension_;
  std::uint64_t ee;
  if (__builtin_mul_overflow(e, e, &ee))
    throw TalvoError::unsupported_backend("matrix symmetry representation is too large");
  if (matrix.size() != ee)
    throw TalvoError::invalid_sector("matrix symmetry generator has " + std::to_string(matrix.size()) +
                                     " entries, expected " + std::to_string(ee));
  validate_unitary_matrix(matrix, e);
  // D^period by repeated squaring: the period of a lattice map can be far
  // larger than the number of multiplications worth doing one by one.
  std::vector<Complex> power = identity_matrix(e);
  std::vector<Complex> base = matrix;
  for (std::uint64_t p = map.period(); p != 0; p >>= 1) {
    if (p & 1) power = multiply_square_matrices(base, power, e);
    if (p > 1) base = multiply_square_matrices(base, base, e);
  }
  if (!matrices_close(power, identity_matrix(e), kPhaseTolerance))
    throw TalvoError::incompatible_symmetry(
        "a representation generator does not close at the physical map period");
  generators_.push_back({std::move(matrix), shared_lattice_map<State>(std::move(map))});
  return std::move(*this);
}

template <typename State>
void MatrixSymmetryReducer<State>::trace_orbit(const State& x, OrbitScratch& scratch) const {
  using namespace matrix_symmetry_detail;
  // Breadth-first trace of the orbit. The group acts transitively on it,
  // so an orbit beyond the closure limit cannot close within it.
  std::vector<State>& orbit = scratch.orbit;
  orbit.clear();
  scratch.in_orbit.clear();
  scratch.queue.clear();
  orbit.push_back(x);
  scratch.in_orbit.insert(x);
  scratch.queue.push_back(x);
  while (!scratch.queue.empty()) {
    const State y = scratch.queue.front();
    scratch.queue.pop_front();
    for (const auto& g : generators_) {
      const auto [z, phase] = g.map->apply(y);
      if (!finite(phase)) throw TalvoError::incompatible_symmetry("a symmetry map returned a non-finite phase");
      if (scratch.in_orbit.insert(z).second) {
        if (orbit.size() >= kMaxOrbitGroupElements)
          throw closure_limit_error("an orbit of the generators holds more than " +
                                    std::to_string(kMaxOrbitGroupElements) + " states");
        orbit.push_back(z);
        scratch.queue.push_back(z);
      }
    }
  }
  std::sort(orbit.begin(), orbit.end());
  const std::uint64_t n = orbit.size();

  // The generators as permutations with phases of the orbit positions.
  scratch.generator_elements.resize(generators_.size());
  for (std::size_t gi = 0; gi < generators_.size(); ++gi) {
    OrbitGroupElement& el = scratch.generator_elements[gi];
    el.permutation.resize(n);
    el.phases.resize(n);
    el.matrix = generators_[gi].matrix;
    for (std::uint64_t k = 0; k < n; ++k) {
      const auto [z, phase] = generators_[gi].map->apply(orbit[k]);
      auto it = std::lower_bound(orbit.begin(), orbit.end(), z);
      if (it == orbit.end() || !(*it == z))
        throw TalvoError::incompatible_symmetry("a matrix symmetry generator leaves its physical orbit");
      el.permutation[k] = static_cast<std::uint64_t>(it - orbit.begin());
      el.phases[k] = phase;
    }
  }

  // The group closed below holds at least the permutations the generators
  // make of the orbit: a group of those beyond the limit is refused before
  // it is closed element by element.
  std::vector<std::vector<std::uint64_t>> permutations;
  permutations.reserve(generators_.size());
  for (const OrbitGroupElement& el : scratch.generator_elements) permutations.push_back(el.permutation);
  const double limit = std::log2(static_cast<double>(kMaxOrbitGroupElements));
  if (permutation_group_log2_order_at_least(permutations, n, limit) > limit + 1e-9)
    throw closure_limit_error("its generators make more than " + std::to_string(kMaxOrbitGroupElements) +
                              " elements on an orbit of " + std::to_string(n) + " states");
}

template <typename State>
void MatrixSymmetryReducer<State>::probe(const State& x) const {
  if (generators_.empty())
    throw TalvoError::invalid_sector("a matrix symmetry representation requires at least one generator");
  OrbitScratch scratch;
  trace_orbit(x, scratch);
}

template <typename State>
template <typename Parent>
MatrixSymmetrySubspace<State> MatrixSymmetryReducer<State>::subspace(const Parent& parent) const {
  using namespace matrix_symmetry_detail;
  if (generators_.empty())
    throw TalvoError::invalid_sector("a matrix symmetry representation requires at least one generator");
  const std::uint64_t e = dimension_;
  const std::uint64_t s = selected_row_;
  MatrixSymmetrySubspace<State> result;
  OrbitScratch scratch;
  const std::vector<State>& orbit = scratch.orbit;
  std::vector<OrbitGroupElement>& generator_elements = scratch.generator_elements;
  std::vector<OrbitGroupElement> group;
  std::unordered_multimap<std::uint64_t, std::size_t> buckets;
  std::vector<Complex> coefficients;
  std::vector<std::vector<Complex>> kept;
  std::vector<std::uint64_t> kept_positions;
  std::vector<Complex> v;

  // The parent states met so far, a bit each: every orbit is traced once.
  const std::uint64_t n_parent = parent.len();
  std::vector<bool> traced(n_parent, false);
  for (std::uint64_t i = 0; i < n_parent; ++i) {
    if (traced[i]) continue;
    trace_orbit(parent.state(i), scratch);
    for (const State& t : orbit)
      if (const auto position = parent.find(t)) traced[*position] = true;
    const std::uint64_t n = orbit.size();

    // Group closure. Close elements have identical permutations, so a
    // candidate is compared only with the members of its permutation's
    // bucket. The elements held grow with the group: a group whose
    // elements cannot be held is refused as it grows.
    const std::uint64_t element_bytes = n * (sizeof(std::uint64_t) + sizeof(Complex)) + e * e * sizeof(Complex) +
                                        4 * sizeof(std::vector<Complex>);
    group.clear();
    buckets.clear();
    {
      OrbitGroupElement identity;
      identity.permutation.resize(n);
      for (std::uint64_t k = 0; k < n; ++k) identity.permutation[k] = k;
      identity.phases.assign(n, Complex(1.0, 0.0));
      identity.matrix = identity_matrix(e);
      buckets.emplace(permutation_hash(identity.permutation), 0);
      group.push_back(std::move(identity));
    }
    for (std::size_t t = 0; t < group.size(); ++t) {
      for (const OrbitGroupElement& h : generator_elements) {
        OrbitGroupElement candidate = compose_orbit_group_elements(h, group[t], e);
        const std::uint64_t key = permutation_hash(candidate.permutation);
        const auto [first, last] = buckets.equal_range(key);
        bool known = false;
        for (auto it = first; it != last && !known; ++it)
          known = orbit_group_elements_close(group[it->second], candidate);
        if (known) continue;
        if (group.size() >= kMaxOrbitGroupElements)
          throw closure_limit_error("its generators make more than " + std::to_string(kMaxOrbitGroupElements) +
                                    " elements on an orbit of " + std::to_string(n) + " states");
        if ((group.size() & (group.size() - 1)) == 0 && !holdable(group.size(), element_bytes))
          throw closure_limit_error("its elements on an orbit of " + std::to_string(n) +
                                    " states need more memory than this process may allocate");
        buckets.emplace(key, group.size());
        group.push_back(std::move(candidate));
      }
    }

    // c_g = (e / |G|) conj(D_g[s][s]).
    const double scale = static_cast<double>(e) / static_cast<double>(group.size());
    coefficients.resize(group.size());
    for (std::size_t g = 0; g < group.size(); ++g)
      coefficients[g] = scale * std::conj(group[g].matrix[s * e + s]);

    kept.clear();
    kept_positions.clear();
    for (std::uint64_t k = 0; k < n; ++k) {
      projected_unit_vector(group, coefficients, k, v);
      if (!orthonormalise(kept, v)) continue;
      kept.push_back(v);
      kept_positions.push_back(k);
    }
    for (std::size_t c = 0; c < kept.size(); ++c) {
      result.representatives.push_back(orbit[kept_positions[c]]);
      typename MatrixSymmetrySubspace<State>::Column column;
      for (std::uint64_t x2 = 0; x2 < n; ++x2) {
        const Complex a = kept[c][x2];
        if (std::hypot(a.real(), a.imag()) > kPhaseTolerance) column.push_back({orbit[x2], a});
      }
      result.columns.push_back(std::move(column));
    }
  }
  return result;
}

}  // namespace talvo
