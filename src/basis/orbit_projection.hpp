#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "basis/packed_state.hpp"

namespace talvo {

// One group image of an orbit's representative, produced in `order`, with the
// character (and sign) it enters the symmetric vector with.
struct OrbitImage {
  PackedState state;
  std::uint32_t order;
  Complex amplitude;
};

// Where a kept orbit member points: its representative's position in the
// basis and its unit-modulus phase.
struct OrbitPhase {
  std::uint64_t representative_index;
  Complex phase;
};

struct OrbitMember {
  PackedState state;
  OrbitPhase entry;
};

// Texts of the two ways a projection can fail to give a one-dimensional
// sector.
struct OrbitProjectionTexts {
  std::string_view removed_representative;
  std::string_view not_one_dimensional;
};

// Sums the images per state (in production order), drops vanishing sums and
// normalises what remains to the vector (1/sqrt(n)) sum phase_s |s>, the
// representative's phase being 1. Appends every kept member to `members` and
// returns the orbit size n, or 0 when the whole orbit cancelled. The
// representative must be the smallest image. `images` is reordered.
std::uint64_t project_orbit(std::vector<OrbitImage>& images, PackedState representative,
                            std::uint64_t representative_index, const OrbitProjectionTexts& texts,
                            std::vector<OrbitMember>& members);

// Every kept orbit member of a reduced basis, sorted by state (in place: the
// table holds nothing besides the members it is given).
class OrbitTable {
 public:
  void assign(std::vector<OrbitMember> members);
  const OrbitPhase* find(PackedState state) const noexcept;
  std::size_t size() const noexcept { return members_.size(); }

 private:
  std::vector<OrbitMember> members_;
};

}  // namespace talvo
