#include "mps/MPSImageGaussianBlur.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GaussianLine.h"
#include "metal/CommandQueue.h"
#include "metal/PixelFormat.h"
#include "metal/Texture.h"
#include "metal/WorkerPool.h"

namespace mps {

namespace {

constexpr int kChannels = 4;
// Rows filtered side by side in the horizontal pass, columns in the vertical one.
constexpr int kRowLanes = 4;
constexpr int kColumnLanes = 16;

// Working memory of the calling worker, reused from band to band: `count` floats,
// uninitialised, valid until the thread's next call.
float* scratch(std::size_t count) {
  thread_local std::vector<float> memory;
  if (memory.size() < count) memory.resize(count);
  return memory.data();
}

// Row y of the source as RGBA floats over [0, width); zeros beyond the source.
void loadRow(const metal::Texture& source, std::size_t y, std::size_t width, float* rgba) {
  std::size_t inside = 0;
  if (y < source.height()) {
    inside = std::min(width, source.width());
    metal::loadPixelsRGBA32F(source.pixelFormat(), source.contents() + y * source.bytesPerRow(),
                             rgba, inside);
  }
  std::fill(rgba + inside * kChannels, rgba + width * kChannels, 0.0f);
}

// The destination's pixels copied from the source's (converted when the formats differ), zero
// where the source has none: every format stores 0 as zero bytes.
void copyTexture(const metal::Texture& source, const metal::Texture& destination) {
  const std::size_t width = destination.width();
  const std::size_t inside = std::min(width, source.width());
  const std::size_t bpp = metal::bytesPerPixel(destination.pixelFormat()).value_or(0);
  metal::WorkerPool::shared().parallelFor(destination.height(), [&](std::size_t y) {
    std::uint8_t* const row = destination.contents() + y * destination.bytesPerRow();
    std::size_t copied = 0;
    if (y < source.height()) {
      metal::convertPixels(source.pixelFormat(), source.contents() + y * source.bytesPerRow(),
                           destination.pixelFormat(), row, inside);
      copied = inside;
    }
    std::memset(row + copied * bpp, 0, (width - copied) * bpp);
  });
}

// Separable blur over the union of both extents (the zero border of the source is part of the
// domain, so a larger destination sees the tail), kept in floats between the passes.
void blurTexture(const detail::GaussianLine& line, const metal::Texture& source,
                 const metal::Texture& destination) {
  auto& pool = metal::WorkerPool::shared();
  const std::size_t width = std::max(source.width(), destination.width());
  const std::size_t height = std::max(source.height(), destination.height());
  const std::size_t stride = width * kChannels;
  std::unique_ptr<float[]> plane(new float[stride * height]);

  // Horizontal: kRowLanes rows at a time, interleaved per pixel as (row, channel) lanes.
  constexpr int kLanesH = kRowLanes * kChannels;
  pool.parallelFor((height + kRowLanes - 1) / kRowLanes, [&](std::size_t band) {
    float* const rows = scratch(stride * kRowLanes + 2 * width * kLanesH);
    float* const in = rows + stride * kRowLanes;
    float* const out = in + width * kLanesH;
    const std::size_t y0 = band * kRowLanes;
    const std::size_t count = std::min<std::size_t>(kRowLanes, height - y0);
    for (std::size_t r = 0; r < kRowLanes; ++r) {
      float* row = rows + r * stride;
      if (r < count) {
        loadRow(source, y0 + r, width, row);
      } else {
        std::fill(row, row + stride, 0.0f);
      }
      for (std::size_t x = 0; x < width; ++x)
        std::memcpy(&in[x * kLanesH + r * kChannels], row + x * kChannels,
                    sizeof(float) * kChannels);
    }
    line.apply<kLanesH>(in, out, static_cast<std::int64_t>(width));
    for (std::size_t r = 0; r < count; ++r) {
      float* row = plane.get() + (y0 + r) * stride;
      for (std::size_t x = 0; x < width; ++x)
        std::memcpy(row + x * kChannels, &out[x * kLanesH + r * kChannels],
                    sizeof(float) * kChannels);
    }
  });

  // Vertical: kColumnLanes columns at a time, their channels contiguous as lanes.
  constexpr int kLanesV = kColumnLanes * kChannels;
  const std::size_t outWidth = destination.width();
  pool.parallelFor((outWidth + kColumnLanes - 1) / kColumnLanes, [&](std::size_t strip) {
    float* const in = scratch(2 * height * kLanesV);
    float* const out = in + height * kLanesV;
    const std::size_t x0 = strip * kColumnLanes;
    const std::size_t count = std::min<std::size_t>(kColumnLanes, outWidth - x0);
    // Lanes past the last column carry zeros; they are filtered and dropped.
    for (std::size_t y = 0; y < height; ++y) {
      float* lane = in + y * kLanesV;
      std::memcpy(lane, plane.get() + y * stride + x0 * kChannels,
                  sizeof(float) * kChannels * count);
      std::fill(lane + kChannels * count, lane + kLanesV, 0.0f);
    }
    line.apply<kLanesV>(in, out, static_cast<std::int64_t>(height));
    const auto bpp = metal::bytesPerPixel(destination.pixelFormat()).value_or(0);
    for (std::size_t y = 0; y < destination.height(); ++y)
      metal::storePixelsRGBA32F(destination.pixelFormat(), &out[y * kLanesV],
                                destination.contents() + y * destination.bytesPerRow() + x0 * bpp,
                                count);
  });
}

}  // namespace

MPSImageGaussianBlur::MPSImageGaussianBlur(std::shared_ptr<metal::Device> device, float sigma)
    : device_(std::move(device)), sigma_(sigma) {}

void MPSImageGaussianBlur::encodeToCommandBuffer(
    const std::shared_ptr<metal::CommandBuffer>& commandBuffer,
    std::shared_ptr<metal::Texture> source, std::shared_ptr<metal::Texture> destination) const {
  if (!commandBuffer || !source || !destination) return;
  if (!metal::bytesPerPixel(source->pixelFormat()) ||
      !metal::bytesPerPixel(destination->pixelFormat()))
    return;
  const float sigma = sigma_;
  commandBuffer->encodeHostWork(
      "MPSImageGaussianBlur sigma " + std::to_string(sigma),
      [sigma, source = std::move(source), destination = std::move(destination)] {
        const detail::GaussianLine line(sigma);
        if (line.isIdentity()) {
          copyTexture(*source, *destination);
        } else {
          blurTexture(line, *source, *destination);
        }
      });
}

}  // namespace mps
