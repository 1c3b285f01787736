#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/Result.h"
#include "fxplug/FxTypes.h"
#include "host/ImageFile.h"
#include "iosurface/IOSurface.h"
#include "iosurface/SurfacePool.h"

namespace host {

class EffectInstance;

// The surface pixel formats a frame can travel in; none for another name. Names: "bgra8"
// ('BGRA'), "rgba16f" ('RGhA'), "rgba32f" ('RGfA').
std::optional<iosurface::OSType> surfaceFormatNamed(std::string_view name);

// The image layout whose pixels a surface of `format` holds as they are; 32-bit floats for a
// format other than the three above.
PixelLayout imageLayoutFor(iosurface::OSType format);

// Image space of a frame `height` rows high: x grows rightwards from the left edge, y upwards
// from the bottom edge, as the effect sees tiles. Surfaces and Image keep row 0 at the top, so
// the rect's top edge is the surface's first row.

// Rectangles of at most tileWidth x tileHeight that cover `area` exactly once, row by row from
// the bottom left; the last column and row are narrower when the sizes do not divide. A size of
// 0 spans the whole area.
std::vector<fxplug::FxRect> splitIntoTiles(const fxplug::FxRect& area, int tileWidth,
                                           int tileHeight);

// A new surface of `pixelFormat` holding the part of `image` (bounds {0, 0, width, height})
// under `rect`; parts of `rect` outside the image stay transparent black. BGRA8 rounds and
// clamps to 0..255. Rows are plain copies when the image's layout matches the format. Null
// for an empty rect or a failed allocation.
std::shared_ptr<iosurface::IOSurface> surfaceFromImage(const Image& image,
                                                       const fxplug::FxRect& rect,
                                                       iosurface::OSType pixelFormat);
// The same into `surface`, a surface of `rect`'s size in any of the pixel formats above: every
// pixel is written, so a recycled surface needs no clearing. False when the surface's size is
// not `rect`'s.
bool surfaceFromImage(const Image& image, const fxplug::FxRect& rect,
                      const std::shared_ptr<iosurface::IOSurface>& surface);
// Copies `surface` (which covers `rect`) into `image` in its own layout, whose bounds are
// `imageBounds`; parts outside the image are dropped.
void copySurfaceToImage(const iosurface::IOSurface& surface, const fxplug::FxRect& rect,
                        Image& image, const fxplug::FxRect& imageBounds);

// Renders whole frames through an effect instance, tile by tile: for each frame it asks for
// the plug-in state at the frame's time, the output rectangle and each tile's source
// rectangle, then sends every tile with its source and destination surfaces and gathers the
// drawn pixels. Borrows the instance, which must outlive it. One frame at a time per renderer;
// the tiles of a frame are drawn from up to `threads` threads at once. The tiles' surfaces come
// from the renderer's own pool and are reused from tile to tile and frame to frame.
class FrameRenderer {
 public:
  struct Options {
    iosurface::OSType pixelFormat = iosurface::kPixelFormat64RGBAHalf;
    int tileWidth = 0;   // 0: the whole width
    int tileHeight = 0;  // 0: the whole height
    int threads = 1;
    std::uint64_t deviceRegistryID = 0;  // the GPU that holds the surfaces
  };
  FrameRenderer(EffectInstance& effect, Options options);

  // The frame drawn from `source` at `time`, sized as the effect's output rectangle (the
  // source's bounds for this effect). The first failed tile's error stops the frame.
  foundation::Result<Image> render(const Image& source, fxplug::CMTime time);
  // The same into `output`, in the source's layout, reusing its storage.
  foundation::Result<void> render(const Image& source, fxplug::CMTime time, Image& output);

 private:
  // A surface of `rect`'s size in the frame's pixel format from the pool; null for an empty
  // rect or a failed allocation.
  std::shared_ptr<iosurface::IOSurface> takeSurface(const fxplug::FxRect& rect);

  EffectInstance& effect_;
  const Options options_;
  iosurface::SurfacePool surfaces_;
};

}  // namespace host
