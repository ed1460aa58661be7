#pragma once

// PackedTensorBasis: the product of two or more packed bases. A tensor state
// is the flat mixed-radix index of the factors' indices (first factor most
// significant), so the states are exactly 0 .. dimension - 1 and state i sits
// at position i.
//
// Public API:
//   PackedTensorBasis::make(factors)      flattens nested tensor factors;
//     InvalidSector for fewer than two factors (an empty factor gives an
//     empty product),
//     UnsupportedBackend "tensor-basis size overflow" beyond 64 bits.
//   operator_factors(count, text)        the text split at every '|'.
//   factors(), dimensions(), strides(), dimension(), factor_index(state, k).
//   factor_path(k)   where factor k stands in the tensor as written, before
//     nested tensors were flattened: its index in the outer tensor, then in
//     each nested tensor down to it (one index for a factor not nested).
//   The basis operations of the packed family (len, state, find, index,
//   apply_local_transitions, both visits, reduction_image, index_transition,
//   transition_orbit_size, operator_preserves_particle_sector_on_sites).
//   An operator text holds one part per factor; the sites list each part's
//   sites in turn, in the factor's own numbering.

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/basis.hpp"
#include "basis/packed_basis.hpp"
#include "core/small_vector.hpp"

namespace talvo {

class PackedTensorBasis {
 public:
  using StateType = PackedState;
  using Parts = SmallVector<std::string_view, 4>;

  static PackedTensorBasis make(std::vector<PackedBasis> factors);
  // InvalidSector "a packed tensor basis requires at least two factors".
  static void require_factor_count(std::size_t count);

  // The parts of the text between '|' separators, empty parts kept;
  // InvalidOperator "tensor operator has {} factors, expected {}" unless there
  // are `factor_count` of them.
  static Parts operator_factors(std::size_t factor_count, std::string_view text);
  // The text with the letters of each factor whose letters belong to the
  // host (a callback-defined factor) written 'I', which the built-in
  // readings of letters (the particle check) take as the identity: such a
  // factor keeps every term in its sector, and its own letters are judged
  // by it. Nothing when no factor's letters belong to the host.
  std::optional<std::string> host_letters_as_identity(std::string_view text) const;

  const std::vector<PackedBasis>& factors() const noexcept { return factors_; }
  const std::vector<std::uint64_t>& dimensions() const noexcept { return dimensions_; }
  const std::vector<std::uint64_t>& strides() const noexcept { return strides_; }
  std::uint64_t dimension() const noexcept { return dimension_; }
  std::span<const std::uint32_t> factor_path(std::size_t k) const noexcept {
    return {paths_.data() + path_offsets_[k], paths_.data() + path_offsets_[k + 1]};
  }
  // Index in factor k of a valid tensor state.
  std::uint64_t factor_index(std::uint64_t state, std::size_t k) const noexcept {
    return (state / strides_[k]) % dimensions_[k];
  }
  // The flat index of a state of this basis, or absent.
  std::optional<std::uint64_t> flat(PackedState state) const noexcept {
    if ((state >> 64) != 0 || static_cast<std::uint64_t>(state) >= dimension_) return std::nullopt;
    return static_cast<std::uint64_t>(state);
  }

  // Basis operations.
  std::uint64_t len() const noexcept { return dimension_; }
  bool calls_host_code() const {
    for (const PackedBasis& f : factors_)
      if (f.calls_host_code()) return true;
    return false;
  }
  PackedState state(std::uint64_t i) const {
    if (i >= dimension_) throw TalvoError::state_not_in_basis();
    return i;
  }
  std::optional<std::uint64_t> find(PackedState state) const noexcept { return flat(state); }
  std::uint64_t index(PackedState state) const {
    auto i = flat(state);
    if (!i) throw TalvoError::state_not_in_basis();
    return *i;
  }
  std::uint64_t transition_orbit_size(PackedState) const noexcept { return 1; }
  std::optional<ReductionImage<PackedState>> reduction_image(PackedState state) const {
    if (!flat(state)) return std::nullopt;
    return ReductionImage<PackedState>::make(state, Complex(1.0, 0.0), 1);
  }
  std::optional<IndexedTransition> index_transition(PackedState state,
                                                    std::uint64_t source_orbit_size) const {
    auto i = flat(state);
    if (!i) return std::nullopt;
    return IndexedTransition{*i, Complex(std::sqrt(static_cast<double>(source_orbit_size)), 0.0)};
  }

  // Merged images sorted by flat index; amplitudes of modulus at most 2^-52
  // are dropped. A factor image outside its factor fails with that factor's
  // index error.
  TransitionList<PackedState> apply_local_transitions(PackedState state, std::string_view text,
                                                      Sites sites) const;

  // The factors act through their own (already reduced) transitions, so the
  // visits hand over the merged list.
  template <typename V>
  void visit_local_unreduced_transitions(PackedState state, std::string_view text, Sites sites,
                                         V&& visitor) const {
    for (const auto& t : apply_local_transitions(state, text, sites)) visitor(t.state, t.amplitude);
  }
  template <typename V>
  void visit_preparsed_local_unreduced_transitions(PackedState state, const PreparsedTerm& term, Sites sites,
                                                   V&& visitor) const {
    visit_local_unreduced_transitions(state, term.text, sites, std::forward<V>(visitor));
  }

  bool operator_preserves_particle_sector_on_sites(std::string_view text, Sites sites) const;
  // The x and y parts of the factor whose letters come after `segment` '|'.
  XyLadderWeights xy_ladder_weights(std::size_t segment) const;

 private:
  PackedTensorBasis() = default;

  std::vector<PackedBasis> factors_;
  std::vector<std::uint64_t> dimensions_;
  std::vector<std::uint64_t> strides_;
  std::uint64_t dimension_ = 0;
  // The factor paths one after another; factor k's runs from
  // path_offsets_[k] to path_offsets_[k + 1].
  std::vector<std::uint32_t> paths_;
  std::vector<std::size_t> path_offsets_;
};

}  // namespace talvo
