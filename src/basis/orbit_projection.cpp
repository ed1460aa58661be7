/*
 * Turns the symmetry images of one representative into a normalised vector and looks up the
 * members of all such orbits by state. project_orbit appends to a shared member list, which
 * OrbitTable::assign sorts once so that find can use binary search.
 */
#include "basis/orbit_projection.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

std::uint64_t project_orbit(std::vector<OrbitImage>& images, PackedState representative,
                            std::uint64_t representative_index, const OrbitProjectionTexts& texts,
                            std::vector<OrbitMember>& members) {
  std::sort(images.begin(), images.end(), [](const OrbitImage& a, const OrbitImage& b) {
    // Ties are ordered by production order because std::sort is not stable and a floating-point
    // sum depends on the order of its terms.
    return a.state != b.state ? a.state < b.state : a.order < b.order;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < images.size();) {
    OrbitImage merged = images[i];
    Complex sum(0.0, 0.0);
    std::size_t j = i;
    for (; j < images.size() && images[j].state == merged.state; ++j) sum += images[j].amplitude;
    merged.amplitude = sum;
    if (std::hypot(sum.real(), sum.imag()) > kSymmetrisedZero) images[kept++] = merged;
    i = j;
  }
  images.resize(kept);
  if (images.empty()) return 0;
  // The representative is the smallest state, so it sorts first if it survived.
  if (images.front().state != representative)
    throw TalvoError::incompatible_symmetry(std::string(texts.removed_representative));
  double norm2 = 0.0;
  for (const auto& image : images) norm2 += std::norm(image.amplitude);
  const auto n = static_cast<std::uint64_t>(images.size());
  const Complex a_r = images.front().amplitude;
  // Dividing by this scale makes the representative's amplitude real and positive. Sums 2i and -2i
  // give norm2 = 8, so the quotients are 0.707 and -0.707, and the phases after multiplying by
  // sqrt(2) are 1 and -1.
  const Complex scale = (a_r / std::abs(a_r)) * std::sqrt(norm2);
  const double root_n = std::sqrt(static_cast<double>(n));
  for (const auto& image : images) {
    const Complex q = image.amplitude / scale;
    // Written as a negated <= so that a NaN is refused too.
    if (!(std::abs(std::abs(q) - 1.0 / root_n) <= kPhaseTolerance))
      throw TalvoError::incompatible_symmetry(std::string(texts.not_one_dimensional));
    members.push_back({image.state, {representative_index, q * root_n}});
  }
  return n;
}

void OrbitTable::assign(std::vector<OrbitMember> members) {
  std::sort(members.begin(), members.end(),
            [](const OrbitMember& a, const OrbitMember& b) { return a.state < b.state; });
  members_ = std::move(members);
}

// The pointer refers into the table and lasts only until the next assign.
const OrbitPhase* OrbitTable::find(PackedState state) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), state,
                             [](const OrbitMember& m, PackedState s) { return m.state < s; });
  if (it == members_.end() || it->state != state) return nullptr;
  return &it->entry;
}

}  // namespace talvo
