#include "operator/particle_sector.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/checked_arithmetic.hpp"
#include "core/hashing.hpp"
#include "core/quoted_text.hpp"

namespace talvo {
namespace {

struct PartKey {
  std::string text;
  std::vector<std::uint64_t> sites;
  std::uint64_t expanded_letters;

  friend bool operator==(const PartKey&, const PartKey&) = default;
};

struct PartKeyHash {
  std::size_t operator()(const PartKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.text);
    for (std::uint64_t s : key.sites) hash_combine(h, s);
    hash_combine(h, key.expanded_letters);
    return h;
  }
};

}  // namespace

std::vector<ParticleConservationComponent> definite_number_change_components(std::string_view text) {
  std::uint64_t expanded = 0;
  for (char c : text) {
    switch (c) {
      case 'I':
      case 'n':
      case 'z':
      case '+':
      case '-':
      case '|':
        break;
      case 'x':
      case 'y':
        ++expanded;
        break;
      // Every other byte, non-ASCII letters included, is not a known letter.
      default:
        throw TalvoError::invalid_operator(std::string(text));
    }
  }
  if (expanded > kMaxExpandedLetters) {
    throw TalvoError::invalid_operator(quoted_text(text) + " has more than " +
                                       std::to_string(kMaxExpandedLetters) +
                                       " x or y letters to expand into particle-number parts");
  }
  const std::size_t count = std::size_t{1} << expanded;
  std::vector<ParticleConservationComponent> parts(count);
  for (auto& part : parts) {
    part.text.reserve(text.size());
    part.expanded_letters = expanded;
    part.coefficient = Complex(1.0, 0.0);
  }
  // Component m takes '-' at the expanded letter whose bit (most significant
  // first) is set in m.
  std::uint64_t seen = 0;
  for (char c : text) {
    if (c != 'x' && c != 'y') {
      for (auto& part : parts) part.text.push_back(c);
      continue;
    }
    const std::uint64_t bit = expanded - 1 - seen;
    ++seen;
    for (std::size_t m = 0; m < count; ++m) {
      const bool lower = ((m >> bit) & 1U) != 0;
      parts[m].text.push_back(lower ? '-' : '+');
      if (c == 'y') parts[m].coefficient *= lower ? Complex(0.0, 1.0) : Complex(0.0, -1.0);
    }
  }
  return parts;
}

std::vector<SectorPart> surviving_sector_parts(std::span<const OperatorSpec> terms) {
  // Parts of different site tuples never cancel, so the work is the number
  // of couplings times the parts of their text; a sum whose expansion grows
  // beyond kMaxSectorParts is refused before anything is expanded.
  std::uint64_t total_parts = 0;
  for (const OperatorSpec& term : terms) {
    if (term.couplings().empty()) continue;
    const std::string& text = term.product().text();
    std::uint64_t expanded = 0;
    for (char c : text) expanded += (c == 'x' || c == 'y') ? 1 : 0;
    if (expanded > kMaxExpandedLetters) continue;  // refused with its own text below
    const std::uint64_t parts = saturating_mul(term.couplings().size(), std::uint64_t{1} << expanded);
    total_parts = saturating_add(total_parts, parts);
    if (total_parts > kMaxSectorParts)
      throw TalvoError::invalid_operator(quoted_text(text) + " expands into more than " +
                                         std::to_string(kMaxSectorParts) +
                                         " particle-number parts across its couplings");
  }
  std::unordered_map<PartKey, Complex, PartKeyHash> sums;
  for (const OperatorSpec& term : terms) {
    if (term.couplings().empty()) continue;
    const auto parts = definite_number_change_components(term.product().text());
    for (const Coupling& coupling : term.couplings()) {
      for (const auto& part : parts) {
        PartKey key{part.text, coupling.sites, part.expanded_letters};
        auto [it, inserted] = sums.try_emplace(std::move(key), Complex(0.0, 0.0));
        it->second += part.coefficient * coupling.coefficient;
      }
    }
  }
  std::vector<const PartKey*> kept;
  for (const auto& [key, sum] : sums) {
    if (entry_is_kept(sum)) kept.push_back(&key);
  }
  std::sort(kept.begin(), kept.end(), [](const PartKey* a, const PartKey* b) {
    if (a->text != b->text) return a->text < b->text;
    if (a->sites != b->sites) return a->sites < b->sites;
    return a->expanded_letters < b->expanded_letters;
  });
  std::vector<SectorPart> out;
  out.reserve(kept.size());
  for (const PartKey* key : kept) out.push_back(SectorPart{key->text, key->sites});
  return out;
}

}  // namespace talvo
