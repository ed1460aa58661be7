#pragma once

// A particle sector of a chain of one bit a site (site i is bit i) that
// holds every state whose count of set bits is one of a few counts, in
// ascending order, walked without listing it: the state at an index and
// the index of a state follow from counting the states below it (for one
// count k, the states of set bits at p_1 < ... < p_k rank as C(p_1, 1) +
// ... + C(p_k, k), the combinatorial number system). Its transitions are
// those of the chain it views (a spin one-half chain of up counts, or
// spinless fermions of particle counts, whose listed sector has these
// states in this order), so the columns a build of terms walks on it are
// the built sector's columns, at the same indices.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "basis/basis.hpp"
#include "basis/packed_photon_basis.hpp"
#include "basis/packed_state.hpp"
#include "basis/wide_state.hpp"
#include "core/complex.hpp"
#include "operator/symmetry_compatibility.hpp"

namespace talvo {

namespace weight_sector_detail {

// Calls f(p) for each set bit p of the state, ascending.
template <class F>
void for_each_set_bit(PackedState state, F&& f) {
  for (unsigned w = 0; w < 2; ++w) {
    auto word = static_cast<std::uint64_t>(state >> (64 * w));
    while (word != 0) {
      f(std::uint64_t{64} * w + static_cast<std::uint64_t>(__builtin_ctzll(word)));
      word &= word - 1;
    }
  }
}
template <std::size_t N, class F>
void for_each_set_bit(const WideState<N>& state, F&& f) {
  for (std::size_t w = 0; w < N; ++w) {
    std::uint64_t word = state[w];
    while (word != 0) {
      f(std::uint64_t{64} * w + static_cast<std::uint64_t>(__builtin_ctzll(word)));
      word &= word - 1;
    }
  }
}

inline void set_bit(PackedState& state, std::uint64_t p) { state |= PackedState{1} << p; }
template <std::size_t N>
void set_bit(WideState<N>& state, std::uint64_t p) {
  state.set(p);
}

}  // namespace weight_sector_detail

// What the views below share: the transitions of the chain they view, each
// image's index found by the view with no reduction factor, and the plan
// of their symmetry check. The view borrows the chain.
template <class View, class Chain>
class ChainSectorView {
 public:
  template <class State>
  std::optional<IndexedTransition> index_transition(const State& state, std::uint64_t /*orbit*/) const {
    const std::optional<std::uint64_t> found = static_cast<const View&>(*this).find(state);
    if (!found) return std::nullopt;
    return IndexedTransition{*found, Complex(1.0, 0.0)};
  }
  template <class State>
  std::uint64_t transition_orbit_size(const State& /*state*/) const noexcept {
    return 1;
  }

  template <class State, typename V>
  void visit_preparsed_local_unreduced_transitions(const State& state, const PreparsedTerm& term, Sites sites,
                                                   V&& visitor) const {
    chain_->visit_preparsed_local_unreduced_transitions(state, term, sites, std::forward<V>(visitor));
  }

  friend std::optional<TermCheckPlan> term_check_plan(const ChainSectorView& view) { return view.plan_; }

 protected:
  ChainSectorView(const Chain& chain, std::optional<TermCheckPlan> plan) : chain_(&chain), plan_(std::move(plan)) {}

  const Chain* chain_;
  std::optional<TermCheckPlan> plan_;
};

template <class Chain>
class WeightSectorView : public ChainSectorView<WeightSectorView<Chain>, Chain> {
 public:
  using State = std::decay_t<decltype(std::declval<const Chain&>().state(0))>;

  // The view of the sector of states of `sites` bits whose count of set
  // bits is one of `counts` (in any order, repeats allowed) of `chain`,
  // whose symmetry check reads `plan`; absent when there is no count, a
  // count exceeds the sites, the sector holds 2^63 states or more, or its
  // table of binomials would be large.
  static std::optional<WeightSectorView> make(const Chain& chain, std::uint64_t sites,
                                              std::span<const std::uint64_t> counts,
                                              std::optional<TermCheckPlan> plan) {
    std::vector<std::uint64_t> sorted(counts.begin(), counts.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return make_weighted(chain, sites, std::move(sorted), {}, std::move(plan));
  }
  // The same with each pattern of count counts[i] standing for weights[i]
  // consecutive indices (the states that share it in a larger sector):
  // `counts` ascending and distinct, `weights` empty (all 1) or one a count.
  static std::optional<WeightSectorView> make_weighted(const Chain& chain, std::uint64_t sites,
                                                       std::vector<std::uint64_t> counts,
                                                       std::vector<std::uint64_t> weights,
                                                       std::optional<TermCheckPlan> plan) {
    constexpr std::uint64_t kMostTable = std::uint64_t{1} << 20;
    constexpr std::uint64_t kLargest = std::uint64_t{1} << 63;
    if (counts.empty()) return std::nullopt;
    if (weights.empty()) weights.assign(counts.size(), 1);
    const std::uint64_t most = counts.back();
    if (most > sites || (sites + 1) > kMostTable / (most + 1)) return std::nullopt;
    WeightSectorView view(chain, sites, most, std::move(counts), std::move(plan));
    view.weights_ = std::move(weights);
    // C(p, m) for p <= sites and m <= the largest count, saturated at 2^63.
    view.binomials_.assign((sites + 1) * (most + 1), 0);
    for (std::uint64_t p = 0; p <= sites; ++p) {
      view.at(p, 0) = 1;
      for (std::uint64_t m = 1; m <= std::min(p, most); ++m) {
        const std::uint64_t sum = view.at(p - 1, m - 1) + (m <= p - 1 ? view.at(p - 1, m) : 0);
        view.at(p, m) = std::min(sum, kLargest);
      }
    }
    for (std::size_t i = 0; i < view.counts_.size(); ++i) {
      std::uint64_t states = 0;
      if (view.weights_[i] == 0 || __builtin_mul_overflow(view.at(sites, view.counts_[i]), view.weights_[i], &states) ||
          states >= kLargest)
        return std::nullopt;
      view.size_ = std::min(view.size_ + states, kLargest);
      if (view.size_ >= kLargest) return std::nullopt;
    }
    return view;
  }
  static std::optional<WeightSectorView> make(const Chain& chain, std::uint64_t sites, std::uint64_t count,
                                              std::optional<TermCheckPlan> plan) {
    return make(chain, sites, std::span<const std::uint64_t>(&count, 1), std::move(plan));
  }

  std::uint64_t len() const noexcept { return size_; }

  // Bit by bit from the highest: a bit stays clear while the index is
  // below the states that keep it clear.
  State state(std::uint64_t index) const {
    std::uint64_t rest = 0;
    return state(index, rest);
  }
  // The pattern at `index`, and in `rest` how far the index lies into the
  // indices it stands for (0 without weights).
  State state(std::uint64_t index, std::uint64_t& rest) const {
    if (index >= size_) throw TalvoError::state_not_in_basis();
    State out{};
    rest = index;
    std::uint64_t above = 0;
    for (std::uint64_t p = sites_; p-- > 0;) {
      const std::uint64_t clear = completions(p, above);
      if (rest < clear) continue;
      rest -= clear;
      weight_sector_detail::set_bit(out, p);
      ++above;
    }
    return out;
  }

  // The states below a state: for each set bit, those that agree above it
  // and keep it clear.
  std::optional<std::uint64_t> find(const State& state) const noexcept {
    std::uint64_t m = 0;
    bool inside = true;
    weight_sector_detail::for_each_set_bit(state, [&](std::uint64_t p) {
      ++m;
      inside = inside && p < sites_;
    });
    if (!inside || !std::binary_search(counts_.begin(), counts_.end(), m)) return std::nullopt;
    std::uint64_t rank = 0, below = 0;
    weight_sector_detail::for_each_set_bit(state, [&](std::uint64_t p) {
      rank += completions(p, m - 1 - below);
      ++below;
    });
    return rank;
  }

 private:
  WeightSectorView(const Chain& chain, std::uint64_t sites, std::uint64_t most, std::vector<std::uint64_t> counts,
                   std::optional<TermCheckPlan> plan)
      : ChainSectorView<WeightSectorView, Chain>(chain, std::move(plan)),
        sites_(sites),
        most_(most),
        counts_(std::move(counts)) {}

  std::uint64_t& at(std::uint64_t p, std::uint64_t m) { return binomials_[p * (most_ + 1) + m]; }
  std::uint64_t binomial(std::uint64_t p, std::uint64_t m) const noexcept {
    return m > p ? 0 : binomials_[p * (most_ + 1) + m];
  }
  // The states of the sector with `above` set bits above bit p and bit p
  // clear: the counts that leave their remaining bits among the p below.
  std::uint64_t completions(std::uint64_t p, std::uint64_t above) const noexcept {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i)
      if (counts_[i] >= above) out += binomial(p, counts_[i] - above) * weights_[i];
    return out;
  }

  std::uint64_t sites_ = 0;
  std::uint64_t most_ = 0;
  std::vector<std::uint64_t> counts_;
  std::vector<std::uint64_t> weights_;
  std::uint64_t size_ = 0;
  std::vector<std::uint64_t> binomials_;
};

// A particle sector of a chain of `levels` values a site (site i is the
// digit of place value levels^i of the state) that holds every state whose
// digit sum is one of a few counts, in ascending order, walked without
// listing it as above: for each site from the highest, the states that
// agree above it and hold a smaller digit there rank below, counted from a
// table of the digit strings of each length and sum. Its transitions are
// those of the chain it views (spins above one half of `up` counts, or
// bosons of `particles` counts).
template <class Chain>
class DigitSumSectorView : public ChainSectorView<DigitSumSectorView<Chain>, Chain> {
 public:
  using State = PackedState;

  // Absent when there is no count, the sector holds 2^63 states or more, a
  // state needs more than 128 bits, or its table would be large.
  static std::optional<DigitSumSectorView> make(const Chain& chain, std::uint64_t sites, std::uint64_t levels,
                                                std::span<const std::uint64_t> counts,
                                                std::optional<TermCheckPlan> plan) {
    constexpr std::uint64_t kMostTable = std::uint64_t{1} << 20;
    constexpr std::uint64_t kLargest = std::uint64_t{1} << 63;
    if (counts.empty() || levels < 2 || sites == 0) return std::nullopt;
    std::vector<std::uint64_t> sorted(counts.begin(), counts.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const std::uint64_t most = sorted.back();
    if ((sites + 1) > kMostTable / (most + 1)) return std::nullopt;
    DigitSumSectorView view(chain, sites, levels, most, std::move(sorted), std::move(plan));
    PackedState place = 1;
    for (std::uint64_t i = 0; i < sites; ++i) {
      view.places_.push_back(place);
      if (i + 1 < sites && __builtin_mul_overflow(place, static_cast<PackedState>(levels), &place))
        return std::nullopt;
    }
    // W(p, t): strings of p digits below `levels` that sum to t, by a
    // sliding window over the row below; each below 2^63.
    view.strings_.assign((sites + 1) * (most + 1), 0);
    view.at(0, 0) = 1;
    for (std::uint64_t p = 1; p <= sites; ++p) {
      std::uint64_t window = 0;
      for (std::uint64_t t = 0; t <= most; ++t) {
        window += view.at(p - 1, t);
        if (t >= levels) window -= view.at(p - 1, t - levels);
        if (window >= kLargest) return std::nullopt;
        view.at(p, t) = window;
      }
    }
    for (const std::uint64_t count : view.counts_) {
      view.size_ = std::min(view.size_ + view.at(sites, count), kLargest);
      if (view.size_ >= kLargest) return std::nullopt;
    }
    return view;
  }

  std::uint64_t len() const noexcept { return size_; }

  // Digit by digit from the highest site: the smallest digit whose states
  // reach past the index.
  State state(std::uint64_t index) const {
    if (index >= size_) throw TalvoError::state_not_in_basis();
    State out = 0;
    std::uint64_t rest = index, above = 0;
    for (std::uint64_t p = sites_; p-- > 0;) {
      for (std::uint64_t v = 0; above + v <= most_; ++v) {
        const std::uint64_t below = completions(p, above + v);
        if (rest < below) {
          out += static_cast<State>(v) * places_[p];
          above += v;
          break;
        }
        rest -= below;
      }
    }
    return out;
  }

  std::optional<std::uint64_t> find(const State& state) const noexcept {
    std::uint64_t digits[128];
    State rest = state;
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < sites_; ++i) {
      digits[i] = static_cast<std::uint64_t>(rest % levels_);
      rest /= levels_;
      sum += digits[i];
    }
    if (rest != 0 || !std::binary_search(counts_.begin(), counts_.end(), sum)) return std::nullopt;
    std::uint64_t rank = 0, above = 0;
    for (std::uint64_t p = sites_; p-- > 0;) {
      for (std::uint64_t v = 0; v < digits[p] && above + v <= most_; ++v) rank += completions(p, above + v);
      above += digits[p];
    }
    return rank;
  }

 private:
  DigitSumSectorView(const Chain& chain, std::uint64_t sites, std::uint64_t levels, std::uint64_t most,
                     std::vector<std::uint64_t> counts, std::optional<TermCheckPlan> plan)
      : ChainSectorView<DigitSumSectorView, Chain>(chain, std::move(plan)),
        sites_(sites),
        levels_(levels),
        most_(most),
        counts_(std::move(counts)) {}

  std::uint64_t& at(std::uint64_t p, std::uint64_t t) { return strings_[p * (most_ + 1) + t]; }
  // The states of the sector whose digits above site p sum to `above` and
  // whose digit at p is taken: those whose p lower digits make up a count.
  std::uint64_t completions(std::uint64_t p, std::uint64_t above) const noexcept {
    std::uint64_t out = 0;
    for (const std::uint64_t count : counts_)
      if (count >= above) out += strings_[p * (most_ + 1) + (count - above)];
    return out;
  }

  std::uint64_t sites_ = 0;
  std::uint64_t levels_ = 2;
  std::uint64_t most_ = 0;
  std::vector<std::uint64_t> counts_;
  std::vector<PackedState> places_;
  std::uint64_t size_ = 0;
  std::vector<std::uint64_t> strings_;
};

// A sector of a spinful chain (up orbital j is bit j, down orbital j bit
// sites + j) of one or several (up, down) count pairs, walked without
// listing it, in the chain's order: ascending by the up pattern, then by
// the down pattern. Transitions are the chain's, as above.
// The up patterns are a weighted view (a pattern of up count u stands for
// every down pattern its pairs allow), the down patterns of each up count
// an unweighted one.
template <class Chain>
class SpinfulUnionView : public ChainSectorView<SpinfulUnionView<Chain>, Chain> {
 public:
  using Species = WeightSectorView<Chain>;
  using State = typename Species::State;

  // Absent where a species' view is, or the sector holds 2^63 states or more.
  static std::optional<SpinfulUnionView> make(const Chain& chain, std::uint64_t sites,
                                              std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs,
                                              std::optional<TermCheckPlan> plan) {
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    if (pairs.empty() || sites > 64) return std::nullopt;
    std::vector<std::uint64_t> ups, weights;
    std::vector<Species> downs;
    for (std::size_t i = 0; i < pairs.size();) {
      std::vector<std::uint64_t> counts;
      std::size_t j = i;
      for (; j < pairs.size() && pairs[j].first == pairs[i].first; ++j) counts.push_back(pairs[j].second);
      std::optional<Species> down = Species::make_weighted(chain, sites, std::move(counts), {}, std::nullopt);
      if (!down) return std::nullopt;
      ups.push_back(pairs[i].first);
      weights.push_back(down->len());
      downs.push_back(std::move(*down));
      i = j;
    }
    std::optional<Species> up = Species::make_weighted(chain, sites, ups, std::move(weights), std::nullopt);
    if (!up) return std::nullopt;
    return SpinfulUnionView(chain, sites, std::move(*up), std::move(ups), std::move(downs), std::move(plan));
  }

  std::uint64_t len() const noexcept { return ups_.len(); }

  State state(std::uint64_t index) const {
    std::uint64_t rest = 0;
    const State up = ups_.state(index, rest);
    return up | (downs_[species_of(up)].state(rest) << sites_);
  }

  std::optional<std::uint64_t> find(const State& state) const noexcept {
    const State mask = (State{1} << sites_) - 1;
    const State up = state & mask;
    const auto count = static_cast<std::uint64_t>(popcount128(up));
    const auto at = std::lower_bound(up_counts_.begin(), up_counts_.end(), count);
    if (at == up_counts_.end() || *at != count) return std::nullopt;
    const std::optional<std::uint64_t> first = ups_.find(up);
    const std::optional<std::uint64_t> down =
        downs_[static_cast<std::size_t>(at - up_counts_.begin())].find(state >> sites_);
    if (!first || !down) return std::nullopt;
    return *first + *down;
  }

 private:
  SpinfulUnionView(const Chain& chain, std::uint64_t sites, Species ups, std::vector<std::uint64_t> up_counts,
                   std::vector<Species> downs, std::optional<TermCheckPlan> plan)
      : ChainSectorView<SpinfulUnionView, Chain>(chain, std::move(plan)),
        sites_(sites),
        ups_(std::move(ups)),
        up_counts_(std::move(up_counts)),
        downs_(std::move(downs)) {}

  std::size_t species_of(const State& up) const noexcept {
    const auto count = static_cast<std::uint64_t>(popcount128(up));
    return static_cast<std::size_t>(std::lower_bound(up_counts_.begin(), up_counts_.end(), count) -
                                    up_counts_.begin());
  }

  std::uint64_t sites_ = 0;
  Species ups_;
  std::vector<std::uint64_t> up_counts_;
  std::vector<Species> downs_;
};

// A spinful sector of one up count and one down count under a rule on
// each site's occupation, in the chain's order: ascending by the up pattern,
// then by the down pattern. The rule says what a site's down orbital may
// hold where its up orbital is empty and where it is occupied: bit 0 set,
// empty allowed; bit 1 set, occupied allowed (3: either). The down orbitals
// the rule leaves free for an up pattern hold a pattern of the remaining
// down count, ranked as a pattern of the free orbitals alone.
template <class Chain>
class SpinfulRuleView : public ChainSectorView<SpinfulRuleView<Chain>, Chain> {
 public:
  using Species = WeightSectorView<Chain>;
  using State = typename Species::State;

  // Absent where the rule leaves no state of these counts, a species' view
  // is, or the sector holds 2^63 states or more.
  static std::optional<SpinfulRuleView> make(const Chain& chain, std::uint64_t sites, std::uint64_t up,
                                             std::uint64_t down, unsigned when_up_empty, unsigned when_up_occupied,
                                             std::optional<TermCheckPlan> plan) {
    if (sites > 64 || up > sites || when_up_empty == 0 || when_up_empty > 3 || when_up_occupied == 0 ||
        when_up_occupied > 3)
      return std::nullopt;
    const std::uint64_t empty = sites - up;
    const std::uint64_t forced = (when_up_empty == 2 ? empty : 0) + (when_up_occupied == 2 ? up : 0);
    const std::uint64_t free = (when_up_empty == 3 ? empty : 0) + (when_up_occupied == 3 ? up : 0);
    if (down < forced || down - forced > free) return std::nullopt;
    std::optional<Species> downs = Species::make(chain, free, down - forced, std::nullopt);
    if (!downs) return std::nullopt;
    std::optional<Species> ups = Species::make_weighted(chain, sites, {up}, {downs->len()}, std::nullopt);
    if (!ups) return std::nullopt;
    return SpinfulRuleView(chain, sites, std::move(*ups), std::move(*downs), when_up_empty, when_up_occupied,
                           std::move(plan));
  }

  std::uint64_t len() const noexcept { return ups_.len(); }

  State state(std::uint64_t index) const {
    std::uint64_t rest = 0;
    const auto up = static_cast<std::uint64_t>(ups_.state(index, rest));
    const auto packed = static_cast<std::uint64_t>(downs_.state(rest));
    // The free pattern's bits placed on the free orbitals, lowest first.
    std::uint64_t down = forced_of(up), free = free_of(up);
    for (std::uint64_t bits = packed; bits != 0; bits &= bits - 1) {
      const std::uint64_t nth = static_cast<std::uint64_t>(__builtin_ctzll(bits));
      std::uint64_t orbitals = free;
      for (std::uint64_t k = 0; k < nth; ++k) orbitals &= orbitals - 1;
      down |= orbitals & (~orbitals + 1);
    }
    return State{up} | (State{down} << sites_);
  }

  std::optional<std::uint64_t> find(const State& state) const noexcept {
    const State low = (State{1} << sites_) - 1;
    if ((state >> (2 * sites_)) != 0) return std::nullopt;
    const auto up = static_cast<std::uint64_t>(state & low);
    const auto down = static_cast<std::uint64_t>(state >> sites_);
    const std::uint64_t forced = forced_of(up), free = free_of(up);
    if ((down & forced) != forced || (down & ~(forced | free)) != 0) return std::nullopt;
    // Each free occupied orbital's place among the free orbitals.
    std::uint64_t packed = 0;
    for (std::uint64_t bits = down & free; bits != 0; bits &= bits - 1) {
      const std::uint64_t below = (bits & (~bits + 1)) - 1;
      packed |= std::uint64_t{1} << __builtin_popcountll(free & below);
    }
    const std::optional<std::uint64_t> first = ups_.find(State{up});
    const std::optional<std::uint64_t> rank = downs_.find(State{packed});
    if (!first || !rank) return std::nullopt;
    return *first + *rank;
  }

 private:
  SpinfulRuleView(const Chain& chain, std::uint64_t sites, Species ups, Species downs, unsigned when_up_empty,
                  unsigned when_up_occupied, std::optional<TermCheckPlan> plan)
      : ChainSectorView<SpinfulRuleView, Chain>(chain, std::move(plan)),
        sites_(sites),
        mask_(sites >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << sites) - 1),
        ups_(std::move(ups)),
        downs_(std::move(downs)),
        when_up_empty_(when_up_empty),
        when_up_occupied_(when_up_occupied) {}

  std::uint64_t free_of(std::uint64_t up) const noexcept {
    return (when_up_empty_ == 3 ? ~up & mask_ : 0) | (when_up_occupied_ == 3 ? up : 0);
  }
  std::uint64_t forced_of(std::uint64_t up) const noexcept {
    return (when_up_empty_ == 2 ? ~up & mask_ : 0) | (when_up_occupied_ == 2 ? up : 0);
  }

  std::uint64_t sites_ = 0;
  std::uint64_t mask_ = 0;
  Species ups_;
  Species downs_;
  unsigned when_up_empty_ = 3;
  unsigned when_up_occupied_ = 3;
};

// A photon basis of one total of excitations over a matter chain of every
// state, walked without listing it: its states are the matter states whose
// number q leaves the rest of the total to a photon number within the
// cutoff, each with that photon number, in the matter's order, which
// `Matter` (a view of the matter chain's sector of those numbers) ranks.
// Transitions are the photon basis's own, which `photon` (unlisted) makes.
template <class Matter>
class PhotonTotalView : public ChainSectorView<PhotonTotalView<Matter>, PackedPhotonBasis> {
 public:
  using State = PackedState;

  PhotonTotalView(const PackedPhotonBasis& photon, Matter matter, std::optional<TermCheckPlan> plan)
      : ChainSectorView<PhotonTotalView, PackedPhotonBasis>(photon, std::move(plan)),
        matter_(std::move(matter)),
        d_(photon.photon_dimension()),
        total_(photon.total_excitations().value_or(0)) {}

  std::uint64_t len() const noexcept { return matter_.len(); }

  State state(std::uint64_t index) const {
    const PackedState m = static_cast<PackedState>(matter_.state(index));
    const std::uint64_t q = this->chain_->matter().additive_quantum_number(m);
    return m * d_ + (total_ - q);
  }

  std::optional<std::uint64_t> find(const State& state) const {
    const PackedState m = state / d_;
    const auto n = static_cast<std::uint64_t>(state % d_);
    const std::optional<std::uint64_t> index = matter_.find(m);
    if (!index || this->chain_->matter().additive_quantum_number(m) + n != total_) return std::nullopt;
    return index;
  }

 private:
  Matter matter_;
  std::uint64_t d_ = 1;
  std::uint64_t total_ = 0;
};

// The states of a photon basis without a total of excitations, listed
// nowhere: every matter state of `matter` (a chain of every state, or a
// view of a sector) with every photon number, in the basis's order (matter
// order, then photon number), through the transitions of `photon` built
// without its states. The view borrows the basis.
template <class Matter>
class PhotonFreeView : public ChainSectorView<PhotonFreeView<Matter>, PackedPhotonBasis> {
 public:
  using State = PackedState;

  // Absent where the states number 2^63 or more.
  static std::optional<PhotonFreeView> make(const PackedPhotonBasis& photon, Matter matter,
                                            std::optional<TermCheckPlan> plan) {
    std::uint64_t states = 0;
    if (__builtin_mul_overflow(matter.len(), photon.photon_dimension(), &states) ||
        states >= (std::uint64_t{1} << 63))
      return std::nullopt;
    return PhotonFreeView(photon, std::move(matter), std::move(plan), states);
  }

  std::uint64_t len() const noexcept { return len_; }

  State state(std::uint64_t index) const {
    return static_cast<PackedState>(matter_.state(index / d_)) * d_ + index % d_;
  }

  std::optional<std::uint64_t> find(const State& state) const {
    const std::optional<std::uint64_t> index = matter_.find(state / d_);
    if (!index) return std::nullopt;
    return *index * d_ + static_cast<std::uint64_t>(state % d_);
  }

 private:
  PhotonFreeView(const PackedPhotonBasis& photon, Matter matter, std::optional<TermCheckPlan> plan,
                 std::uint64_t states)
      : ChainSectorView<PhotonFreeView, PackedPhotonBasis>(photon, std::move(plan)),
        matter_(std::move(matter)),
        d_(photon.photon_dimension()),
        len_(states) {}

  Matter matter_;
  std::uint64_t d_ = 1;
  std::uint64_t len_ = 0;
};

}  // namespace talvo
