#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "corevideo/CVPixelBuffer.h"

namespace vision::detail {

// A planar float image, row 0 first.
struct Plane {
  int width = 0, height = 0;
  std::vector<float> values;
  Plane() = default;
  Plane(int w, int h, float fill = 0.0f)
      : width(w), height(h), values(std::size_t(w) * std::size_t(h), fill) {}
  float& at(int x, int y) { return values[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
  float at(int x, int y) const {
    return values[std::size_t(y) * std::size_t(width) + std::size_t(x)];
  }
};

// The frame seen through an EXIF orientation, resampled (area-weighted when reducing) to
// width x height and unpremultiplied: three planes R, G, B in 0..1. None for an unreadable
// buffer.
std::optional<std::vector<Plane>> sampleFrameRGB(const corevideo::CVPixelBufferRef& frame,
                                                 unsigned orientation, int width, int height);
// The oriented frame's size.
void orientedSize(const corevideo::CVPixelBuffer& frame, unsigned orientation, int* width,
                  int* height);

// Mean over the (2r+1)² window around each pixel, the window clipped at the borders.
Plane boxMean(const Plane& in, int radius);
// `in` resampled to width x height, pixel centres aligned and edges clamped: bilinear when
// enlarging, area-weighted (a triangle filter one destination pixel wide) when reducing.
Plane resize(const Plane& in, int width, int height);

// A one-component buffer (L008, L00h or L00f) of the plane, values clamped to 0..1 for 8 bits.
corevideo::CVPixelBufferRef makeOneComponentBuffer(const Plane& plane, corevideo::OSType format);

}  // namespace vision::detail
