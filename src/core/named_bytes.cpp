/*
 * Turns 128-bit byte counts into message text and a total, with kUnknownBytes standing apart from
 * exact counts throughout.
 */
#include "core/named_bytes.hpp"

#include <algorithm>
#include <vector>

#include "core/number_format.hpp"

namespace talvo {

std::string bytes_text(unsigned __int128 bytes) {
  return bytes == kUnknownBytes ? std::string("more than 18446744073709551615") : format_u128(bytes);
}

std::string named_bytes_text(std::span<const NamedBytes> parts) {
  std::vector<const NamedBytes*> order;
  order.reserve(parts.size());
  for (const NamedBytes& part : parts) {
    if (part.bytes > 0) order.push_back(&part);
  }
  // kUnknownBytes is the largest value, so unknown parts lead; parts of 5, 0 and 9 bytes come out
  // as 9, then 5.
  std::stable_sort(order.begin(), order.end(),
                   [](const NamedBytes* a, const NamedBytes* b) { return a->bytes > b->bytes; });
  std::string text;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) text += ", ";
    text += order[i]->what + " of " + bytes_text(order[i]->bytes) + " bytes";
  }
  return text;
}

unsigned __int128 named_bytes_sum(std::span<const NamedBytes> parts) noexcept {
  unsigned __int128 sum = 0;
  // An overflowing add leaves a wrapped value in sum, so the constant is returned instead; no
  // parts give 0.
  for (const NamedBytes& part : parts)
    if (part.bytes == kUnknownBytes || __builtin_add_overflow(sum, part.bytes, &sum)) return kUnknownBytes;
  return sum;
}

}  // namespace talvo
