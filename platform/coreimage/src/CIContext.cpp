#include "coreimage/CIContext.h"

#include <algorithm>

#include "PixelFormats.h"
#include "Render.h"
#include "metal/WorkerPool.h"

namespace coreimage {

namespace detail {

namespace {

// The most pixels of a band beyond its 16 rows: each band is a step of the render's progress,
// and a step of a huge image must not take seconds.
constexpr std::int64_t kMostBandPixels = std::int64_t{1} << 20;

// Calls body(y0, y1) for bands of the rows of `rect` spread over the worker pool: about four
// bands per worker, each of at least 16 rows, so that band edges (where an upstream resample
// reads overlapping source rows) stay a small share of the work; more and smaller bands for
// images so large that four per worker would exceed kMostBandPixels.
void forEachBand(const PixelRect& rect,
                 const std::function<void(std::int64_t, std::int64_t)>& body) {
  const std::int64_t rows = rect.height();
  const auto wanted = static_cast<std::int64_t>(metal::WorkerPool::shared().concurrency() * 4);
  const std::int64_t mostRows = std::max<std::int64_t>(1, kMostBandPixels / rect.width());
  const std::int64_t bandRows =
      std::max<std::int64_t>(16, std::min((rows + wanted - 1) / wanted, mostRows));
  const std::int64_t bands = (rows + bandRows - 1) / bandRows;
  metal::WorkerPool::shared().parallelFor(static_cast<std::size_t>(bands), [&](std::size_t band) {
    const std::int64_t y0 = rect.y0 + std::int64_t(band) * bandRows;
    body(y0, std::min(rect.y1, y0 + bandRows));
  });
}

}  // namespace

void renderInBands(const Node& node, const PixelRect& rect,
                   const std::function<void(const Tile&)>& sink) {
  if (rect.empty()) return;
  forEachBand(rect, [&](std::int64_t y0, std::int64_t y1) {
    Tile tile({rect.x0, y0, rect.x1, y1});
    node.render(tile);
    sink(tile);
  });
}

bool convertInBands(const Node& node, const PixelRect& rect, metal::PixelFormat format,
                    const std::function<std::uint8_t*(std::int64_t y)>& row) {
  const PixelSource* source = node.pixelSource();
  if (!source || !source->convertsTo(format) || rect.x0 < 0 || rect.y0 < 0 ||
      rect.x1 > source->width() || rect.y1 > source->height())
    return false;
  if (rect.empty()) return true;
  forEachBand(rect, [&](std::int64_t y0, std::int64_t y1) {
    for (std::int64_t y = y0; y < y1; ++y)
      source->convertRow(rect.x0, y, rect.width(), format, row(y));
  });
  return true;
}

}  // namespace detail

std::shared_ptr<CIContext> CIContext::contextWithMTLDevice(std::shared_ptr<metal::Device> device) {
  return std::make_shared<CIContext>(std::move(device));
}

bool CIContext::render(const CIImage& image, const corevideo::CVPixelBufferRef& buffer) const {
  if (!buffer) return false;
  const auto format = detail::textureFormatForPixelBuffer(buffer->pixelFormatType());
  if (!format) return false;
  corevideo::CVPixelBufferLock lock(*buffer, 0);
  const detail::PixelRect all{0, 0, std::int64_t(buffer->width()), std::int64_t(buffer->height())};
  if (detail::convertInBands(*image.node(), all, *format, [&](std::int64_t y) {
        return reinterpret_cast<std::uint8_t*>(lock.row(std::size_t(y)));
      }))
    return true;
  detail::renderInBands(*image.node(), all, [&](const detail::Tile& tile) {
    for (std::int64_t y = tile.rect.y0; y < tile.rect.y1; ++y)
      detail::storeRow(*format, tile.row(y), lock.row(std::size_t(y)), tile.rect.width());
  });
  return true;
}

}  // namespace coreimage
