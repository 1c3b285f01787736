/*
 * Converts between pixel buffers and a network's image tensors, holding either floats or
 * half-precision bits, as an MLImageConstraint's size, channel order, layout, scale and bias
 * direct. Each direction locks the buffer and picks a path by its pixel format: an 8-bit path for
 * BGRA and one-component bytes, or a one-channel path for half or float components. Rows are split
 * into bands that run on the shared worker pool.
 */
#include "ImageTensor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>

#include "Float16.h"
#include "metal/WorkerPool.h"

namespace coreml::detail {

namespace {

using corevideo::CVPixelBuffer;
using corevideo::CVPixelBufferLock;

// Float tensors take the value as it is; any other Element is stored as half-precision bits.
template <class Element>
Element fromFloat(float v) {
  if constexpr (std::is_same_v<Element, float>)
    return v;
  else
    return floatToHalf(v);
}

template <class Element>
float toFloat(Element v) {
  if constexpr (std::is_same_v<Element, float>)
    return v;
  else
    return halfToFloat(v);
}

// Byte offset inside a BGRA pixel of each tensor channel.
std::array<int, 3> bgraOffsets(MLChannelOrder order) {
  // BGRA bytes lie as blue 0, green 1, red 2, so RGB order reads tensor channel 0 from byte 2.
  if (order == MLChannelOrder::BGR) return {0, 1, 2};
  return {2, 1, 0};
}

// Where pixel (x, y) channel c lands in the tensor, as element strides.
struct TensorIndex {
  std::size_t channelStride, pixelStride;
  // NCHW keeps each channel as one plane, so channels lie width × height apart (2073600 for 1920 ×
  // 1080) and pixels lie 1 apart. NHWC interleaves them: channels lie 1 apart and pixels lie
  // channels apart.
  TensorIndex(const MLImageConstraint& image) {
    const auto pixels = static_cast<std::size_t>(image.pixelsWide * image.pixelsHigh);
    const bool planar = image.layout == MLTensorLayout::NCHW;
    channelStride = planar ? pixels : 1;
    pixelStride = planar ? 1 : static_cast<std::size_t>(image.channels());
  }
};

// Calls rows(y0, y1) for bands of rows that together cover [0, height), spread over the
// worker pool; each band is written by one call, so bands never share a tensor element.
void forEachRowBand(std::size_t height, const std::function<void(std::size_t, std::size_t)>& rows) {
  // Bands of at least 16 rows, about four per worker, so that scheduling stays a small share.
  const std::size_t wanted = metal::WorkerPool::shared().concurrency() * 4;
  // With a concurrency of 8 and 1080 rows, wanted is 32, bandRows is max(16, 34) = 34, and bands
  // is 32, the last covering only rows 1054 to 1080.
  const std::size_t bandRows = std::max<std::size_t>(16, (height + wanted - 1) / wanted);
  const std::size_t bands = (height + bandRows - 1) / bandRows;
  metal::WorkerPool::shared().parallelFor(bands, [&](std::size_t band) {
    rows(band * bandRows, std::min(height, (band + 1) * bandRows));
  });
}

}  // namespace

template <class Element>
void imageToTensor(CVPixelBuffer& buffer, const MLImageConstraint& image, Element* tensor) {
  const auto width = static_cast<std::size_t>(image.pixelsWide);
  const auto height = static_cast<std::size_t>(image.pixelsHigh);
  const int channels = static_cast<int>(image.channels());
  const TensorIndex index(image);
  const auto scale = static_cast<float>(image.scale);
  CVPixelBufferLock lock(buffer, corevideo::kCVPixelBufferLock_ReadOnly);

  const corevideo::OSType format = buffer.pixelFormatType();
  if (format == corevideo::kCVPixelFormatType_32BGRA ||
      format == corevideo::kCVPixelFormatType_OneComponent8) {
    // 8-bit components: one table per tensor channel.
    std::array<std::array<Element, 256>, 3> table;
    // Each 8-bit value goes through scale and bias once per channel here rather than once per
    // pixel: with scale 1/255 and bias 0, byte 255 becomes 1.0.
    for (int c = 0; c < channels; ++c)
      for (int p = 0; p < 256; ++p)
        table[c][p] = fromFloat<Element>(scale * float(p) + static_cast<float>(image.bias[c]));
    const std::array<int, 3> offsets = format == corevideo::kCVPixelFormatType_32BGRA
                                           ? bgraOffsets(image.channelOrder)
                                           : std::array<int, 3>{0, 0, 0};
    const std::size_t bytesPerPixel = format == corevideo::kCVPixelFormatType_32BGRA ? 4 : 1;
    // True for BGRA input feeding an NHWC three-channel tensor, whose rows are packed triples.
    const bool interleavedRGB = bytesPerPixel == 4 && channels == 3 && index.pixelStride == 3;
    forEachRowBand(height, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const auto* row = lock.row<const std::uint8_t>(y);
        if (interleavedRGB) {
          // Packed three-channel tensor rows: one pass over the pixels.
          Element* out = tensor + y * width * 3;
          for (std::size_t x = 0; x < width; ++x, out += 3, row += 4) {
            out[0] = table[0][row[offsets[0]]];
            out[1] = table[1][row[offsets[1]]];
            out[2] = table[2][row[offsets[2]]];
          }
          continue;
        }
        for (int c = 0; c < channels; ++c) {
          // Channel c of row y starts at c × channelStride + y × width × pixelStride and advances
          // pixelStride per pixel, reading every bytesPerPixel-th byte.
          Element* out = tensor + c * index.channelStride + y * width * index.pixelStride;
          const std::uint8_t* in = row + offsets[c];
          const auto& t = table[c];
          for (std::size_t x = 0; x < width; ++x)
            out[x * index.pixelStride] = t[in[x * bytesPerPixel]];
        }
      }
    });
    return;
  }
  // Half and float buffers hold one component, so only the first bias and tensor channel 0 are
  // used; the row is fetched from the lock for every pixel.
  const float bias = static_cast<float>(image.bias[0]);
  forEachRowBand(height, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      Element* out = tensor + y * width * index.pixelStride;
      for (std::size_t x = 0; x < width; ++x) {
        float p = format == corevideo::kCVPixelFormatType_OneComponent16Half
                      ? halfToFloat(lock.row<const std::uint16_t>(y)[x])
                      : lock.row<const float>(y)[x];
        out[x * index.pixelStride] = fromFloat<Element>(scale * p + bias);
      }
    }
  });
}

template <class Element>
void tensorToImage(const Element* tensor, const MLImageConstraint& image, CVPixelBuffer& buffer) {
  const auto width = static_cast<std::size_t>(image.pixelsWide);
  const auto height = static_cast<std::size_t>(image.pixelsHigh);
  const int channels = static_cast<int>(image.channels());
  const TensorIndex index(image);
  const auto scale = static_cast<float>(image.scale);
  std::array<float, 3> bias{};
  for (int c = 0; c < channels; ++c) bias[c] = static_cast<float>(image.bias[c]);
  // Flags 0 rather than read-only, since this direction writes the buffer.
  CVPixelBufferLock lock(buffer, 0);

  const corevideo::OSType format = buffer.pixelFormatType();
  const bool eightBit = format == corevideo::kCVPixelFormatType_32BGRA ||
                        format == corevideo::kCVPixelFormatType_OneComponent8;
  if (eightBit) {
    const bool bgra = format == corevideo::kCVPixelFormatType_32BGRA;
    const std::array<int, 3> offsets =
        bgra ? bgraOffsets(image.channelOrder) : std::array<int, 3>{0, 0, 0};
    const std::size_t bytesPerPixel = bgra ? 4 : 1;
    forEachRowBand(height, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        auto* row = lock.row<std::uint8_t>(y);
        if (bgra)
          for (std::size_t x = 0; x < width; ++x) row[x * 4 + 3] = 255;
        for (int c = 0; c < channels; ++c) {
          const Element* in = tensor + c * index.channelStride + y * width * index.pixelStride;
          std::uint8_t* out = row + offsets[c];
          for (std::size_t x = 0; x < width; ++x) {
            float p = toFloat(in[x * index.pixelStride]) * scale + bias[c];
            // NaN compares false both ways and lands on 0.
            p = p > 0 ? (p < 255 ? p : 255) : 0;
            // Adding 0.5 before truncation rounds to nearest: a tensor value of 0.5 with scale 255
            // and bias 0 gives 127.5 and stores 128.
            out[x * bytesPerPixel] = static_cast<std::uint8_t>(p + 0.5f);
          }
        }
      }
    });
    return;
  }
  forEachRowBand(height, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const Element* in = tensor + y * width * index.pixelStride;
      for (std::size_t x = 0; x < width; ++x) {
        float p = toFloat(in[x * index.pixelStride]) * scale + bias[0];
        // Half and float outputs are not clamped; any value passes through, stored as half bits
        // when the format is half.
        if (format == corevideo::kCVPixelFormatType_OneComponent16Half)
          lock.row<std::uint16_t>(y)[x] = floatToHalf(p);
        else
          lock.row<float>(y)[x] = p;
      }
    }
  });
}

// Only float and half-bit elements are instantiated, so callers can use no other tensor type.
template void imageToTensor<float>(CVPixelBuffer&, const MLImageConstraint&, float*);
template void imageToTensor<std::uint16_t>(CVPixelBuffer&, const MLImageConstraint&,
                                           std::uint16_t*);
template void tensorToImage<float>(const float*, const MLImageConstraint&, CVPixelBuffer&);
template void tensorToImage<std::uint16_t>(const std::uint16_t*, const MLImageConstraint&,
                                           CVPixelBuffer&);

}  // namespace coreml::detail
