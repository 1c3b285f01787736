/*
 * Turns frames into planar float images and back, and filters those planes. sampleFrameRGB orients
 * and scales a frame through one shared image context into an RGBA float buffer, then
 * unpremultiplies it into three clamped planes. resize takes the same render route for a single
 * plane, so planes and frames resample alike. boxMeans computes clipped-window means in two
 * separable passes, horizontal into an intermediate plane per input and then vertical, each pass
 * split over the worker pool by parallelRanges. makeOneComponentBuffer writes a plane back out as
 * an 8-bit, half or float buffer.
 */
#include "ImageOps.h"

#include <Imath/half.h>
#include <algorithm>
#include <cmath>
#include <functional>

#include "coreimage/CIContext.h"
#include "coreimage/CIImage.h"
#include "metal/WorkerPool.h"

namespace vision::detail {

namespace {

// Renders into buffers only: no device needed.
const coreimage::CIContext& context() {
  // Built on the first call and then shared by sampleFrameRGB and resize.
  static const auto instance = coreimage::CIContext::contextWithMTLDevice(nullptr);
  return *instance;
}

}  // namespace

void orientedSize(const corevideo::CVPixelBuffer& frame, unsigned orientation, int* width,
                  int* height) {
  // EXIF orientations 5 to 8 turn the image a quarter turn, so width and height trade places; 1 to
  // 4 and any other value keep them.
  const bool swapped = orientation >= 5 && orientation <= 8;
  *width = int(swapped ? frame.height() : frame.width());
  *height = int(swapped ? frame.width() : frame.height());
}

std::optional<std::vector<Plane>> sampleFrameRGB(const corevideo::CVPixelBufferRef& frame,
                                                 unsigned orientation, int width, int height) {
  auto image = coreimage::CIImage::initWithCVPixelBuffer(frame);
  if (!image) return std::nullopt;
  int ow = 0, oh = 0;
  orientedSize(*frame, orientation, &ow, &oh);
  // Orientation comes first, then a scale from the oriented size: a 640x480 frame at orientation 6
  // is 480x640 once oriented, so a 256x256 target scales by 256/480 across and 256/640 down.
  const coreimage::CIImage scaled =
      image->imageByApplyingOrientation(int(orientation))
          .imageByApplyingTransform(
              coreimage::CGAffineTransformMakeScale(double(width) / ow, double(height) / oh));
  corevideo::CVPixelBufferRef rgba;
  if (corevideo::CVPixelBufferCreate(nullptr, std::size_t(width), std::size_t(height),
                                     corevideo::kCVPixelFormatType_128RGBAFloat, nullptr,
                                     &rgba) != corevideo::kCVReturnSuccess)
    return std::nullopt;
  // A failed render gives none rather than planes of zeros.
  if (!context().render(scaled, rgba)) return std::nullopt;

  std::vector<Plane> planes(3, Plane(width, height));
  corevideo::CVPixelBufferLock lock(*rgba, corevideo::kCVPixelBufferLock_ReadOnly);
  for (int y = 0; y < height; ++y) {
    const float* p = lock.row<float>(std::size_t(y));
    for (int x = 0; x < width; ++x, p += 4) {
      // Dividing by alpha undoes premultiplication. An alpha of 0 or less counts as 1, which keeps
      // those colours as stored instead of dividing by zero, and the clamp holds every result in
      // 0..1.
      const float a = p[3] > 0 ? p[3] : 1.0f;
      for (int c = 0; c < 3; ++c)
        planes[std::size_t(c)].at(x, y) = std::clamp(p[c] / a, 0.0f, 1.0f);
    }
  }
  return planes;
}

void parallelRanges(int count, int minimum, const std::function<void(int, int)>& body) {
  auto& pool = metal::WorkerPool::shared();
  // The piece count is count / minimum, at least 1 and at most twice the pool's concurrency: count
  // 1000, minimum 16 and concurrency 8 give min(62, 16) = 16 pieces.
  const int pieces = std::clamp(count / std::max(1, minimum), 1, int(pool.concurrency()) * 2);
  // A single piece runs inline on the calling thread, with no pool hand-off.
  if (pieces == 1) return body(0, count);
  pool.parallelFor(std::size_t(pieces), [&](std::size_t piece) {
    // Bounds computed in 64 bits as count*piece/pieces tile [0, count) with no gap or overlap: 10
    // items in 3 pieces give [0,3), [3,6) and [6,10).
    body(int(std::int64_t(count) * int(piece) / pieces),
         int(std::int64_t(count) * (int(piece) + 1) / pieces));
  });
}

std::vector<Plane> boxMeans(const std::vector<const Plane*>& planes, int radius) {
  if (planes.empty()) return {};
  const int w = planes[0]->width, h = planes[0]->height;
  std::vector<Plane> horizontal(planes.size(), Plane(w, h)), out(planes.size(), Plane(w, h));
  // Running sums in double, added and taken off in the same order whatever the split, so the
  // result does not depend on how the work is shared out.
  parallelRanges(h, 16, [&](int y0, int y1) {
    // Four rows at a time: their windows move alike, and their sums are four independent
    // chains of additions that the processor overlaps.
    constexpr int kRows = 4;
    for (std::size_t p = 0; p < planes.size(); ++p) {
      for (int y = y0; y < y1; y += kRows) {
        const int rows = std::min(kRows, y1 - y);
        const float* src[kRows];
        float* dst[kRows];
        for (int k = 0; k < kRows; ++k) {
          // In a last group of fewer than four rows, the spare slots repeat its final row, so the
          // inner loops stay four wide; they write that row's identical values a second time.
          const int row = y + std::min(k, rows - 1);
          src[k] = planes[p]->values.data() + std::size_t(row) * std::size_t(w);
          dst[k] = &horizontal[p].at(0, row);
        }
        double sum[kRows] = {0, 0, 0, 0};
        int lo = 0, hi = -1;  // window [lo, hi] currently summed
        for (int x = 0; x < w; ++x) {
          // The window is clipped to the row: with radius 2 at x = 0 it is [0, 2], so count is 3
          // and the mean divides by 3, not 5.
          const int wantLo = std::max(0, x - radius), wantHi = std::min(w - 1, x + radius);
          while (hi < wantHi) {
            ++hi;
            for (int k = 0; k < kRows; ++k) sum[k] += src[k][hi];
          }
          while (lo < wantLo) {
            for (int k = 0; k < kRows; ++k) sum[k] -= src[k][lo];
            ++lo;
          }
          const double count = hi - lo + 1;
          for (int k = 0; k < kRows; ++k) dst[k][x] = float(sum[k] / count);
        }
      }
    }
  });
  // Column ranges of at least 64: each piece keeps one running sum per column and adds or takes
  // off whole row segments of `horizontal`, so every read walks memory contiguously.
  parallelRanges(w, 64, [&](int x0, int x1) {
    const int n = x1 - x0;
    std::vector<double> sums(static_cast<std::size_t>(n));
    double* sum = sums.data();
    for (std::size_t p = 0; p < planes.size(); ++p) {
      // The sums restart for each plane, and so do lo and hi just below.
      std::fill(sums.begin(), sums.end(), 0.0);
      int lo = 0, hi = -1;
      for (int y = 0; y < h; ++y) {
        const int wantLo = std::max(0, y - radius), wantHi = std::min(h - 1, y + radius);
        while (hi < wantHi) {
          const float* row = &horizontal[p].at(x0, ++hi);
          for (int i = 0; i < n; ++i) sum[i] += row[i];
        }
        while (lo < wantLo) {
          const float* row = &horizontal[p].at(x0, lo++);
          for (int i = 0; i < n; ++i) sum[i] -= row[i];
        }
        const double count = hi - lo + 1;
        float* dst = &out[p].at(x0, y);
        for (int i = 0; i < n; ++i) dst[i] = float(sum[i] / count);
      }
    }
  });
  return out;
}

// The only plane of the temporary result is moved out, not copied.
Plane boxMean(const Plane& in, int radius) { return std::move(boxMeans({&in}, radius)[0]); }

Plane resize(const Plane& in, int width, int height) {
  // Through the image layer, so that planes resample exactly as frames do.
  Plane out(width, height);
  auto source = makeOneComponentBuffer(in, corevideo::kCVPixelFormatType_OneComponent32Float);
  auto image = coreimage::CIImage::initWithCVPixelBuffer(source);
  corevideo::CVPixelBufferRef target;
  if (!image || corevideo::CVPixelBufferCreate(nullptr, std::size_t(width), std::size_t(height),
                                               corevideo::kCVPixelFormatType_OneComponent32Float,
                                               nullptr, &target) != corevideo::kCVReturnSuccess)
    return out;
  // The scale is relative to the plane's own size, with no orientation step.
  const coreimage::CIImage scaled = image->imageByApplyingTransform(
      coreimage::CGAffineTransformMakeScale(double(width) / in.width, double(height) / in.height));
  if (!context().render(scaled, target)) return out;
  corevideo::CVPixelBufferLock lock(*target, corevideo::kCVPixelBufferLock_ReadOnly);
  for (int y = 0; y < height; ++y)
    std::copy_n(lock.row<float>(std::size_t(y)), width, &out.at(0, y));
  return out;
}

corevideo::CVPixelBufferRef makeOneComponentBuffer(const Plane& plane, corevideo::OSType format) {
  corevideo::CVPixelBufferRef buffer;
  if (corevideo::CVPixelBufferCreate(nullptr, std::size_t(plane.width), std::size_t(plane.height),
                                     format, nullptr, &buffer) != corevideo::kCVReturnSuccess)
    return nullptr;
  // Flags 0 take a writable lock, held while the rows are filled.
  corevideo::CVPixelBufferLock lock(*buffer, 0);
  for (int y = 0; y < plane.height; ++y) {
    const float* row = plane.values.data() + std::size_t(y) * std::size_t(plane.width);
    switch (format) {
      case corevideo::kCVPixelFormatType_OneComponent8: {
        auto* out = lock.row<std::uint8_t>(std::size_t(y));
        for (int x = 0; x < plane.width; ++x)
          out[x] = std::uint8_t(std::lround(std::clamp(row[x], 0.0f, 1.0f) * 255.0f));
        break;
      }
      case corevideo::kCVPixelFormatType_OneComponent16Half: {
        auto* out = lock.row<std::uint16_t>(std::size_t(y));
        // For half, the raw 16-bit patterns are stored, unclamped.
        for (int x = 0; x < plane.width; ++x) out[x] = Imath::half(row[x]).bits();
        break;
      }
      // Every other format is written as 32-bit floats, unclamped.
      default:
        std::copy_n(row, plane.width, lock.row<float>(std::size_t(y)));
        break;
    }
  }
  return buffer;
}

}  // namespace vision::detail
