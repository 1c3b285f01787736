// processMask: which passes run, in which order, with which arguments and dispatch sizes (a
// recording shader library), and what it gives on failure; then the real kernels end to end.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EnginePipelines.h"
#include "FxMyParaameter.h"
#include "My_Keying_Vision/My_Keying_Vision.h"
#include "SpyLibrary.h"
#include "TextureTestUtil.h"
#include "metal/CommandQueue.h"
#include "metal/PipelineState.h"
#include "mps/MPSImageGaussianBlur.h"
#include "refine/Levels.h"

namespace {

using metal::PixelFormat;
using refinetest::makeTexture;
using refinetest::readTexture;
using TextureRef = My_Keying_Vision::TextureRef;

// Collects the dispatches the recording library has logged. The library is only looked up if it is
// already loaded (RTLD_NOLOAD), so without it the list is empty. Tests that call this and ignore
// the result are discarding earlier records.
std::vector<SpyDispatch> takeDispatches() {
  std::vector<SpyDispatch> out;
  void* handle = dlopen(REFINE_SPY_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return out;
  auto* take = reinterpret_cast<SpyTakeDispatches*>(dlsym(handle, kSpyTakeSymbol));
  if (take) take(&out);
  dlclose(handle);
  return out;
}

// Reads an 8-byte argument; any other size gives 0, so a size mismatch shows up as a wrong value
// instead of reading past the bytes.
std::int64_t int64Of(const std::vector<std::uint8_t>& bytes) {
  std::int64_t v = 0;
  if (bytes.size() == sizeof v) std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

// The same for a 4-byte float argument.
float floatOf(const std::vector<std::uint8_t>& bytes) {
  float v = 0;
  if (bytes.size() == sizeof v) std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

class ProcessMask : public testing::Test {
 protected:
  // Pipelines come from the recording library, then any dispatches left from earlier tests are
  // discarded.
  void SetUp() override {
    ASSERT_TRUE(usePipelinesFrom(engine_, REFINE_SPY_LIBRARY));
    takeDispatches();
  }

  // A texture with all four channels of every texel set to value.
  TextureRef grey(std::size_t w, std::size_t h, float value,
                  PixelFormat format = PixelFormat::RGBA16Float) {
    return makeTexture(*engine_.device, format, w, h, std::vector<float>(w * h * 4, value));
  }

  // processMask with standard output captured into `printed`.
  TextureRef run(const TextureRef& source, const TextureRef& mask, const FxMyParaameter& record,
                 std::string* printed = nullptr) {
    // Standard output is captured around processMask so tests can check what it prints; passing a
    // null printed discards it.
    testing::internal::CaptureStdout();
    auto result = engine_.processMask(source, mask, record);
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return result;
  }

  My_Keying_Vision engine_;
};

std::vector<std::string> kernelsOf(const std::vector<SpyDispatch>& dispatches) {
  std::vector<std::string> names;
  for (const auto& d : dispatches) names.push_back(d.kernel);
  return names;
}

// Each case gives the four parameters, the kernel names expected in dispatch order, and whether
// the flicker blur ran.
TEST_F(ProcessMask, PassesRunInOrderAndOnlyWhenAsked) {
  struct Case {
    const char* what;
    double flicker, thin, thicken;
    bool showMask;
    std::vector<std::string> kernels;
    bool flickerBlurRan;
  };
  const std::string E = "erosionKernel", D = "dilationKernel", T = "thinKernel",
                    K = "thickenKernel", C = "add_ChromaKeyFragment";
  // Erosion and dilation each dispatch twice, and thin and thicken run before them, thin first.
  // Showing the mask drops the composite. The flicker blur dispatches no recorded kernel and only
  // changes the first pass's input. Negative and NaN amounts skip their pass.
  const Case cases[] = {
      {"defaults", 0, 0, 0, false, {E, E, D, D, C}, false},
      {"show mask", 0, 0, 0, true, {E, E, D, D}, false},
      {"thin 0.05", 0, 0.05, 0, false, {T, E, E, D, D, C}, false},
      {"thicken 0.05", 0, 0, 0.05, false, {K, E, E, D, D, C}, false},
      {"thin before thicken", 0, 0.5, 0.5, true, {T, K, E, E, D, D}, false},
      {"flicker 0.05", 0.05, 0, 0, false, {E, E, D, D, C}, true},
      {"negative and NaN skip", -1, NAN, -0.5, false, {E, E, D, D, C}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FxMyParaameter record;
    record.mb_Flashing_Blur = c.flicker;
    record.mb_Thin = c.thin;
    record.mb_Thicken = c.thicken;
    record.mb_show_Mask = c.showMask;
    auto source = grey(40, 20, 0.75f);
    auto mask = grey(40, 20, 0.5f);
    std::string printed;
    auto result = run(source, mask, record, &printed);
    ASSERT_TRUE(result);
    EXPECT_EQ(printed, "");
    const auto dispatches = takeDispatches();
    ASSERT_EQ(kernelsOf(dispatches), c.kernels);

    // The first pass reads the caller's mask unless the flicker blur made a new texture.
    EXPECT_EQ(dispatches.front().texture1 == mask->contents(), !c.flickerBlurRan);
    // Each pass reads what the one before wrote; thin and thicken work in place.
    for (std::size_t i = 1; i < dispatches.size(); ++i) {
      // The composite reads the source and the blurred mask, not the previous pass's output, so
      // the chain check stops there.
      if (dispatches[i].kernel == C) break;
      EXPECT_EQ(dispatches[i].texture1, dispatches[i - 1].texture0) << i;
    }
    for (const auto& d : dispatches)
      if (d.kernel == T || d.kernel == K) {
        // texture0 is written and texture1 is read, so equal slots mean in place; the amount
        // arrives as a 4-byte float.
        EXPECT_EQ(d.texture0, d.texture1);
        EXPECT_EQ(d.buffer0.size(), 4u);
        EXPECT_EQ(floatOf(d.buffer0), float(d.kernel == T ? c.thin : c.thicken));
      }
    // The mask blur always runs: the composite (or the result) is a new texture, not the last
    // dilation's output.
    const auto& lastDilation =
        dispatches[c.showMask ? dispatches.size() - 1 : dispatches.size() - 2];
    if (c.showMask) {
      EXPECT_NE(result->contents(), lastDilation.texture0);
    } else {
      const auto& composite = dispatches.back();
      // Composite slots: 0 is the output (the returned texture), 1 the caller's source, 2 the
      // blurred mask.
      EXPECT_EQ(composite.texture1, source->contents());
      EXPECT_NE(composite.texture2, lastDilation.texture0);
      EXPECT_EQ(composite.texture0, result->contents());
    }
  }
}

// With erosion 300, dilation 7 and the mask shown, exactly four dispatches are expected: two
// erosions, then two dilations.
TEST_F(ProcessMask, RadiiReachBothPassesAsEightByteIntegers) {
  FxMyParaameter record;
  record.mb_Erosion = 300;
  record.mb_Dilation = 7;
  record.mb_show_Mask = true;
  ASSERT_TRUE(run(grey(20, 20, 1), grey(20, 20, 1), record));
  const auto d = takeDispatches();
  ASSERT_EQ(d.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The radius is an 8-byte integer in buffer 0, and buffer 1 is a single byte, 0 for the first
    // pass of each pair and 1 for the second.
    EXPECT_EQ(d[i].buffer0.size(), 8u);
    EXPECT_EQ(int64Of(d[i].buffer0), i < 2 ? 300 : 7);
    EXPECT_EQ(d[i].buffer1, std::vector<std::uint8_t>{std::uint8_t(i % 2)});
  }
  // A negative radius is widened with its sign.
  record.mb_Erosion = -3;
  ASSERT_TRUE(run(grey(20, 20, 1), grey(20, 20, 1), record));
  // -3 must arrive as -3, not as a large unsigned value.
  EXPECT_EQ(int64Of(takeDispatches().front().buffer0), -3);
}

TEST_F(ProcessMask, DispatchCoversTheTextureWithOneGroupToSpare) {
  struct Case {
    std::size_t w, h, groupsWide, groupsHigh;
  };
  // The expected groups are the size divided by 16, plus 1. 1920 / 16 = 120, giving 121; 1080 / 16
  // = 67, giving 68. 16 x 16 still gets 2 x 2 groups, and 15 x 15 gets 1 x 1.
  for (Case c : {Case{1920, 1080, 121, 68}, Case{1919, 20, 120, 2}, Case{16, 16, 2, 2},
                 Case{15, 15, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    FxMyParaameter record;
    // Thin is turned on so the thin kernel's dispatch is checked as well.
    record.mb_Thin = 0.5;
    ASSERT_TRUE(run(grey(c.w, c.h, 0.5f), grey(c.w, c.h, 0.5f), record));
    for (const auto& d : takeDispatches()) {
      EXPECT_EQ(d.threadgroupsWide, c.groupsWide) << d.kernel;
      EXPECT_EQ(d.threadgroupsHigh, c.groupsHigh) << d.kernel;
      EXPECT_EQ(d.threadsWide, 16u);
      EXPECT_EQ(d.threadsHigh, 16u);
    }
  }
}

// In every format, the result must match the source's format, size and storage mode, with read and
// write usage.
TEST_F(ProcessMask, OutputsTakeTheFormatSizeAndStorageOfTheirInputs) {
  for (PixelFormat format : refinetest::kFormats) {
    SCOPED_TRACE(refinetest::formatName(format));
    auto source = grey(23, 9, 0.5f, format);
    FxMyParaameter record;
    auto result = run(source, grey(23, 9, 0.5f, format), record);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->pixelFormat(), format);
    EXPECT_EQ(result->width(), 23u);
    EXPECT_EQ(result->height(), 9u);
    EXPECT_EQ(result->storageMode(), source->storageMode());
    EXPECT_EQ(result->usage(), metal::TextureUsage::ShaderRead | metal::TextureUsage::ShaderWrite);
    // The shown-mask result must also keep the format and size.
    record.mb_show_Mask = true;
    result = run(source, grey(23, 9, 0.5f, format), record);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->pixelFormat(), format);
    EXPECT_EQ(result->width(), 23u);
  }
}

TEST_F(ProcessMask, MissingPipelinesGiveNoneAndPrintNothing) {
  struct Case {
    const char* what;
    // Names the pipeline to clear; null means no library is loaded at all.
    My_Keying_Vision::PipelineRef My_Keying_Vision::*missing;
    bool showMask;
    bool expectResult;
  };
  const Case cases[] = {
      {"no library", nullptr, false, false},
      {"no erosion", &My_Keying_Vision::erosion_pipeline, true, false},
      {"no dilation", &My_Keying_Vision::dilation_pipeline, true, false},
      {"no thin", &My_Keying_Vision::thinKernel_pipeline, true, false},
      {"no composite, show mask", &My_Keying_Vision::add_ChromaKeyFragment_pipeline, true, true},
      {"no composite", &My_Keying_Vision::add_ChromaKeyFragment_pipeline, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Pipelines are reloaded for each case so that a pipeline cleared in one case is not still
    // missing in the next.
    ASSERT_TRUE(usePipelinesFrom(engine_, c.missing ? REFINE_SPY_LIBRARY : nullptr));
    if (c.missing) engine_.*c.missing = nullptr;
    FxMyParaameter record;
    record.mb_Thin = 0.2;
    record.mb_show_Mask = c.showMask;
    std::string printed;
    auto result = run(grey(8, 8, 0.5f), grey(8, 8, 0.5f), record, &printed);
    EXPECT_EQ(result != nullptr, c.expectResult);
    EXPECT_EQ(printed, "");
    takeDispatches();
  }
}

TEST_F(ProcessMask, OutputTextureThatCannotBeMadePrintsOnce) {
  auto source = grey(8, 8, 0.5f), mask = grey(8, 8, 0.5f);
  // Under this fault setting the output texture cannot be made; processMask must return none and
  // print exactly one line.
  engine_.device->setFaultsForTesting({-1, true, false});
  std::string printed;
  FxMyParaameter record;
  EXPECT_FALSE(run(source, mask, record, &printed));
  EXPECT_EQ(printed, "错误\n");
  // A blur whose output cannot be made prints nothing.
  record.mb_Flashing_Blur = 2.0;
  EXPECT_FALSE(run(source, mask, record, &printed));
  EXPECT_EQ(printed, "");
  engine_.device->setFaultsForTesting({});
  // Neither failed run may have dispatched anything.
  EXPECT_TRUE(takeDispatches().empty());
}

TEST_F(ProcessMask, NoCommandQueueGivesNoneSilently) {
  // The expected number of records is the queue count capped at 4: 0 gives none, 1 gives one, and
  // both 4 and 5 give four. Every case must still return none and print nothing.
  for (int queuesLeft : {0, 1, 4, 5}) {
    SCOPED_TRACE(queuesLeft);
    auto source = grey(8, 8, 0.5f), mask = grey(8, 8, 0.5f);
    engine_.device->setFaultsForTesting({queuesLeft, false, false});
    std::string printed;
    EXPECT_FALSE(run(source, mask, FxMyParaameter{}, &printed));
    EXPECT_EQ(printed, "");
    engine_.device->setFaultsForTesting({});
    EXPECT_EQ(takeDispatches().size(), std::size_t(std::min(queuesLeft, 4)));
  }
}

TEST_F(ProcessMask, PipelinesOfAnotherDeviceGiveNone) {
  // A tile on a second GPU: the pipelines were made on the first, so nothing runs.
  metal::setDevicesForTesting({{metal::kDefaultRegistryID, "first"}, {42, "second"}});
  engine_.device = metal::MTLCopyAllDevices().at(1);
  std::string printed;
  EXPECT_FALSE(run(grey(8, 8, 0.5f), grey(8, 8, 0.5f), FxMyParaameter{}, &printed));
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(takeDispatches().empty());
  // Restores the device registry so later tests see only the default device.
  metal::resetDevicesForTesting();
}

// The real kernels: thin changes the caller's mask only when no flicker blur ran before it,
// and the whole chain matches a CPU reference.
class ProcessMaskWithKernels : public ProcessMask {
 protected:
  // Real kernels from the shader library; the recording library is not used, so no dispatches are
  // taken here.
  void SetUp() override { ASSERT_TRUE(usePipelinesFrom(engine_, REFINE_SHADER_LIBRARY)); }
};

TEST_F(ProcessMaskWithKernels, ThinChangesTheCallersMaskOnlyWithoutFlickerBlur) {
  for (double flicker : {0.0, 0.05}) {
    SCOPED_TRACE(flicker);
    auto mask = grey(24, 24, 0.6f);
    FxMyParaameter record;
    record.mb_Flashing_Blur = flicker;
    record.mb_Thin = 0.5;
    record.mb_show_Mask = true;
    const auto before = readTexture(*mask);
    ASSERT_TRUE(run(grey(24, 24, 1), mask, record));
    const auto after = readTexture(*mask);
    // With the flicker blur on, thin works on the blur's output, so the caller's mask must be
    // unchanged.
    if (flicker > 0) {
      EXPECT_EQ(after, before);
    } else {
      // Without it, thin wrote the caller's mask in place; the uniform mask's centre texel must
      // match the scalar curve.
      EXPECT_NEAR(after[(12 * 24 + 12) * 4], refine::thin(before[0], 0.5f), 1e-3);
    }
  }
}

TEST_F(ProcessMaskWithKernels, DefaultsKeyTheSourceByTheMask) {
  for (PixelFormat format : refinetest::kFormats) {
    SCOPED_TRACE(refinetest::formatName(format));
    const std::size_t w = 31, h = 17;
    const auto source = refinetest::randomPicture(format, w, h, 1);
    auto matte = refinetest::randomPicture(format, w, h, 2);
    // The matte is made grey by copying red into green and blue, with alpha 1.
    for (std::size_t p = 0; p < matte.size(); p += 4) {
      matte[p + 1] = matte[p + 2] = matte[p];
      matte[p + 3] = 1.0f;
    }
    auto result = run(makeTexture(*engine_.device, format, w, h, source),
                      makeTexture(*engine_.device, format, w, h, matte), FxMyParaameter{});
    ASSERT_TRUE(result);
    std::vector<float> expected(source.size());
    // Expected is each source channel times the matte's red (p / 4 * 4 is the red index of the
    // same texel). The exact match requires the default settings to leave the matte unchanged.
    for (std::size_t p = 0; p < source.size(); ++p) expected[p] = source[p] * matte[p / 4 * 4];
    EXPECT_EQ(readTexture(*result), refinetest::quantise(format, expected));
  }
}

TEST_F(ProcessMaskWithKernels, ErosionThenDilationOpensTheMatte) {
  // A 3x3 speck vanishes under erosion 2 and stays gone after dilation 2; a 20x20 block comes
  // back whole.
  const std::size_t w = 64, h = 48;
  std::vector<float> matte(w * h * 4, 0.0f);
  auto set = [&](std::size_t x0, std::size_t y0, std::size_t side) {
    for (std::size_t y = y0; y < y0 + side; ++y)
      for (std::size_t x = x0; x < x0 + side; ++x)
        for (int c = 0; c < 4; ++c) matte[(y * w + x) * 4 + c] = 1.0f;
  };
  set(5, 5, 3);
  set(30, 20, 20);
  // Alpha is 1 everywhere, including the zero background.
  for (std::size_t p = 3; p < matte.size(); p += 4) matte[p] = 1.0f;
  FxMyParaameter record;
  record.mb_Erosion = 2;
  record.mb_Dilation = 2;
  record.mb_show_Mask = true;
  auto result = run(grey(w, h, 1),
                    makeTexture(*engine_.device, PixelFormat::RGBA32Float, w, h, matte), record);
  ASSERT_TRUE(result);
  // Expected: the speck is gone, the 20 x 20 block is back with all three colour channels at 1,
  // and alpha is 1 everywhere.
  std::vector<float> expected(w * h * 4, 0.0f);
  for (std::size_t p = 3; p < expected.size(); p += 4) expected[p] = 1.0f;
  for (std::size_t y = 20; y < 40; ++y)
    for (std::size_t x = 30; x < 50; ++x)
      for (int c = 0; c < 3; ++c) expected[(y * w + x) * 4 + c] = 1.0f;
  EXPECT_EQ(readTexture(*result), expected);
}

// The two blurs, checked against the platform's Gaussian blur applied with the sigmas each step
// should take, in order. A step-edge matte makes every sigma visible; a thin step between the
// blurs makes their order visible too. The fixture first shows that each fault it names
// (a blur left out, the two sigmas swapped) would change the result.
class ProcessMaskBlurs : public ProcessMaskWithKernels {
 protected:
  // A small 24 x 20 half-float frame keeps the reference blurs quick.
  static constexpr std::size_t kW = 24, kH = 20;
  static constexpr PixelFormat kFormat = PixelFormat::RGBA16Float;

  // 1 (all channels) in the quadrant from (9, 7), 0 elsewhere; alpha 1.
  TextureRef stepEdge() {
    std::vector<float> rgba(kW * kH * 4, 0.0f);
    for (std::size_t y = 0; y < kH; ++y)
      for (std::size_t x = 0; x < kW; ++x) {
        float* p = &rgba[(y * kW + x) * 4];
        p[0] = p[1] = p[2] = (x >= 9 && y >= 7) ? 1.0f : 0.0f;
        p[3] = 1.0f;
      }
    return makeTexture(*engine_.device, kFormat, kW, kH, rgba);
  }

  // Blurs with the platform filter into a new zero-filled texture and waits, giving the reference
  // output for one blur step.
  TextureRef blurred(const TextureRef& texture, float sigma) {
    auto out = makeTexture(*engine_.device, kFormat, kW, kH, std::vector<float>(kW * kH * 4));
    auto buffer = engine_.device->newCommandQueue()->commandBuffer();
    mps::MPSImageGaussianBlur(engine_.device, sigma).encodeToCommandBuffer(buffer, texture, out);
    buffer->commit();
    buffer->waitUntilCompleted();
    return out;
  }

  // CPU thin applied to red, written to red, green and blue, with alpha kept, into a new texture.
  TextureRef thinned(const TextureRef& texture, float amount) {
    auto rgba = readTexture(*texture);
    for (std::size_t p = 0; p < rgba.size(); p += 4)
      rgba[p] = rgba[p + 1] = rgba[p + 2] = refine::thin(rgba[p], amount);
    return makeTexture(*engine_.device, kFormat, kW, kH, rgba);
  }

  // Flicker blur when its sigma is above 0, thin when its amount is, then the mask blur.
  std::vector<float> reference(float flicker, float thin, float maskBlur) {
    TextureRef current = stepEdge();
    if (flicker > 0) current = blurred(current, flicker);
    if (thin > 0) current = thinned(current, thin);
    return readTexture(*blurred(current, maskBlur));
  }
};

// Largest absolute difference over the elements both vectors share.
float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

TEST_F(ProcessMaskBlurs, EachBlurTakesItsOwnSigmaInItsPlace) {
  struct Case {
    float flicker, thin, maskBlur;
    bool swapShows;  // whether running the blurs in each other's place changes the result
  };
  // 1/1024 is about a quarter of an 8-bit level.
  const float tolerance = 1.0f / 1024.0f;  // well below what any fault changes
  // swapShows is set only where thin sits between the blurs: without that step both blurs are
  // plain convolutions, and swapping them changes nothing measurable.
  for (const Case& c : {Case{0, 0, 2, false}, Case{2, 0, 0, false}, Case{1, 0, 1.5f, false},
                        Case{2, 0.4f, 1, true}, Case{0, 0.4f, 2, true}}) {
    SCOPED_TRACE(testing::Message()
                 << "flicker " << c.flicker << " thin " << c.thin << " mask blur " << c.maskBlur);
    const auto expected = reference(c.flicker, c.thin, c.maskBlur);
    // These checks come before the real run: each fault must move the result by more than ten
    // times the tolerance, so it could not pass within tolerance.
    if (c.flicker > 0) {
      ASSERT_GT(largestDifference(expected, reference(0, c.thin, c.maskBlur)), 10 * tolerance);
    }
    if (c.maskBlur > 0) {
      ASSERT_GT(largestDifference(expected, reference(c.flicker, c.thin, 0)), 10 * tolerance);
    }
    if (c.swapShows) {
      ASSERT_GT(largestDifference(expected, reference(c.maskBlur, c.thin, c.flicker)),
                10 * tolerance);
    }

    FxMyParaameter record;
    record.mb_Flashing_Blur = c.flicker;
    record.mb_Thin = c.thin;
    record.mb_Mask_Blur = c.maskBlur;
    record.mb_show_Mask = true;
    // The source is plain white and the step edge is the mask; with the mask shown, the result is
    // the refined mask itself.
    auto result = run(grey(kW, kH, 1.0f), stepEdge(), record);
    ASSERT_TRUE(result);
    EXPECT_LE(largestDifference(readTexture(*result), expected), tolerance);
  }
}

}  // namespace
