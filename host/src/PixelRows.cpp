/*
 * Converts rows of RGBA pixels between straight-alpha PNG samples, premultiplied 32-bit floats and
 * the three surface layouts. Every path goes through floats: premultiply and toFloat fill a float
 * row, while unpremultiply8, unpremultiply16 and fromFloat read one back out. Rounding to integers
 * shares one truncate-and-compare helper. Half floats use the F16C instructions when the processor
 * reports them, checked once, and a scalar loop otherwise.
 */
#include "PixelRows.h"

#include <immintrin.h>

#include <cstring>

namespace host::rows {

namespace {

// Rounds x in 0..2^23 half away from zero, as lround does, in a form that vectorises.
inline std::uint32_t roundHalfAway(float x) {
  // Truncation equals floor only because x is never negative; 2.5 truncates to 2, its fraction 0.5
  // adds one, giving 3.
  const auto whole = static_cast<std::int32_t>(x);
  return static_cast<std::uint32_t>(whole + (x - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// Clamps to 0..1; NaN gives 0.
inline float unit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// 0.5 becomes 127.5 and rounds to 128; anything above 1 or below 0 ends at 255 or 0.
inline std::uint8_t toByte(float v) {
  return static_cast<std::uint8_t>(roundHalfAway(unit(v) * 255.0f));
}

// scale brings samples to 0..1, so an 8-bit alpha of 128 and colour of 255 give about 0.502 for
// both.
template <class Sample>
void premultiplyRow(const Sample* in, float* out, std::size_t pixels, float scale) {
  for (std::size_t i = 0; i < pixels * 4; i += 4) {
    const float a = static_cast<float>(in[i + 3]) * scale;
    for (int c = 0; c < 3; ++c) out[i + c] = static_cast<float>(in[i + c]) * scale * a;
    out[i + 3] = a;
  }
}

// Calls store(index, sample) with each straight-alpha sample scaled to 0..maxValue.
template <class Store>
void unpremultiplyRow(const float* in, std::size_t pixels, float maxValue, Store store) {
  for (std::size_t i = 0; i < pixels * 4; i += 4) {
    const float a = in[i + 3];
    for (int c = 0; c < 3; ++c)
      store(i + c, roundHalfAway(unit(a > 0 ? in[i + c] / a : 0.0f) * maxValue));
    store(i + 3, roundHalfAway(unit(a) * maxValue));
  }
}

// Each half float takes two bytes at out + i * 2, copied with memcpy since the output may be
// unaligned.
void toHalfScalar(const float* in, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto half = static_cast<_Float16>(in[i]);
    std::memcpy(out + i * 2, &half, 2);
  }
}

void fromHalfScalar(const std::uint8_t* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    _Float16 half;
    std::memcpy(&half, in + i * 2, 2);
    out[i] = static_cast<float>(half);
  }
}

// Half floats eight at a time through the F16C instructions where the processor has them;
// both paths round to nearest even.
__attribute__((target("avx,f16c"))) void toHalfF16C(const float* in, std::uint8_t* out,
                                                    std::size_t count) {
  std::size_t i = 0;
  // Eight floats become sixteen bytes per step; the fewer than eight left over go through the
  // scalar loop.
  for (; i + 8 <= count; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 2),
                     _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
  toHalfScalar(in + i, out + i * 2, count - i);
}

__attribute__((target("avx,f16c"))) void fromHalfF16C(const std::uint8_t* in, float* out,
                                                      std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(
        out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 2))));
  // The tail's input starts at byte i * 2, matching the two bytes each half float takes.
  fromHalfScalar(in + i * 2, out + i, count - i);
}

bool hasF16C() {
  // A function-local static is set once, so the processor is queried only on the first call.
  static const bool has = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
  return has;
}

void toHalf(const float* in, std::uint8_t* out, std::size_t count) {
  hasF16C() ? toHalfF16C(in, out, count) : toHalfScalar(in, out, count);
}

void fromHalf(const std::uint8_t* in, float* out, std::size_t count) {
  hasF16C() ? fromHalfF16C(in, out, count) : fromHalfScalar(in, out, count);
}

}  // namespace

void premultiply(const std::uint8_t* in, float* out, std::size_t pixels) {
  premultiplyRow(in, out, pixels, 1.0f / 255.0f);
}

void premultiply(const std::uint16_t* in, float* out, std::size_t pixels) {
  premultiplyRow(in, out, pixels, 1.0f / 65535.0f);
}

void unpremultiply8(const float* in, std::uint8_t* out, std::size_t pixels) {
  unpremultiplyRow(in, pixels, 255.0f, [out](std::size_t i, std::uint32_t q) {
    out[i] = static_cast<std::uint8_t>(q);
  });
}

void unpremultiply16(const float* in, std::uint8_t* out, std::size_t pixels) {
  unpremultiplyRow(in, pixels, 65535.0f, [out](std::size_t i, std::uint32_t q) {
    // High byte first: 0x1234 is stored as 0x12 then 0x34.
    out[i * 2] = static_cast<std::uint8_t>(q >> 8);
    out[i * 2 + 1] = static_cast<std::uint8_t>(q & 0xFF);
  });
}

void fromFloat(PixelLayout layout, const float* in, std::uint8_t* out, std::size_t pixels) {
  switch (layout) {
    case PixelLayout::BGRA8:
      // Channels 0 and 2 swap places, as RGBA floats become BGRA bytes.
      for (std::size_t i = 0; i < pixels * 4; i += 4) {
        out[i] = toByte(in[i + 2]), out[i + 1] = toByte(in[i + 1]);
        out[i + 2] = toByte(in[i]), out[i + 3] = toByte(in[i + 3]);
      }
      break;
    case PixelLayout::RGBAHalf:
      toHalf(in, out, pixels * 4);
      break;
    case PixelLayout::RGBAFloat:
      // Four floats per pixel, so the copy is pixels * 16 bytes.
      std::memcpy(out, in, pixels * 4 * sizeof(float));
      break;
  }
}

void toFloat(PixelLayout layout, const std::uint8_t* in, float* out, std::size_t pixels) {
  switch (layout) {
    case PixelLayout::BGRA8:
      for (std::size_t i = 0; i < pixels * 4; i += 4) {
        // No clamp is needed: every byte divided by 255 lies in 0..1.
        out[i] = in[i + 2] / 255.0f, out[i + 1] = in[i + 1] / 255.0f;
        out[i + 2] = in[i] / 255.0f, out[i + 3] = in[i + 3] / 255.0f;
      }
      break;
    case PixelLayout::RGBAHalf:
      fromHalf(in, out, pixels * 4);
      break;
    case PixelLayout::RGBAFloat:
      std::memcpy(out, in, pixels * 4 * sizeof(float));
      break;
  }
}

}  // namespace host::rows
