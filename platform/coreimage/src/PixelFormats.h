#pragma once

#include <cstdint>
#include <optional>

#include "corevideo/CVPixelBuffer.h"
#include "metal/Types.h"

namespace coreimage::detail {

// The texture format with the same memory layout as a pixel-buffer format; none for a format
// the layer does not read or write.
std::optional<metal::PixelFormat> textureFormatForPixelBuffer(corevideo::OSType format);
bool isOneComponent(metal::PixelFormat format);

// Reads `count` pixels as RGBA floats, one component as grey with alpha 1.
void loadRow(metal::PixelFormat format, const void* source, std::int64_t count, float* rgba);
// Writes `count` RGBA float pixels (one-component formats take red).
void storeRow(metal::PixelFormat format, const float* rgba, void* destination, std::int64_t count);

}  // namespace coreimage::detail
