#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "basis/erased_state.hpp"
#include "basis/packed_state.hpp"
#include "basis/wide_state.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

// One generator of a symmetry group acting on states of one type: an image
// state with a complex phase, and a period after which every state returns.
template <typename State>
class SymmetryMap {
 public:
  virtual ~SymmetryMap() = default;
  virtual std::uint64_t period() const = 0;
  virtual std::pair<State, Complex> apply(const State& state) const = 0;
  // Whether applying the map calls code of the host program.
  virtual bool calls_host_code() const noexcept { return false; }
  // How messages name the map (such as "user symmetry 2"); empty for a map
  // without a name of its own.
  virtual std::string name() const { return {}; }
  // Whether the map is known to permute the product states (a lattice map):
  // then a cycle longer than a basis holds leaves that basis.
  virtual bool permutes_product_states() const noexcept { return false; }
};

template <typename State>
using SharedSymmetryMap = std::shared_ptr<const SymmetryMap<State>>;

// Least common multiple of the cycle lengths of the permutation
// (site i, value a) -> (destinations[i], local_maps[i][a]).
std::uint64_t combined_permutation_period(const std::vector<std::uint64_t>& destinations,
                                          const std::vector<std::vector<std::uint64_t>>& local_maps,
                                          std::uint64_t local_dimension);

// A permutation of lattice sites combined with a permutation of each site's
// local values, optionally with the fermionic reordering sign. Immutable;
// the same map acts on packed, wide and width-erased states.
class LatticeSymmetryMap {
 public:
  static LatticeSymmetryMap make(std::uint64_t local_dimension, std::vector<std::uint64_t> destinations,
                                 std::optional<std::vector<std::vector<std::uint64_t>>> local_maps,
                                 bool fermionic);

  std::uint64_t period() const noexcept { return period_; }
  std::uint64_t sites() const noexcept { return destinations_.size(); }
  std::uint64_t local_dimension() const noexcept { return local_dimension_; }
  bool fermionic() const noexcept { return fermionic_; }
  const std::vector<std::uint64_t>& destinations() const noexcept { return destinations_; }
  // Value that value a of source site i takes at its destination.
  std::uint64_t local_map(std::uint64_t i, std::uint64_t a) const noexcept {
    return local_maps_.empty() ? a : local_maps_[i][a];
  }
  const std::optional<PackedState>& state_count() const noexcept { return state_count_; }

  // The packed procedure (mixed-radix digits).
  std::pair<PackedState, Complex> mapped_state(PackedState state) const;
  // The bit procedure on a wide state of N words.
  template <std::size_t N>
  std::pair<WideState<N>, Complex> mapped_wide_state(const WideState<N>& state) const;
  // Checks the logical width, then maps by storage class.
  std::pair<ErasedState, Complex> mapped_erased_state(const ErasedState& state) const;

 private:
  LatticeSymmetryMap() = default;

  std::optional<PackedState> state_count_;
  std::vector<std::uint64_t> destinations_;
  std::vector<std::vector<std::uint64_t>> local_maps_;  // empty: identity on every site
  std::optional<std::vector<PackedState>> place_values_;
  std::uint64_t local_dimension_ = 2;
  std::uint64_t period_ = 1;
  bool fermionic_ = false;

  // Fast packed path: when every site is a bit field that does not straddle
  // a byte, the image is the sum of one table entry per state byte.
  bool byte_tables_ = false;
  std::uint32_t table_bytes_ = 0;
  std::vector<PackedState> byte_table_;  // [byte position][byte value]
  // Binary maps: bits whose value flips under the local map, and the image
  // of the all-zero state.
  std::vector<std::uint8_t> flips_;
  std::vector<std::uint64_t> zero_image_sites_;
};

// Adapts a lattice map to the SymmetryMap interface of one state type.
template <typename State>
class LatticeMapAdapter final : public SymmetryMap<State> {
 public:
  explicit LatticeMapAdapter(std::shared_ptr<const LatticeSymmetryMap> map) : map_(std::move(map)) {}
  std::uint64_t period() const override { return map_->period(); }
  std::pair<State, Complex> apply(const State& state) const override {
    if constexpr (std::is_same_v<State, PackedState>)
      return map_->mapped_state(state);
    else if constexpr (std::is_same_v<State, ErasedState>)
      return map_->mapped_erased_state(state);
    else
      return map_->mapped_wide_state(state);
  }
  bool permutes_product_states() const noexcept override { return true; }
  const LatticeSymmetryMap& lattice() const noexcept { return *map_; }

 private:
  std::shared_ptr<const LatticeSymmetryMap> map_;
};

template <typename State>
SharedSymmetryMap<State> shared_lattice_map(LatticeSymmetryMap map) {
  return std::make_shared<LatticeMapAdapter<State>>(
      std::make_shared<const LatticeSymmetryMap>(std::move(map)));
}

// A symmetry given by a callable (for instance a host callback) with a
// declared period; the callable's phases are checked when orbits are traced.
class ClosureSymmetryMap final : public SymmetryMap<PackedState> {
 public:
  using Callable = std::function<std::pair<PackedState, Complex>(PackedState)>;
  // `name`, when given, is how messages name the map.
  static std::shared_ptr<const ClosureSymmetryMap> make(std::uint64_t period, Callable callable,
                                                        std::string name = {});

  std::uint64_t period() const override { return period_; }
  std::pair<PackedState, Complex> apply(const PackedState& state) const override { return callable_(state); }
  bool calls_host_code() const noexcept override { return true; }
  std::string name() const override { return name_; }

 private:
  ClosureSymmetryMap(std::uint64_t period, Callable callable, std::string name)
      : callable_(std::move(callable)), period_(period), name_(std::move(name)) {}
  Callable callable_;
  std::uint64_t period_;
  std::string name_;
};

template <std::size_t N>
std::pair<WideState<N>, Complex> LatticeSymmetryMap::mapped_wide_state(const WideState<N>& state) const {
  constexpr std::uint64_t B = WideState<N>::kBits;
  const std::uint64_t L = destinations_.size();
  if (local_dimension_ != 2 || L > B)
    throw TalvoError::unsupported_backend(
        "wide lattice symmetries currently require a binary fixed-width state");
  if (L < B && state.shifted_right(L).popcount() != 0) throw TalvoError::state_not_in_basis();
  // The destinations are a bijection of 0 .. L - 1 (checked by make), so
  // every destination fits the storage once L does.
  // Start from the image of the all-zero state and toggle the destination of
  // every set source bit whose local map flips it.
  WideState<N> image;
  for (std::uint64_t j : zero_image_sites_) image.words[j >> 6] |= 1ull << (j & 63);
  bool negative = false;
  WideState<N> occupied;
  for (std::size_t w = 0; w < N; ++w) {
    std::uint64_t bits = state.words[w];
    while (bits != 0) {
      const std::uint64_t i = 64 * w + static_cast<std::uint64_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      const std::uint64_t j = destinations_[i];
      if (flips_[i]) image.words[j >> 6] ^= 1ull << (j & 63);
      if (fermionic_) {
        // Occupied destinations above j, among earlier occupied sources.
        std::uint64_t above = static_cast<std::uint64_t>(
            __builtin_popcountll(occupied.words[j >> 6] & ~((2ull << (j & 63)) - 1)));
        for (std::size_t u = (j >> 6) + 1; u < N; ++u)
          above += static_cast<std::uint64_t>(__builtin_popcountll(occupied.words[u]));
        negative ^= (above & 1) != 0;
        occupied.words[j >> 6] |= 1ull << (j & 63);
      }
    }
  }
  return {image, Complex(negative ? -1.0 : 1.0, 0.0)};
}

}  // namespace talvo
