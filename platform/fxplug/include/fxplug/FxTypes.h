#pragma once

#include <cstdint>

namespace fxplug {

// A rational time, as the host passes render and parameter times.
struct CMTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;  // bit 0: valid
  std::int64_t epoch = 0;
  bool operator==(const CMTime&) const = default;
};
inline constexpr std::uint32_t kCMTimeFlags_Valid = 1;
inline CMTime CMTimeMake(std::int64_t value, std::int32_t timescale) {
  return {value, timescale, kCMTimeFlags_Valid, 0};
}
// Seconds of a valid time; 0 for an invalid one or a zero timescale.
double CMTimeGetSeconds(CMTime time);

// A pixel rectangle in the host's image space: left and bottom inclusive, right and top
// exclusive, y growing upwards.
struct FxRect {
  std::int32_t left = 0;
  std::int32_t bottom = 0;
  std::int32_t right = 0;
  std::int32_t top = 0;
  bool operator==(const FxRect&) const = default;
};

using FxQuality = std::uint32_t;
inline constexpr FxQuality kFxQuality_LOW = 0;
inline constexpr FxQuality kFxQuality_MEDIUM = 1;
inline constexpr FxQuality kFxQuality_HIGH = 2;

}  // namespace fxplug
