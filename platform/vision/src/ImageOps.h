#pragma once

#include <cstddef>
#include <functional>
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

// Calls body(begin, end) for pieces of [0, count), each of at least `minimum` items where
// count allows, on the worker pool (inline when called from a worker); returns when all are
// done.
void parallelRanges(int count, int minimum, const std::function<void(int, int)>& body);
// Mean over the (2r+1)² window around each pixel, the window clipped at the borders. Rows and
// columns are shared out over the worker pool.
Plane boxMean(const Plane& in, int radius);
// boxMean of each plane (all of one size), in one sharing-out of the work.
std::vector<Plane> boxMeans(const std::vector<const Plane*>& planes, int radius);
// `in` resampled to width x height, pixel centres aligned and edges clamped: bilinear when
// enlarging, area-weighted (a triangle filter one destination pixel wide) when reducing.
Plane resize(const Plane& in, int width, int height);

// A one-component buffer (L008, L00h or L00f) of the plane, values clamped to 0..1 for 8 bits.
corevideo::CVPixelBufferRef makeOneComponentBuffer(const Plane& plane, corevideo::OSType format);

}  // namespace vision::detail
