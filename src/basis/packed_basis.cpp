/*
 * Computes the additive quantum number of a state for each alternative of the basis family, and
 * builds the boxed and reversed alternatives. Reversed views are unwrapped first, then one
 * dispatch picks a digit sum, a bit count, a sum over tensor factors or the photon basis's own
 * count. Chains check membership before counting, so a foreign state is reported rather than
 * numbered.
 */
#include "basis/packed_basis.hpp"

#include "core/checked_arithmetic.hpp"

namespace talvo {

namespace {

std::uint64_t quantum_number_sum(std::uint64_t a, std::uint64_t b) {
  const auto sum = checked_add(a, b);
  if (!sum) throw TalvoError::unsupported_backend("additive quantum number overflow");
  return *sum;
}

// Membership in a chain that may reduce by its own momentum or parity: every
// state of a kept orbit belongs, not only the representatives the chain's
// index finds.
template <typename Chain>
void require_chain_member(const Chain& chain, PackedState s, bool reduced) {
  const bool member = reduced ? chain.reduction_image(s).has_value() : chain.find(s).has_value();
  if (!member) throw TalvoError::state_not_in_basis();
}

// Adds up the site digits with an overflow check: digits 2, 0 and 1 give 3.
std::uint64_t chain_quantum_number(const SpinBasis1D& chain, PackedState s) {
  require_chain_member(chain, s, chain.reduced());
  std::uint64_t sum = 0;
  for (std::uint64_t site = 0; site < chain.sites(); ++site)
    sum = quantum_number_sum(sum, chain.digit(s, site));
  return sum;
}

std::uint64_t chain_quantum_number(const BosonBasis1D& chain, PackedState s) {
  require_chain_member(chain, s, false);
  std::uint64_t sum = 0;
  for (std::uint64_t site = 0; site < chain.sites(); ++site)
    sum = quantum_number_sum(sum, chain.occupation(s, site));
  return sum;
}

std::uint64_t chain_quantum_number(const SpinlessFermionBasis1D& chain, PackedState s) {
  require_chain_member(chain, s, chain.momentum().has_value());
  return static_cast<std::uint64_t>(popcount128(s));
}

// One bit count covers both spin species, since they share the same packed word.
std::uint64_t chain_quantum_number(const SpinfulFermionBasis1D& chain, PackedState s) {
  require_chain_member(chain, s, false);
  return static_cast<std::uint64_t>(popcount128(s));
}

}  // namespace

PackedBasis::PackedBasis(PackedTensorBasis basis)
    : value_(std::in_place_type<Tensor>, Box<PackedTensorBasis>(std::move(basis))) {}
PackedBasis::PackedBasis(PackedPhotonBasis basis)
    : value_(std::in_place_type<Photon>, Box<PackedPhotonBasis>(std::move(basis))) {}

std::optional<std::string> PackedBasis::host_letters_as_identity(std::string_view text) const {
  if (const Reversed* r = std::get_if<Reversed>(&value_)) return r->inner->host_letters_as_identity(text);
  if (const Tensor* t = std::get_if<Tensor>(&value_)) return (**t).host_letters_as_identity(text);
  return std::nullopt;
}

PackedBasis PackedBasis::reversed(PackedBasis basis) {
  // A view given here is opened instead of wrapped again, so this function does not nest one
  // reversed view in another.
  if (auto* r = std::get_if<Reversed>(&basis.value_)) return std::move(r->inner).take();
  return PackedBasis(ReversedTag{}, Box<PackedBasis>(std::move(basis)));
}

std::uint64_t PackedBasis::additive_quantum_number(PackedState s) const {
  // Reversal changes positions and not states, so the number can be taken from the innermost
  // basis.
  const PackedBasis* at = this;
  while (const auto* r = std::get_if<Reversed>(&at->value_)) at = r->inner.get();
  return std::visit(
      [&](const auto& b) -> std::uint64_t {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, Reversed>) {
          throw TalvoError::internal_state("a reversed basis view was not unwrapped");
        } else if constexpr (std::is_same_v<B, Tensor>) {
          const PackedTensorBasis& tensor = *b;
          // The flat position is split into one position per factor, each turned back into that
          // factor's state and numbered recursively. Factors numbered 1 and 2 give 3.
          const auto flat = tensor.flat(s);
          if (!flat) throw TalvoError::state_not_in_basis();
          std::uint64_t sum = 0;
          for (std::size_t k = 0; k < tensor.factors().size(); ++k) {
            const PackedBasis& factor = tensor.factors()[k];
            sum = quantum_number_sum(
                sum, factor.additive_quantum_number(factor.state(tensor.factor_index(*flat, k))));
          }
          return sum;
        } else if constexpr (std::is_same_v<B, Photon>) {
          return b->additive_quantum_number(s);
        } else if constexpr (std::is_same_v<B, User>) {
          // Membership decides which error is thrown. PackedPhotonBasis::reduction_image reads
          // StateNotInBasis as an absent image but passes the unsupported error on, so the two
          // must stay distinct.
          if (b.reduction_image(s))
            throw TalvoError::unsupported_backend(
                "a callback-defined basis must provide an additive quantum-number callback");
          throw TalvoError::state_not_in_basis();
        } else if constexpr (std::is_same_v<B, GeneralSpin> || std::is_same_v<B, GeneralBoson> ||
                             std::is_same_v<B, GeneralSpinlessFermion> ||
                             std::is_same_v<B, GeneralSpinfulFermion>) {
          // Membership is tested against the parent chain, not the symmetry-reduced basis, so a
          // parent state that the reduction leaves out still has a number.
          return chain_quantum_number(b.parent(), s);
        } else {
          return chain_quantum_number(b, s);
        }
      },
      at->value_);
}

}  // namespace talvo
