#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "metal/Types.h"

namespace metal {

// Bytes of one pixel; none for a format this layer cannot hold in a texture.
std::optional<std::size_t> bytesPerPixel(PixelFormat format);

// Whether a render pipeline can target the format (every format with a size above).
bool isRenderable(PixelFormat format);

// Pixel conversions, safe from any thread. Floats convert to 8-bit channels clamped to
// 0..1 and rounded to nearest; halves round to nearest even; one-channel formats read as
// (r, 0, 0, 1). Unsupported formats leave the destination untouched.
void loadPixelsRGBA32F(PixelFormat format, const void* source, float* rgba, std::size_t count);
void storePixelsRGBA32F(PixelFormat format, const float* rgba, void* destination,
                        std::size_t count);
void convertPixels(PixelFormat sourceFormat, const void* source, PixelFormat destinationFormat,
                   void* destination, std::size_t count);

}  // namespace metal
