/*
 * Checks the CPU pixel conversions of the metal layer. storePixelsRGBA32F must round and clamp
 * floats into 8-bit channels. convertPixels must carry every 8-bit value through both float
 * formats and back unchanged, and must convert to half exactly as Imath does, out-of-range values
 * included. loadPixelsRGBA32F must widen one-channel data to opaque red, and bytesPerPixel must
 * give the expected sizes.
 */
#include "metal/PixelFormat.h"

#include <Imath/half.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace metal {
namespace {

TEST(PixelFormat, FloatToEightBitRoundsAndClamps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    std::uint8_t out;
  } cases[] = {{0.0f, 0},   {-3.0f, 0},         {nan, 0},         {1.0f, 255},
               {7.0f, 255}, {0.5f / 255, 0},    {0.51f / 255, 1}, {254.6f / 255, 255},
               {0.5f, 128}, {100.4f / 255, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Red and alpha carry the input and blue is fixed at 1. BGRA order puts blue in byte 0 and red
    // in byte 2, which the four checks below rely on.
    float rgba[4] = {c.in, 0.0f, 1.0f, c.in};
    std::uint8_t bgra[4];
    storePixelsRGBA32F(PixelFormat::BGRA8Unorm, rgba, bgra, 1);
    EXPECT_EQ(bgra[2], c.out);
    EXPECT_EQ(bgra[3], c.out);
    EXPECT_EQ(bgra[0], 255);
    EXPECT_EQ(bgra[1], 0);
  }
}

// Every 8-bit value survives a trip through both float formats; long runs use the vector
// paths and their tails.
TEST(PixelFormat, EightBitRoundTripsThroughFloatFormats) {
  std::vector<std::uint8_t> bgra(1031 * 4);
  // 7 is odd, so i * 7 taken mod 256 walks all 256 byte values across the 4124 bytes, and each
  // channel position sees many of them.
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i * 7);
  for (auto middle : {PixelFormat::RGBA16Float, PixelFormat::RGBA32Float}) {
    // 16 bytes per pixel fits RGBA32Float, the widest middle format; RGBA16Float uses only the
    // first half.
    std::vector<std::uint8_t> wide(1031 * 16), back(bgra.size());
    convertPixels(PixelFormat::BGRA8Unorm, bgra.data(), middle, wide.data(), 1031);
    convertPixels(middle, wide.data(), PixelFormat::BGRA8Unorm, back.data(), 1031);
    EXPECT_EQ(back, bgra);
  }
}

TEST(PixelFormat, HalfConversionMatchesImath) {
  std::vector<float> in(4 * 301);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = std::ldexp(static_cast<float>(i) - 600.0f, -5) * 1.37f;
  in[5] = 70000.0f;  // beyond half range
  std::vector<Imath::half> half(in.size());
  convertPixels(PixelFormat::RGBA32Float, in.data(), PixelFormat::RGBA16Float, half.data(), 301);
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(static_cast<float>(half[i]), static_cast<float>(Imath::half(in[i]))) << in[i];
  }
  std::vector<float> back(in.size());
  convertPixels(PixelFormat::RGBA16Float, half.data(), PixelFormat::RGBA32Float, back.data(), 301);
  // Widening half to float is exact, so the values read back must equal the halves bit for bit as
  // floats.
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(back[i], static_cast<float>(half[i]));
}

TEST(PixelFormat, OneChannelFormatsReadAsRedOpaque) {
  const std::uint8_t r8[2] = {0, 255};
  float rgba[8];
  loadPixelsRGBA32F(PixelFormat::R8Unorm, r8, rgba, 2);
  // Byte 0 and byte 255 become red 0 and 1, with green and blue 0 and alpha 1 for both pixels.
  const float expected[8] = {0, 0, 0, 1, 1, 0, 0, 1};
  EXPECT_EQ(0, std::memcmp(rgba, expected, sizeof rgba));
  EXPECT_FALSE(bytesPerPixel(PixelFormat::Invalid));
  // Four 2-byte halves per pixel.
  EXPECT_EQ(bytesPerPixel(PixelFormat::RGBA16Float), 8u);
}

}  // namespace
}  // namespace metal
