#include "operator/particle_sector.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "basis/operator_letters.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "core/quoted_text.hpp"

namespace talvo {
namespace {

// The number of x and y letters of a text. InvalidOperator naming the whole
// text for a letter other than I, n, z, +, -, x, y or '|', and for more than
// kMaxExpandedLetters letters x or y.
std::uint64_t checked_expanded_letters(std::string_view text) {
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
        throw_unknown_builtin_text(text);
    }
  }
  if (expanded > kMaxExpandedLetters) {
    throw TalvoError::invalid_operator(quoted_text(text) + " has more than " +
                                       std::to_string(kMaxExpandedLetters) +
                                       " x or y letters to expand into particle-number parts");
  }
  return expanded;
}

// A text as the cancellation sees it. Its parts carry '+' or '-' at every
// slot (a position holding +, -, x or y) and its other letters unchanged, so
// parts of two texts can only meet when the texts agree outside the slots:
// the signature (the text with every slot written '*') with the site tuple
// selects the parts that may cancel, and a part within them is the bit
// string of its slots ('-' is 1, the earliest slot most significant).
struct TextShape {
  std::string_view text;
  std::string signature;
  std::uint64_t expanded = 0;
  std::vector<std::uint32_t> slot_positions;  // character position of each slot
  std::vector<std::uint32_t> placeholders;    // slot of each x or y, earliest first
  std::vector<std::uint32_t> minus_slots;     // slots of the literal '-' letters
  // The weights of the raising and the lowering part of each x or y.
  std::vector<std::array<Complex, 2>> weights;
};

TextShape shape_of(std::string_view text, std::uint64_t expanded, const LadderWeightsOf& weights_of) {
  TextShape shape;
  shape.text = text;
  shape.signature.assign(text);
  shape.expanded = expanded;
  std::size_t segment = 0;
  std::optional<XyLadderWeights> weights;
  for (std::size_t p = 0; p < text.size(); ++p) {
    const char c = text[p];
    if (c == '|') {
      ++segment;
      weights.reset();
    }
    if (c != '+' && c != '-' && c != 'x' && c != 'y') continue;
    const auto slot = static_cast<std::uint32_t>(shape.slot_positions.size());
    shape.slot_positions.push_back(static_cast<std::uint32_t>(p));
    shape.signature[p] = '*';
    if (c == '-') shape.minus_slots.push_back(slot);
    if (c == 'x' || c == 'y') {
      if (!weights) weights = weights_of ? weights_of(segment) : XyLadderWeights{};
      shape.weights.push_back(c == 'x' ? std::array<Complex, 2>{weights->x_raising, weights->x_lowering}
                                       : std::array<Complex, 2>{weights->y_raising, weights->y_lowering});
      shape.placeholders.push_back(slot);
    }
  }
  return shape;
}

// The weight of the part m of a text over the `count` letters from letter
// `skip` on, counted from the last: the product of the raising (bit 0) or
// lowering (bit 1) weight of each. The weights are powers of two times
// powers of i, so the product is exact.
Complex part_weight(const TextShape& shape, std::uint32_t m, std::uint32_t skip, std::uint32_t count) {
  const std::uint32_t k = static_cast<std::uint32_t>(shape.expanded);
  Complex w(1.0, 0.0);
  for (std::uint32_t b = 0; b < count; ++b) w *= shape.weights[k - 1 - (skip + b)][(m >> b) & 1U];
  return w;
}

// One text on one site tuple with the sum of the coefficients of its
// couplings that follow each other in term order.
struct Contribution {
  const TextShape* shape;
  Complex coefficient;
};

[[noreturn]] void refuse_parts(const TextShape& shape, std::uint64_t parts) {
  throw TalvoError::unsupported_backend("the " + std::to_string(parts) + " particle-number parts of " +
                                        quoted_text(shape.text) + " on one site tuple are too large to hold");
}

// Sums and asks the parts of one group (one site tuple, expanded-letter
// count and signature). Answers false at the first part `ask` refuses.
class GroupSums {
 public:
  bool run(std::span<const Contribution> group, Sites sites,
           const std::function<bool(std::string_view, Sites)>& ask) {
    const TextShape& first = *group.front().shape;
    const std::uint64_t slots = first.slot_positions.size();
    std::uint64_t parts = 0;
    for (const Contribution& c : group) parts = saturating_add(parts, std::uint64_t{1} << c.shape->expanded);
    text_ = first.signature;
    // A table over every bit string of the slots when it is not much larger
    // than the parts; else the parts are sorted by their bit strings.
    if (slots <= kMaxExpandedLetters + 2 && (std::uint64_t{1} << slots) / 4 <= parts)
      return run_table(group, sites, ask);
    return run_sorted(group, sites, parts, ask);
  }

 private:
  // Writes the slots of the part with bit string `bits` (slot j at bit
  // slots - 1 - j) into text_, which holds the part `written`: only the
  // slots that differ are rewritten.
  void write_text(const TextShape& shape, std::uint64_t bits, std::uint64_t& written) {
    const std::size_t slots = shape.slot_positions.size();
    for (std::uint64_t changed = bits ^ written; changed != 0; changed &= changed - 1) {
      const auto bit = static_cast<std::size_t>(__builtin_ctzll(changed));
      text_[shape.slot_positions[slots - 1 - bit]] = ((bits >> bit) & 1U) != 0 ? '-' : '+';
    }
    written = bits;
  }

  bool run_table(std::span<const Contribution> group, Sites sites,
                 const std::function<bool(std::string_view, Sites)>& ask) {
    const TextShape& first = *group.front().shape;
    const std::uint64_t slots = first.slot_positions.size();
    const std::uint64_t size = std::uint64_t{1} << slots;
    if (!holdable(size, sizeof(Complex))) refuse_parts(first, size);
    sums_.assign(size, Complex(0.0, 0.0));
    for (const Contribution& c : group) {
      const TextShape& shape = *c.shape;
      const std::uint32_t k = static_cast<std::uint32_t>(shape.expanded);
      const std::uint32_t low_bits = k / 2;
      std::uint64_t fixed = 0;
      for (std::uint32_t slot : shape.minus_slots) fixed |= std::uint64_t{1} << (slots - 1 - slot);
      // Parts m = (high << low_bits) | low: the slot bits and the weight
      // of each half come from two small tables.
      fill_half(shape, slots, 0, low_bits, low_);
      fill_half(shape, slots, low_bits, k - low_bits, high_);
      for (const auto& [high_slots, high_weight] : high_) {
        const std::uint64_t base = fixed | high_slots;
        const Complex weighted = c.coefficient * high_weight;
        for (const auto& [low_slots, low_weight] : low_) sums_[base | low_slots] += weighted * low_weight;
      }
    }
    for (std::uint64_t slot : first.slot_positions) text_[slot] = '+';
    std::uint64_t written = 0;
    for (std::uint64_t bits = 0; bits < size; ++bits) {
      if (!entry_is_kept(sums_[bits])) continue;
      write_text(first, bits, written);
      if (!ask(text_, sites)) return false;
    }
    return true;
  }

  // For the `count` letters from letter `skip` on (counted from the last),
  // the slot bits and weight of every setting of those letters.
  static void fill_half(const TextShape& shape, std::uint64_t slots, std::uint32_t skip, std::uint32_t count,
                        std::vector<std::pair<std::uint64_t, Complex>>& out) {
    const std::uint32_t k = static_cast<std::uint32_t>(shape.expanded);
    out.assign(std::size_t{1} << count, {0, Complex(0.0, 0.0)});
    for (std::uint32_t m = 0; m < (std::uint32_t{1} << count); ++m) {
      std::uint64_t bits = 0;
      for (std::uint32_t b = 0; b < count; ++b) {
        if (((m >> b) & 1U) == 0) continue;
        const std::uint32_t letter = k - 1 - (skip + b);
        bits |= std::uint64_t{1} << (slots - 1 - shape.placeholders[letter]);
      }
      out[m] = {bits, part_weight(shape, m, skip, count)};
    }
  }

  bool run_sorted(std::span<const Contribution> group, Sites sites, std::uint64_t parts,
                  const std::function<bool(std::string_view, Sites)>& ask) {
    const TextShape& first = *group.front().shape;
    const std::uint64_t slots = first.slot_positions.size();
    const std::uint64_t words = (slots + 63) / 64;
    if (!holdable(parts, 8 * words + sizeof(Complex) + sizeof(std::uint64_t))) refuse_parts(first, parts);
    std::vector<std::uint64_t> keys(parts * words, 0);
    std::vector<Complex> values(parts);
    std::uint64_t at = 0;
    const auto set_slot = [&](std::uint64_t* key, std::uint32_t slot) {
      key[slot / 64] |= std::uint64_t{1} << (63 - slot % 64);
    };
    for (const Contribution& c : group) {
      const TextShape& shape = *c.shape;
      const std::uint32_t k = static_cast<std::uint32_t>(shape.expanded);
      for (std::uint32_t m = 0; m < (std::uint32_t{1} << k); ++m, ++at) {
        std::uint64_t* key = keys.data() + at * words;
        for (std::uint32_t slot : shape.minus_slots) set_slot(key, slot);
        for (std::uint32_t letter = 0; letter < k; ++letter)
          if (((m >> (k - 1 - letter)) & 1U) != 0) set_slot(key, shape.placeholders[letter]);
        values[at] = c.coefficient * part_weight(shape, m, 0, k);
      }
    }
    std::vector<std::uint64_t> order(parts);
    for (std::uint64_t i = 0; i < parts; ++i) order[i] = i;
    const auto key_of = [&](std::uint64_t i) { return keys.data() + i * words; };
    // Stable, so each sum adds its parts in term and coupling order.
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
      return std::lexicographical_compare(key_of(a), key_of(a) + words, key_of(b), key_of(b) + words);
    });
    for (std::uint64_t run = 0; run < parts;) {
      const std::uint64_t* key = key_of(order[run]);
      Complex sum(0.0, 0.0);
      std::uint64_t next = run;
      for (; next < parts && std::equal(key, key + words, key_of(order[next])); ++next)
        sum += values[order[next]];
      run = next;
      if (!entry_is_kept(sum)) continue;
      for (std::size_t j = 0; j < slots; ++j)
        text_[first.slot_positions[j]] = ((key[j / 64] >> (63 - j % 64)) & 1U) != 0 ? '-' : '+';
      if (!ask(text_, sites)) return false;
    }
    return true;
  }

  std::string text_;
  std::vector<Complex> sums_;
  std::vector<std::pair<std::uint64_t, Complex>> low_, high_;
};

}  // namespace

std::vector<ParticleConservationComponent> definite_number_change_components(std::string_view text) {
  const std::uint64_t expanded = checked_expanded_letters(text);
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

bool all_sector_parts_pass(std::span<const OperatorSpec> terms,
                           const std::function<bool(std::string_view, Sites)>& ask, const ReadableText& readable,
                           const LadderWeightsOf& weights) {
  // Every text is read before any part is asked about.
  std::vector<TextShape> shapes(terms.size());
  // The rewritten texts, which the shapes view.
  std::vector<std::string> rewritten(readable ? terms.size() : 0);
  struct Placed {
    std::uint32_t term;
    std::uint64_t coupling;
  };
  std::vector<Placed> placed;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (terms[t].couplings().empty()) continue;
    std::string_view text = terms[t].product().text();
    if (readable) {
      if (std::optional<std::string> read = readable(text)) {
        rewritten[t] = std::move(*read);
        text = rewritten[t];
      }
    }
    shapes[t] = shape_of(text, checked_expanded_letters(text), weights);
    for (std::uint64_t c = 0; c < terms[t].couplings().size(); ++c)
      placed.push_back({static_cast<std::uint32_t>(t), c});
  }
  const auto sites_of = [&](const Placed& p) -> const std::vector<std::uint64_t>& {
    return terms[p.term].couplings()[p.coupling].sites;
  };
  const auto same_group = [&](const Placed& a, const Placed& b) {
    const TextShape& x = shapes[a.term];
    const TextShape& y = shapes[b.term];
    return x.signature == y.signature && sites_of(a) == sites_of(b);
  };
  // Stable, so that within a group the couplings keep term and coupling order.
  std::stable_sort(placed.begin(), placed.end(), [&](const Placed& a, const Placed& b) {
    const auto& sa = sites_of(a);
    const auto& sb = sites_of(b);
    if (sa != sb) return sa < sb;
    return shapes[a.term].signature < shapes[b.term].signature;
  });
  GroupSums sums;
  std::vector<Contribution> group;
  for (std::size_t start = 0; start < placed.size();) {
    group.clear();
    std::size_t end = start;
    for (; end < placed.size() && same_group(placed[start], placed[end]); ++end) {
      const Placed& p = placed[end];
      const Complex coefficient = terms[p.term].couplings()[p.coupling].coefficient;
      // Couplings of one text that follow each other add up before the
      // expansion: the parts are the same and their factors are exact.
      if (!group.empty() &&
          (group.back().shape == &shapes[p.term] ||
           terms[p.term].product().text() == terms[placed[end - 1].term].product().text())) {
        group.back().coefficient += coefficient;
      } else {
        group.push_back({&shapes[p.term], coefficient});
      }
    }
    if (!sums.run(group, Sites(sites_of(placed[start])), ask)) return false;
    start = end;
  }
  return true;
}

std::optional<std::pair<std::size_t, std::size_t>> first_coupling_holding(std::span<const OperatorSpec> terms,
                                                                          std::span<const SectorPart> parts,
                                                                          const ReadableText& readable) {
  const auto holds = [](std::string_view text, const std::string& part) {
    if (text.size() != part.size()) return false;
    for (std::size_t p = 0; p < text.size(); ++p) {
      const char c = text[p];
      const char want = part[p];
      if (c != want && !((c == 'x' || c == 'y') && (want == '+' || want == '-'))) return false;
    }
    return true;
  };
  // The parts by their sites: a coupling is compared with those on its own.
  std::map<std::vector<std::uint64_t>, std::vector<const std::string*>> by_sites;
  for (const SectorPart& part : parts) by_sites[part.sites].push_back(&part.text);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    std::optional<std::string> rewritten;
    std::string_view text = terms[t].product().text();
    if (readable && (rewritten = readable(text))) text = *rewritten;
    const std::vector<Coupling>& couplings = terms[t].couplings();
    for (std::size_t c = 0; c < couplings.size(); ++c) {
      if (couplings[c].coefficient == Complex(0.0, 0.0)) continue;
      const auto found = by_sites.find(couplings[c].sites);
      if (found == by_sites.end()) continue;
      for (const std::string* part : found->second)
        if (holds(text, *part)) return {{t, c}};
    }
  }
  return std::nullopt;
}

}  // namespace talvo
