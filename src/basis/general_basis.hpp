#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/basis.hpp"
#include "basis/state_array.hpp"
#include "basis/symmetry_reducer.hpp"
#include "core/bulk_allocator.hpp"
#include "core/thresholds.hpp"

namespace talvo {

// The basis of one symmetry sector of a parent basis: one representative per
// orbit of the parent's states whose sector characters are consistent, each
// orbit state mapped to its representative with a unit-modulus phase.
//
// Every orbit state is a parent state (an orbit that leaves the parent is
// refused), so the orbit tables are flat arrays indexed by parent position.
template <typename Parent>
class GeneralBasis : public BasisDefaults<GeneralBasis<Parent>, typename Parent::StateType> {
 public:
  using State = typename Parent::StateType;

  // Builds the sector. `largest_representative` picks each orbit's largest
  // state instead of its smallest. Orbit states outside the parent are
  // refused whether or not `require_parent_states` is set: accepting them
  // would mix sectors.
  static GeneralBasis from_reducer_impl(Parent parent, SymmetryReducer<State> reducer,
                                        bool require_parent_states, bool largest_representative);

  const Parent& parent() const noexcept { return parent_; }
  bool calls_host_code() const { return talvo::calls_host_code(parent_) || reducer_.calls_host_code(); }
  const SymmetryReducer<State>& reducer() const noexcept { return reducer_; }

  std::uint64_t len() const noexcept { return identity() ? parent_.len() : rep_parent_index_.size(); }
  State state(std::uint64_t i) const {
    if (i >= len()) throw TalvoError::state_not_in_basis();
    return state_unchecked(i);
  }
  std::optional<std::uint64_t> find(const State& state) const noexcept {
    auto pi = parent_.find(state);
    if (!pi || identity()) return pi;
    const std::uint64_t position = image_rep_[*pi];
    if (position == kNone || rep_parent_index_[position] != *pi) return std::nullopt;
    return position;
  }
  std::uint64_t orbit_size(std::uint64_t i) const {
    if (i >= len()) throw TalvoError::state_not_in_basis();
    return orbit_size_unchecked(i);
  }
  std::uint64_t transition_orbit_size(const State& state) const {
    return orbit_size_unchecked(this->index(state));
  }

  std::optional<ReductionImage<State>> reduction_image(const State& state) const {
    auto entry = image_of(state);
    if (!entry) return std::nullopt;
    return ReductionImage<State>::make(state_unchecked(entry->first), entry->second,
                                       orbit_size_unchecked(entry->first));
  }

  std::optional<IndexedTransition> index_transition(const State& state,
                                                    std::uint64_t source_orbit_size) const {
    auto entry = image_of(state);
    if (!entry) return std::nullopt;
    const double orbit = identity() ? 1.0 : static_cast<double>(orbit_sizes_[entry->first]);
    const double f = std::sqrt(static_cast<double>(source_orbit_size) / orbit);
    return IndexedTransition{entry->first, Complex(f * entry->second.real(), -f * entry->second.imag())};
  }

  TransitionList<State> apply_local_transitions(const State& state, std::string_view text,
                                                Sites sites) const {
    const std::uint64_t source = this->index(state);
    const double n_s = static_cast<double>(orbit_size_unchecked(source));
    const auto raw = parent_.apply_local_transitions(state, text, sites);
    SmallVector<std::pair<std::uint64_t, Complex>, 4> sums;
    for (const auto& t : raw) {
      auto entry = image_of(t.state);
      if (!entry) continue;
      const double f = std::sqrt(n_s / static_cast<double>(orbit_size_unchecked(entry->first)));
      const Complex w(f * entry->second.real(), -f * entry->second.imag());
      const Complex contribution = t.amplitude * w;
      bool merged = false;
      for (auto& [r, v] : sums)
        if (r == entry->first) {
          v += contribution;
          merged = true;
          break;
        }
      if (!merged) sums.push_back({entry->first, contribution});
    }
    SmallVector<std::pair<State, Complex>, 4> kept;
    for (const auto& [r, v] : sums)
      if (std::hypot(v.real(), v.imag()) > kZeroTolerance) kept.push_back({state_unchecked(r), v});
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    TransitionList<State> out;
    for (const auto& [r, v] : kept) out.push_back({r, v});
    return out;
  }

  template <typename V>
  void visit_local_unreduced_transitions(const State& state, std::string_view text, Sites sites,
                                         V&& visitor) const {
    parent_.visit_local_unreduced_transitions(state, text, sites, std::forward<V>(visitor));
  }
  template <typename V>
  void visit_preparsed_local_unreduced_transitions(const State& state, const PreparsedTerm& term, Sites sites,
                                                   V&& visitor) const {
    parent_.visit_preparsed_local_unreduced_transitions(state, term, sites, std::forward<V>(visitor));
  }
  bool operator_preserves_particle_sector(std::string_view text) const {
    return parent_.operator_preserves_particle_sector(text);
  }
  XyLadderWeights xy_ladder_weights(std::size_t segment) const { return xy_ladder_weights_of(parent_, segment); }
  bool operator_preserves_particle_sector_on_sites(std::string_view text, Sites sites) const {
    return parent_.operator_preserves_particle_sector_on_sites(text, sites);
  }

 private:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  GeneralBasis(Parent parent, SymmetryReducer<State> reducer)
      : parent_(std::move(parent)), reducer_(std::move(reducer)) {}

  State state_unchecked(std::uint64_t i) const {
    return parent_.state(identity() ? i : rep_parent_index_[i]);
  }
  std::uint64_t orbit_size_unchecked(std::uint64_t i) const { return identity() ? 1 : orbit_sizes_[i]; }

  // Without generators every parent state is its own representative, in
  // parent order, with phase 1 and orbit size 1: the basis holds no table.
  bool identity() const noexcept { return !reducer_.has_generators(); }

  // (representative position, phase) of a kept orbit state.
  std::optional<std::pair<std::uint64_t, Complex>> image_of(const State& state) const noexcept {
    auto pi = parent_.find(state);
    if (!pi) return std::nullopt;
    if (identity()) return std::pair{*pi, Complex(1.0, 0.0)};
    const std::uint64_t position = image_rep_[*pi];
    if (position == kNone) return std::nullopt;
    return std::pair{position, image_phase_[*pi]};
  }

  Parent parent_;
  SymmetryReducer<State> reducer_;
  // Per representative: its parent position and orbit size, in basis order.
  std::vector<std::uint64_t> rep_parent_index_;
  std::vector<std::uint64_t> orbit_sizes_;
  // Per parent position: representative position (kNone for states of
  // dropped orbits) and the phase of the state relative to it.
  BulkVector<std::uint64_t> image_rep_;
  BulkVector<Complex> image_phase_;
};

template <typename Parent>
GeneralBasis<Parent> GeneralBasis<Parent>::from_reducer_impl(Parent parent, SymmetryReducer<State> reducer,
                                                             bool /*require_parent_states*/,
                                                             bool largest_representative) {
  GeneralBasis basis(std::move(parent), std::move(reducer));
  if (basis.identity()) return basis;
  const Parent& p = basis.parent_;
  const std::uint64_t n_parent = p.len();
  ensure_state_count_holdable(n_parent, sizeof(std::uint64_t) + sizeof(Complex));
  basis.image_rep_.resize(n_parent);
  basis.image_phase_.resize(n_parent);
  std::fill(basis.image_rep_.begin(), basis.image_rep_.end(), kNone);

  // Parent positions of the states met so far; an orbit is traced once, from
  // its first state in parent order.
  std::vector<bool> visited(n_parent, false);
  SymmetryTrace<State> trace;
  OrbitIndex<State> index;
  std::vector<std::uint64_t> positions;
  // Representatives with their orbit sizes, as parent positions, in the
  // order their orbits were met; members first point at that order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reps;
  for (std::uint64_t i = 0; i < n_parent; ++i) {
    if (visited[i]) continue;
    const State s = p.state(i);
    positions.clear();
    // The whole orbit is traced first, so that an error further along it is
    // reported as itself; membership in the parent is tested afterwards.
    // Orbit states must be parent states, so no walk needs more of them
    // than the parent holds.
    basis.reducer_.trace_into(s, trace, index, [](const State&) {}, n_parent,
                              [&p](const State& t) { return p.find(t).has_value(); });
    positions.reserve(trace.size());
    for (std::uint64_t k = 0; k < trace.size(); ++k) {
      auto pi = p.find(trace.states[k]);
      if (!pi) throw basis.reducer_.leaves_accepted(trace.generators[k], n_parent);
      positions.push_back(*pi);
      visited[*pi] = true;
    }
    if (!trace.compatible) continue;
    const std::uint64_t n = trace.size();
    std::uint64_t r = 0;
    for (std::uint64_t k = 1; k < n; ++k)
      if (largest_representative ? trace.states[r] < trace.states[k] : trace.states[k] < trace.states[r])
        r = k;
    const Complex wr = trace.weights[r];
    const double a = std::hypot(wr.real(), wr.imag());
    double sum = 0.0;
    for (const Complex& w : trace.weights) sum += w.real() * w.real() + w.imag() * w.imag();
    const double root = std::sqrt(sum);
    const Complex d(wr.real() / a * root, wr.imag() / a * root);
    const double d2 = d.real() * d.real() + d.imag() * d.imag();
    const double c = 1.0 / std::sqrt(static_cast<double>(n));
    const std::uint64_t met = reps.size();
    for (std::uint64_t k = 0; k < n; ++k) {
      const Complex q = trace.weights[k] * std::conj(d) / d2;
      const double modulus = std::sqrt(q.real() * q.real() + q.imag() * q.imag());
      if (!(std::abs(modulus - c) <= kPhaseTolerance))
        throw TalvoError::incompatible_symmetry("symmetry maps do not define a one-dimensional orbit sector");
      basis.image_rep_[positions[k]] = met;
      basis.image_phase_[positions[k]] = q / c;
    }
    reps.push_back({positions[r], n});
  }

  // Basis order: parent order of the representatives.
  const bool in_order = std::is_sorted(reps.begin(), reps.end());
  std::vector<std::uint64_t> order(reps.size());
  std::iota(order.begin(), order.end(), 0);
  if (!in_order)
    std::sort(order.begin(), order.end(),
              [&](std::uint64_t x, std::uint64_t y) { return reps[x] < reps[y]; });
  basis.rep_parent_index_.reserve(reps.size());
  basis.orbit_sizes_.reserve(reps.size());
  for (std::uint64_t m : order) {
    basis.rep_parent_index_.push_back(reps[m].first);
    basis.orbit_sizes_.push_back(reps[m].second);
  }
  if (!in_order) {
    std::vector<std::uint64_t> position_of_met(reps.size());
    for (std::uint64_t k = 0; k < order.size(); ++k) position_of_met[order[k]] = k;
    for (std::uint64_t& r : basis.image_rep_)
      if (r != kNone) r = position_of_met[r];
  }
  return basis;
}

}  // namespace talvo
