/*
 * Renders one frame through an effect by cutting the effect's output rectangle into tiles and
 * drawing them on several threads at once. For each tile, render asks the effect which source
 * rectangle it needs and copies that part of the source into a pooled surface, converting the
 * pixel layout. The effect then draws into a second pooled surface, and the result is copied into
 * the output image. Rectangles grow upward (bottom < top) while image and surface rows count down
 * from the top, and forOverlap maps between the two. The effect instance and the surface pool are
 * shared by every tile thread of a call.
 */
#include "host/FrameRenderer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "PixelRows.h"
#include "fxplug/FxImageTile.h"
#include "host/EffectInstance.h"
#include "host/HostErrors.h"

namespace host {

using fxplug::FxRect;
using iosurface::IOSurface;
using iosurface::OSType;

namespace {

// Copies `columns` pixels of one row from layout `from` to layout `to`: a plain copy when they
// match, otherwise through premultiplied floats in `scratch`.
void convertRow(PixelLayout from, const std::uint8_t* in, PixelLayout to, std::uint8_t* out,
                std::size_t columns, std::vector<float>& scratch) {
  if (from == to) {
    std::memcpy(out, in, columns * bytesPerPixel(from));
    return;
  }
  // A float source is read in place; any other layout is converted into `scratch`, which is
  // resized on each call and reused from row to row by the callers.
  const float* floats = reinterpret_cast<const float*>(in);
  if (from != PixelLayout::RGBAFloat) {
    scratch.resize(columns * 4);
    rows::toFloat(from, in, scratch.data(), columns);
    floats = scratch.data();
  }
  rows::fromFloat(to, floats, out, columns);
}

const std::uint8_t* pixelAt(const Image& image, int row, int column) {
  // Float images keep their pixels in `rgba`, four floats each, rather than in `bytes`; a byte
  // pointer is returned either way.
  if (image.layout == PixelLayout::RGBAFloat)
    return reinterpret_cast<const std::uint8_t*>(image.rgba.data() +
                                                 (std::size_t(row) * image.width + column) * 4);
  return image.row(row) + std::size_t(column) * bytesPerPixel(image.layout);
}

std::uint8_t* pixelAt(Image& image, int row, int column) {
  return const_cast<std::uint8_t*>(pixelAt(std::as_const(image), row, column));
}

// Calls visit(surfaceRow, imageRow, firstSurfaceColumn, firstImageColumn, columns) for each
// row where a surface covering `rect` overlaps an image with bounds `imageBounds`.
template <class Visit>
void forOverlap(const FxRect& rect, const FxRect& imageBounds, Visit visit) {
  // The overlap is the intersection of the two rectangles. For example, rect {2,0,6,4} and image
  // {0,0,4,3} give columns 2..4 and y 0..3. At y=2 that is surface row 1, image row 0, surface
  // column 0 and image column 2, over 2 columns.
  const int left = std::max(rect.left, imageBounds.left);
  const int right = std::min(rect.right, imageBounds.right);
  const int bottom = std::max(rect.bottom, imageBounds.bottom);
  const int top = std::min(rect.top, imageBounds.top);
  // An empty intersection makes no calls.
  if (left >= right || bottom >= top) return;
  // Row 0 of either lies at its top edge: y = top - 1 - row.
  for (int y = top - 1; y >= bottom; --y)
    visit(rect.top - 1 - y, imageBounds.top - 1 - y, left - rect.left, left - imageBounds.left,
          right - left);
}

std::int64_t extent(std::int32_t low, std::int32_t high) {
  // The subtraction is done in 64 bits, so extreme rectangles cannot overflow int32.
  return static_cast<std::int64_t>(high) - low;
}

}  // namespace

std::optional<OSType> surfaceFormatNamed(std::string_view name) {
  if (name == "bgra8") return iosurface::kPixelFormat32BGRA;
  if (name == "rgba16f") return iosurface::kPixelFormat64RGBAHalf;
  if (name == "rgba32f") return iosurface::kPixelFormat128RGBAFloat;
  // Any other name, including a differently cased one, is not a format.
  return std::nullopt;
}

PixelLayout imageLayoutFor(OSType format) {
  switch (format) {
    case iosurface::kPixelFormat32BGRA:
      return PixelLayout::BGRA8;
    case iosurface::kPixelFormat64RGBAHalf:
      return PixelLayout::RGBAHalf;
    default:
      // Every format other than the two above, the 128-bit float one included, maps to float
      // pixels.
      return PixelLayout::RGBAFloat;
  }
}

std::vector<FxRect> splitIntoTiles(const FxRect& area, int tileWidth, int tileHeight) {
  std::vector<FxRect> tiles;
  // An empty or inverted area yields no tiles.
  if (area.left >= area.right || area.bottom >= area.top) return tiles;
  // A tile size of zero or less means one tile spanning that whole dimension. A width of 10 with
  // tileWidth 4 gives x = 0, 4, 8 and widths 4, 4, 2, the last one clipped.
  const std::int64_t w = tileWidth > 0 ? tileWidth : extent(area.left, area.right);
  const std::int64_t h = tileHeight > 0 ? tileHeight : extent(area.bottom, area.top);
  // Tiles go bottom row first, each row left to right; 64-bit counters keep x + w from
  // overflowing.
  for (std::int64_t y = area.bottom; y < area.top; y += h)
    for (std::int64_t x = area.left; x < area.right; x += w)
      tiles.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                       static_cast<std::int32_t>(std::min<std::int64_t>(x + w, area.right)),
                       static_cast<std::int32_t>(std::min<std::int64_t>(y + h, area.top))});
  return tiles;
}

std::shared_ptr<IOSurface> surfaceFromImage(const Image& image, const FxRect& rect,
                                            OSType pixelFormat) {
  const std::int64_t width = extent(rect.left, rect.right);
  const std::int64_t height = extent(rect.bottom, rect.top);
  // A rectangle that is empty or wider than a surface can be gives no surface.
  if (width <= 0 || height <= 0 || width > UINT32_MAX || height > UINT32_MAX) return nullptr;
  auto surface = IOSurface::create(static_cast<std::uint32_t>(width),
                                   static_cast<std::uint32_t>(height), pixelFormat);
  // Either a failed create or a failed fill yields nullptr.
  if (!surface || !surfaceFromImage(image, rect, surface)) return nullptr;
  return surface;
}

bool surfaceFromImage(const Image& image, const FxRect& rect,
                      const std::shared_ptr<IOSurface>& surface) {
  // The surface must match the rectangle's size exactly; otherwise nothing is written.
  if (extent(rect.left, rect.right) != surface->width() ||
      extent(rect.bottom, rect.top) != surface->height())
    return false;
  const OSType pixelFormat = surface->pixelFormat();
  // Here the image sits at the origin of the rectangle's coordinates.
  const FxRect imageBounds{0, 0, image.width, image.height};
  // What the image does not cover stays transparent black, whatever the surface held before.
  if (rect.left < imageBounds.left || rect.right > imageBounds.right ||
      rect.bottom < imageBounds.bottom || rect.top > imageBounds.top)
    std::memset(surface->baseAddress(), 0, surface->allocSize());
  auto* base = static_cast<std::uint8_t*>(surface->baseAddress());
  const std::size_t bpe = surface->bytesPerElement();
  std::vector<float> scratch;
  // Each overlapping row is converted from the image's layout to the surface's layout. Surface
  // rows are stepped by bytesPerRow, which may be more than width times bytesPerElement.
  forOverlap(rect, imageBounds,
             [&](int surfaceRow, int imageRow, int surfaceColumn, int imageColumn, int columns) {
               convertRow(image.layout, pixelAt(image, imageRow, imageColumn),
                          imageLayoutFor(pixelFormat),
                          base + surfaceRow * surface->bytesPerRow() + surfaceColumn * bpe,
                          std::size_t(columns), scratch);
             });
  return true;
}

void copySurfaceToImage(const IOSurface& surface, const FxRect& rect, Image& image,
                        const FxRect& imageBounds) {
  const auto* base = static_cast<const std::uint8_t*>(surface.baseAddress());
  const std::size_t bpe = surface.bytesPerElement();
  // Never read past the surface, whatever `rect` claims.
  FxRect covered = rect;
  covered.right = static_cast<std::int32_t>(
      std::min<std::int64_t>(rect.right, rect.left + std::int64_t(surface.width())));
  covered.bottom = static_cast<std::int32_t>(
      std::max<std::int64_t>(rect.bottom, rect.top - std::int64_t(surface.height())));
  std::vector<float> scratch;
  // Unlike surfaceFromImage, the image's bounds here are given in the rectangle's own coordinates,
  // the output rectangle in render.
  forOverlap(covered, imageBounds,
             [&](int surfaceRow, int imageRow, int surfaceColumn, int imageColumn, int columns) {
               convertRow(imageLayoutFor(surface.pixelFormat()),
                          base + surfaceRow * surface.bytesPerRow() + surfaceColumn * bpe,
                          image.layout, pixelAt(image, imageRow, imageColumn), std::size_t(columns),
                          scratch);
             });
}

// Each tile thread holds a source and a destination surface at a time, and a frame's tiles
// come in up to four sizes (whole, last column, last row, corner): room for all of them keeps
// every frame after the first from making a surface.
FrameRenderer::FrameRenderer(EffectInstance& effect, Options options)
    : effect_(effect),
      options_(options),
      surfaces_(8 * static_cast<std::size_t>(std::max(options.threads, 1))) {}

std::shared_ptr<IOSurface> FrameRenderer::takeSurface(const FxRect& rect) {
  const std::int64_t width = extent(rect.left, rect.right);
  const std::int64_t height = extent(rect.bottom, rect.top);
  // Same size checks as surfaceFromImage; the pool hands out a surface of this size in the
  // configured pixel format.
  if (width <= 0 || height <= 0 || width > UINT32_MAX || height > UINT32_MAX) return nullptr;
  return surfaces_.take(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                        options_.pixelFormat);
}

foundation::Result<Image> FrameRenderer::render(const Image& source, fxplug::CMTime time) {
  Image output;
  if (auto drawn = render(source, time, output); !drawn) return drawn.error();
  return output;
}

foundation::Result<void> FrameRenderer::render(const Image& source, fxplug::CMTime time,
                                               Image& output) {
  // The plugin state is fetched once per frame and shared read-only by all tiles.
  auto state = effect_.pluginState(time);
  if (!state) return state.error();
  const fxplug::PluginStateData pluginState(std::move(*state));
  const FxRect bounds{0, 0, source.width, source.height};
  // The effect sees the whole source as a single input tile.
  const fxplug::FxImageTile sourceImage{bounds, bounds, options_.deviceRegistryID};
  auto outputRect = effect_.destinationImageRect({sourceImage}, sourceImage, pluginState, time);
  if (!outputRect) return outputRect.error();
  const std::int64_t width = extent(outputRect->left, outputRect->right);
  const std::int64_t height = extent(outputRect->bottom, outputRect->top);
  // More than 2^28 pixels are rejected; 16384x16384 is exactly 2^28 and is accepted.
  if (width <= 0 || height <= 0 || width * height > (std::int64_t(1) << 28))
    return makeHostError(HostError::InvalidReply, "The effect's output rectangle is unusable.");

  // Every pixel of the output rectangle belongs to exactly one tile, so storage kept from an
  // earlier frame needs no clearing.
  output.reshape(static_cast<int>(width), static_cast<int>(height), source.layout);
  output.bitDepth = source.bitDepth;
  const fxplug::FxImageTile destinationImage{*outputRect, *outputRect, options_.deviceRegistryID};
  // The tiles cover the output rectangle without overlap, so threads never write the same pixel.
  const auto tiles = splitIntoTiles(*outputRect, options_.tileWidth, options_.tileHeight);

  // Tiles go to whichever thread asks next; each writes only its own rows and columns of
  // `output`. The first failure stops the hand-out.
  std::atomic<std::size_t> nextTile{0};
  std::atomic<bool> failed{false};
  std::mutex errorLock;  // guards firstError
  std::optional<foundation::Error> firstError;
  // Only the first error is kept; later ones are discarded, but each still sets `failed`.
  auto fail = [&](foundation::Error error) {
    std::lock_guard guard(errorLock);
    if (!firstError) firstError = std::move(error);
    failed = true;
  };
  auto drawTiles = [&] {
    // `i` is assigned in the condition; the atomic increment hands each index to exactly one
    // thread. A stop is seen only before claiming, so tiles already under way on other threads
    // finish.
    for (std::size_t i; !failed && (i = nextTile++) < tiles.size();) {
      const FxRect& tileRect = tiles[i];
      auto sourceRect =
          effect_.sourceTileRect(0, {sourceImage}, tileRect, destinationImage, pluginState, time);
      if (!sourceRect) return fail(sourceRect.error());
      errno = 0;  // the system's reason, when a surface cannot be made
      fxplug::FxImageTile sourceTile{bounds, *sourceRect, options_.deviceRegistryID,
                                     takeSurface(*sourceRect)};
      // The effect draws every pixel of the destination: what a recycled one held is not seen.
      fxplug::FxImageTile destinationTile{*outputRect, tileRect, options_.deviceRegistryID,
                                          takeSurface(tileRect)};
      if (!sourceTile.ioSurface || !destinationTile.ioSurface ||
          !surfaceFromImage(source, *sourceRect, sourceTile.ioSurface)) {
        // errno is read at once, before building the message can change it.
        const int reason = errno;
        return fail(makeHostError(
            HostError::InvalidValue,
            std::string("Cannot allocate the surfaces of a tile") +
                (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string()) + "."));
      }
      auto drawn = effect_.renderDestinationImage(destinationTile, {sourceTile}, pluginState, time);
      if (!drawn) return fail(drawn.error());
      // Only the tile's own part of the output rectangle is written.
      copySurfaceToImage(*destinationTile.ioSurface, tileRect, output, *outputRect);
    }
  };
  // With 8 threads and 3 tiles, 3 threads run: two workers and the calling thread. tiles is never
  // empty here, because width and height were checked positive.
  const int threads = std::clamp<int>(options_.threads, 1, static_cast<int>(tiles.size()));
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) workers.emplace_back(drawTiles);
  // The calling thread draws tiles too.
  drawTiles();
  for (auto& worker : workers) worker.join();
  // All workers are joined, so firstError is read without the lock.
  if (firstError) return *firstError;
  return {};
}

}  // namespace host
