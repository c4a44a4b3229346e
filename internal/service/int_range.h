// The stores page and count in int; a 64-bit value beyond that range is held
// at its end rather than wrapped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace orvane::service {

inline int toInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

inline int32_t toInt32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace orvane::service
