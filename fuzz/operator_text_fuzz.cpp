// libFuzzer harness for operator texts: parsing a product and expanding it
// on a spin-1 chain must end in images or a TalvoError, never in a crash, a
// hang or an unbounded allocation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string_view>
#include <vector>

#include "basis/operator_letters.hpp"
#include "basis/spin_basis.hpp"
#include "operator/operator_terms.hpp"

namespace {

constexpr std::uint64_t kSites = 10;

const talvo::SpinBasis1D& chain() {
  static const talvo::SpinBasis1D basis = talvo::SpinBasisBuilder(kSites, 2).build();
  return basis;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the source state and the site order; the rest is the text.
  const std::uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    (void)talvo::OpProduct::from_text(text);
  } catch (const talvo::TalvoError&) {
  }
  const talvo::SpinBasis1D& basis = chain();
  const std::size_t letters = talvo::letters_before_separator(text);
  std::vector<std::uint64_t> sites(letters);
  for (std::size_t i = 0; i < letters; ++i) sites[i] = (i * (pick | 1) + pick) % (kSites + 1);  // may leave the chain
  const talvo::PackedState state = basis.state((pick * 7919u) % basis.len());
  try {
    const auto images = basis.apply_local_transitions(state, text, sites);
    std::uint64_t expanded = 0;
    for (char c : text) expanded += (c == 'x' || c == 'y') ? 1 : 0;
    if (expanded > talvo::kMaxExpandedLetters || images.size() > (std::uint64_t{1} << expanded)) std::abort();
    for (const auto& image : images)
      if (!basis.find(image.state)) std::abort();  // an image of a basis state stays in the chain
  } catch (const talvo::TalvoError&) {
  }
  return 0;
}
