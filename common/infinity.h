// The system's stand-in for an infinite value.
//
// 1e20 means "infinitely far", "larger than any area", "no threshold" or "a time that
// never comes" wherever the index starts a running minimum or marks something absent.
#pragma once

namespace quillon {

constexpr float kInfinity = 1e20f;
// The same number in double precision. The float kInfinity lies slightly above it, so a
// float compared with it in double precision tells the sentinel itself from real values.
constexpr double kInfinityDouble = 1e20;

}  // namespace quillon
