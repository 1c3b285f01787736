#pragma once

#include <cstddef>
#include <memory>

#include "coreimage/CIImage.h"
#include "coreimage/Geometry.h"
#include "corevideo/CVPixelBuffer.h"

namespace metal {
class Device;
class Texture;
class CommandBuffer;
}  // namespace metal

namespace coreimage {

// Evaluates image recipes into pixel buffers and textures, splitting the destination into
// bands rendered in parallel on the layer's worker pool. Safe from any thread; each render
// returns when its pixels are written. Values are not colour matched; they are converted
// between formats (8-bit values rounded and clamped to 0..1).
class CIContext {
 public:
  // A context for images on `device` (may be null: a context that renders only into buffers).
  static std::shared_ptr<CIContext> contextWithMTLDevice(std::shared_ptr<metal::Device> device);
  const std::shared_ptr<metal::Device>& device() const { return device_; }

  // Renders the image's pixels (0, 0)–(width, height) into the buffer; pixels outside the
  // image's extent become transparent black. Formats: BGRA, RGhA, RGfA, L008, L00h, L00f
  // (one-component buffers receive the red channel). False for a null buffer or another format.
  bool render(const CIImage& image, const corevideo::CVPixelBufferRef& buffer) const;

  // Renders the part of the image inside `bounds` into the texture, the bounds' origin at the
  // texture's pixel (0, 0); texture pixels whose centre lies outside the bounds keep their
  // content. With a command buffer the work is done when that buffer runs, else before the
  // call returns. False for a null texture or an unwritable format.
  bool render(const CIImage& image, const std::shared_ptr<metal::Texture>& texture,
              metal::CommandBuffer* commandBuffer, const CGRect& bounds,
              const CGColorSpaceRef& colorSpace) const;

  explicit CIContext(std::shared_ptr<metal::Device> device) : device_(std::move(device)) {}

 private:
  std::shared_ptr<metal::Device> device_;
};

// Whether rendering into a `width` x `height` texture with `bounds` (CIContext::render above)
// writes every one of its pixels, by the render's own rounding of the bounds, so that nothing
// the texture held before shows afterwards.
bool rendersEveryTexturePixel(const CGRect& bounds, std::size_t width, std::size_t height);

}  // namespace coreimage
