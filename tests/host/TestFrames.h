#pragma once

#include <vector>

#include "host/ImageFile.h"
#include "iosurface/IOSurface.h"

namespace host {

// `image` as a surface of `format` holds it: n/255 is exact in bytes and floats, rounded in
// half floats.
inline Image asStored(Image image, iosurface::OSType format) {
  if (format == iosurface::kPixelFormat64RGBAHalf)
    for (float& v : image.rgba) v = static_cast<float>(static_cast<_Float16>(v));
  return image;
}

// A frame of premultiplied 8-bit values, each pixel different from its neighbours, alpha
// from 0.5 to 1.
inline Image codedFrame(int width, int height) {
  Image image{width, height, 8, std::vector<float>(std::size_t(width) * height * 4)};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    const std::size_t pixel = i / 4;
    image.rgba[i + 3] = float(128 + pixel % 128) / 255;
    for (int c = 0; c < 3; ++c) image.rgba[i + c] = float((pixel * (c + 3)) % 128) / 255;
  }
  return image;
}

}  // namespace host
