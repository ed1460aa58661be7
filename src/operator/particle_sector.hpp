#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Sums the parts of every term and coupling by (part text, sites as written,
// expanded-letter count) and calls `ask` with the text and sites of each key
// whose sum has modulus above 2^-52 (NaN sums are skipped), until `ask`
// answers false; answers whether every part passed. Parts of different site
// tuples never cancel, so the sum is formed one site tuple at a time: work
// and memory grow with 2^k per distinct tuple and text, not per coupling.
// The parts are asked tuple by tuple in a fixed order.
// `readable`, when given, rewrites a term's text before it is read (nothing:
// the text as it is), so that letters the engine cannot read (a
// callback-defined factor's) are read as ones it can; `ask` then receives
// the rewritten parts.
bool all_sector_parts_pass(
    std::span<const OperatorSpec> terms, const std::function<bool(std::string_view, Sites)>& ask,
    const std::function<std::optional<std::string>(std::string_view)>& readable = nullptr);

// Whether the sum of terms keeps the particle sector the basis selects. A
// basis with a site-aware test is asked with each part's sites, any other
// with the part text alone.
template <typename Basis>
bool operator_sum_preserves_particle_sector(const Basis& basis, std::span<const OperatorSpec> terms) {
  // Letters only the host can read are not parsed here.
  if constexpr (requires { basis.has_opaque_letters(); }) {
    if (basis.has_opaque_letters()) return true;
  }
  const auto ask = [&](std::string_view text, Sites sites) -> bool {
    if constexpr (requires { basis.operator_preserves_particle_sector_on_sites(text, sites); }) {
      return basis.operator_preserves_particle_sector_on_sites(text, sites);
    } else {
      return basis.operator_preserves_particle_sector(text);
    }
  };
  // A tensor's callback-defined factors read their letters as the identity.
  if constexpr (requires { basis.host_letters_as_identity(std::string_view()); }) {
    return all_sector_parts_pass(terms, ask,
                                 [&](std::string_view text) { return basis.host_letters_as_identity(text); });
  }
  return all_sector_parts_pass(terms, ask);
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
