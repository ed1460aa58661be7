#pragma once

// The validated layout of a bipartition and the small tables through which
// the measurement code walks a tensor-product space without storing a(F),
// b(F) or an exchange phase per full index.
//
// The sites are split at `split_site` into a low half (sites below it, index
// lo < low_size) and a high half (index hi < high_size), F = hi * low_size +
// lo. a(F), b(F) and the occupation of grouped sites are sums over digits, so
// each is the sum of a low-half and a high-half table entry: about 2 sqrt(D)
// entries instead of D.

#include <cstdint>
#include <span>
#include <vector>

#include "measure/bipartition.hpp"

namespace talvo::measure::detail {

class SubsystemLayout {
 public:
  // Validates the dimensions and retained sites and forms the three
  // dimensions with checked arithmetic; allocates O(N) only.
  SubsystemLayout(std::span<const std::uint64_t> local_dimensions,
                  std::span<const std::uint64_t> retained_sites);

  std::span<const std::uint64_t> local_dimensions() const { return dimensions_; }
  const std::vector<std::uint64_t>& retained_sites() const { return retained_; }
  const std::vector<std::uint64_t>& environment_sites() const { return environment_; }
  std::uint64_t full_dimension() const { return full_; }
  std::uint64_t retained_dimension() const { return retained_dimension_; }
  std::uint64_t environment_dimension() const { return environment_dimension_; }
  std::size_t split_site() const { return split_; }
  std::uint64_t low_size() const { return low_size_; }
  std::uint64_t high_size() const { return full_ / low_size_; }

 private:
  std::span<const std::uint64_t> dimensions_;
  std::vector<std::uint64_t> retained_;
  std::vector<std::uint64_t> environment_;
  std::uint64_t full_ = 1;
  std::uint64_t retained_dimension_ = 1;
  std::uint64_t environment_dimension_ = 1;
  std::size_t split_ = 0;
  std::uint64_t low_size_ = 1;
};

// Per site a weight; the table over sites [first, last) holds, for every
// combination of their digits (first site least significant), the sum of
// digit * weight[site].
std::vector<std::uint64_t> digit_sum_table(std::span<const std::uint64_t> local_dimensions, std::size_t first,
                                           std::size_t last, std::span<const std::uint64_t> weights);

// a(F) and b(F) from half tables.
class SplitIndex {
 public:
  explicit SplitIndex(const SubsystemLayout& layout);

  // Calls f(F, a(F), b(F)) for F = 0, 1, ..., D - 1.
  template <typename F>
  void for_each(F&& f) const {
    std::uint64_t index = 0;
    for (std::size_t hi = 0; hi < high_retained_.size(); ++hi) {
      const std::uint64_t a_high = high_retained_[hi];
      const std::uint64_t b_high = high_environment_[hi];
      for (std::size_t lo = 0; lo < low_retained_.size(); ++lo, ++index) {
        f(index, a_high + low_retained_[lo], b_high + low_environment_[lo]);
      }
    }
  }

 private:
  std::vector<std::uint64_t> low_retained_, low_environment_, high_retained_, high_environment_;
};

// The exchange phases of noncommuting groups over a layout.
class ExchangePhases {
 public:
  // Checks every group site in order (SiteOutOfRange, binary dimension,
  // repetition within the group, disjointness); allocates O(N) only.
  ExchangePhases(const SubsystemLayout& layout, std::span<const NoncommutingGroup> groups);

  bool empty() const { return groups_.empty(); }
  // True when every group's phase is real, so every phase(F) is real.
  bool real() const;
  // Builds the occupation half tables and the power tables; call once before
  // `at`.
  void prepare();
  // phase(F) for F = hi * low_size + lo.
  Complex at(std::uint64_t lo, std::uint64_t hi) const {
    const std::uint64_t occupied = (low_occupied_[lo] | high_occupied_[hi]) ^ empty_at_one_;
    Complex phase(1.0, 0.0);
    for (const Group& g : groups_) {
      std::uint64_t members = occupied & g.mask;
      std::uint64_t inversions = 0;
      while (members != 0) {
        const int bit = __builtin_ctzll(members);
        members &= members - 1;
        inversions += static_cast<std::uint64_t>(__builtin_popcountll(occupied & inverted_[bit]));
      }
      phase *= g.powers[inversions];
    }
    return phase;
  }

  // Calls f(F, phase(F)) for every F in order.
  template <typename F>
  void for_each(F&& f) const {
    std::uint64_t index = 0;
    for (std::uint64_t hi = 0; hi < high_occupied_.size(); ++hi) {
      for (std::uint64_t lo = 0; lo < low_occupied_.size(); ++lo, ++index) f(index, at(lo, hi));
    }
  }

 private:
  struct Group {
    Complex phase;
    std::uint64_t mask = 0;       // bits of the group's sites
    std::uint64_t members = 0;    // number of sites
    std::vector<Complex> powers;  // phase^n for every possible inversion count
  };

  const SubsystemLayout* layout_;
  std::vector<Group> groups_;
  // Bit of each grouped site (sites in group order, each group's sites in
  // its Jordan–Wigner order), or 64 for sites in no group.
  std::vector<unsigned> bit_of_site_;
  // Per bit: the bits of later sites of the same group that come earlier in
  // the canonical order.
  std::uint64_t inverted_[64] = {};
  // The bits of sites whose digit 1 is the empty orbital.
  std::uint64_t empty_at_one_ = 0;
  std::vector<std::uint64_t> low_occupied_, high_occupied_;
};

}  // namespace talvo::measure::detail
