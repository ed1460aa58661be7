/*
 * Computes y from x one input state and one coupling at a time, carrying a list of (partial target
 * index, amplitude) pairs across the tensor factors. The list starts with a single pair, and each
 * factor replaces it by the product of its pairs with the images located in the matching target
 * factor. After the last factor, the finished indices are looked up in the target and their
 * amplitudes added to y.
 */
#include "operator/tensor_sector_shift.hpp"

#include <cmath>
#include <utility>

#include "basis/operator_letters.hpp"
#include "core/small_vector.hpp"
#include "core/thresholds.hpp"
#include "operator/particle_sector.hpp"

namespace talvo {

const PackedTensorBasis* tensor_behind(const PackedBasis& basis) noexcept {
  const PackedBasis* at = &basis;
  while (const auto* r = std::get_if<PackedBasis::Reversed>(&at->value())) at = r->inner.get();
  const auto* tensor = std::get_if<PackedBasis::Tensor>(&at->value());
  return tensor ? tensor->get() : nullptr;
}

void apply_tensor_sector_shift(const PackedBasis& source, const PackedBasis& target,
                               std::span<const OperatorSpec> terms, std::span<const Complex> x,
                               std::span<Complex> y) {
  const PackedTensorBasis* from = tensor_behind(source);
  const PackedTensorBasis* to = tensor_behind(target);
  if (!from || !to || from->factors().size() != to->factors().size())
    throw TalvoError::internal_state("a factor-wise sector shift requires two tensors of as many factors");
  if (x.size() != source.len() || y.size() != target.len()) refuse_sector_shift_lengths();
  // Results are added in below, so y has to start at zero; an x sharing this memory would be wiped
  // before it is read.
  std::fill(y.begin(), y.end(), Complex(0.0, 0.0));
  const std::size_t m = from->factors().size();
  using Entry = std::pair<std::uint64_t, Complex>;
  SmallVector<Entry, 4> partial;
  SmallVector<Entry, 4> next;
  SmallVector<std::size_t, 4> letters;
  for (std::uint64_t j = 0; j < x.size(); ++j) {
    const Complex xj = x[j];
    // A NaN amplitude fails this comparison and is carried on rather than skipped.
    if (std::hypot(xj.real(), xj.imag()) <= kZeroTolerance) continue;
    // The state is asked of source, not of the tensor behind it, so that j follows a reversed
    // view's own order.
    const auto flat = static_cast<std::uint64_t>(source.state(j));
    for (const OperatorSpec& term : terms) {
      const std::string& text = term.product().text();
      const PackedTensorBasis::Parts parts = PackedTensorBasis::operator_factors(m, text);
      letters.clear();
      std::size_t total = 0;
      for (std::string_view part : parts) {
        letters.push_back(letters_before_separator(part));
        total += letters.back();
      }
      for (const Coupling& coupling : term.couplings()) {
        const Sites sites(coupling.sites);
        // When this throws, y is already zeroed and may hold contributions of earlier couplings.
        if (total != sites.size())
          throw TalvoError::invalid_coupling("tensor operator arity " + std::to_string(total) +
                                             " does not match " + std::to_string(sites.size()) + " sites");
        partial.clear();
        partial.push_back({0, coupling.coefficient * xj});
        std::size_t offset = 0;
        for (std::size_t k = 0; k < m && !partial.empty(); ++k) {
          const PackedBasis& in = from->factors()[k];
          const PackedBasis& out = to->factors()[k];
          const PackedState state = in.state(from->factor_index(flat, k));
          const std::uint64_t orbit = in.transition_orbit_size(state);
          next.clear();
          // Two partial pairs and three located images give six new pairs. With target strides 6
          // and 1, positions 2 and 3 add up to 2 * 6 + 3 * 1 = 15.
          const auto place = [&](const PackedState& image, Complex amplitude) {
            const auto placed = out.index_transition(image, orbit);
            if (!placed) return;
            for (const Entry& e : partial)
              next.push_back({e.first + placed->index * to->strides()[k], e.second * amplitude * placed->factor});
          };
          // A factor without letters still has its state placed, since the target factor may
          // number it differently or not hold it.
          if (letters[k] == 0)
            place(state, Complex(1.0, 0.0));
          else
            in.visit_local_unreduced_transitions(state, parts[k], sites.subspan(offset, letters[k]), place);
          offset += letters[k];
          std::swap(partial, next);
        }
        for (const Entry& e : partial) {
          const auto position = target.find(e.first);
          if (position) y[*position] += e.second;
        }
      }
    }
  }
}

}  // namespace talvo
