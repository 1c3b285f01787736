// The shader library's refinement kernels, dispatched as the engine dispatches them, against
// plain per-pixel references, in every pixel format a frame can have.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "TextureTestUtil.h"
#include "metal/CommandEncoder.h"
#include "metal/CommandQueue.h"
#include "metal/PipelineState.h"
#include "refine/Levels.h"

namespace {

using metal::PixelFormat;
using refinetest::makeTexture;
using refinetest::randomPicture;
using refinetest::readTexture;

// Width and height of a test picture.
struct Size {
  std::size_t w, h;
};

class RefineKernels : public testing::TestWithParam<PixelFormat> {
 protected:
  // The device and library are shared by the whole suite and loaded once; if the library does not
  // load, the assertion reports the error.
  static void SetUpTestSuite() {
    device_ = metal::MTLCreateSystemDefaultDevice();
    foundation::Error error;
    library_ = device_->newLibraryWithFile(REFINE_SHADER_LIBRARY, &error);
    ASSERT_TRUE(library_) << error.description();
  }
  static void TearDownTestSuite() {
    library_.reset();
    device_.reset();
  }

  // A pipeline is built for each dispatch; EXPECT rather than ASSERT lets a missing kernel be
  // reported by name.
  std::shared_ptr<metal::ComputePipelineState> pipeline(const std::string& name) {
    foundation::Error error;
    auto p =
        device_->newComputePipelineStateWithFunction(library_->newFunctionWithName(name), &error);
    EXPECT_TRUE(p) << name;
    return p;
  }

  // One dispatch as the engine makes it: (W div 16 + 1, H div 16 + 1) groups of 16 x 16 over
  // the reference texture.
  void dispatch(const std::string& kernel, const metal::Texture& reference,
                std::vector<std::shared_ptr<metal::Texture>> textures,
                std::vector<std::vector<std::uint8_t>> bytes) {
    // Textures are bound at indices 0, 1, 2 and byte arguments at buffer indices 0, 1 in the order
    // given. 37 x 23 gives 3 x 2 groups, or 48 x 32 threads, so threads past the texture edge are
    // always dispatched.
    auto buffer = device_->newCommandQueue()->commandBuffer();
    auto encoder = buffer->computeCommandEncoder();
    encoder->setComputePipelineState(pipeline(kernel));
    for (std::size_t i = 0; i < textures.size(); ++i) encoder->setTexture(textures[i], i);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      encoder->setBytes(bytes[i].data(), bytes[i].size(), i);
    encoder->dispatchThreadgroups(
        metal::MTLSizeMake(reference.width() / 16 + 1, reference.height() / 16 + 1, 1),
        metal::MTLSizeMake(16, 16, 1));
    encoder->endEncoding();
    buffer->commit();
    buffer->waitUntilCompleted();
  }

  template <class T>
  static std::vector<std::uint8_t> bytesOf(T value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    return {p, p + sizeof(T)};
  }

  // One morphology pass from `in` into a new texture.
  std::shared_ptr<metal::Texture> morphology(const std::string& kernel,
                                             const std::shared_ptr<metal::Texture>& in,
                                             std::int64_t radius, std::uint8_t flag) {
    // out is prefilled with 0.5 and bound at texture 0, with in at 1; the radius and the flag go
    // to buffers 0 and 1.
    auto out = makeTexture(*device_, in->pixelFormat(), in->width(), in->height(),
                           std::vector<float>(in->width() * in->height() * 4, 0.5f));
    dispatch(kernel, *in, {out, in}, {bytesOf(radius), bytesOf(flag)});
    return out;
  }

  static inline std::shared_ptr<metal::Device> device_;
  static inline std::shared_ptr<metal::Library> library_;
};

// Square-window reference over the red channel; rx, ry the half widths along x and y.
std::vector<float> squareWindow(const std::vector<float>& rgba, Size s, std::int64_t rx,
                                std::int64_t ry, bool maximum) {
  // For each texel, takes the min or max of red over a window clipped to the picture, writes it to
  // red, green and blue, and keeps the input's alpha.
  std::vector<float> out(rgba.size());
  for (std::int64_t y = 0; y < std::int64_t(s.h); ++y)
    for (std::int64_t x = 0; x < std::int64_t(s.w); ++x) {
      float v = rgba[(y * s.w + x) * 4];
      for (std::int64_t j = std::max<std::int64_t>(0, y - ry);
           j <= std::min<std::int64_t>(s.h - 1, y + ry); ++j)
        for (std::int64_t i = std::max<std::int64_t>(0, x - rx);
             i <= std::min<std::int64_t>(s.w - 1, x + rx); ++i) {
          const float u = rgba[(j * s.w + i) * 4];
          v = maximum ? std::max(v, u) : std::min(v, u);
        }
      const std::size_t p = (y * s.w + x) * 4;
      out[p] = out[p + 1] = out[p + 2] = v;
      out[p + 3] = rgba[p + 3];
    }
  return out;
}

TEST_P(RefineKernels, ErosionAndDilationMatchTheSquareWindow) {
  const PixelFormat format = GetParam();
  // The sizes include a single texel and sizes just above and below 16, where the spare group
  // matters.
  for (Size s : {Size{1, 1}, Size{15, 16}, Size{16, 15}, Size{37, 23}, Size{64, 3}}) {
    const auto picture = randomPicture(format, s.w, s.h, unsigned(s.w * 31 + s.h));
    auto in = makeTexture(*device_, format, s.w, s.h, picture);
    // Radius 100 exceeds every picture size, so the window is clipped on all sides.
    for (std::int64_t r : {0, 1, 7, 100}) {
      for (bool dilation : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << s.w << "x" << s.h << " r " << r << (dilation ? " dilation" : " erosion"));
        const std::string kernel = dilation ? "dilationKernel" : "erosionKernel";
        // Flag 0 gives a window along x only; a second pass with flag 1 over that output gives the
        // full square.
        auto first = morphology(kernel, in, r, 0);
        EXPECT_EQ(readTexture(*first), squareWindow(picture, s, r, 0, dilation));
        auto second = morphology(kernel, first, r, 1);
        EXPECT_EQ(readTexture(*second), squareWindow(picture, s, r, r, dilation));
        // Neither pass may write its input.
        EXPECT_EQ(readTexture(*in), picture);  // the input is only read
      }
    }
  }
}

TEST_P(RefineKernels, VerticalPassAloneAndNegativeRadius) {
  const PixelFormat format = GetParam();
  const Size s{29, 41};
  const auto picture = randomPicture(format, s.w, s.h, 11);
  auto in = makeTexture(*device_, format, s.w, s.h, picture);
  EXPECT_EQ(readTexture(*morphology("erosionKernel", in, 5, 1)),
            squareWindow(picture, s, 0, 5, false));
  // A negative radius acts as 0: the matte copied to r, g and b, alpha kept.
  EXPECT_EQ(readTexture(*morphology("dilationKernel", in, -9, 0)),
            squareWindow(picture, s, 0, 0, true));
}

TEST_P(RefineKernels, LargeRadiusOverOddSizes) {
  // Radius 300 over sizes that are not multiples of 16, both passes. The reference is the
  // window scan along x, then along y for a sample of rows (a square window is the two).
  const PixelFormat format = GetParam();
  const Size s{701, 650};
  const std::int64_t r = 300;
  const auto picture = randomPicture(format, s.w, s.h, 5);
  auto in = makeTexture(*device_, format, s.w, s.h, picture);
  // Two erosion passes, flag 0 then flag 1, as the engine runs them.
  const auto got =
      readTexture(*morphology("erosionKernel", morphology("erosionKernel", in, r, 0), r, 1));
  // First the per-row minimum over each texel's x window.
  std::vector<float> rowMin(s.w * s.h);
  for (std::int64_t y = 0; y < std::int64_t(s.h); ++y)
    for (std::int64_t x = 0; x < std::int64_t(s.w); ++x) {
      float v = 1.0f;
      for (std::int64_t i = std::max<std::int64_t>(0, x - r);
           i <= std::min<std::int64_t>(s.w - 1, x + r); ++i)
        v = std::min(v, picture[(y * s.w + i) * 4]);
      rowMin[y * s.w + x] = v;
    }
  // Sampled rows lie at the picture's edges and on either side of distance 300 from the top and of
  // 350, where the window's clipping changes.
  for (std::int64_t y : {0, 1, 299, 300, 349, 350, 649})
    for (std::int64_t x = 0; x < std::int64_t(s.w); ++x) {
      float v = 1.0f;
      for (std::int64_t j = std::max<std::int64_t>(0, y - r);
           j <= std::min<std::int64_t>(s.h - 1, y + r); ++j)
        v = std::min(v, rowMin[j * s.w + x]);
      ASSERT_EQ(got[(y * s.w + x) * 4], v) << x << "," << y;
    }
}

TEST_P(RefineKernels, ThinAndThickenChangeTheTextureInPlace) {
  const PixelFormat format = GetParam();
  const Size s{45, 19};
  for (bool thicken : {false, true})
    for (float amount : {0.05f, 0.3f, 1.0f}) {
      SCOPED_TRACE(testing::Message() << (thicken ? "thicken " : "thin ") << amount);
      // The seed differs per case, so each amount gets its own picture.
      const auto picture = randomPicture(format, s.w, s.h, unsigned(amount * 100) + thicken);
      auto texture = makeTexture(*device_, format, s.w, s.h, picture);
      // The same texture is bound for reading and writing, as the engine dispatches these kernels.
      dispatch(thicken ? "thickenKernel" : "thinKernel", *texture, {texture, texture},
               {bytesOf(amount)});
      std::vector<float> expected(picture.size());
      for (std::size_t p = 0; p < picture.size(); p += 4) {
        const float m = picture[p];
        const float v = thicken ? refine::thicken(m, amount) : refine::thin(m, amount);
        expected[p] = expected[p + 1] = expected[p + 2] = v;
        expected[p + 3] = picture[p + 3];
      }
      EXPECT_EQ(readTexture(*texture), refinetest::quantise(format, expected));
    }
}

TEST_P(RefineKernels, CompositeIsTheSourcePremultipliedByTheMatte) {
  const PixelFormat format = GetParam();
  const Size s{33, 17};
  const auto source = randomPicture(format, s.w, s.h, 21);
  auto matte = randomPicture(format, s.w, s.h, 22);
  auto sourceTexture = makeTexture(*device_, format, s.w, s.h, source);
  auto maskTexture = makeTexture(*device_, format, s.w, s.h, matte);
  auto out = makeTexture(*device_, format, s.w, s.h, std::vector<float>(s.w * s.h * 4, 0.5f));
  // Slots: output, source, then mask.
  dispatch("add_ChromaKeyFragment", *sourceTexture, {out, sourceTexture, maskTexture}, {});
  std::vector<float> expected(source.size());
  for (std::size_t p = 0; p < source.size(); ++p) expected[p] = source[p] * matte[p / 4 * 4];
  EXPECT_EQ(readTexture(*out), refinetest::quantise(format, expected));
  // Both inputs must be left unchanged.
  EXPECT_EQ(readTexture(*sourceTexture), source);
  EXPECT_EQ(readTexture(*maskTexture), matte);
}

TEST_P(RefineKernels, CompositeClampsTheMatte) {
  const PixelFormat format = GetParam();
  // A unorm format cannot hold -1 or 3, so this test has nothing to check in 8-bit.
  if (format == PixelFormat::BGRA8Unorm) GTEST_SKIP() << "8-bit mattes are always in range";
  auto source = makeTexture(*device_, format, 2, 1, {0.5f, 0.5f, 0.5f, 1.0f, 0.5f, 0.5f, 0.5f, 1});
  auto mask = makeTexture(*device_, format, 2, 1, {-1.0f, 0, 0, 1, 3.0f, 0, 0, 1});
  auto out = makeTexture(*device_, format, 2, 1, std::vector<float>(8, 0.25f));
  dispatch("add_ChromaKeyFragment", *source, {out, source, mask}, {});
  // The matte -1 clamps to 0 and zeroes every channel, alpha included; the matte 3 clamps to 1 and
  // leaves the source texel as it is.
  EXPECT_EQ(readTexture(*out), (std::vector<float>{0, 0, 0, 0, 0.5f, 0.5f, 0.5f, 1}));
}

INSTANTIATE_TEST_SUITE_P(Formats, RefineKernels, testing::ValuesIn(refinetest::kFormats),
                         [](const auto& info) { return refinetest::formatName(info.param); });

}  // namespace
