// Core Image images of Metal textures, and renders into textures.
#include <algorithm>
#include <cmath>

#include "Node.h"
#include "PixelFormats.h"
#include "Render.h"
#include "coreimage/CIContext.h"
#include "coreimage/CIImage.h"
#include "metal/CommandQueue.h"
#include "metal/PixelFormat.h"
#include "metal/Texture.h"

namespace coreimage {

namespace {

// Reads pixels straight from the texture's CPU-visible contents. Row y starts y × bytesPerRow
// bytes in, and pixel x lies a further x × pixelBytes_ in. The constructor dereferences
// bytesPerPixel, so the texture's format must pass readable(), which initWithMTLTexture checks
// first.
class TextureSource final : public detail::PixelSource {
 public:
  explicit TextureSource(std::shared_ptr<metal::Texture> texture)
      : texture_(std::move(texture)), pixelBytes_(*metal::bytesPerPixel(texture_->pixelFormat())) {}
  std::int64_t width() const override { return std::int64_t(texture_->width()); }
  std::int64_t height() const override { return std::int64_t(texture_->height()); }
  void readRow(std::int64_t x, std::int64_t y, std::int64_t count, float* rgba) const override {
    const std::uint8_t* row = texture_->contents() + std::size_t(y) * texture_->bytesPerRow();
    detail::loadRow(texture_->pixelFormat(), row + std::size_t(x) * pixelBytes_, count, rgba);
  }
  // A one-component texture answers false whatever format is asked; any other texture answers
  // true.
  bool convertsTo(metal::PixelFormat) const override {
    return !detail::isOneComponent(texture_->pixelFormat());
  }
  void convertRow(std::int64_t x, std::int64_t y, std::int64_t count, metal::PixelFormat format,
                  void* destination) const override {
    const std::uint8_t* row = texture_->contents() + std::size_t(y) * texture_->bytesPerRow();
    metal::convertPixels(texture_->pixelFormat(), row + std::size_t(x) * pixelBytes_, format,
                         destination, std::size_t(count));
  }

 private:
  std::shared_ptr<metal::Texture> texture_;
  std::size_t pixelBytes_;
};

bool readable(metal::PixelFormat format) {
  return format != metal::PixelFormat::Invalid && metal::bytesPerPixel(format).has_value();
}

// Where a render with `bounds` draws into a width x height texture: texture pixel (i, j) shows
// the image at (ox + i, oy + j), the bounds' origin rounded down, and is written when its
// centre, moved by the origin's fraction, lies inside the bounds (`written`, empty when none).
struct TextureWindow {
  detail::PixelRect written;
  std::int64_t ox = 0, oy = 0;
};

// Empty bounds, or a non-finite width or height, give the empty window. Otherwise the bounds are
// shifted by their rounded-down origin so that only its fraction remains, then clipped to the
// texture. For example, bounds (5, 7, 100, 50) on a 64 × 64 texture give ox 5, oy 7 and, by the
// centre rule above, written {0, 0, 64, 50}.
TextureWindow textureWindow(const CGRect& bounds, std::int64_t width, std::int64_t height) {
  if (CGRectIsEmpty(bounds) || !std::isfinite(bounds.size.width) ||
      !std::isfinite(bounds.size.height))
    return {};
  const auto ox = static_cast<std::int64_t>(std::floor(bounds.minX()));
  const auto oy = static_cast<std::int64_t>(std::floor(bounds.minY()));
  const detail::PixelRect written = detail::intersect(
      detail::pixelRect(CGRectMake(bounds.minX() - double(ox), bounds.minY() - double(oy),
                                   bounds.size.width, bounds.size.height)),
      {0, 0, width, height});
  return {written, ox, oy};
}

}  // namespace

// True only when the written window is the whole width × height texture; an empty window gives
// false.
bool rendersEveryTexturePixel(const CGRect& bounds, std::size_t width, std::size_t height) {
  const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  const detail::PixelRect written = textureWindow(bounds, w, h).written;
  return !written.empty() && written.x0 == 0 && written.y0 == 0 && written.x1 == w &&
         written.y1 == h;
}

std::optional<CIImage> CIImage::initWithMTLTexture(std::shared_ptr<metal::Texture> texture,
                                                   const void*) {
  if (!texture || !texture->contents() || !readable(texture->pixelFormat())) return std::nullopt;
  return CIImage(detail::makePixelSourceNode(std::make_shared<TextureSource>(std::move(texture))));
}

bool CIContext::render(const CIImage& image, const std::shared_ptr<metal::Texture>& texture,
                       metal::CommandBuffer* commandBuffer, const CGRect& bounds,
                       const CGColorSpaceRef&) const {
  // A null texture, one without CPU-visible contents, or one of an unreadable format is refused
  // before any work is built.
  if (!texture || !texture->contents() || !readable(texture->pixelFormat())) return false;
  // Pixels outside the window are left as they are.
  const TextureWindow window =
      textureWindow(bounds, std::int64_t(texture->width()), std::int64_t(texture->height()));
  const detail::PixelRect& inside = window.written;
  const std::int64_t ox = window.ox, oy = window.oy;
  // Nothing to draw still counts as success, and the texture is left untouched.
  if (inside.empty()) return true;
  // Moves the window from texture pixels to image pixels, the region the node is asked to produce.
  const detail::PixelRect source{inside.x0 + ox, inside.y0 + oy, inside.x1 + ox, inside.y1 + oy};
  // The lambda holds its own references to the node and the texture, so both stay alive if the
  // command buffer runs it after render returns.
  auto work = [node = image.node(), texture, source, ox, oy] {
    const metal::PixelFormat format = texture->pixelFormat();
    const std::size_t pixelBytes = *metal::bytesPerPixel(format);
    // Address of image row y's first written pixel: texture row y − oy, at column source.x0 − ox,
    // which equals inside.x0.
    const auto row = [&](std::int64_t y) {
      return texture->contents() + std::size_t(y - oy) * texture->bytesPerRow() +
             std::size_t(source.x0 - ox) * pixelBytes;
    };
    // Direct conversion into the texture's format is tried first. When it returns false, the node
    // is rendered to float tiles, and each tile row is stored into the texture in its format.
    if (detail::convertInBands(*node, source, format, row)) return;
    detail::renderInBands(*node, source, [&](const detail::Tile& tile) {
      for (std::int64_t y = tile.rect.y0; y < tile.rect.y1; ++y) {
        std::uint8_t* row = texture->contents() + std::size_t(y - oy) * texture->bytesPerRow();
        detail::storeRow(format, tile.row(y), row + std::size_t(tile.rect.x0 - ox) * pixelBytes,
                         tile.rect.width());
      }
    });
  };
  if (commandBuffer)
    commandBuffer->encodeHostWork("Core Image render", std::move(work));
  else
    work();
  return true;
}

}  // namespace coreimage
