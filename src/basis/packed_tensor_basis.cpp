/*
 * Forms the product of packed bases as one range of flat mixed-radix numbers and applies
 * '|'-separated operator texts to it. Construction flattens nested products and fixes one stride
 * per factor; the strides later split a flat state into factor indices and put the indices of
 * factor images back together. Code that acts on a text splits it first and walks parts, letter
 * counts and sites with one running offset, so all three must stay in factor order.
 */
#include "basis/packed_tensor_basis.hpp"

#include <algorithm>
#include <string>

#include "basis/operator_letters.hpp"

namespace talvo {

namespace {

// Letters of a part that holds no separator.
std::size_t part_letters(std::string_view part) { return letters_before_separator(part); }

}  // namespace

void PackedTensorBasis::require_factor_count(std::size_t count) {
  if (count < 2) throw TalvoError::invalid_sector("a packed tensor basis requires at least two factors");
}

// With dimensions 2, 3, 4 the strides come out as 12, 4, 1 and dimension_ as 24; state 17 is then
// 1 * 12 + 1 * 4 + 1, index 1 in each factor.
PackedTensorBasis PackedTensorBasis::make(std::vector<PackedBasis> factors) {
  PackedTensorBasis basis;
  basis.path_offsets_.push_back(0);
  for (std::size_t k = 0; k < factors.size(); ++k) {
    PackedBasis& factor = factors[k];
    const auto outer = static_cast<std::uint32_t>(k);
    if (const auto* nested = std::get_if<PackedBasis::Tensor>(&factor.value())) {
      const PackedTensorBasis& inner = **nested;
      // The inner tensor was flattened by its own make, so one level of copying is enough. Its
      // factor j gets the outer index in front of its inner path: inner path (0) under outer
      // factor 1 becomes (1, 0).
      for (std::size_t j = 0; j < inner.factors_.size(); ++j) {
        basis.factors_.push_back(inner.factors_[j]);
        basis.paths_.push_back(outer);
        const auto path = inner.factor_path(j);
        basis.paths_.insert(basis.paths_.end(), path.begin(), path.end());
        basis.path_offsets_.push_back(basis.paths_.size());
      }
    } else {
      basis.factors_.push_back(std::move(factor));
      basis.paths_.push_back(outer);
      basis.path_offsets_.push_back(basis.paths_.size());
    }
  }
  factors.clear();
  // Counted after flattening, so a single nested tensor of two factors passes.
  require_factor_count(basis.factors_.size());
  const std::size_t m = basis.factors_.size();
  basis.dimensions_.resize(m);
  // An empty factor (an empty sector) makes the product empty, as the
  // factor alone answers dimension 0.
  for (std::size_t k = 0; k < m; ++k) basis.dimensions_[k] = basis.factors_[k].len();
  basis.strides_.assign(m, 0);
  // Leaves with dimension_ 0 and zero strides; flat() then rejects every state, so
  // apply_local_transitions throws before factor_index could divide by a stride.
  if (std::find(basis.dimensions_.begin(), basis.dimensions_.end(), 0) != basis.dimensions_.end())
    return basis;
  std::uint64_t running = 1;
  for (std::size_t k = m; k-- > 0;) {
    basis.strides_[k] = running;
    if (__builtin_mul_overflow(running, basis.dimensions_[k], &running))
      throw TalvoError::unsupported_backend("tensor-basis size overflow");
  }
  basis.dimension_ = running;
  return basis;
}

PackedTensorBasis::Parts PackedTensorBasis::operator_factors(std::size_t factor_count,
                                                             std::string_view text) {
  Parts parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is pushed too: "x||z" gives x, an empty part
  // and z, and an empty text gives one empty part.
  for (std::size_t pos = 0; pos <= text.size(); ++pos) {
    if (pos == text.size() || text[pos] == '|') {
      parts.push_back(text.substr(start, pos - start));
      start = pos + 1;
    }
  }
  if (parts.size() != factor_count)
    throw TalvoError::invalid_operator("tensor operator has " + std::to_string(parts.size()) +
                                       " factors, expected " + std::to_string(factor_count));
  return parts;
}

TransitionList<PackedState> PackedTensorBasis::apply_local_transitions(PackedState state,
                                                                       std::string_view text,
                                                                       Sites sites) const {
  const Parts parts = operator_factors(factors_.size(), text);
  const auto flat_state = flat(state);
  if (!flat_state) throw TalvoError::state_not_in_basis();
  SmallVector<std::size_t, 4> letters;
  std::size_t total = 0;
  for (std::string_view part : parts) {
    letters.push_back(part_letters(part));
    total += letters.back();
  }
  if (total != sites.size())
    throw TalvoError::invalid_coupling("tensor operator arity " + std::to_string(total) + " does not match " +
                                       std::to_string(sites.size()) + " sites");

  using Entry = std::pair<std::uint64_t, Complex>;
  // Each entry holds the flat index summed and the amplitude multiplied over the factors done so
  // far; 0 and 1 are the neutral start.
  SmallVector<Entry, 4> partial{{0, Complex(1.0, 0.0)}};
  SmallVector<Entry, 4> next;
  std::size_t offset = 0;
  for (std::size_t k = 0; k < factors_.size(); ++k) {
    const PackedBasis& factor = factors_[k];
    const PackedState source = factor.state(factor_index(*flat_state, k));
    TransitionList<PackedState> images;
    if (letters[k] == 0)
      images.push_back({source, Complex(1.0, 0.0)});
    else
      images = factor.apply_local_transitions(source, parts[k], sites.subspan(offset, letters[k]));
    offset += letters[k];
    next.clear();
    // An image that leaves the factor's own sector has no place in the
    // tensor (a build with the particle check off keeps the others).
    SmallVector<std::optional<std::uint64_t>, 4> positions;
    // Looked up once per image rather than once per pair with partial. If none is found, partial
    // empties and the result has no transitions.
    for (const auto& t : images) positions.push_back(factor.find(t.state));
    for (const Entry& e : partial)
      for (std::size_t i = 0; i < images.size(); ++i)
        if (positions[i])
          next.push_back({e.first + *positions[i] * strides_[k], e.second * images[i].amplitude});
    std::swap(partial, next);
  }

  return merged_transitions(partial);
}

std::optional<std::string> PackedTensorBasis::host_letters_as_identity(std::string_view text) const {
  if (std::none_of(factors_.begin(), factors_.end(), [](const PackedBasis& f) { return f.has_opaque_letters(); }))
    return std::nullopt;
  const Parts parts = operator_factors(factors_.size(), text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '|';
    if (factors_[k].has_opaque_letters())
      out.append(part_letters(parts[k]), 'I');
    else
      out += parts[k];
  }
  return out;
}

bool PackedTensorBasis::operator_preserves_particle_sector_on_sites(std::string_view text,
                                                                    Sites sites) const {
  const Parts parts = operator_factors(factors_.size(), text);
  std::size_t total = 0;
  for (std::string_view part : parts) total += part_letters(part);
  // Must come before the loop, since subspan needs each part's letters to lie within the sites.
  if (total != sites.size())
    throw TalvoError::invalid_coupling("tensor operator arity does not match its sites");
  std::size_t offset = 0;
  // Each factor must keep its own sector, so a term that changes two factors' sectors in opposite
  // ways answers false even if the total stays.
  for (std::size_t k = 0; k < factors_.size(); ++k) {
    const std::size_t t = part_letters(parts[k]);
    if (!factors_[k].operator_preserves_particle_sector_on_sites(parts[k], sites.subspan(offset, t)))
      return false;
    offset += t;
  }
  return true;
}

XyLadderWeights PackedTensorBasis::xy_ladder_weights(std::size_t segment) const {
  // After flattening no factor is a tensor itself, so each is asked for its own segment 0.
  return segment < factors_.size() ? factors_[segment].xy_ladder_weights(0) : XyLadderWeights{};
}

}  // namespace talvo
