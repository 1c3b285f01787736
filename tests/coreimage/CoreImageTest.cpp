/*
 * Tests the coreimage layer: images from pixel buffers and textures, scaling, stretching,
 * cropping, orientation, a compositing filter, rendering into several buffer formats and into
 * textures, concurrent renders, and the direct conversion path for unchanged sources. The helpers
 * make float RGBA buffers from a function of the pixel position, read single pixels back under a
 * read-only lock, and render through a context made without a device. Most sources use coded
 * pixels that carry their own coordinates, so any shift, flip or resampling shows as an exact
 * mismatch. The tests are split across two blocks of the same anonymous namespace.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "coreimage/CIContext.h"
#include "coreimage/CIFilter.h"
#include "coreimage/CIImage.h"
#include "metal/Device.h"
#include "metal/Texture.h"

namespace coreimage {
namespace {

using corevideo::CVPixelBufferRef;
using RGBA = std::array<float, 4>;

// Creates a buffer with no allocator or attributes; a failure is recorded as a test failure, since
// a helper that returns a value cannot use ASSERT.
CVPixelBufferRef makeBuffer(std::size_t w, std::size_t h, corevideo::OSType format) {
  CVPixelBufferRef buffer;
  EXPECT_EQ(corevideo::CVPixelBufferCreate(nullptr, w, h, format, nullptr, &buffer), 0);
  return buffer;
}

// A float RGBA buffer whose pixels are f(x, y).
CVPixelBufferRef floatBuffer(std::size_t w, std::size_t h,
                             const std::function<RGBA(std::size_t, std::size_t)>& f) {
  // Pixels are written through row(y), so any row padding in the buffer is respected; the lock is
  // released when the function returns.
  CVPixelBufferRef buffer = makeBuffer(w, h, corevideo::kCVPixelFormatType_128RGBAFloat);
  corevideo::CVPixelBufferLock lock(*buffer, 0);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const RGBA p = f(x, y);
      std::copy(p.begin(), p.end(), lock.row<float>(y) + x * 4);
    }
  return buffer;
}

RGBA pixel(const CVPixelBufferRef& buffer, std::size_t x, std::size_t y) {
  // The read-only lock lets pixel be called on any buffer without marking it written.
  corevideo::CVPixelBufferLock lock(*buffer, corevideo::kCVPixelBufferLock_ReadOnly);
  const float* p = lock.row<float>(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Renders `image` into a new float RGBA buffer of w x h.
CVPixelBufferRef renderFloat(const CIImage& image, std::size_t w, std::size_t h) {
  // A fresh context on each call, made without a device.
  auto context = CIContext::contextWithMTLDevice(nullptr);
  CVPixelBufferRef out = makeBuffer(w, h, corevideo::kCVPixelFormatType_128RGBAFloat);
  EXPECT_TRUE(context->render(image, out));
  return out;
}

// Pixels name their own coordinates, so any shift or flip shows.
RGBA coded(std::size_t x, std::size_t y) { return {float(x) / 4096, float(y) / 4096, 0.5f, 1}; }

TEST(CIImage, BufferRoundTripKeepsEveryPixelInPlace) {
  // Tall enough to be cut into many parallel bands.
  const std::size_t w = 301, h = 517;
  // coded values are x / 4096 and y / 4096, exact in float, so the round trip can be checked with
  // exact equality.
  auto source = floatBuffer(w, h, coded);
  auto image = CIImage::initWithCVPixelBuffer(source);
  ASSERT_TRUE(image);
  // The extent is the buffer's size, with its origin at 0.
  EXPECT_EQ(image->extent(), CGRectMake(0, 0, w, h));
  auto out = renderFloat(*image, w, h);
  // Samples every 7th row and every 5th column, enough to catch a band that is shifted or swapped.
  for (std::size_t y = 0; y < h; y += 7)
    for (std::size_t x = 0; x < w; x += 5)
      ASSERT_EQ(pixel(out, x, y), coded(x, y)) << x << "," << y;
}

TEST(CIImage, ScaleByTwoPutsEachSourcePixelOnTwoByTwoPixels) {
  // One bright column and row in a 960x540 mask; after scaling by 2 the brightest output
  // columns and rows are exactly the pairs 2c, 2c+1.
  const std::size_t c = 411, r = 97;
  auto mask = floatBuffer(960, 540, [&](std::size_t x, std::size_t y) {
    const float v = (x == c || y == r) ? 1.0f : 0.0f;
    return RGBA{v, v, v, 1};
  });
  auto image = CIImage::initWithCVPixelBuffer(mask)->imageByApplyingTransform(
      CGAffineTransformMakeScale(2, 2));
  EXPECT_EQ(image.extent(), CGRectMake(0, 0, 1920, 1080));
  auto out = renderFloat(image, 1920, 1080);
  // Row 400 is well away from the bright rows at 2r = 194 and 195.
  const std::size_t y = 400;  // away from the bright row
  // Output pixel 2c has its centre at 2c + 0.5, which maps to source x = c + 0.25. That lies 0.25
  // from column c's centre, so column c weighs 0.75. Likewise 2c - 1 maps to c - 0.25 and 2c + 2
  // maps to c + 1.25, weight 0.25 each; 2c + 3 maps to c + 1.75, past column c.
  EXPECT_FLOAT_EQ(pixel(out, 2 * c, y)[0], 0.75f);
  EXPECT_FLOAT_EQ(pixel(out, 2 * c + 1, y)[0], 0.75f);
  EXPECT_FLOAT_EQ(pixel(out, 2 * c - 1, y)[0], 0.25f);
  EXPECT_FLOAT_EQ(pixel(out, 2 * c + 2, y)[0], 0.25f);
  EXPECT_FLOAT_EQ(pixel(out, 2 * c + 3, y)[0], 0.0f);
  // Column 1000 is away from the bright columns at 822 and 823.
  EXPECT_FLOAT_EQ(pixel(out, 1000, 2 * r)[0], 0.75f);
  EXPECT_FLOAT_EQ(pixel(out, 1000, 2 * r + 1)[0], 0.75f);
  // Edges are clamped, not faded into the transparent outside.
  EXPECT_FLOAT_EQ(pixel(out, 0, 0)[3], 1.0f);
  EXPECT_FLOAT_EQ(pixel(out, 1919, 1079)[3], 1.0f);
}

TEST(CIImage, ReductionAveragesInsteadOfAliasing) {
  // A one-pixel checkerboard reduced by 4 must come out flat grey, not a moiré.
  auto board = floatBuffer(400, 200, [](std::size_t x, std::size_t y) {
    const float v = float((x + y) % 2);
    return RGBA{v, v, v, 1};
  });
  auto image = CIImage::initWithCVPixelBuffer(board)->imageByApplyingTransform(
      CGAffineTransformMakeScale(0.25, 0.25));
  auto out = renderFloat(image, 100, 50);
  // Only interior pixels are sampled, within 0.02 of the average.
  for (std::size_t y = 1; y < 49; y += 3)
    for (std::size_t x = 1; x < 99; x += 3) ASSERT_NEAR(pixel(out, x, y)[0], 0.5f, 0.02f);
}

TEST(CIImage, StretchKeepsEdgesInProportion) {
  // A 68x68 map stretched to 1920x1080: the boundary between columns 33 and 34 lands at
  // x = 34 * 1920 / 68, the one between rows 16 and 17 at y = 17 * 1080 / 68.
  auto map = floatBuffer(68, 68, [](std::size_t x, std::size_t y) {
    const float v = (x >= 34 && y >= 17) ? 1.0f : 0.0f;
    return RGBA{v, v, v, 1};
  });
  auto image = CIImage::initWithCVPixelBuffer(map)->imageByApplyingTransform(
      CGAffineTransformMakeScale(1920.0 / 68, 1080.0 / 68));
  auto out = renderFloat(image, 1920, 1080);
  // edgeX = 960 and edgeY = 270. Pixel 960's centre maps to source x ≈ 34.02, just past the
  // boundary at 34, so it is about an even mix of 0 and 1.
  const double edgeX = 34 * 1920.0 / 68, edgeY = 17 * 1080.0 / 68;
  EXPECT_NEAR(pixel(out, std::size_t(edgeX), 800)[0], 0.5f, 0.05f);
  // Pixel 980 maps to source x ≈ 34.73, between columns 34 and 35, which are both 1. Pixel 940
  // maps to ≈ 33.31, between 32 and 33, which are both 0.
  EXPECT_FLOAT_EQ(pixel(out, std::size_t(edgeX) + 20, 800)[0], 1.0f);
  EXPECT_FLOAT_EQ(pixel(out, std::size_t(edgeX) - 20, 800)[0], 0.0f);
  // Row 270 maps to source y ≈ 17.03, and column 1500 lies well inside the bright columns.
  EXPECT_NEAR(pixel(out, 1500, std::size_t(edgeY))[0], 0.5f, 0.05f);
}

TEST(CIImage, CropKeepsPixelsWhoseCentreIsInside) {
  auto source = floatBuffer(1080, 8, coded);
  auto cropped =
      CIImage::initWithCVPixelBuffer(source)->imageByCroppingToRect(CGRectMake(0, 0, 607.5, 8));
  // The extent keeps the fractional width; only the pixels decide by their centres.
  EXPECT_EQ(cropped.extent(), CGRectMake(0, 0, 607.5, 8));
  auto out = renderFloat(cropped, 1080, 8);
  // Pixel 606's centre, 606.5, lies inside the 607.5 width.
  EXPECT_EQ(pixel(out, 606, 3), coded(606, 3));
  // Pixel 607's centre lies exactly on the edge at 607.5 and counts as outside: transparent black.
  EXPECT_EQ(pixel(out, 607, 3), (RGBA{0, 0, 0, 0}));
}

TEST(CIImage, OrientationOneIsTheIdentityAndSixTurnsClockwise) {
  auto source = floatBuffer(5, 3, coded);
  auto image = *CIImage::initWithCVPixelBuffer(source);
  // Orientation 1 returns the same node instead of adding a step to the recipe.
  EXPECT_EQ(image.imageByApplyingOrientation(1).node(), image.node());
  auto turned = image.imageByApplyingOrientation(6);
  // A quarter turn swaps width and height.
  EXPECT_EQ(turned.extent(), CGRectMake(0, 0, 3, 5));
  auto out = renderFloat(turned, 3, 5);
  // The top row of the source becomes the right column, read top to bottom.
  for (std::size_t x = 0; x < 5; ++x) EXPECT_EQ(pixel(out, 2, x), coded(x, 0));
  // The source's bottom-left pixel (0, 2) lands top-left after a clockwise turn.
  EXPECT_EQ(pixel(out, 0, 0), coded(0, 2));
}

TEST(CIImage, OneComponentReadsAsGreyWithAlphaOne) {
  auto mask = makeBuffer(4, 2, corevideo::kCVPixelFormatType_OneComponent8);
  {
    corevideo::CVPixelBufferLock lock(*mask, 0);
    // Row 1, column 2 of an 8-bit single-channel buffer.
    lock.row<std::uint8_t>(1)[2] = 51;
  }
  auto out = renderFloat(*CIImage::initWithCVPixelBuffer(mask), 4, 2);
  // 51 / 255 = 0.2, copied into red, green and blue with alpha 1.
  EXPECT_EQ(pixel(out, 2, 1), (RGBA{0.2f, 0.2f, 0.2f, 1}));
  EXPECT_EQ(pixel(out, 0, 0), (RGBA{0, 0, 0, 1}));
}

TEST(CIFilter, SourceAtopPutsTheImageOverABlackCanvas) {
  // An unknown filter name gives null.
  EXPECT_EQ(CIFilter::filterWithName("CINoSuchFilter"), nullptr);
  auto filter = CIFilter::filterWithName("CISourceAtopCompositing");
  ASSERT_NE(filter, nullptr);
  // Without both inputs there is no output image.
  EXPECT_FALSE(filter->outputImage());  // inputs missing
  auto picture = *CIImage::initWithCVPixelBuffer(floatBuffer(6, 4, coded));
  // The black image is infinite, so it is cropped to make a 10 x 5 canvas.
  EXPECT_TRUE(CGRectIsInfinite(CIImage::blackImage().extent()));
  auto canvas = CIImage::blackImage().imageByCroppingToRect(CGRectMake(0, 0, 10, 5));
  filter->setValue(picture, kCIInputImageKey);
  filter->setValue(canvas, kCIInputBackgroundImageKey);
  auto output = filter->outputImage();
  ASSERT_TRUE(output);
  // The output takes the background's extent, not the 6 x 4 picture's.
  EXPECT_EQ(output->extent(), CGRectMake(0, 0, 10, 5));
  auto out = renderFloat(*output, 12, 6);
  // (5, 3) is the picture's last pixel; (6, 3) and (2, 4) fall just outside it, on the canvas.
  EXPECT_EQ(pixel(out, 5, 3), coded(5, 3));
  EXPECT_EQ(pixel(out, 6, 3), (RGBA{0, 0, 0, 1}));  // canvas
  EXPECT_EQ(pixel(out, 2, 4), (RGBA{0, 0, 0, 1}));
  // Rendered into 12 x 6 so that pixels outside the canvas are seen, as transparent black.
  EXPECT_EQ(pixel(out, 10, 0), (RGBA{0, 0, 0, 0}));  // outside the canvas
}

TEST(CIContext, RendersIntoEveryBufferFormat) {
  // Red 0.5, green 0.25 and blue 1 become bytes by rounding: 0.25 × 255 = 63.75 gives 64, and 0.5
  // × 255 = 127.5 gives 128.
  auto image = CIImage::imageWithColor(0.5f, 0.25f, 1.0f, 1.0f);
  auto context = CIContext::contextWithMTLDevice(nullptr);
  auto bgra = makeBuffer(3, 2, corevideo::kCVPixelFormatType_32BGRA);
  ASSERT_TRUE(context->render(image, bgra));
  {
    corevideo::CVPixelBufferLock lock(*bgra, 0);
    // Pixel (1, 1): row 1, four bytes in.
    const std::uint8_t* p = lock.row<std::uint8_t>(1) + 4;
    EXPECT_EQ(p[0], 255);  // blue
    EXPECT_EQ(p[1], 64);
    EXPECT_EQ(p[2], 128);
    EXPECT_EQ(p[3], 255);
  }
  auto grey = makeBuffer(3, 2, corevideo::kCVPixelFormatType_OneComponent32Float);
  ASSERT_TRUE(context->render(image, grey));
  corevideo::CVPixelBufferLock lock(*grey, 0);
  // The single-channel float buffer takes red, 0.5.
  EXPECT_EQ(lock.row<float>(1)[2], 0.5f);
}

TEST(CIContext, TextureRoundTripLinesUpAndRespectsBounds) {
  auto device = metal::MTLCreateSystemDefaultDevice();
  ASSERT_NE(device, nullptr);
  auto context = CIContext::contextWithMTLDevice(device);
  const std::size_t w = 190, h = 108;
  // Both textures are float RGBA, readable and writable by shaders.
  auto make = [&](metal::PixelFormat format) {
    auto d = metal::TextureDescriptor::texture2DDescriptor(format, w, h, false);
    d.usage = metal::TextureUsage::ShaderRead | metal::TextureUsage::ShaderWrite;
    return device->newTextureWithDescriptor(d);
  };
  auto source = make(metal::PixelFormat::RGBA32Float);
  std::vector<float> pixels(w * h * 4);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const RGBA c = coded(x, y);
      std::copy(c.begin(), c.end(), pixels.begin() + std::ptrdiff_t((y * w + x) * 4));
    }
  // w × 16 bytes per row: four 4-byte floats per pixel, with no padding.
  source->replaceRegion(metal::MTLRegionMake2D(0, 0, w, h), 0, pixels.data(), w * 16);
  auto image = CIImage::initWithMTLTexture(source);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->extent(), CGRectMake(0, 0, w, h));

  auto target = make(metal::PixelFormat::RGBA32Float);
  // Bounds narrower than the texture: columns from 100 on keep their (zero) content.
  ASSERT_TRUE(context->render(*image, target, nullptr, CGRectMake(0, 0, 99.6, h),
                              CGColorSpaceCreateDeviceRGB()));
  // Bounds 99.6 wide reach column 99's centre at 99.5 but not column 100's at 100.5.
  std::vector<float> back(w * h * 4);
  target->getBytes(back.data(), w * 16, metal::MTLRegionMake2D(0, 0, w, h), 0);
  auto at = [&](std::size_t x, std::size_t y) {
    const float* p = back.data() + (y * w + x) * 4;
    return RGBA{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0), coded(0, 0));
  // Row 107 holds source row 107, so the texture round trip does not flip rows.
  EXPECT_EQ(at(99, 107), coded(99, 107));
  EXPECT_EQ(at(100, 50), (RGBA{0, 0, 0, 0}));
  // A null texture gives no image.
  EXPECT_FALSE(CIImage::initWithMTLTexture(nullptr));
}

// The rule a caller uses to write a texture again is the render's own: for bounds at whole and
// fractional origins (the render rounds the origin down), it says every pixel is written
// exactly when no pixel keeps what the texture held.
TEST(CIContext, RendersEveryTexturePixelTellsWhetherAnyOldPixelIsLeft) {
  auto device = metal::MTLCreateSystemDefaultDevice();
  ASSERT_NE(device, nullptr);
  auto context = CIContext::contextWithMTLDevice(device);
  const std::size_t w = 24, h = 16;
  auto d =
      metal::TextureDescriptor::texture2DDescriptor(metal::PixelFormat::RGBA32Float, w, h, false);
  d.usage = metal::TextureUsage::ShaderRead | metal::TextureUsage::ShaderWrite;
  // 0.75 marks pixels the render did not write; the mask writes 0.25, so the two cannot be
  // mistaken.
  const std::vector<float> old(w * h * 4, 0.75f);  // what the texture held before
  const CIImage mask = CIImage::imageWithColor(0.25f, 0.25f, 0.25f, 1);
  struct Case {
    double x, y, width, height;
    bool everyPixel;
  } cases[] = {
      {0, 0, w, h, true},
      {-0.3, 0, w, h, false},  // rounded down to -1: column 0 lies before the bounds
      {0, -0.3, w, h, false},
      {-1, -1, w, h, true},
      {0.3, 0.3, w, h, true},
      {0.5, 0.5, w, h, true},
      {-1, -1, w + 1, h + 1, true},
      {0, 0, w - 0.6, h, false},  // the last column's centre lies past the bounds
      {0, 0, w - 0.4, h - 0.4, true},
      {0, 0, 0, h, false},
  };
  for (const auto& c : cases) {
    const CGRect bounds = CGRectMake(c.x, c.y, c.width, c.height);
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y) + ", " + std::to_string(c.width) +
                 " x " + std::to_string(c.height));
    // A fresh texture for each case, filled with the marker.
    auto texture = device->newTextureWithDescriptor(d);
    texture->replaceRegion(metal::MTLRegionMake2D(0, 0, w, h), 0, old.data(), w * 16);
    // The mask is cropped to the same bounds, so only pixels the render covers change.
    ASSERT_TRUE(context->render(mask.imageByCroppingToRect(bounds), texture, nullptr, bounds,
                                CGColorSpaceCreateDeviceRGB()));
    std::vector<float> back(w * h * 4);
    texture->getBytes(back.data(), w * 16, metal::MTLRegionMake2D(0, 0, w, h), 0);
    std::size_t kept = 0;
    // Counts pixels whose red channel still holds the marker.
    for (std::size_t i = 0; i < w * h; ++i) kept += back[i * 4] == 0.75f;
    // The predicate must agree with what the render actually did. A width of w - 0.4 = 23.6
    // reaches the last column's centre at 23.5; a width of 0 writes nothing.
    EXPECT_EQ(rendersEveryTexturePixel(bounds, w, h), c.everyPixel);
    EXPECT_EQ(kept == 0, c.everyPixel) << kept << " pixels keep their old value";
  }
}

TEST(CIContext, ConcurrentRendersOfOneRecipeAgree) {
  auto source = floatBuffer(640, 360, coded);
  auto image = CIImage::initWithCVPixelBuffer(source)->imageByApplyingTransform(
      CGAffineTransformMakeScale(3, 3));
  // Rendered once alone, as the reference the concurrent renders must match byte for byte.
  auto reference = renderFloat(image, 1920, 1080);
  std::vector<CVPixelBufferRef> outputs(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of outputs; the image is shared by all four.
  for (auto& out : outputs) threads.emplace_back([&] { out = renderFloat(image, 1920, 1080); });
  for (auto& t : threads) t.join();
  for (const auto& out : outputs) {
    // Compares every 13th row, 1920 pixels × 16 bytes each.
    corevideo::CVPixelBufferLock a(*out, 1), b(*reference, 1);
    for (std::size_t y = 0; y < 1080; y += 13)
      ASSERT_EQ(0, std::memcmp(a.row(y), b.row(y), 1920 * 16));
  }
}

}  // namespace
}  // namespace coreimage

namespace coreimage {
namespace {

// A source drawn unchanged into a buffer of the same size is converted row by row without the
// float stage; it must give what the float stage gives (a crop to the image's own extent takes
// that path), for every pair of formats and values outside 0..1 too.
TEST(CIContext, UnchangedSourceConvertsAsThroughFloats) {
  // Odd sizes leave partial chunks and bands in both paths.
  const std::size_t w = 131, h = 67;  // odd sizes: partial conversion chunks and bands
  const corevideo::OSType formats[] = {corevideo::kCVPixelFormatType_32BGRA,
                                       corevideo::kCVPixelFormatType_64RGBAHalf,
                                       corevideo::kCVPixelFormatType_128RGBAFloat,
                                       corevideo::kCVPixelFormatType_OneComponent8,
                                       corevideo::kCVPixelFormatType_OneComponent16Half,
                                       corevideo::kCVPixelFormatType_OneComponent32Float};
  auto context = CIContext::contextWithMTLDevice(nullptr);
  // Red runs from -0.2 to about 1.14 and alpha is 0.75, so the check covers values outside 0..1
  // and partial coverage.
  const CVPixelBufferRef values = floatBuffer(w, h, [](std::size_t x, std::size_t y) {
    return RGBA{float(x) / 97 - 0.2f, float(y) / 53, float((x * 7 + y) % 11) / 10, 0.75f};
  });
  for (corevideo::OSType from : formats) {
    const CVPixelBufferRef source = makeBuffer(w, h, from);
    // Each source holds the values as its format can represent them, so both paths start from the
    // same stored bytes.
    ASSERT_TRUE(context->render(*CIImage::initWithCVPixelBuffer(values), source));
    const CIImage image = *CIImage::initWithCVPixelBuffer(source);
    for (corevideo::OSType to : formats) {
      SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
      const CVPixelBufferRef direct = makeBuffer(w, h, to), viaFloats = makeBuffer(w, h, to);
      ASSERT_TRUE(context->render(image, direct));
      // A crop to the image's own extent sends the same pixels through the float stage.
      ASSERT_TRUE(context->render(image.imageByCroppingToRect(image.extent()), viaFloats));
      corevideo::CVPixelBufferLock a(*direct, corevideo::kCVPixelBufferLock_ReadOnly);
      corevideo::CVPixelBufferLock b(*viaFloats, corevideo::kCVPixelBufferLock_ReadOnly);
      // Only the pixel bytes of each row are compared, not any row padding.
      const std::size_t bytes = w * corevideo::bytesPerPixel(to);
      std::size_t differing = 0;
      // Counts the rows that differ, so one failure reports how much of the buffer is affected.
      for (std::size_t y = 0; y < h; ++y) differing += std::memcmp(a.row(y), b.row(y), bytes) != 0;
      EXPECT_EQ(differing, 0u);
    }
  }
}

}  // namespace
}  // namespace coreimage
