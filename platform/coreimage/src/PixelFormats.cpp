/*
 * Maps CoreVideo pixel-buffer format codes to the texture formats with the same layout. It also
 * reads and writes rows of those formats as RGBA floats through the metal pixel loaders.
 */
#include "PixelFormats.h"

#include "metal/PixelFormat.h"

namespace coreimage::detail {

std::optional<metal::PixelFormat> textureFormatForPixelBuffer(corevideo::OSType format) {
  using namespace corevideo;
  switch (format) {
    case kCVPixelFormatType_32BGRA:
      return metal::PixelFormat::BGRA8Unorm;
    case kCVPixelFormatType_OneComponent8:
      return metal::PixelFormat::R8Unorm;
    case kCVPixelFormatType_OneComponent16Half:
      return metal::PixelFormat::R16Float;
    case kCVPixelFormatType_OneComponent32Float:
      return metal::PixelFormat::R32Float;
    case kCVPixelFormatType_64RGBAHalf:
      return metal::PixelFormat::RGBA16Float;
    case kCVPixelFormatType_128RGBAFloat:
      return metal::PixelFormat::RGBA32Float;
    default:
      // Other buffer formats are unsupported: both making an image from such a buffer and
      // rendering into one fail.
      return std::nullopt;
  }
}

bool isOneComponent(metal::PixelFormat format) {
  return format == metal::PixelFormat::R8Unorm || format == metal::PixelFormat::R16Float ||
         format == metal::PixelFormat::R32Float;
}

void loadRow(metal::PixelFormat format, const void* source, std::int64_t count, float* rgba) {
  metal::loadPixelsRGBA32F(format, source, rgba, static_cast<std::size_t>(count));
  if (isOneComponent(format))
    for (std::int64_t i = 0; i < count; ++i, rgba += 4) rgba[1] = rgba[2] = rgba[0];
}

void storeRow(metal::PixelFormat format, const float* rgba, void* destination, std::int64_t count) {
  // Forwards the row unchanged; narrowing RGBA to one component is left to the metal store.
  metal::storePixelsRGBA32F(format, rgba, destination, static_cast<std::size_t>(count));
}

}  // namespace coreimage::detail
