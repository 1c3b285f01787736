/*
 * Tests vision requests by running them through a sequence handler on synthetic BGRA frames and
 * checking the observation each request returns. frameWithObject paints a red-heavy rectangle on a
 * textured blue-green background, and meanOver averages a float map inside or outside a region
 * given as fractions of the frame. The tests check the saliency map's size, format and brightness,
 * person segmentation being refused on a faked older system, the handler refusing a null frame and
 * orientation 9, and the mask size and format for each quality level. TearDown clears the faked
 * system version so it cannot leak into later tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>

#include "foundation/ProcessInfo.h"
#include "vision/VNRequest.h"
#include "vision/VNSequenceRequestHandler.h"

namespace vision {
namespace {

using corevideo::CVPixelBufferRef;

// A BGRA frame: a warm object in `box` (x0, y0, x1, y1) on a cool, lightly textured background.
CVPixelBufferRef frameWithObject(std::size_t w, std::size_t h, const std::array<double, 4>& box) {
  CVPixelBufferRef frame;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the enclosing function
  // and so only work in functions returning void.
  EXPECT_EQ(corevideo::CVPixelBufferCreate(nullptr, w, h, corevideo::kCVPixelFormatType_32BGRA,
                                           nullptr, &frame),
            0);
  // Flag 0 takes the lock without the read-only flag, because the loop writes into the buffer.
  corevideo::CVPixelBufferLock lock(*frame, 0);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // Rows are reached through the lock so that any row padding is skipped; each pixel is 4
      // bytes.
      std::uint8_t* p = lock.row<std::uint8_t>(y) + x * 4;
      // The box is half-open in pixels, so x0 and y0 are painted and x1 and y1 are not.
      const bool inside = x >= box[0] && x < box[2] && y >= box[1] && y < box[3];
      // The texture runs from 0 to 16; for example x=1, y=1 gives 20 % 17 = 3, so that background
      // pixel gets blue 153 and green 143.
      const int texture = int((x * 7 + y * 13) % 17);
      if (inside) {
        // In BGRA memory order byte 2 is red, so 220 there makes the box red-heavy against the
        // background's red of 110.
        p[0] = 40, p[1] = 60, p[2] = 220;  // blue, green, red
      } else {
        p[0] = std::uint8_t(150 + texture), p[1] = std::uint8_t(140 + texture), p[2] = 110;
      }
      p[3] = 255;
    }
  return frame;
}

float meanOver(const CVPixelBufferRef& map, double x0, double y0, double x1, double y1,
               bool inside) {
  corevideo::CVPixelBufferLock lock(*map, corevideo::kCVPixelBufferLock_ReadOnly);
  double sum = 0;
  int count = 0;
  for (std::size_t y = 0; y < map->height(); ++y)
    for (std::size_t x = 0; x < map->width(); ++x) {
      // Each map pixel is sampled at its centre in 0..1 coordinates; on a 68-wide map, x=0 gives u
      // = 0.5/68 ≈ 0.007.
      const double u = (x + 0.5) / map->width(), v = (y + 0.5) / map->height();
      // When inside is true the mean covers only pixels in the region; when false it covers only
      // pixels outside it.
      if ((u >= x0 && u < x1 && v >= y0 && v < y1) != inside) continue;
      sum += lock.row<float>(y)[x];
      ++count;
    }
  return float(sum / count);
}

class VisionTest : public ::testing::Test {
 protected:
  // Passing nullptr ends the faked system version set by a test.
  void TearDown() override { foundation::setOperatingSystemVersionForTesting(nullptr); }
};

TEST_F(VisionTest, SaliencyGivesA68x68FloatMapBrightOnTheObject) {
  // Off-centre object, as fractions of the frame: (0.55, 0.2) to (0.85, 0.6).
  auto frame = frameWithObject(640, 360, {352, 72, 544, 216});
  auto request = std::make_shared<VNGenerateObjectnessBasedSaliencyImageRequest>();
  VNSequenceRequestHandler handler;
  foundation::Error error;
  ASSERT_TRUE(handler.performRequests({request}, frame, 1, &error)) << error.localizedDescription;
  ASSERT_EQ(request->results().size(), 1u);
  auto observation =
      std::dynamic_pointer_cast<VNSaliencyImageObservation>(request->results().front());
  ASSERT_TRUE(observation && observation->pixelBuffer);
  const auto& map = observation->pixelBuffer;
  EXPECT_EQ(map->width(), 68u);
  EXPECT_EQ(map->height(), 68u);
  EXPECT_EQ(map->pixelFormatType(), corevideo::kCVPixelFormatType_OneComponent32Float);
  // The object spans 0.55–0.85 by 0.2–0.6; this region lies inside it by 0.03 to 0.04, so softened
  // edges are left out of the mean.
  const float in = meanOver(map, 0.58, 0.24, 0.82, 0.56, true);
  // The outer region reaches 0.05 to 0.1 beyond the object, so the band around its edge counts
  // toward neither mean.
  const float out = meanOver(map, 0.5, 0.1, 0.9, 0.7, false);
  EXPECT_GT(in, 0.7f);
  EXPECT_LT(out, 0.2f);
}

TEST_F(VisionTest, PersonSegmentationNeedsSystem12WhileSaliencyDoesNot) {
  // 11.7.0 lies just below the major version 12 that the test name asks for.
  const foundation::OperatingSystemVersion bigSur{11, 7, 0};
  foundation::setOperatingSystemVersionForTesting(&bigSur);
  EXPECT_FALSE(VNGeneratePersonSegmentationRequest::isAvailable());
  auto frame = frameWithObject(320, 180, {100, 50, 200, 150});
  auto person = std::make_shared<VNGeneratePersonSegmentationRequest>();
  auto salient = std::make_shared<VNGenerateObjectnessBasedSaliencyImageRequest>();
  VNSequenceRequestHandler handler;
  foundation::Error error;
  EXPECT_FALSE(handler.performRequests({person}, frame, 1, &error));
  EXPECT_EQ(error.domain, "com.apple.Vision");
  EXPECT_TRUE(person->results().empty());
  // The same handler and error are reused after the refusal, so a failed request must not stop a
  // later, supported one.
  EXPECT_TRUE(handler.performRequests({salient}, frame, 1, &error));
  EXPECT_EQ(salient->results().size(), 1u);
}

TEST_F(VisionTest, RefusesAMissingFrameAndABadOrientation) {
  auto request = std::make_shared<VNGenerateObjectnessBasedSaliencyImageRequest>();
  VNSequenceRequestHandler handler;
  foundation::Error error;
  EXPECT_FALSE(handler.performRequests({request}, nullptr, 1, &error));
  auto frame = frameWithObject(64, 64, {10, 10, 30, 30});
  // 9 lies outside the eight EXIF orientations; the request must still get no results.
  EXPECT_FALSE(handler.performRequests({request}, frame, 9, &error));
  EXPECT_TRUE(request->results().empty());
}

TEST_F(VisionTest, PersonMaskCoversTheFrameInTheRequestedFormat) {
  using Quality = VNGeneratePersonSegmentationRequestQualityLevel;
  struct Case {
    Quality quality;
    corevideo::OSType format;
    std::size_t width, height;
  } cases[] = {
      {Quality::Accurate, corevideo::kCVPixelFormatType_OneComponent8, 512, 288},
      {Quality::Balanced, corevideo::kCVPixelFormatType_OneComponent32Float, 256, 256},
      {Quality::Fast, corevideo::kCVPixelFormatType_OneComponent16Half, 256, 144},
  };
  // The frame is 1280x720, 16:9; Accurate expects 512x288 and Fast 256x144, both 16:9, while
  // Balanced expects a square 256x256.
  auto frame = frameWithObject(1280, 720, {500, 100, 800, 700});
  VNSequenceRequestHandler handler;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.quality));
    auto request = std::make_shared<VNGeneratePersonSegmentationRequest>();
    request->qualityLevel = c.quality;
    request->outputPixelFormat = c.format;
    foundation::Error error;
    // GTEST_SKIP ends the whole test, so the quality levels after this one are not checked either.
    if (!handler.performRequests({request}, frame, 1, &error)) {
      GTEST_SKIP() << "person segmentation model not installed (scripts/install-deps): "
                   << error.localizedDescription;
    }
    ASSERT_EQ(request->results().size(), 1u);
    auto observation =
        std::dynamic_pointer_cast<VNPixelBufferObservation>(request->results().front());
    ASSERT_TRUE(observation && observation->pixelBuffer);
    EXPECT_EQ(observation->pixelBuffer->pixelFormatType(), c.format);
    EXPECT_EQ(observation->pixelBuffer->width(), c.width);
    EXPECT_EQ(observation->pixelBuffer->height(), c.height);
  }
}

}  // namespace
}  // namespace vision
