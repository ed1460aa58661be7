#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace talvo {

// The fourteen error kinds, in their fixed order.
enum class ErrorKind : std::uint8_t {
  InvalidOperator,
  InvalidCoupling,
  SiteOutOfRange,
  StateNotInBasis,
  InvalidSector,
  IncompatibleSymmetry,
  NotHermitian,
  InvalidOptions,
  DimensionMismatch,
  RankDeficient,
  UnsupportedBackend,
  ArchiveError,
  InternalState,
  NotConverged,
};

// The one error type of the engine. what() is the display text that reaches
// the host; the payload accessors give the values it was made from.
class TalvoError : public std::exception {
 public:
  static TalvoError invalid_operator(std::string text);
  static TalvoError invalid_coupling(std::string text);
  static TalvoError site_out_of_range(std::uint64_t site, std::uint64_t sites);
  // The same kind and payload with `sentence` ("site N is outside ...") as
  // its display text, for sites counted by something other than a lattice.
  static TalvoError site_out_of_range(std::uint64_t site, std::uint64_t sites, std::string sentence);
  static TalvoError state_not_in_basis();
  static TalvoError invalid_sector(std::string text);
  static TalvoError incompatible_symmetry(std::string text);
  static TalvoError not_hermitian();
  // The same kind and text, followed by `detail` (what breaks the rule).
  static TalvoError not_hermitian(const std::string& detail);
  static TalvoError invalid_options(std::string text);
  static TalvoError dimension_mismatch(std::string text);
  static TalvoError rank_deficient();
  static TalvoError unsupported_backend(std::string text);
  static TalvoError archive_error(std::string text);
  static TalvoError internal_state(std::string text);
  static TalvoError not_converged(std::uint64_t iterations, double residual);

  // The same error with "; " and `remedy` appended to its display text (and
  // to its text payload, for the kinds that carry one): kind, payloads and
  // the present text, which callers match on, are kept as its start.
  TalvoError with_remedy(const std::string& remedy) const;
  // The same error with the end of its display text (and of its text
  // payload) `ending` replaced by `replacement`; unchanged when the text does
  // not end so. For advice that another route words differently.
  TalvoError with_ending(std::string_view ending, std::string_view replacement) const;
  // True once with_remedy has named what to do about this error.
  bool has_remedy() const noexcept { return has_remedy_; }

  ErrorKind kind() const noexcept { return kind_; }
  // Text payload (empty for the kinds without one).
  const std::string& text() const noexcept { return text_; }
  // SiteOutOfRange payload.
  std::uint64_t site() const noexcept { return first_; }
  std::uint64_t sites() const noexcept { return second_; }
  // NotConverged payload.
  std::uint64_t iterations() const noexcept { return first_; }
  double residual() const noexcept { return residual_; }

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  TalvoError(ErrorKind kind, std::string text, std::string message)
      : kind_(kind), text_(std::move(text)), message_(std::move(message)) {}

  ErrorKind kind_;
  std::string text_;
  std::string message_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  double residual_ = 0.0;
  bool has_remedy_ = false;
};

// Runs `run`; a TalvoError of `kind` that it throws is thrown again with the
// text of `remedy()` appended (TalvoError::with_remedy), every other error
// unchanged, as is one that already names its own remedy (the failure that
// knows its cause best speaks). `remedy` is called only on that failure.
template <typename Run, typename Remedy>
decltype(auto) with_remedy_on(ErrorKind kind, Remedy&& remedy, Run&& run) {
  try {
    return run();
  } catch (const TalvoError& error) {
    if (error.kind() != kind || error.has_remedy()) throw;
    throw error.with_remedy(remedy());
  }
}

}  // namespace talvo
