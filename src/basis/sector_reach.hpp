#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace talvo {

// One letter of a definite part (I, n, z, + or -) on the site it acts on.
struct SiteLetter {
  std::uint64_t site = 0;
  char letter = 'I';
};

// Where a definite part can act: the net change of one count (the quanta up
// of spins, the particles of bosons or of one fermion species) and the
// counts of the states on which it is not zero. Each site holds a value
// 0 .. levels - 1; on a site the letters act right to left, a raising
// vanishing at the top value, a lowering and a number at 0, and z at the
// middle value of an odd number of levels (Sz of an integer spin, n - (d -
// 1)/2 of bosons with odd d).
class CountReach {
 public:
  // `letters` in text order; `site_count` sites of `levels` values each, the
  // named ones among them.
  CountReach(std::span<const SiteLetter> letters, std::uint64_t levels, std::uint64_t site_count);

  // The part is the zero operator.
  bool vanishes() const noexcept { return sums_.empty(); }
  std::int64_t change() const noexcept { return change_; }
  // Some state whose count is `count` is not taken to zero.
  bool acts_from(std::uint64_t count) const noexcept;

 private:
  struct Range {
    std::uint64_t low, high;
  };
  // The counts the named sites hold in states the part acts on, ascending
  // and disjoint, not touching.
  std::vector<Range> sums_;
  // The most the other sites hold together (saturating).
  std::uint64_t free_ = 0;
  std::int64_t change_ = 0;
};

// The count a basis selects: one count (`single`) or a union (`sectors`,
// ascending), over `sites` sites of `levels` values each.
struct CountSector {
  std::uint64_t levels = 2;
  std::uint64_t sites = 0;
  std::optional<std::uint64_t> single;
  const std::optional<std::vector<std::uint64_t>>* sectors = nullptr;
};

// Whether a definite part keeps a count sector: false when it acts on a
// state of a selected count and changes that count to one outside the
// selection. True without a selection. Letters as in CountReach, one site
// each (false when the lengths differ: the part is then judged to leave).
bool part_keeps_count_sector(std::string_view text, std::span<const std::uint64_t> sites,
                             const CountSector& sector);

}  // namespace talvo
