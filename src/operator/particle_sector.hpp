#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/operator_letters.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator_terms.hpp"

namespace talvo {

// DimensionMismatch "sector-shift state dimensions do not match source and
// target bases": a vector carried between two bases whose length is not
// the source's, or a result not the target's.
[[noreturn]] inline void refuse_sector_shift_lengths() {
  throw TalvoError::dimension_mismatch("sector-shift state dimensions do not match source and target bases");
}

// One part of an operator text after writing x = (+) + (-) and
// y = -i(+) + i(-).
struct ParticleConservationComponent {
  std::string text;
  std::uint64_t expanded_letters = 0;
  Complex coefficient;
};

// The 2^k parts of a text with k letters x or y, ordered like counting in
// base two with '+' as 0 and the earliest letter most significant.
// InvalidOperator naming the whole text for a letter other than I, n, z, +,
// -, x, y or '|', and for more than kMaxExpandedLetters letters x or y.
std::vector<ParticleConservationComponent> definite_number_change_components(std::string_view text);

// The text and sites of one part (letters I, n, z, +, -), as it is asked
// about.
struct SectorPart {
  std::string text;
  std::vector<std::uint64_t> sites;
};

// Rewrites a term's text before it is read; nothing: the text as it is.
using ReadableText = std::function<std::optional<std::string>(std::string_view)>;
// The x and y parts of the letters after `segment` species boundaries.
using LadderWeightsOf = std::function<XyLadderWeights(std::size_t segment)>;

// Writes every x and y of every term as its raising and lowering parts,
// weighted as `weights` gives them (nothing: the defaults of
// XyLadderWeights), sums the parts of every term and coupling by (part
// text, sites as written), and calls `ask` with the text and sites of each
// key whose sum has modulus above 2^-52 (NaN sums are skipped), until
// `ask` answers false; answers whether every part passed. So "xx" and the
// explicit "++" on the same sites meet. Parts of different site tuples
// never cancel, so the sum is formed one site tuple at a time: work and
// memory grow with 2^k per distinct tuple and text, not per coupling. The
// parts are asked tuple by tuple in a fixed order.
// `readable`, when given, rewrites a term's text before it is read, so
// that letters the engine cannot read (a callback-defined factor's) are
// read as ones it can; `ask` then receives the rewritten parts.
bool all_sector_parts_pass(std::span<const OperatorSpec> terms,
                           const std::function<bool(std::string_view, Sites)>& ask,
                           const ReadableText& readable = nullptr, const LadderWeightsOf& weights = nullptr);

// The first coupling, in term and coupling order, with a nonzero
// coefficient whose text (rewritten by `readable`) on its sites holds one
// of `parts` among its raising and lowering parts: (term, coupling). Such
// a coupling leaves the sector alone whenever the part does.
std::optional<std::pair<std::size_t, std::size_t>> first_coupling_holding(std::span<const OperatorSpec> terms,
                                                                          std::span<const SectorPart> parts,
                                                                          const ReadableText& readable = nullptr);

namespace sector_detail {
template <typename Basis>
ReadableText readable_of(const Basis& basis) {
  // A tensor's callback-defined factors read their letters as the identity.
  if constexpr (requires { basis.host_letters_as_identity(std::string_view()); }) {
    return [&basis](std::string_view text) { return basis.host_letters_as_identity(text); };
  } else {
    return nullptr;
  }
}
}  // namespace sector_detail

// Whether one part (letters I, n, z, +, -) keeps the sector the basis
// selects. A basis with a site-aware test is asked with the part's sites,
// any other with the part text alone.
template <typename Basis>
bool part_keeps_sector(const Basis& basis, std::string_view text, Sites sites) {
  if constexpr (requires { basis.operator_preserves_particle_sector_on_sites(text, sites); }) {
    return basis.operator_preserves_particle_sector_on_sites(text, sites);
  } else {
    return basis.operator_preserves_particle_sector(text);
  }
}

// Whether the sum of terms keeps the particle sector the basis selects,
// each x and y written as the basis's own raising and lowering parts.
template <typename Basis>
bool operator_sum_preserves_particle_sector(const Basis& basis, std::span<const OperatorSpec> terms) {
  // Letters only the host can read are not parsed here.
  if constexpr (requires { basis.has_opaque_letters(); }) {
    if (basis.has_opaque_letters()) return true;
  }
  return all_sector_parts_pass(
      terms, [&](std::string_view text, Sites sites) { return part_keeps_sector(basis, text, sites); },
      sector_detail::readable_of(basis), [&](std::size_t segment) { return xy_ladder_weights_of(basis, segment); });
}

// The most parts left over that a refusal's search for its coupling keeps.
inline constexpr std::size_t kMaxLeftParts = 4096;

// The coupling a refusal names for a sum that leaves the sector: the first,
// in term and coupling order, that holds a part of the sum left over that
// leaves the sector (so it leaves the sector alone, and its share is not
// cancelled), among the first kMaxLeftParts such parts. Absent when the sum
// keeps the sector.
template <typename Basis>
std::optional<std::pair<std::size_t, std::size_t>> first_coupling_leaving_sector(
    const Basis& basis, std::span<const OperatorSpec> terms) {
  if constexpr (requires { basis.has_opaque_letters(); }) {
    if (basis.has_opaque_letters()) return std::nullopt;
  }
  std::vector<SectorPart> left;
  all_sector_parts_pass(
      terms,
      [&](std::string_view text, Sites sites) {
        if (!part_keeps_sector(basis, text, sites))
          left.push_back({std::string(text), std::vector<std::uint64_t>(sites.begin(), sites.end())});
        return left.size() < kMaxLeftParts;
      },
      sector_detail::readable_of(basis), [&](std::size_t segment) { return xy_ladder_weights_of(basis, segment); });
  return first_coupling_holding(terms, left, sector_detail::readable_of(basis));
}

// y = (sum of terms) x from a vector over `source` to one over `target`,
// without forming the matrix. DimensionMismatch before y is touched when a
// length is wrong; a later error leaves a partial sum in y.
template <typename Basis>
void apply_sector_shift(const Basis& source, const Basis& target, std::span<const OperatorSpec> terms,
                        std::span<const Complex> x, std::span<Complex> y) {
  if (x.size() != source.len() || y.size() != target.len()) refuse_sector_shift_lengths();
  std::fill(y.begin(), y.end(), Complex(0.0, 0.0));
  for (std::uint64_t j = 0; j < x.size(); ++j) {
    const Complex xj = x[j];
    // NaN inputs are carried through; only small finite ones are skipped.
    if (std::hypot(xj.real(), xj.imag()) <= kZeroTolerance) continue;
    const auto state = source.state(j);
    const std::uint64_t orbit = source.transition_orbit_size(state);
    for (const OperatorSpec& term : terms) {
      const std::string& text = term.product().text();
      for (const Coupling& coupling : term.couplings()) {
        const Complex weight = coupling.coefficient * xj;
        source.visit_local_unreduced_transitions(
            state, text, Sites(coupling.sites), [&](const auto& produced, Complex amplitude) {
              const auto placed = target.index_transition(produced, orbit);
              if (!placed) return;
              y[placed->index] += (amplitude * weight) * placed->factor;
            });
      }
    }
  }
}

}  // namespace talvo
