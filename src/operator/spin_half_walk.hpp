#pragma once

// The column walk of an operator build between spin one-half chains (no
// symmetry reduction, at most 64 sites) that are both of one fixed up count
// or both unrestricted, for terms made of the letters "I", "z", "+", "-",
// "x" and "y" only: every coupling has one image at most, found with bit
// operations on 64-bit states, and the image's position is the state itself
// on an unrestricted chain and comes from a rank table of the fixed-weight
// sector otherwise, instead of a search. The images and their amplitudes
// are exactly those of the general walk, in its order, and computed with
// the same operations (complex ones for the couplings of a term holding "x"
// or "y", which the general walk branches over), so the built entries are
// identical.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "basis/spin_basis.hpp"
#include "operator/operator_terms.hpp"

namespace talvo::build_detail {

class SpinHalfWalk {
 public:
  // An image met during a column's walk.
  struct Image {
    std::uint64_t row;
    Complex value;
  };

  // The walk for these bases and terms, or nothing when the general walk is
  // needed (other bases, letters or site lists, or a site outside the
  // chain, whose errors the general walk reports).
  static std::optional<SpinHalfWalk> compile(const SpinBasis1D& source, const SpinBasis1D& target,
                                             std::span<const OperatorSpec> terms);

  // One image per coupling at most.
  std::size_t couplings() const noexcept { return couplings_.size(); }

  // Writes to `images` (room for couplings() of them) every image of the
  // state of column j that the target holds, with the value the general
  // walk gives it, in the general walk's order (terms, then their
  // couplings); answers how many.
  std::size_t column(std::uint64_t state, std::span<Image> images) const;

  // Calls f(row, value, own) for the images of column() in its order,
  // `own` when the image is the state itself.
  template <typename F>
  void for_each_image(std::uint64_t state, F&& f) const;

  // Whether every coupling is tabled and no two couplings that can live on
  // one state change it into one image: a column then meets each row once,
  // but for the state's own, to which the couplings that keep the state
  // add up.
  bool direct() const noexcept { return direct_; }

  // Whether every image value is an exact value (short_value) and the
  // values of one column add up without rounding in plain double
  // arithmetic, in any grouping and order: all are multiples of one power
  // of two 2^q and the couplings' largest values add up to at most
  // 2^(q + 52), so every partial sum is such a multiple below 2^(q + 53).
  bool plain_sums() const noexcept { return plain_sums_; }

 private:
  struct Letter {
    unsigned site;
    std::uint64_t flip;   // the site's bit for "+", "-", "x" and "y", else 0
    double factor[2];     // by the site's value
    double imaginary[2];  // of "x" and "y" factors, else 0
    bool complex;         // "x" or "y": a complex product, as the general walk forms it
  };
  struct Coupling {
    std::uint32_t first;  // its letters, last letter first
    std::uint32_t count;
    Complex coefficient;
    bool flips;      // whether its image can differ from the state
    bool branching;  // its term holds "x" or "y": the amplitude is complex
    // A coupling of at most kTabledLetters letters on distinct sites is
    // tabled: each letter reads the state's own bit, so the coupling lives
    // exactly when (state & live_mask) == live_bits, its image is
    // state ^ flip, and its value (what the walk below would emit) is
    // values_[table + k], k gathering the bits of its letters' sites (bit p:
    // letter p). `never`: no state lets it live.
    bool tabled = false;
    bool never = false;
    std::uint64_t live_mask = 0;
    std::uint64_t live_bits = 0;
    std::uint64_t flip = 0;
    std::uint32_t table = 0;
    std::uint8_t sites[4] = {};  // of the tabled letters, in order
  };
  static constexpr std::uint32_t kTabledLetters = 4;
  // At most this many tabled values in all; later couplings are walked.
  static constexpr std::size_t kTabledValues = std::size_t{1} << 20;

  // The amplitude of a coupling's letters walked from `state`, last letter
  // first, as the general walk forms it; false when a factor vanishes.
  bool amplitude(const Coupling& coupling, std::uint64_t& state, double& real, double& imaginary) const {
    bool alive = true;
    for (std::uint32_t p = coupling.first; p < coupling.first + coupling.count; ++p) {
      const Letter& letter = letters_[p];
      const unsigned bit = (state >> letter.site) & 1;
      const double factor = letter.factor[bit];
      const double factor_imaginary = letter.imaginary[bit];
      state ^= letter.flip;
      alive = alive && (factor != 0.0 || factor_imaginary != 0.0);
      if (letter.complex) {
        const double re = real * factor - imaginary * factor_imaginary;
        imaginary = real * factor_imaginary + imaginary * factor;
        real = re;
      } else {
        real *= factor;
        if (coupling.branching) imaginary *= factor;
      }
    }
    return alive;
  }
  // The value the general walk emits for an amplitude.
  static Complex emitted(Complex amplitude, Complex coefficient) noexcept {
    return (amplitude * coefficient) * Complex(1.0, 0.0);
  }

  // Tables the coupling (its letters held, `flip` its image's change) when
  // it qualifies.
  void table(Coupling& coupling, std::uint64_t flip);

  // Whether two tabled couplings never live on one state.
  static bool exclusive(const Coupling& a, const Coupling& b) noexcept {
    return a.never || b.never || ((a.live_mask & b.live_mask) & (a.live_bits ^ b.live_bits)) != 0;
  }
  // Sets `direct_` once the couplings are compiled.
  void settle_direct();
  // Sets `plain_sums_` once the couplings are compiled.
  void settle_plain_sums();

  template <unsigned Parts, typename F>
  void walk(std::uint64_t state, F& f) const;

  std::vector<Letter> letters_;
  std::vector<Coupling> couplings_;
  std::vector<Complex> values_;
  // Rank of a target state (unused with no parts: an unrestricted chain,
  // where the position is the state): the sum over its parts of
  // rank_[(part * rows_ + below) << part_bits_ | part value], `below` the set
  // bits of the parts beneath it (clamped to up + 1, whose rows are zero).
  std::vector<std::uint32_t> rank_;
  std::vector<std::uint8_t> bits_;  // set bits of a part value
  unsigned parts_ = 0;
  unsigned part_bits_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t up_ = 0;
  bool direct_ = false;
  bool plain_sums_ = false;
};

template <unsigned Parts, typename F>
void SpinHalfWalk::walk(std::uint64_t state, F& f) const {
  const std::uint64_t mask = (std::uint64_t{1} << part_bits_) - 1;
  const std::uint32_t* rank = rank_.data();
  const std::uint8_t* bits = bits_.data();
  const unsigned part_bits = part_bits_;
  const std::uint64_t rows = rows_;
  const std::uint64_t up = up_;
  // The position of a state, and whether the target holds it.
  const auto position = [&](std::uint64_t t, bool& held) {
    if constexpr (Parts == 0) {
      held = true;
      return t;
    } else {
      std::uint64_t row = 0;
      std::uint64_t below = 0;
      for (unsigned part = 0; part < Parts; ++part) {
        const std::uint64_t value = (t >> (part * part_bits)) & mask;
        row += rank[((part * rows + below) << part_bits) | value];
        below = std::min(below + bits[value], up + 1);
      }
      held = below == up;
      return row;
    }
  };
  // Images equal to the state itself share its position.
  bool self_held = false;
  const std::uint64_t self = position(state, self_held);
  const std::size_t count = couplings_.size();
  const Complex* values = values_.data();
  for (std::size_t c = 0; c < count; ++c) {
    const Coupling& coupling = couplings_[c];
    if (coupling.tabled) {
      if ((state & coupling.live_mask) != coupling.live_bits || coupling.never) continue;
      std::uint32_t k = 0;
      for (std::uint32_t p = 0; p < coupling.count; ++p)
        k |= static_cast<std::uint32_t>((state >> coupling.sites[p]) & 1) << p;
      bool held = self_held;
      const std::uint64_t row = coupling.flips ? position(state ^ coupling.flip, held) : self;
      if (held) f(row, values[coupling.table + k], !coupling.flips);
      continue;
    }
    std::uint64_t t = state;
    double real = 1.0;
    double imaginary = 0.0;
    const bool alive = amplitude(coupling, t, real, imaginary);
    bool held = self_held;
    const std::uint64_t row = coupling.flips ? position(t, held) : self;
    if (alive && held) f(row, emitted(Complex(real, imaginary), coupling.coefficient), t == state);
  }
}

template <typename F>
void SpinHalfWalk::for_each_image(std::uint64_t state, F&& f) const {
  switch (parts_) {
    case 0:
      return walk<0>(state, f);
    case 1:
      return walk<1>(state, f);
    case 2:
      return walk<2>(state, f);
    case 3:
      return walk<3>(state, f);
    case 4:
      return walk<4>(state, f);
    case 5:
      return walk<5>(state, f);
    default:
      return walk<6>(state, f);
  }
}

inline std::size_t SpinHalfWalk::column(std::uint64_t state, std::span<Image> images) const {
  Image* out = images.data();
  std::size_t kept = 0;
  for_each_image(state, [&](std::uint64_t row, Complex value, bool) { out[kept++] = Image{row, value}; });
  return kept;
}

namespace testing {

// While an instance lives, builds on this thread take the general walk.
class ScopedGeneralWalk {
 public:
  ScopedGeneralWalk() noexcept;
  ~ScopedGeneralWalk();
  ScopedGeneralWalk(const ScopedGeneralWalk&) = delete;
  ScopedGeneralWalk& operator=(const ScopedGeneralWalk&) = delete;

 private:
  bool previous_;
};

}  // namespace testing

// Whether builds on this thread may take the walk above.
bool spin_half_walk_enabled() noexcept;

}  // namespace talvo::build_detail
