#pragma once

#include <string>

namespace talvo {

// The smallest key (byte-wise) of a map keyed by text for which `known`
// fails, or null when every key is known. Reports of unknown keys name it,
// so that they do not depend on the order of an unordered map.
template <typename Map, typename Known>
const std::string* smallest_unknown_key(const Map& map, Known&& known) {
  const std::string* smallest = nullptr;
  for (const auto& entry : map) {
    if (!known(entry.first) && (smallest == nullptr || entry.first < *smallest)) smallest = &entry.first;
  }
  return smallest;
}

}  // namespace talvo
