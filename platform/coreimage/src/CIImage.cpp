/*
 * Wraps recipe nodes in image values. A pixel buffer becomes a source node, colours become
 * infinite colour nodes, and transforms, crops and EXIF orientations each wrap the current node in
 * a new one. Nothing is rendered here; a CIImage is only a handle on its node.
 */
#include "coreimage/CIImage.h"

#include "Node.h"
#include "PixelFormats.h"
#include "metal/PixelFormat.h"

namespace coreimage {

namespace {

class PixelBufferSource final : public detail::PixelSource {
 public:
  PixelBufferSource(corevideo::CVPixelBufferRef buffer, metal::PixelFormat format)
      : buffer_(std::move(buffer)), format_(format) {}
  std::int64_t width() const override { return std::int64_t(buffer_->width()); }
  std::int64_t height() const override { return std::int64_t(buffer_->height()); }
  // Takes a read-only lock for the length of each call, and offsets the row start by x times the
  // buffer's bytes per pixel.
  void readRow(std::int64_t x, std::int64_t y, std::int64_t count, float* rgba) const override {
    corevideo::CVPixelBufferLock lock(*buffer_, corevideo::kCVPixelBufferLock_ReadOnly);
    const std::size_t pixelBytes = corevideo::bytesPerPixel(buffer_->pixelFormatType());
    detail::loadRow(format_, lock.row(std::size_t(y)) + std::size_t(x) * pixelBytes, count, rgba);
  }
  // Only multi-component sources convert directly, whatever the target. For one-component ones the
  // context falls back to rendering through floats, which spreads grey to all channels.
  bool convertsTo(metal::PixelFormat) const override { return !detail::isOneComponent(format_); }
  void convertRow(std::int64_t x, std::int64_t y, std::int64_t count, metal::PixelFormat format,
                  void* destination) const override {
    corevideo::CVPixelBufferLock lock(*buffer_, corevideo::kCVPixelBufferLock_ReadOnly);
    const std::size_t pixelBytes = corevideo::bytesPerPixel(buffer_->pixelFormatType());
    metal::convertPixels(format_, lock.row(std::size_t(y)) + std::size_t(x) * pixelBytes, format,
                         destination, std::size_t(count));
  }

 private:
  corevideo::CVPixelBufferRef buffer_;
  metal::PixelFormat format_;
};

// EXIF orientation as a transform of a w x h image that keeps the result at the origin.
CGAffineTransform orientationTransform(int orientation, double w, double h) {
  switch (orientation) {
    case 2:
      return {-1, 0, 0, 1, w, 0};  // mirrored left to right
    case 3:
      return {-1, 0, 0, -1, w, h};  // turned half way
    case 4:
      return {1, 0, 0, -1, 0, h};  // mirrored top to bottom
    case 5:
      return {0, 1, 1, 0, 0, 0};  // transposed
    case 6:
      // Example: w = 4, h = 3 maps (x, y) to (3 − y, x), so corner (4, 3) goes to (0, 4) and the
      // result covers 0..3 by 0..4.
      return {0, 1, -1, 0, h, 0};  // turned a quarter clockwise
    case 7:
      return {0, -1, -1, 0, h, w};  // transverse
    case 8:
      return {0, -1, 1, 0, 0, w};  // turned a quarter anticlockwise
    default:
      return {};
  }
}

}  // namespace

std::optional<CIImage> CIImage::initWithCVPixelBuffer(corevideo::CVPixelBufferRef buffer) {
  if (!buffer) return std::nullopt;
  const auto format = detail::textureFormatForPixelBuffer(buffer->pixelFormatType());
  // An unsupported pixel format gives no image rather than one that cannot be read.
  if (!format) return std::nullopt;
  return CIImage(
      detail::makePixelSourceNode(std::make_shared<PixelBufferSource>(std::move(buffer), *format)));
}

CIImage CIImage::blackImage() { return imageWithColor(0, 0, 0, 1); }

CIImage CIImage::imageWithColor(float r, float g, float b, float a) {
  return CIImage(detail::makeColorNode(r, g, b, a));
}

CGRect CIImage::extent() const { return node_->extent(); }

CIImage CIImage::imageByApplyingTransform(const CGAffineTransform& transform) const {
  return CIImage(detail::makeTransformNode(node_, transform));
}

CIImage CIImage::imageByCroppingToRect(const CGRect& rect) const {
  return CIImage(detail::makeCropNode(node_, rect));
}

CIImage CIImage::imageByApplyingOrientation(int orientation) const {
  // Values of 1 and below or above 8 leave the image as it is. So does an infinite extent, which
  // cannot be moved to the origin.
  if (orientation <= 1 || orientation > 8) return *this;
  const CGRect e = extent();
  if (CGRectIsInfinite(e)) return *this;
  // Move to the origin, re-orient, and keep the result at the origin.
  const CGAffineTransform t =
      CGAffineTransformConcat(CGAffineTransformMakeTranslation(-e.minX(), -e.minY()),
                              orientationTransform(orientation, e.size.width, e.size.height));
  return imageByApplyingTransform(t);
}

}  // namespace coreimage
