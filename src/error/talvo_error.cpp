/*
 * Builds the errors of the engine through named factories, since the constructor is private. A
 * factory composes the display text once and, for some kinds, stores payload values beside it. The
 * two with_ methods leave their source untouched and return an edited copy, keeping display text
 * and text payload in step.
 */
#include "error/talvo_error.hpp"

#include "core/number_format.hpp"

namespace talvo {

// The message is composed before `text` is moved into the payload; the other order could read a
// moved-from string. The payload holds the bare text, the message the prefix as well.
#define TALVO_TEXT_KIND(fn, Kind, prefix)                                    \
  TalvoError TalvoError::fn(std::string text) {                              \
    std::string message = prefix + text;                                     \
    return TalvoError(ErrorKind::Kind, std::move(text), std::move(message)); \
  }

TALVO_TEXT_KIND(invalid_operator, InvalidOperator, "invalid or unregistered operator: ")
TALVO_TEXT_KIND(invalid_coupling, InvalidCoupling, "invalid coupling: ")
TALVO_TEXT_KIND(invalid_sector, InvalidSector, "invalid Hilbert-space sector: ")
TALVO_TEXT_KIND(incompatible_symmetry, IncompatibleSymmetry, "incompatible symmetry request: ")
TALVO_TEXT_KIND(invalid_options, InvalidOptions, "invalid options: ")
TALVO_TEXT_KIND(dimension_mismatch, DimensionMismatch, "dimension mismatch: ")
TALVO_TEXT_KIND(unsupported_backend, UnsupportedBackend, "unsupported backend: ")
TALVO_TEXT_KIND(archive_error, ArchiveError, "archive error: ")
TALVO_TEXT_KIND(internal_state, InternalState, "internal state error: ")
#undef TALVO_TEXT_KIND

TalvoError TalvoError::site_out_of_range(std::uint64_t site, std::uint64_t sites) {
  TalvoError error(
      ErrorKind::SiteOutOfRange, {},
      "site " + std::to_string(site) + " is outside a lattice with " + std::to_string(sites) + " sites");
  // first_ and second_ are shared between kinds: not_converged keeps its iteration count in
  // first_, so kind() decides which accessor has meaning.
  error.first_ = site;
  error.second_ = sites;
  return error;
}

TalvoError TalvoError::site_out_of_range(std::uint64_t site, std::uint64_t sites, std::string sentence) {
  TalvoError error(ErrorKind::SiteOutOfRange, {}, std::move(sentence));
  error.first_ = site;
  error.second_ = sites;
  return error;
}

TalvoError TalvoError::state_not_in_basis() {
  return TalvoError(ErrorKind::StateNotInBasis, {}, "state is not represented by this basis");
}

TalvoError TalvoError::not_hermitian() {
  return TalvoError(ErrorKind::NotHermitian, {}, "a Hermitian operator is required");
}

TalvoError TalvoError::not_hermitian(const std::string& detail) {
  // `detail` is joined without a separator, so it must bring its own leading space or punctuation.
  return TalvoError(ErrorKind::NotHermitian, {}, "a Hermitian operator is required" + detail);
}

TalvoError TalvoError::rank_deficient() {
  return TalvoError(ErrorKind::RankDeficient, {}, "the supplied vectors are numerically rank deficient");
}

TalvoError TalvoError::not_converged(std::uint64_t iterations, double residual) {
  TalvoError error(ErrorKind::NotConverged, {},
                   "solver did not converge after " + std::to_string(iterations) +
                       " iterations; residual=" + format_scientific(residual));
  error.first_ = iterations;
  error.residual_ = residual;
  return error;
}

TalvoError TalvoError::with_remedy(const std::string& remedy) const {
  TalvoError error = *this;
  error.message_ += "; " + remedy;
  error.has_remedy_ = true;
  // An empty payload stays empty, so kinds without one do not gain a text here.
  if (!error.text_.empty()) error.text_ += "; " + remedy;
  return error;
}

TalvoError TalvoError::with_ending(std::string_view ending, std::string_view replacement) const {
  // The match also guarantees that size() - ending.size() below cannot wrap around.
  if (!message_.ends_with(ending)) return *this;
  TalvoError error = *this;
  error.message_.replace(error.message_.size() - ending.size(), ending.size(), replacement);
  // The payload is tested separately because it lacks the prefix: for "invalid options: bad step",
  // the ending "bad step" changes both strings, but "options: bad step" only the message.
  if (error.text_.ends_with(ending)) error.text_.replace(error.text_.size() - ending.size(), ending.size(), replacement);
  return error;
}

}  // namespace talvo
