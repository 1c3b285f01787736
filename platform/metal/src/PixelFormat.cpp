/*
 * Converts pixels between the seven formats through an RGBA float intermediate, 256 pixels at a
 * time, with direct paths where the conversion is per channel. 8-bit channels are read through
 * 256-entry tables and written with clamping and rounding to nearest even. When the CPU has both
 * F16C and AVX2, checked once, half conversion and the 8-bit RGBA and BGRA paths use vector code;
 * otherwise scalar loops or Imath do the work. An Invalid format makes every public entry point do
 * nothing.
 */
#include "metal/PixelFormat.h"

#include <Imath/half.h>
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace metal {

namespace {

// Also sizes the stack buffers in loadChunk, storeChunk and convertPixels, so a call to loadChunk
// or storeChunk must pass at most kChunk pixels.
constexpr std::size_t kChunk = 256;  // pixels converted through the float stage at once

// Computed once. Both features are required because the fast paths are compiled for avx2 and f16c
// together.
bool hasF16C() {
  static const bool supported = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C);
    return f16c && __builtin_cpu_supports("avx2");
  }();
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

// 8-bit channel to half, (c / 255) rounded to the nearest half.
const std::uint16_t* halfUnormTable() {
  static const auto table = [] {
    static std::uint16_t values[256];
    const float* floats = unormTable();
    for (int i = 0; i < 256; ++i) {
      // Goes through the float table, so each entry equals converting c / 255 to float and then to
      // half, as the float-stage path does.
      values[i] = Imath::half(floats[i]).bits();
    }
    return values;
  }();
  return table;
}

inline std::uint8_t toUnorm8(float v) {
  // NaN and negatives go to 0; the comparison form keeps NaN out of the conversion.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  // Uses the current rounding mode, nearest even by default: 0.5 scales to 127.5 and is stored as
  // 128.
  return static_cast<std::uint8_t>(_mm_cvtss_si32(_mm_set_ss(v * 255.0f)));  // nearest even
}

// Eight pixels of 8-bit channels to floats (c / 255, exact), swapping channels 0 and 2 when
// `swapRedBlue` (BGRA memory to RGBA floats).
__attribute__((target("avx2,f16c"))) void unorm8ToFloatAVX2(const std::uint8_t* in, float* out,
                                                            std::size_t pixels, bool swapRedBlue) {
  const __m256 scale = _mm256_set1_ps(255.0f);
  std::size_t i = 0;
  // Two pixels, eight channels, per step: eight bytes are widened to ints, converted and divided
  // by 255, so 128 gives 0.50196. With an odd count the last pixel goes through the table loop.
  for (; i + 2 <= pixels; i += 2) {
    __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 4 * i));
    __m256 v = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), scale);
    // The permute works inside each 128-bit half, which holds one pixel, so it swaps channels 0
    // and 2 of both pixels.
    if (swapRedBlue) v = _mm256_permute_ps(v, _MM_SHUFFLE(3, 0, 1, 2));
    _mm256_storeu_ps(out + 4 * i, v);
  }
  const float* table = unormTable();
  for (; i < pixels; ++i) {
    const std::uint8_t* p = in + 4 * i;
    out[4 * i + 0] = table[p[swapRedBlue ? 2 : 0]];
    out[4 * i + 1] = table[p[1]];
    out[4 * i + 2] = table[p[swapRedBlue ? 0 : 2]];
    out[4 * i + 3] = table[p[3]];
  }
}

// Eight RGBA float pixels at a time to 8-bit channels, clamped and rounded to nearest even;
// swaps channels 0 and 2 when `swapRedBlue`.
__attribute__((target("avx2,f16c"))) void floatToUnorm8AVX2(const float* in, std::uint8_t* out,
                                                            std::size_t pixels, bool swapRedBlue) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 scale = _mm256_set1_ps(255.0f);
  // The packs work within 128-bit halves, leaving the eight pixels as dwords 0, 2, 4, 6, 1, 3, 5,
  // 7; this permute puts them back in order 0 to 7.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // Reverses bytes 0 to 2 of each four-byte pixel, keeping alpha in place.
  const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1,
                                        0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  // max(v, 0) gives 0 for NaN: the second operand wins when either is NaN.
#define MATTORA_TO_INT(p) \
  _mm256_cvtps_epi32(     \
      _mm256_mul_ps(_mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(p), zero), one), scale))
  std::size_t i = 0;
  // Eight pixels, 32 floats, per step; after clamping to [0, 1] and scaling, values fit 0 to 255,
  // so the saturating packs never clip.
  for (; i + 8 <= pixels; i += 8) {
    const float* p = in + 4 * i;
    __m256i ab = _mm256_packus_epi32(MATTORA_TO_INT(p), MATTORA_TO_INT(p + 8));
    __m256i cd = _mm256_packus_epi32(MATTORA_TO_INT(p + 16), MATTORA_TO_INT(p + 24));
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
    if (swapRedBlue) bytes = _mm256_shuffle_epi8(bytes, swap);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), bytes);
  }
#undef MATTORA_TO_INT
  for (; i < pixels; ++i) {
    const float* p = in + 4 * i;
    std::uint8_t* q = out + 4 * i;
    q[0] = toUnorm8(p[swapRedBlue ? 2 : 0]);
    q[1] = toUnorm8(p[1]);
    q[2] = toUnorm8(p[swapRedBlue ? 0 : 2]);
    q[3] = toUnorm8(p[3]);
  }
}

__attribute__((target("avx2,f16c"))) void halfToFloatF16C(const std::uint16_t* in, float* out,
                                                          std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  // The fewer than eight values left over are converted one at a time.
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

// n counts channels, not pixels; one RGBA16Float pixel is four.
void halfToFloat(const void* in, float* out, std::size_t n) {
  if (hasF16C()) return halfToFloatF16C(static_cast<const std::uint16_t*>(in), out, n);
  auto* h = static_cast<const std::uint16_t*>(in);
  for (std::size_t i = 0; i < n; ++i) out[i] = Imath::half(Imath::half::FromBits, h[i]);
}

void floatToHalf(const float* in, void* out, std::size_t n) {
  if (hasF16C()) return floatToHalfF16C(in, static_cast<std::uint16_t*>(out), n);
  auto* h = static_cast<std::uint16_t*>(out);
  for (std::size_t i = 0; i < n; ++i) h[i] = Imath::half(in[i]).bits();
}

// Writes count RGBA float pixels; count must not exceed kChunk because the single-channel path
// uses a kChunk buffer.
void loadChunk(PixelFormat format, const void* source, float* rgba, std::size_t count) {
  const float* table = unormTable();
  switch (format) {
    case PixelFormat::RGBA32Float:
      std::memcpy(rgba, source, count * 16);
      break;
    case PixelFormat::RGBA16Float:
      halfToFloat(source, rgba, count * 4);
      break;
    case PixelFormat::BGRA8Unorm:
    case PixelFormat::RGBA8Unorm: {
      bool swap = format == PixelFormat::BGRA8Unorm;
      auto* p = static_cast<const std::uint8_t*>(source);
      if (hasF16C()) {
        unorm8ToFloatAVX2(p, rgba, count, swap);
        break;
      }
      for (std::size_t i = 0; i < count; ++i, p += 4, rgba += 4) {
        rgba[0] = table[p[swap ? 2 : 0]];
        rgba[1] = table[p[1]];
        rgba[2] = table[p[swap ? 0 : 2]];
        rgba[3] = table[p[3]];
      }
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
      // Single-channel formats expand to (r, 0, 0, 1).
      for (std::size_t i = 0; i < count; ++i, rgba += 4) {
        rgba[0] = r[i];
        rgba[1] = 0.0f;
        rgba[2] = 0.0f;
        rgba[3] = 1.0f;
      }
      break;
    }
    // Leaves the output untouched; the public entry points reject Invalid before reaching here.
    case PixelFormat::Invalid:
      break;
  }
}

// Inverse of loadChunk with the same kChunk limit; single-channel formats keep channel 0 and drop
// green, blue and alpha.
void storeChunk(PixelFormat format, const float* rgba, void* destination, std::size_t count) {
  switch (format) {
    case PixelFormat::RGBA32Float:
      std::memcpy(destination, rgba, count * 16);
      break;
    case PixelFormat::RGBA16Float:
      floatToHalf(rgba, destination, count * 4);
      break;
    case PixelFormat::BGRA8Unorm:
    case PixelFormat::RGBA8Unorm: {
      bool swap = format == PixelFormat::BGRA8Unorm;
      auto* p = static_cast<std::uint8_t*>(destination);
      if (hasF16C()) {
        floatToUnorm8AVX2(rgba, p, count, swap);
        break;
      }
      for (std::size_t i = 0; i < count; ++i, p += 4, rgba += 4) {
        p[0] = toUnorm8(rgba[swap ? 2 : 0]);
        p[1] = toUnorm8(rgba[1]);
        p[2] = toUnorm8(rgba[swap ? 0 : 2]);
        p[3] = toUnorm8(rgba[3]);
      }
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

// nullopt only for Invalid; the other entry points use it as their validity check.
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

// Every format with a known size counts as renderable.
bool isRenderable(PixelFormat format) { return bytesPerPixel(format).has_value(); }

void loadPixelsRGBA32F(PixelFormat format, const void* source, float* rgba, std::size_t count) {
  auto size = bytesPerPixel(format);
  if (!size) return;
  auto* in = static_cast<const std::uint8_t*>(source);
  // Example: 600 pixels run as chunks of 256, 256 and 88; the source advances by the format's size
  // and the output by four floats per pixel.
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

// Writes nothing when either format is Invalid.
void convertPixels(PixelFormat sourceFormat, const void* source, PixelFormat destinationFormat,
                   void* destination, std::size_t count) {
  auto inSize = bytesPerPixel(sourceFormat);
  auto outSize = bytesPerPixel(destinationFormat);
  if (!inSize || !outSize) return;
  if (sourceFormat == destinationFormat) {
    // memmove, so in this case source and destination may overlap.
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
  // RGBA floats on either side are the intermediate itself.
  if (sourceFormat == PixelFormat::RGBA32Float) {
    return storePixelsRGBA32F(destinationFormat, static_cast<const float*>(source), destination,
                              count);
  }
  if (destinationFormat == PixelFormat::RGBA32Float) {
    return loadPixelsRGBA32F(sourceFormat, source, static_cast<float*>(destination), count);
  }
  auto* in = static_cast<const std::uint8_t*>(source);
  auto* out = static_cast<std::uint8_t*>(destination);
  // Skips the float stage: each byte indexes the half table directly, and memory order B, G, R, A
  // is written as R, G, B, A.
  if (sourceFormat == PixelFormat::BGRA8Unorm && destinationFormat == PixelFormat::RGBA16Float) {
    // Per channel through a table of the 256 halves.
    const std::uint16_t* table = halfUnormTable();
    auto* halves = static_cast<std::uint16_t*>(destination);
    for (std::size_t i = 0; i < count; ++i, in += 4, halves += 4) {
      halves[0] = table[in[2]];
      halves[1] = table[in[1]];
      halves[2] = table[in[0]];
      halves[3] = table[in[3]];
    }
    return;
  }
  // One chunk of RGBA floats, 4096 bytes on the stack, reused for every chunk.
  alignas(64) float rgba[kChunk * 4];
  for (std::size_t done = 0; done < count; done += kChunk) {
    std::size_t n = std::min(kChunk, count - done);
    loadChunk(sourceFormat, in + done * *inSize, rgba, n);
    storeChunk(destinationFormat, rgba, out + done * *outSize, n);
  }
}

}  // namespace metal
