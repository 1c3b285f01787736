#include "metal/PixelFormat.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace metal {

namespace {

constexpr std::size_t kChunk = 256;  // pixels converted through the float stage at once

bool hasF16C() {
  static const bool supported = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx2");
  return supported;
}

// 8-bit channel to float, exact (c / 255).
const float* unormTable() {
  static const auto table = [] {
    static float values[256];
    for (int i = 0; i < 256; ++i) values[i] = static_cast<float>(i) / 255.0f;
    return values;
  }();
  return table;
}

inline std::uint8_t toUnorm8(float v) {
  // NaN and negatives go to 0; the comparison form keeps NaN out of the conversion.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::lrintf(v * 255.0f));
}

__attribute__((target("avx2,f16c"))) void halfToFloatF16C(const std::uint16_t* in, float* out,
                                                          std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = _cvtsh_ss(in[i]);
}

__attribute__((target("avx2,f16c"))) void floatToHalfF16C(const float* in, std::uint16_t* out,
                                                          std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i] = _cvtss_sh(in[i], _MM_FROUND_TO_NEAREST_INT);
}

void halfToFloat(const void* in, float* out, std::size_t n) {
  if (hasF16C()) return halfToFloatF16C(static_cast<const std::uint16_t*>(in), out, n);
  auto* h = static_cast<const _Float16*>(in);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(h[i]);
}

void floatToHalf(const float* in, void* out, std::size_t n) {
  if (hasF16C()) return floatToHalfF16C(in, static_cast<std::uint16_t*>(out), n);
  auto* h = static_cast<_Float16*>(out);
  for (std::size_t i = 0; i < n; ++i) h[i] = static_cast<_Float16>(in[i]);
}

void loadChunk(PixelFormat format, const void* source, float* rgba, std::size_t count) {
  const float* table = unormTable();
  switch (format) {
    case PixelFormat::RGBA32Float:
      std::memcpy(rgba, source, count * 16);
      break;
    case PixelFormat::RGBA16Float:
      halfToFloat(source, rgba, count * 4);
      break;
    case PixelFormat::BGRA8Unorm: {
      auto* p = static_cast<const std::uint8_t*>(source);
      for (std::size_t i = 0; i < count; ++i, p += 4, rgba += 4) {
        rgba[0] = table[p[2]];
        rgba[1] = table[p[1]];
        rgba[2] = table[p[0]];
        rgba[3] = table[p[3]];
      }
      break;
    }
    case PixelFormat::RGBA8Unorm: {
      auto* p = static_cast<const std::uint8_t*>(source);
      for (std::size_t i = 0; i < count * 4; ++i) rgba[i] = table[p[i]];
      break;
    }
    case PixelFormat::R8Unorm:
    case PixelFormat::R16Float:
    case PixelFormat::R32Float: {
      float r[kChunk];
      if (format == PixelFormat::R8Unorm) {
        auto* p = static_cast<const std::uint8_t*>(source);
        for (std::size_t i = 0; i < count; ++i) r[i] = table[p[i]];
      } else if (format == PixelFormat::R16Float) {
        halfToFloat(source, r, count);
      } else {
        std::memcpy(r, source, count * 4);
      }
      for (std::size_t i = 0; i < count; ++i, rgba += 4) {
        rgba[0] = r[i];
        rgba[1] = 0.0f;
        rgba[2] = 0.0f;
        rgba[3] = 1.0f;
      }
      break;
    }
    case PixelFormat::Invalid:
      break;
  }
}

void storeChunk(PixelFormat format, const float* rgba, void* destination, std::size_t count) {
  switch (format) {
    case PixelFormat::RGBA32Float:
      std::memcpy(destination, rgba, count * 16);
      break;
    case PixelFormat::RGBA16Float:
      floatToHalf(rgba, destination, count * 4);
      break;
    case PixelFormat::BGRA8Unorm: {
      auto* p = static_cast<std::uint8_t*>(destination);
      for (std::size_t i = 0; i < count; ++i, p += 4, rgba += 4) {
        p[0] = toUnorm8(rgba[2]);
        p[1] = toUnorm8(rgba[1]);
        p[2] = toUnorm8(rgba[0]);
        p[3] = toUnorm8(rgba[3]);
      }
      break;
    }
    case PixelFormat::RGBA8Unorm: {
      auto* p = static_cast<std::uint8_t*>(destination);
      for (std::size_t i = 0; i < count * 4; ++i) p[i] = toUnorm8(rgba[i]);
      break;
    }
    case PixelFormat::R8Unorm: {
      auto* p = static_cast<std::uint8_t*>(destination);
      for (std::size_t i = 0; i < count; ++i) p[i] = toUnorm8(rgba[4 * i]);
      break;
    }
    case PixelFormat::R16Float:
    case PixelFormat::R32Float: {
      float r[kChunk];
      for (std::size_t i = 0; i < count; ++i) r[i] = rgba[4 * i];
      if (format == PixelFormat::R16Float) {
        floatToHalf(r, destination, count);
      } else {
        std::memcpy(destination, r, count * 4);
      }
      break;
    }
    case PixelFormat::Invalid:
      break;
  }
}

}  // namespace

std::optional<std::size_t> bytesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::R8Unorm:
      return 1;
    case PixelFormat::R16Float:
      return 2;
    case PixelFormat::R32Float:
      return 4;
    case PixelFormat::RGBA8Unorm:
      return 4;
    case PixelFormat::BGRA8Unorm:
      return 4;
    case PixelFormat::RGBA16Float:
      return 8;
    case PixelFormat::RGBA32Float:
      return 16;
    case PixelFormat::Invalid:
      break;
  }
  return std::nullopt;
}

bool isRenderable(PixelFormat format) { return bytesPerPixel(format).has_value(); }

void loadPixelsRGBA32F(PixelFormat format, const void* source, float* rgba, std::size_t count) {
  auto size = bytesPerPixel(format);
  if (!size) return;
  auto* in = static_cast<const std::uint8_t*>(source);
  for (std::size_t done = 0; done < count; done += kChunk) {
    std::size_t n = std::min(kChunk, count - done);
    loadChunk(format, in + done * *size, rgba + done * 4, n);
  }
}

void storePixelsRGBA32F(PixelFormat format, const float* rgba, void* destination,
                        std::size_t count) {
  auto size = bytesPerPixel(format);
  if (!size) return;
  auto* out = static_cast<std::uint8_t*>(destination);
  for (std::size_t done = 0; done < count; done += kChunk) {
    std::size_t n = std::min(kChunk, count - done);
    storeChunk(format, rgba + done * 4, out + done * *size, n);
  }
}

void convertPixels(PixelFormat sourceFormat, const void* source, PixelFormat destinationFormat,
                   void* destination, std::size_t count) {
  auto inSize = bytesPerPixel(sourceFormat);
  auto outSize = bytesPerPixel(destinationFormat);
  if (!inSize || !outSize) return;
  if (sourceFormat == destinationFormat) {
    std::memmove(destination, source, count * *inSize);
    return;
  }
  // Direct half <-> float paths: the conversion is per channel.
  if (sourceFormat == PixelFormat::RGBA16Float && destinationFormat == PixelFormat::RGBA32Float) {
    return halfToFloat(source, static_cast<float*>(destination), count * 4);
  }
  if (sourceFormat == PixelFormat::RGBA32Float && destinationFormat == PixelFormat::RGBA16Float) {
    return floatToHalf(static_cast<const float*>(source), destination, count * 4);
  }
  auto* in = static_cast<const std::uint8_t*>(source);
  auto* out = static_cast<std::uint8_t*>(destination);
  alignas(64) float rgba[kChunk * 4];
  for (std::size_t done = 0; done < count; done += kChunk) {
    std::size_t n = std::min(kChunk, count - done);
    loadChunk(sourceFormat, in + done * *inSize, rgba, n);
    storeChunk(destinationFormat, rgba, out + done * *outSize, n);
  }
}

}  // namespace metal
