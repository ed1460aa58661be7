#include "operator/spin_half_walk.hpp"

#include <cmath>
#include <limits>

#include "basis/particle_sectors.hpp"
#include "core/exact_arithmetic.hpp"

namespace talvo::build_detail {
namespace {

[[gnu::tls_model("initial-exec")]] thread_local bool general_walk_only = false;

}  // namespace

std::optional<SpinHalfWalk> SpinHalfWalk::compile(const SpinBasis1D& source, const SpinBasis1D& target,
                                                  std::span<const OperatorSpec> terms) {
  const std::uint64_t sites = source.sites();
  // Both of one fixed up count, or both unrestricted.
  const bool fixed = source.magnetization().has_value();
  for (const SpinBasis1D* basis : {&source, &target}) {
    if (basis->spin_twice() != 1 || basis->reduced() || basis->magnetization().has_value() != fixed ||
        basis->particle_sectors() || basis->sites() != sites || sites == 0 || sites > 64 ||
        !basis->power_of_two()) {
      return std::nullopt;
    }
  }
  if (fixed && (*target.magnetization() > sites || target.len() >= (std::uint64_t{1} << 32)))
    return std::nullopt;
  // Raising an up site and lowering a down one must vanish, so that both
  // act on the site's bit by a flip.
  const std::vector<double>& z = source.z_values();
  const std::vector<double>& raise = source.raise_values();
  const std::vector<double>& lower = source.lower_values();
  if (z.size() != 2 || raise.size() != 2 || lower.size() != 2 || raise[1] != 0.0 || lower[0] != 0.0) {
    return std::nullopt;
  }
  const double g = source.xy_factor();

  SpinHalfWalk walk;
  for (const OperatorSpec& term : terms) {
    const PreparsedTerm parsed = term.preparsed();
    const LetterSequence& letters = parsed.letters;
    bool branching = false;
    for (const char32_t c : letters) {
      if (c != U'I' && c != U'z' && c != U'+' && c != U'-' && c != U'x' && c != U'y') return std::nullopt;
      branching = branching || c == U'x' || c == U'y';
    }
    for (const talvo::Coupling& coupling : term.couplings()) {
      if (coupling.sites.size() != letters.size()) return std::nullopt;
      Coupling compiled{static_cast<std::uint32_t>(walk.letters_.size()), 0, coupling.coefficient, false,
                        branching};
      std::uint64_t net = 0;
      // The general walk takes the letters from the last to the first.
      for (std::size_t p = letters.size(); p-- > 0;) {
        const std::uint64_t site = coupling.sites[p];
        if (site >= sites) return std::nullopt;
        Letter letter{static_cast<unsigned>(site), 0, {1.0, 1.0}, {0.0, 0.0}, false};
        // An "x" or "y" letter raises a down site and lowers an up one, each
        // branch weighted as the general walk weighs it.
        const auto branches = [&](Complex raising, Complex lowering) {
          const Complex up = raising * raise[0];
          const Complex down = lowering * lower[1];
          letter.flip = std::uint64_t{1} << site;
          letter.factor[0] = up.real();
          letter.imaginary[0] = up.imag();
          letter.factor[1] = down.real();
          letter.imaginary[1] = down.imag();
          letter.complex = true;
        };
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
          case U'-':
            letter.flip = std::uint64_t{1} << site;
            letter.factor[0] = lower[0];
            letter.factor[1] = lower[1];
            break;
          case U'x':
            branches(Complex(g, 0.0), Complex(g, 0.0));
            break;
          default:
            branches(Complex(0.0, -g), Complex(0.0, g));
            break;
        }
        walk.letters_.push_back(letter);
        net ^= letter.flip;
        ++compiled.count;
      }
      compiled.flips = net != 0;
      walk.table(compiled, net);
      walk.couplings_.push_back(compiled);
    }
  }
  walk.settle_direct();
  walk.settle_plain_sums();
  if (!fixed) return walk;  // no parts: the position is the state

  // Rank tables: parts of at most 12 bits. A set bit at position q that is
  // the j-th of the state (from 1) adds binomial(q, j).
  walk.parts_ = static_cast<unsigned>((sites + 11) / 12);
  walk.part_bits_ = static_cast<unsigned>((sites + walk.parts_ - 1) / walk.parts_);
  const std::uint64_t up = *target.magnetization();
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

void SpinHalfWalk::table(Coupling& coupling, std::uint64_t flip) {
  if (coupling.count > kTabledLetters || values_.size() + (std::size_t{1} << coupling.count) > kTabledValues)
    return;
  std::uint64_t sites = 0;
  for (std::uint32_t p = coupling.first; p < coupling.first + coupling.count; ++p) {
    const std::uint64_t bit = std::uint64_t{1} << letters_[p].site;
    if ((sites & bit) != 0) return;  // a site twice: its later letters read a changed bit
    sites |= bit;
    coupling.sites[p - coupling.first] = static_cast<std::uint8_t>(letters_[p].site);
    const Letter& letter = letters_[p];
    const bool live[2] = {letter.factor[0] != 0.0 || letter.imaginary[0] != 0.0,
                          letter.factor[1] != 0.0 || letter.imaginary[1] != 0.0};
    if (!live[0] && !live[1]) coupling.never = true;
    if (live[0] != live[1]) {
      coupling.live_mask |= bit;
      if (live[1]) coupling.live_bits |= bit;
    }
  }
  coupling.tabled = true;
  coupling.flip = flip;
  coupling.table = static_cast<std::uint32_t>(values_.size());
  // The walk's value for every value of the letters' sites.
  for (std::uint32_t k = 0; k < (std::uint32_t{1} << coupling.count); ++k) {
    std::uint64_t state = 0;
    for (std::uint32_t p = 0; p < coupling.count; ++p)
      if ((k >> p) & 1) state |= std::uint64_t{1} << letters_[coupling.first + p].site;
    double real = 1.0;
    double imaginary = 0.0;
    amplitude(coupling, state, real, imaginary);
    values_.push_back(emitted(Complex(real, imaginary), coupling.coefficient));
  }
}

void SpinHalfWalk::settle_direct() {
  direct_ = false;
  std::vector<const Coupling*> changing;
  for (const Coupling& coupling : couplings_) {
    if (!coupling.tabled) return;
    if (coupling.flips) changing.push_back(&coupling);
  }
  std::stable_sort(changing.begin(), changing.end(),
                   [](const Coupling* a, const Coupling* b) { return a->flip < b->flip; });
  // Couplings of one image are compared pairwise; many of them are not
  // worth it (nor likely to exclude each other).
  constexpr std::size_t kLargestGroup = 64;
  for (std::size_t i = 0; i < changing.size(); ++i) {
    for (std::size_t j = i + 1; j < changing.size() && changing[j]->flip == changing[i]->flip; ++j) {
      if (j - i >= kLargestGroup || !exclusive(*changing[i], *changing[j])) return;
    }
  }
  direct_ = true;
}

void SpinHalfWalk::settle_plain_sums() {
  plain_sums_ = false;
  int lowest = std::numeric_limits<int>::max();  // exponent of the lowest set bit of any part
  double total = 0.0;
  for (const Coupling& coupling : couplings_) {
    if (!coupling.tabled) return;
    if (coupling.never) continue;
    double largest = 0.0;
    for (std::uint32_t k = 0; k < (std::uint32_t{1} << coupling.count); ++k) {
      const Complex value = values_[coupling.table + k];
      if (!short_value(value)) return;
      for (const double part : {value.real(), value.imag()}) {
        if (part == 0.0) continue;
        lowest = std::min(lowest, std::ilogb(part) - significant_bits(part) + 1);
        largest = std::max(largest, std::fabs(part));
      }
    }
    total += largest;
  }
  if (lowest == std::numeric_limits<int>::max()) {
    plain_sums_ = true;  // every value is 0
    return;
  }
  // The total is rounded: a factor of 2 leaves room for that, and the
  // bound on the exponent keeps every sum far from overflow.
  plain_sums_ = lowest <= 900 && total <= std::ldexp(1.0, lowest + 52);
}

bool spin_half_walk_enabled() noexcept { return !general_walk_only; }

namespace testing {

ScopedGeneralWalk::ScopedGeneralWalk() noexcept : previous_(general_walk_only) { general_walk_only = true; }
ScopedGeneralWalk::~ScopedGeneralWalk() { general_walk_only = previous_; }

}  // namespace testing
}  // namespace talvo::build_detail
