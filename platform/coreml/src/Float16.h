#pragma once

#include <cstdint>

#include <onnxruntime_cxx_api.h>

namespace coreml::detail {

// IEEE half precision bits <-> float, rounding to nearest even.
inline std::uint16_t floatToHalf(float value) { return Ort::Float16_t(value).val; }
inline float halfToFloat(std::uint16_t bits) { return Ort::Float16_t::FromBits(bits).ToFloat(); }

}  // namespace coreml::detail
