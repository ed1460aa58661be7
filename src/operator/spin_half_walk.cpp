#include "operator/spin_half_walk.hpp"

#include "basis/particle_sectors.hpp"

namespace talvo::build_detail {
namespace {

thread_local bool general_walk_only = false;

}  // namespace

std::optional<SpinHalfWalk> SpinHalfWalk::compile(const SpinBasis1D& source, const SpinBasis1D& target,
                                                  std::span<const OperatorSpec> terms) {
  const std::uint64_t sites = source.sites();
  for (const SpinBasis1D* basis : {&source, &target}) {
    if (basis->spin_twice() != 1 || basis->reduced() || !basis->magnetization() || basis->particle_sectors() ||
        basis->sites() != sites || sites == 0 || sites > 64 || !basis->power_of_two()) {
      return std::nullopt;
    }
  }
  const std::uint64_t up = *target.magnetization();
  if (up > sites || target.len() >= (std::uint64_t{1} << 32)) return std::nullopt;
  // Raising an up site and lowering a down one must vanish, so that both
  // act on the site's bit by a flip.
  const std::vector<double>& z = source.z_values();
  const std::vector<double>& raise = source.raise_values();
  const std::vector<double>& lower = source.lower_values();
  if (z.size() != 2 || raise.size() != 2 || lower.size() != 2 || raise[1] != 0.0 || lower[0] != 0.0) {
    return std::nullopt;
  }

  SpinHalfWalk walk;
  for (const OperatorSpec& term : terms) {
    const PreparsedTerm parsed = term.preparsed();
    const LetterSequence& letters = parsed.letters;
    for (const char32_t c : letters) {
      if (c != U'I' && c != U'z' && c != U'+' && c != U'-') return std::nullopt;
    }
    for (const talvo::Coupling& coupling : term.couplings()) {
      if (coupling.sites.size() != letters.size()) return std::nullopt;
      Coupling compiled{static_cast<std::uint32_t>(walk.letters_.size()), 0, coupling.coefficient, false};
      std::uint64_t net = 0;
      // The general walk takes the letters from the last to the first.
      for (std::size_t p = letters.size(); p-- > 0;) {
        const std::uint64_t site = coupling.sites[p];
        if (site >= sites) return std::nullopt;
        Letter letter{static_cast<unsigned>(site), 0, {1.0, 1.0}};
        switch (letters[p]) {
          case U'I':
            continue;
          case U'z':
            letter.factor[0] = z[0];
            letter.factor[1] = z[1];
            break;
          case U'+':
            letter.flip = std::uint64_t{1} << site;
            letter.factor[0] = raise[0];
            letter.factor[1] = raise[1];
            break;
          default:
            letter.flip = std::uint64_t{1} << site;
            letter.factor[0] = lower[0];
            letter.factor[1] = lower[1];
            break;
        }
        walk.letters_.push_back(letter);
        net ^= letter.flip;
        ++compiled.count;
      }
      compiled.flips = net != 0;
      walk.couplings_.push_back(compiled);
    }
  }

  // Rank tables: parts of at most 12 bits. A set bit at position q that is
  // the j-th of the state (from 1) adds binomial(q, j).
  walk.parts_ = static_cast<unsigned>((sites + 11) / 12);
  walk.part_bits_ = static_cast<unsigned>((sites + walk.parts_ - 1) / walk.parts_);
  walk.up_ = up;
  walk.rows_ = up + 2;
  const std::size_t width = std::size_t{1} << walk.part_bits_;
  walk.bits_.resize(width);
  for (std::size_t v = 1; v < width; ++v) walk.bits_[v] = static_cast<std::uint8_t>(walk.bits_[v >> 1] + (v & 1));
  const std::uint64_t* binomial = binomial_table();
  walk.rank_.assign(walk.parts_ * walk.rows_ * width, 0);
  for (unsigned part = 0; part < walk.parts_; ++part) {
    for (std::uint64_t below = 0; below <= up; ++below) {
      std::uint32_t* row = walk.rank_.data() + ((part * walk.rows_ + below) << walk.part_bits_);
      for (std::size_t v = 1; v < width; ++v) {
        // v adds to v without its top bit h the term of h.
        const auto h = static_cast<unsigned>(63 - __builtin_clzll(v));
        const std::uint64_t position = part * walk.part_bits_ + h;
        const std::uint64_t j = below + walk.bits_[v];
        const std::uint64_t term = position < 64 ? binomial[position * 129 + std::min<std::uint64_t>(j, 128)] : 0;
        row[v] = row[v ^ (std::size_t{1} << h)] + static_cast<std::uint32_t>(term);
      }
    }
  }
  return walk;
}

bool spin_half_walk_enabled() noexcept { return !general_walk_only; }

namespace testing {

ScopedGeneralWalk::ScopedGeneralWalk() noexcept : previous_(general_walk_only) { general_walk_only = true; }
ScopedGeneralWalk::~ScopedGeneralWalk() { general_walk_only = previous_; }

}  // namespace testing
}  // namespace talvo::build_detail
