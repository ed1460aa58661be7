/*
 * Picks the storage class for a site count and local dimension, and does the work of the
 * type-erased basis that needs no template in the header. The width queries go through visit,
 * which peels off reversed views first, while explicit_spin_subspace dispatches on the variant
 * directly and recurses through a reversed view itself. An explicit subspace takes its site count
 * and normalization from the given basis and its states from the caller.
 */
#include "basis/wide_packed_basis.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace talvo {

StateWidthClass get_basis_type(std::uint64_t sites, std::uint64_t states_per_site) {
  if (states_per_site < 2) throw TalvoError::invalid_sector("states_per_site must be at least two");
  // Bits that hold the largest local value, states_per_site - 1: two states need 64 - clz(1) = 1
  // bit, three need 64 - clz(2) = 2, five need 3. The check above keeps the argument nonzero,
  // since the builtin is undefined for zero.
  const std::uint64_t bits_per_site = 64 - static_cast<std::uint64_t>(__builtin_clzll(states_per_site - 1));
  std::uint64_t total;
  if (__builtin_mul_overflow(sites, bits_per_site, &total))
    throw TalvoError::unsupported_backend("basis bit width overflow");
  auto width_class = width_class_for_bits(total);
  if (!width_class) throw TalvoError::unsupported_backend("basis state requires more than 16384 bits");
  return *width_class;
}

WidePackedBasis WidePackedBasis::reversed(WidePackedBasis basis) {
  // Two reversals cancel, so an already reversed basis is unwrapped instead of boxed again.
  if (auto* r = std::get_if<Reversed>(&basis.value_)) return std::move(r->inner).take();
  return WidePackedBasis(ReversedTag{}, Box<WidePackedBasis>(std::move(basis)));
}

std::uint64_t WidePackedBasis::width_bits() const noexcept {
  return visit([](const auto& b) -> std::uint64_t { return width_of(b); });
}

StateWidthClass WidePackedBasis::width_class() const noexcept {
  return visit([](const auto& b) -> StateWidthClass {
    using W = typename std::decay_t<decltype(b)>::StateType;
    // A blank state of the basis's word type supplies the class, so this works even when the basis
    // holds no states.
    return ErasedState(0, W{}).width_class();
  });
}

namespace {

template <std::size_t N>
WideSpinBasis<N> explicit_subspace_of(const WideSpinBasis<N>& basis, std::span<const ErasedState> states) {
  const std::uint64_t sites = basis.sites();
  std::vector<WideState<N>> words;
  words.reserve(states.size());
  for (const ErasedState& s : states) {
    const WideState<N>* w = s.wide_of_form<N>(sites);
    if (w == nullptr) throw TalvoError::state_not_in_basis();
    words.push_back(*w);
  }
  constexpr std::uint64_t kBits = WideState<N>::kBits;
  if (sites < 1 || sites > kBits)
    throw TalvoError::unsupported_backend("wide spin basis needs 1..=" + std::to_string(kBits) + " sites");
  // When sites == kBits there are no bits above the chain to test, and the shift by the full width
  // is avoided.
  if (sites < kBits)
    for (const WideState<N>& w : words)
      if (w.shifted_right(sites).popcount() != 0)
        throw TalvoError::invalid_sector("an explicit wide spin state exceeds the requested site width");
  // from_sorted_states checks nothing, so order and uniqueness must be established here.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  SectorList counts;
  counts.reserve(words.size());
  // The sectors are the up counts that occur: 0011, 0101 and 0111 give 2, 2, 3 and so {2, 3}.
  for (const WideState<N>& w : words) counts.push_back(w.popcount());
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return WideSpinBasis<N>::from_sorted_states(std::move(words), std::move(counts), sites,
                                              basis.normalization());
}

}  // namespace

WidePackedBasis WidePackedBasis::explicit_spin_subspace(const WidePackedBasis& basis,
                                                        std::span<const ErasedState> states) {
  return std::visit(
      [&](const auto& b) -> WidePackedBasis {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, Reversed>) {
          return reversed(explicit_spin_subspace(*b.inner, states));
        } else if constexpr (requires { b.parent(); }) {
          throw TalvoError::invalid_options(
              "an explicit wide spin subspace must start from an unreduced spin algebra");
        } else {
          return WidePackedBasis(explicit_subspace_of(b, states));
        }
      },
      basis.value_);
}

}  // namespace talvo
