#pragma once

// The column walk of an operator build between spin one-half chains of one
// fixed up count (no symmetry reduction, at most 64 sites), for terms made
// of the letters "I", "z", "+" and "-" only: every coupling has one image
// at most, found with bit operations on 64-bit states, and the image's
// position comes from a rank table of the fixed-weight sector instead of a
// search. The images and their amplitudes are exactly those of the general
// walk, in its order, so the built entries are identical.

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
    double amplitude;
    std::uint32_t coupling;
  };

  // The walk for these bases and terms, or nothing when the general walk is
  // needed (other bases, letters or site lists, or a site outside the
  // chain, whose errors the general walk reports).
  static std::optional<SpinHalfWalk> compile(const SpinBasis1D& source, const SpinBasis1D& target,
                                             std::span<const OperatorSpec> terms);

  // One image per coupling at most.
  std::size_t couplings() const noexcept { return couplings_.size(); }

  // Calls emit(row, value) for every image of the state of column j that
  // the target holds, in the order of the general walk (terms, then their
  // couplings). `scratch` holds couplings() entries.
  template <typename Emit>
  void column(std::uint64_t state, std::span<Image> scratch, Emit&& emit) const;

 private:
  struct Letter {
    unsigned site;
    std::uint64_t flip;  // the site's bit for "+" and "-", else 0
    double factor[2];    // by the site's value
  };
  struct Coupling {
    std::uint32_t first;  // its letters, last letter first
    std::uint32_t count;
    Complex coefficient;
    bool flips;  // whether its image can differ from the state
  };

  template <unsigned Parts, typename Emit>
  void walk(std::uint64_t state, std::span<Image> scratch, Emit& emit) const;

  std::vector<Letter> letters_;
  std::vector<Coupling> couplings_;
  // Rank of a target state: the sum over its parts of
  // rank_[(part * rows_ + below) << part_bits_ | part value], `below` the set
  // bits of the parts beneath it (clamped to up + 1, whose rows are zero).
  std::vector<std::uint32_t> rank_;
  std::vector<std::uint8_t> bits_;  // set bits of a part value
  unsigned parts_ = 0;
  unsigned part_bits_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t up_ = 0;
};

template <unsigned Parts, typename Emit>
void SpinHalfWalk::walk(std::uint64_t state, std::span<Image> scratch, Emit& emit) const {
  const std::uint64_t mask = (std::uint64_t{1} << part_bits_) - 1;
  const std::uint32_t* rank = rank_.data();
  const std::uint8_t* bits = bits_.data();
  const unsigned part_bits = part_bits_;
  const std::uint64_t rows = rows_;
  const std::uint64_t up = up_;
  // The position of a state, and whether the target holds it.
  const auto position = [&](std::uint64_t t, bool& held) {
    std::uint64_t row = 0;
    std::uint64_t below = 0;
    for (unsigned part = 0; part < Parts; ++part) {
      const std::uint64_t value = (t >> (part * part_bits)) & mask;
      row += rank[((part * rows + below) << part_bits) | value];
      below = std::min(below + bits[value], up + 1);
    }
    held = below == up;
    return row;
  };
  // Images equal to the state itself share its position.
  bool self_held = false;
  const std::uint64_t self = position(state, self_held);
  const std::size_t count = couplings_.size();
  const Letter* letters = letters_.data();
  std::size_t kept = 0;
  for (std::size_t c = 0; c < count; ++c) {
    const Coupling& coupling = couplings_[c];
    std::uint64_t t = state;
    double amplitude = 1.0;
    bool alive = true;
    for (std::uint32_t p = coupling.first; p < coupling.first + coupling.count; ++p) {
      const Letter& letter = letters[p];
      const double factor = letter.factor[(t >> letter.site) & 1];
      t ^= letter.flip;
      alive = alive && factor != 0.0;
      amplitude *= factor;
    }
    bool held = self_held;
    const std::uint64_t row = coupling.flips ? position(t, held) : self;
    scratch[kept] = Image{row, amplitude, static_cast<std::uint32_t>(c)};
    kept += (alive && held) ? 1 : 0;
  }
  for (std::size_t k = 0; k < kept; ++k) {
    const Image& image = scratch[k];
    emit(image.row, (Complex(image.amplitude, 0.0) * couplings_[image.coupling].coefficient) * Complex(1.0, 0.0));
  }
}

template <typename Emit>
void SpinHalfWalk::column(std::uint64_t state, std::span<Image> scratch, Emit&& emit) const {
  switch (parts_) {
    case 1:
      return walk<1>(state, scratch, emit);
    case 2:
      return walk<2>(state, scratch, emit);
    case 3:
      return walk<3>(state, scratch, emit);
    case 4:
      return walk<4>(state, scratch, emit);
    case 5:
      return walk<5>(state, scratch, emit);
    default:
      return walk<6>(state, scratch, emit);
  }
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
