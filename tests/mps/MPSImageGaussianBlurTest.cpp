/*
 * Tests the platform Gaussian blur wrapper against a double-precision CPU reference in each pixel
 * format of the suite. A repeatable picture is uploaded, blurred on the GPU through its own
 * command buffer and read back, and every channel of every texel is compared. The fixture's helper
 * prefills the destination and waits for the buffer to complete before anything is read.
 * Degenerate sigmas and a destination wider than its source get their own tests.
 */
#include "mps/MPSImageGaussianBlur.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "TextureTestUtil.h"
#include "metal/CommandQueue.h"

namespace {

using metal::PixelFormat;
using refinetest::makeTexture;
using refinetest::readTexture;

// Exact separable blur with the sampled Gaussian to 4 sigma, normalised, texels outside 0.
std::vector<double> exactBlur(const std::vector<float>& rgba, std::size_t w, std::size_t h,
                              double sigma) {
  // The radius covers 4 sigma rounded up: sigma 2.5 gives 10 and sigma 0.1 gives 1, so k always
  // has at least two entries.
  const auto radius = static_cast<std::int64_t>(std::ceil(4.0 * sigma));
  std::vector<double> k(radius + 1);
  double sum = 0;
  for (std::int64_t j = 0; j <= radius; ++j) {
    // Only the non-negative half of the kernel is stored; each tap with j > 0 is used at both +j
    // and -j, so it counts twice in the normalising sum.
    k[j] = std::exp(-0.5 * double(j * j) / (sigma * sigma));
    sum += j ? 2 * k[j] : k[j];
  }
  // After this the full kernel sums to 1, so a constant interior is unchanged. Taps that fall
  // outside the picture are later dropped, not renormalised, which is how texels outside count as
  // 0.
  for (double& v : k) v /= sum;
  std::vector<double> tmp(rgba.size(), 0.0), out(rgba.size(), 0.0);
  const auto W = std::int64_t(w), H = std::int64_t(h);
  // Horizontal pass into tmp: j is clamped so that x + j stays within 0 to W - 1, and taps past
  // the edge add nothing.
  for (std::int64_t y = 0; y < H; ++y)
    for (std::int64_t x = 0; x < W; ++x)
      for (std::int64_t j = std::max(-radius, -x); j <= std::min(radius, W - 1 - x); ++j)
        for (int c = 0; c < 4; ++c)
          tmp[(y * W + x) * 4 + c] += k[std::abs(j)] * rgba[(y * W + x + j) * 4 + c];
  // Vertical pass from tmp into out, with the same clamping on rows.
  for (std::int64_t y = 0; y < H; ++y)
    for (std::int64_t j = std::max(-radius, -y); j <= std::min(radius, H - 1 - y); ++j)
      for (std::int64_t x = 0; x < W; ++x)
        for (int c = 0; c < 4; ++c)
          out[(y * W + x) * 4 + c] += k[std::abs(j)] * tmp[((y + j) * W + x) * 4 + c];
  return out;
}

// Flat patches with hard edges, a constant border region and noise: every kind of input a
// matte has.
std::vector<float> testPicture(PixelFormat format, std::size_t w, std::size_t h) {
  // The fixed seed makes the picture, and so the expected result, the same on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> rgba(w * h * 4);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        // Patches 13 texels wide and 7 high, at levels 0, 0.5 or 1 shifted per channel, so
        // neighbouring patches meet at hard edges.
        float v = ((x / 13 + y / 7 + c) % 3) * 0.5f;
        // The bottom-right quadrant is replaced by noise.
        if (x > w / 2 && y > h / 2) v = u(rng);
        // The top four rows are set last, overriding both, which gives a constant region along the
        // border.
        if (y < 4) v = 1.0f;
        rgba[(y * w + x) * 4 + c] = v;
      }
  // Quantised to the format, so the reference starts from exactly what the texture stores.
  return refinetest::quantise(format, rgba);
}

class GaussianBlur : public testing::TestWithParam<PixelFormat> {
 protected:
  // The destination has the source's format and size and is prefilled with 0.5, so any texel the
  // blur leaves unwritten shows. Waiting for completion ensures the readback sees the finished
  // result.
  std::shared_ptr<metal::Texture> blur(const std::shared_ptr<metal::Texture>& source, float sigma) {
    auto destination =
        makeTexture(*device_, source->pixelFormat(), source->width(), source->height(),
                    std::vector<float>(source->width() * source->height() * 4, 0.5f));
    auto buffer = device_->newCommandQueue()->commandBuffer();
    mps::MPSImageGaussianBlur(device_, sigma).encodeToCommandBuffer(buffer, source, destination);
    buffer->commit();
    buffer->waitUntilCompleted();
    return destination;
  }

  std::shared_ptr<metal::Device> device_ = metal::MTLCreateSystemDefaultDevice();
};

TEST_P(GaussianBlur, WithinOneLevelOfTheExactGaussian) {
  const PixelFormat format = GetParam();
  const std::size_t w = 97, h = 61;
  const auto picture = testPicture(format, w, h);
  auto source = makeTexture(*device_, format, w, h, picture);
  // The sigmas run from well under a texel to more than the 97 x 61 picture, so the kernel's tails
  // reach past the borders.
  for (float sigma : {0.1f, 0.5f, 0.9f, 1.0f, 2.5f, 10.0f, 40.0f, 100.0f}) {
    SCOPED_TRACE(sigma);
    const auto got = readTexture(*blur(source, sigma));
    const auto exact = exactBlur(picture, w, h, sigma);
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, std::abs(got[i] - exact[i]));
    // The tolerance is one 8-bit level.
    EXPECT_LE(worst, 1.0 / 255.0);
    // Each blur must leave its source unchanged.
    EXPECT_EQ(readTexture(*source), picture);
  }
}

TEST_P(GaussianBlur, SigmaZeroNegativeOrNaNCopies) {
  const PixelFormat format = GetParam();
  const auto picture = refinetest::randomPicture(format, 19, 23, 3);
  auto source = makeTexture(*device_, format, 19, 23, picture);
  // Zero, negative and NaN sigmas must all give an exact copy of the input.
  for (float sigma : {0.0f, -2.0f, NAN}) EXPECT_EQ(readTexture(*blur(source, sigma)), picture);
}

TEST_P(GaussianBlur, HugeSigmaFadesToZeroWithoutNaN) {
  const PixelFormat format = GetParam();
  // With an all-ones source and an enormous sigma, almost all of each texel's weight lands outside
  // the picture. The result must therefore be near 0, within two levels, and never NaN.
  auto source = makeTexture(*device_, format, 40, 30, std::vector<float>(40 * 30 * 4, 1.0f));
  for (float sigma : {1.0e6f, INFINITY})
    for (float v : readTexture(*blur(source, sigma))) {
      ASSERT_FALSE(std::isnan(v));
      ASSERT_NEAR(v, 0.0f, 2.0f / 255.0f);
    }
}

// The 12 x 8 destination is wider than the 8 x 8 source, so the reference pads the source with
// four zero columns and blurs that.
TEST(GaussianBlurEdges, LargerDestinationSeesTheTailOverTheZeroBorder) {
  auto device = metal::MTLCreateSystemDefaultDevice();
  auto source = makeTexture(*device, PixelFormat::RGBA32Float, 8, 8, std::vector<float>(256, 1.0f));
  auto destination =
      makeTexture(*device, PixelFormat::RGBA32Float, 12, 8, std::vector<float>(12 * 8 * 4, 0.5f));
  auto buffer = device->newCommandQueue()->commandBuffer();
  mps::MPSImageGaussianBlur(device, 1.5f).encodeToCommandBuffer(buffer, source, destination);
  buffer->commit();
  buffer->waitUntilCompleted();
  std::vector<float> padded(12 * 8 * 4, 0.0f);
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 0; x < 8; ++x)
      for (int c = 0; c < 4; ++c) padded[(y * 12 + x) * 4 + c] = 1.0f;
  const auto exact = exactBlur(padded, 12, 8, 1.5);
  const auto got = readTexture(*destination);
  // The tolerance here is 1e-3, since the format is 32-bit float.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], exact[i], 1e-3) << i;
}

// Each test runs once per format in kFormats, named by formatName.
INSTANTIATE_TEST_SUITE_P(Formats, GaussianBlur, testing::ValuesIn(refinetest::kFormats),
                         [](const auto& info) { return refinetest::formatName(info.param); });

}  // namespace
