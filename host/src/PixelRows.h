#pragma once

// Conversions of one row of pixels between the forms a frame takes on its way from a PNG file
// to a surface and back. Each works on `pixels` RGBA pixels at a time, with no per-pixel
// format dispatch; together they give exactly the values of converting pixel by pixel through
// 32-bit floats.

#include <cstddef>
#include <cstdint>

#include "host/ImageFile.h"

namespace host::rows {

// Straight-alpha PNG samples (8-bit, or 16-bit in host byte order) to premultiplied floats.
void premultiply(const std::uint8_t* in, float* out, std::size_t pixels);
void premultiply(const std::uint16_t* in, float* out, std::size_t pixels);

// Premultiplied floats to straight-alpha PNG samples: colour divided by alpha where alpha > 0,
// clamped to 0..1 (NaN as 0) and rounded half away from zero; 16-bit samples big-endian.
void unpremultiply8(const float* in, std::uint8_t* out, std::size_t pixels);
void unpremultiply16(const float* in, std::uint8_t* out, std::size_t pixels);

// Premultiplied floats into a row of `layout` (BGRA8 rounds and clamps to 0..255) and back.
void fromFloat(PixelLayout layout, const float* in, std::uint8_t* out, std::size_t pixels);
void toFloat(PixelLayout layout, const std::uint8_t* in, float* out, std::size_t pixels);

}  // namespace host::rows
