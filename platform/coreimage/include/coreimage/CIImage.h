#pragma once

#include <memory>
#include <optional>

#include "coreimage/Geometry.h"
#include "corevideo/CVPixelBuffer.h"

namespace metal {
class Texture;
}

namespace coreimage {

namespace detail {
class Node;
}

// An immutable, lazily evaluated image recipe: making or transforming an image only records
// the step; pixels are computed when a CIContext renders it. Copies share the recipe and are
// cheap; safe to use from any thread. Pixels are premultiplied RGBA floats; one-component
// sources read as grey with alpha 1. The extent is in pixels, row 0 of a source at y = 0.
class CIImage {
 public:
  // An image of a texture's pixels (extent: origin, its size). None for a null texture or a
  // pixel format the layer cannot read. The texture is read when the image is rendered.
  static std::optional<CIImage> initWithMTLTexture(std::shared_ptr<metal::Texture> texture,
                                                   const void* options = nullptr);
  // An image of a pixel buffer (extent: origin, its size). None for a null buffer or an
  // unreadable format. The buffer is read when the image is rendered.
  static std::optional<CIImage> initWithCVPixelBuffer(corevideo::CVPixelBufferRef buffer);
  // Opaque black everywhere: an infinite extent.
  static CIImage blackImage();
  // A colour (premultiplied RGBA) everywhere.
  static CIImage imageWithColor(float r, float g, float b, float a);

  CGRect extent() const;

  // The image moved by `transform`; sampled bilinearly within the source's extent, transparent
  // outside the transformed extent.
  CIImage imageByApplyingTransform(const CGAffineTransform& transform) const;
  // The part of the image within `rect`; transparent elsewhere.
  CIImage imageByCroppingToRect(const CGRect& rect) const;
  // The image re-oriented by an EXIF orientation, kept at the origin; 1 leaves it unchanged.
  CIImage imageByApplyingOrientation(int orientation) const;

  // The recipe's root; for the layer's own nodes and context.
  const std::shared_ptr<const detail::Node>& node() const { return node_; }
  explicit CIImage(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}

 private:
  std::shared_ptr<const detail::Node> node_;
};

}  // namespace coreimage
