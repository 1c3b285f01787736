// The mask must land on the source pixel for pixel, whatever the frame's shape and size.
#include <gtest/gtest.h>

#include "EngineTestSupport.h"

namespace enginetest {
namespace {

struct Frame {
  std::size_t w, h;
  std::size_t x0, y0, x1, y1;  // the object, multiples of 4
};

Frame frameOf(std::size_t w, std::size_t h) {
  auto at4 = [](double v) { return std::size_t(v / 4) * 4; };
  return {w, h, at4(w * 0.55), at4(h * 0.15), at4(w * 0.8), at4(h * 0.45)};
}

RGBA colourAt(const Frame& f, std::size_t x, std::size_t y) {
  const bool inside = x >= f.x0 && x < f.x1 && y >= f.y0 && y < f.y1;
  const float t = float((x * 7 + y * 13) % 17) / 255.0f;
  return inside ? RGBA{0.9f, 0.2f, 0.1f, 1} : RGBA{0.1f, 0.45f + t, 0.55f + t, 1};
}

// Person segmentation stood in for by a mask made from the frame buffer itself at a quarter
// of its resolution, so that any shift or flip between the stages shows exactly.
class QuarterMaskEngine : public My_Keying_Vision {
 public:
  std::optional<coreimage::CIImage> personSegmentationMask(
      const corevideo::CVPixelBufferRef& frame) override {
    const std::size_t w = frame->width() / 4, h = frame->height() / 4;
    corevideo::CVPixelBufferRef mask;
    if (corevideo::CVPixelBufferCreate(nullptr, w, h, corevideo::kCVPixelFormatType_OneComponent8,
                                       nullptr, &mask) != 0)
      return std::nullopt;
    corevideo::CVPixelBufferLock in(*frame, corevideo::kCVPixelBufferLock_ReadOnly), out(*mask, 0);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t* bgra = in.row<std::uint8_t>(y * 4 + 1) + (x * 4 + 1) * 4;
        out.row<std::uint8_t>(y)[x] = bgra[2] > 128 ? 255 : 0;
      }
    return scaleMaskToImage(frame, mask);
  }
};

class AlignmentTest : public EngineTest, public ::testing::WithParamInterface<Frame> {};

TEST_P(AlignmentTest, MaskTextureLinesUpWithTheObject) {
  const Frame f = GetParam();
  ScopedBundle bundle(false);
  testing::internal::CaptureStdout();
  QuarterMaskEngine engine;
  testing::internal::GetCapturedStdout();
  auto source = makeTexture(engine.device, metal::PixelFormat::RGBA16Float, f.w, f.h,
                            [&](std::size_t x, std::size_t y) { return colourAt(f, x, y); });
  TextureRef mask;
  {
    std::lock_guard lock(engine.engineLock);
    mask = engine.segmentTexture(source, 1);
  }
  ASSERT_NE(mask, nullptr);
  const std::vector<float> red = readRed(mask);
  // Inside the object by 3 pixels: 1; outside by 3: 0; the two-pixel band around each edge
  // is the resampling's soft edge.
  std::size_t wrong = 0;
  for (std::size_t y = 0; y < f.h; ++y)
    for (std::size_t x = 0; x < f.w; ++x) {
      const bool deepInside = x >= f.x0 + 3 && x + 3 < f.x1 && y >= f.y0 + 3 && y + 3 < f.y1;
      const bool farOutside = x + 3 < f.x0 || x >= f.x1 + 3 || y + 3 < f.y0 || y >= f.y1 + 3;
      const float v = red[y * f.w + x];
      if ((deepInside && v < 0.99f) || (farOutside && v > 0.01f)) ++wrong;
    }
  EXPECT_EQ(wrong, 0u);
  // The edges themselves sit at the object's edges: half way across the band.
  const std::size_t midY = (f.y0 + f.y1) / 2, midX = (f.x0 + f.x1) / 2;
  EXPECT_NEAR(red[midY * f.w + f.x0 - 1] + red[midY * f.w + f.x0], 1.0f, 0.02f);
  EXPECT_NEAR(red[(f.y0 - 1) * f.w + midX] + red[f.y0 * f.w + midX], 1.0f, 0.02f);
}

TEST_P(AlignmentTest, SaliencyMaskCentresOnTheObject) {
  const Frame f = GetParam();
  ScopedBundle bundle(false);
  testing::internal::CaptureStdout();
  My_Keying_Vision engine;
  testing::internal::GetCapturedStdout();
  auto source = makeTexture(engine.device, metal::PixelFormat::RGBA16Float, f.w, f.h,
                            [&](std::size_t x, std::size_t y) { return colourAt(f, x, y); });
  TextureRef mask;
  {
    std::lock_guard lock(engine.engineLock);
    mask = engine.segmentTexture(source, 2);
  }
  ASSERT_NE(mask, nullptr);
  const std::vector<float> red = readRed(mask);
  double sum = 0, sx = 0, sy = 0;
  for (std::size_t y = 0; y < f.h; ++y)
    for (std::size_t x = 0; x < f.w; ++x) {
      const float v = red[y * f.w + x];
      if (v < 0.5f) continue;
      sum += v, sx += v * (x + 0.5), sy += v * (y + 0.5);
    }
  ASSERT_GT(sum, 0);
  EXPECT_NEAR(sx / sum / f.w, (f.x0 + f.x1) / 2.0 / f.w, 0.04);
  EXPECT_NEAR(sy / sum / f.h, (f.y0 + f.y1) / 2.0 / f.h, 0.04);
}

INSTANTIATE_TEST_SUITE_P(Frames, AlignmentTest,
                         ::testing::Values(frameOf(1920, 1080), frameOf(1080, 1920),
                                           frameOf(3840, 2160)),
                         [](const auto& info) {
                           return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

}  // namespace
}  // namespace enginetest
