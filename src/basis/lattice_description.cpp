/*
 * Turns a basis into a text for its lattice, and checks state numbers and tensor matter against
 * that lattice. The text comes from a recursive walk over the variant a basis holds: reversal is
 * dropped, a reduced basis gives way to its parent, tensors and photon modes descend into their
 * parts, and chains end the recursion. A nested flag starts false and turns true below a photon
 * mode, where a tensor's flat indices enter the state. The texts must be compared before the
 * nested states, since that second walk relies on both bases having the same shape.
 */
#include "basis/lattice_description.hpp"

#include <optional>
#include <type_traits>

#include "basis/particle_sectors.hpp"

namespace talvo {

namespace {

std::string sites_text(std::uint64_t sites) {
  return std::to_string(sites) + (sites == 1 ? " site" : " sites");
}

std::string spin_text(std::uint64_t spin_twice) {
  // An even value is a whole spin: 2 gives "1", while 3 gives "3/2".
  return spin_twice % 2 == 0 ? std::to_string(spin_twice / 2) : std::to_string(spin_twice) + "/2";
}

// Declared early because describe and describe_tensor call each other.
std::string describe(const PackedBasis& basis, bool nested);

std::string describe_tensor(const PackedTensorBasis& tensor, bool nested) {
  std::string out = "tensor of (";
  for (std::size_t k = 0; k < tensor.factors().size(); ++k) {
    if (k > 0) out += "; ";
    out += describe(tensor.factors()[k], nested);
  }
  out += ")";
  // Outside a photon mode the dimensions stay out of the text, so tensors whose factors keep
  // sectors of different sizes still describe alike.
  if (nested) {
    out += " with factor dimensions [";
    for (std::size_t k = 0; k < tensor.dimensions().size(); ++k) {
      if (k > 0) out += ", ";
      out += std::to_string(tensor.dimensions()[k]);
    }
    out += "]";
  }
  return out;
}

template <typename Chain>
std::string describe_chain(const Chain& chain) {
  if constexpr (std::is_same_v<Chain, SpinBasis1D>) {
    return "spin chain of " + sites_text(chain.sites()) + " (spin " + spin_text(chain.spin_twice()) + ")";
  } else if constexpr (std::is_same_v<Chain, BosonBasis1D>) {
    return "boson chain of " + sites_text(chain.sites()) + " (" + std::to_string(chain.states_per_site()) +
           " states per site)";
  } else if constexpr (std::is_same_v<Chain, SpinlessFermionBasis1D>) {
    return "spinless fermion chain of " + sites_text(chain.sites());
  } else if constexpr (std::is_same_v<Chain, SpinfulFermionBasis1D>) {
    return "spinful fermion chain of " + sites_text(chain.sites());
  } else {
    return "user basis of " + sites_text(chain.sites());
  }
}

std::string describe(const PackedBasis& basis, bool nested) {
  return std::visit(
      [&](const auto& b) -> std::string {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, PackedBasis::Reversed>) {
          // Reversal changes only the order of the states, so it leaves no trace in the text.
          return describe(*b.inner, nested);
        } else if constexpr (std::is_same_v<B, PackedBasis::Tensor>) {
          return describe_tensor(*b, nested);
        } else if constexpr (std::is_same_v<B, PackedBasis::Photon>) {
          // The matter state enters the photon state as it is: a tensor
          // matter's flat index depends on its factor dimensions.
          return "photon mode (cutoff " + std::to_string(b->photon_dimension() - 1) + ") with " +
                 describe(b->matter(), true);
        } else if constexpr (requires { b.parent(); }) {
          // A reduced basis is described by its parent chain, which makes every sector of that
          // chain read the same.
          return describe_chain(b.parent());
        } else {
          return describe_chain(b);
        }
      },
      basis.value());
}

const PackedBasis& unreversed(const PackedBasis& basis) {
  // The loop peels any number of stacked reversals. The result refers into the argument, so it
  // must not be kept longer than that basis.
  const PackedBasis* at = &basis;
  while (const auto* r = std::get_if<PackedBasis::Reversed>(&at->value())) at = r->inner.get();
  return *at;
}

// The same states at the same positions (a flat index is a position).
bool same_states(const PackedBasis& a, const PackedBasis& b) {
  // Equal lengths also keep the index valid for b in the loop below.
  if (a.len() != b.len()) return false;
  for (std::uint64_t i = 0; i < a.len(); ++i)
    if (a.state(i) != b.state(i)) return false;
  return true;
}

// Walks two bases of one description side by side.
bool nested_match(const PackedBasis& a, const PackedBasis& b, bool nested) {
  // Both bases must already have equal descriptions. Reversal is peeled here only to see which
  // kind of basis lies beneath.
  const PackedBasis& x = unreversed(a);
  const PackedBasis& y = unreversed(b);
  if (const auto* tx = std::get_if<PackedBasis::Tensor>(&x.value())) {
    const auto* ty = std::get_if<PackedBasis::Tensor>(&y.value());
    if (!ty) return false;
    // The factor count is read from one side only; equal descriptions guarantee that the other
    // side has as many.
    for (std::size_t k = 0; k < (*tx)->factors().size(); ++k) {
      const PackedBasis& fx = (*tx)->factors()[k];
      const PackedBasis& fy = (*ty)->factors()[k];
      // The factors are compared with their reversal still in place, because a flat index counts
      // positions: the same states in another order give it another meaning.
      if (nested && !same_states(fx, fy)) return false;
      // Equal state lists do not settle a factor that is itself a tensor, since its states are
      // again flat indices, so the walk goes on down.
      if (!nested_match(fx, fy, nested)) return false;
    }
    return true;
  }
  if (const auto* px = std::get_if<PackedBasis::Photon>(&x.value())) {
    const auto* py = std::get_if<PackedBasis::Photon>(&y.value());
    return py && nested_match((*px)->matter(), (*py)->matter(), true);
  }
  // Plain chains may keep different sectors, as their states mean the same in each.
  return true;
}

// Whether state < d^sites.
bool below_power(PackedState state, std::uint64_t d, std::uint64_t sites) {
  const std::optional<PackedState> bound = checked_power(d, sites);
  // A missing bound counts as one that no state reaches. With d = 3 and 2 sites the bound is 9, so
  // states 0 to 8 pass.
  return !bound || state < *bound;
}

template <typename Chain>
bool chain_holds(const Chain& chain, PackedState state) {
  if constexpr (std::is_same_v<Chain, SpinBasis1D>) {
    // A site of spin s has 2s + 1 levels, so spin 1/2 gives 2. The cast comes before the addition
    // so that the sum is made in 64 bits.
    return below_power(state, static_cast<std::uint64_t>(chain.spin_twice()) + 1, chain.sites());
  } else if constexpr (std::is_same_v<Chain, BosonBasis1D>) {
    return below_power(state, chain.states_per_site(), chain.sites());
  } else if constexpr (std::is_same_v<Chain, SpinlessFermionBasis1D>) {
    return below_power(state, 2, chain.sites());
  } else if constexpr (std::is_same_v<Chain, SpinfulFermionBasis1D>) {
    // Each site is empty, holds one fermion of either spin, or holds both.
    return below_power(state, 4, chain.sites());
  } else {
    return true;
  }
}

}  // namespace

bool lattice_holds(const PackedBasis& basis, PackedState state) {
  return std::visit(
      [&](const auto& b) -> bool {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, PackedBasis::Reversed>) {
          return lattice_holds(*b.inner, state);
        } else if constexpr (std::is_same_v<B, PackedBasis::Tensor>) {
          return b->flat(state).has_value();
        } else if constexpr (std::is_same_v<B, PackedBasis::Photon>) {
          // The photon number is the remainder, which is below the photon dimension by
          // construction, so only the quotient needs checking. With photon dimension 5, state 13
          // is matter state 2 with 3 photons.
          return lattice_holds(b->matter(), state / b->photon_dimension());
        } else if constexpr (requires { b.parent(); }) {
          return chain_holds(b.parent(), state);
        } else {
          return chain_holds(b, state);
        }
      },
      basis.value());
}

// Starting with false leaves tensors outside a photon mode free to differ in their factor states.
bool same_nested_tensor_states(const PackedBasis& a, const PackedBasis& b) { return nested_match(a, b, false); }

std::string lattice_description(const PackedBasis& basis) { return describe(basis, false); }

std::string lattice_description(const WidePackedBasis& basis) {
  return std::visit(
      [&](const auto& b) -> std::string {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, WidePackedBasis::Reversed>) {
          return lattice_description(*b.inner);
        } else if constexpr (requires { b.parent(); }) {
          // The wording matches what describe_chain writes for a packed spin chain with spin_twice
          // 1.
          return "spin chain of " + sites_text(b.parent().sites()) + " (spin 1/2)";
        } else {
          return "spin chain of " + sites_text(b.sites()) + " (spin 1/2)";
        }
      },
      basis.value());
}

}  // namespace talvo
