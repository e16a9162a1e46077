// The system's stand-in for an infinite value, and the value above every value.
//
// 1e20 means "no threshold" or "a time that never comes" wherever the index marks
// something absent. Areas, margins and squared distances pass 1e20 with ordinary data
// (large coordinates, many dimensions), so the running minima over them, and the bounds
// of searches whose values know no "never", start at kAboveAll instead.
#pragma once

#include <limits>

namespace quillon {

constexpr float kInfinity = 1e20f;
// The same number in double precision. The float kInfinity lies slightly above it, so a
// float compared with it in double precision tells the sentinel itself from real values.
constexpr double kInfinityDouble = 1e20;

// Above every finite float: the smallest candidate always beats it.
constexpr float kAboveAll = std::numeric_limits<float>::infinity();

}  // namespace quillon
