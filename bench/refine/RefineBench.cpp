// Mask refinement on 1920x1080 frames against OpenCV doing the same operations on the same
// data as CV_32FC4: processMask (defaults and a heavy setting), erosion over the radius range
// and the Gaussian blur over the sigma range, on a noisy soft matte and on a hard one with
// long flat runs (where a recursive filter decays into denormal floats). A memcpy of the frame
// in each format is the anchor of the default setting. Ratios come from one run of this binary.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "EnginePipelines.h"
#include "FxMyParaameter.h"
#include "My_Keying_Vision/My_Keying_Vision.h"
#include "metal/CommandQueue.h"
#include "metal/Device.h"
#include "metal/Library.h"
#include "metal/PipelineState.h"
#include "metal/PixelFormat.h"
#include "metal/Texture.h"
#include "mps/MPSImageGaussianBlur.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The frame and its mattes (the matte in every channel, so that OpenCV's four-channel multiply
// is the premultiplying one): `mask` a soft ellipse with noise, `hardMask` the same ellipse
// with a step edge, 0 outside and 1 inside, as a segmentation gives it.
struct Frame {
  std::vector<float> source;
  std::vector<float> mask;
  std::vector<float> hardMask;
};

const Frame& frame() {
  static const Frame f = [] {
    Frame f;
    f.source.resize(std::size_t{kWidth} * kHeight * 4);
    f.mask.resize(f.source.size());
    f.hardMask.resize(f.source.size());
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const std::size_t p = (std::size_t{std::size_t(y)} * kWidth + x) * 4;
        for (int c = 0; c < 4; ++c) f.source[p + c] = u(rng);
        const float dx = (x - kWidth / 2.0f) / 500.0f, dy = (y - kHeight / 2.0f) / 400.0f;
        float m = std::clamp(1.5f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
        const float hard = m > 0.5f ? 1.0f : 0.0f;
        if (u(rng) < 0.01f) m = u(rng);
        for (int c = 0; c < 4; ++c) f.mask[p + c] = m;
        for (int c = 0; c < 4; ++c) f.hardMask[p + c] = hard;
      }
    return f;
  }();
  return f;
}

struct Engine {
  My_Keying_Vision engine;
  Engine() {
    if (!usePipelinesFrom(engine, REFINE_SHADER_LIBRARY)) {
      std::fprintf(stderr, "no shader library at %s\n", REFINE_SHADER_LIBRARY);
      std::abort();
    }
  }

  std::shared_ptr<metal::Texture> texture(metal::PixelFormat format,
                                          const std::vector<float>& rgba) {
    auto d = metal::TextureDescriptor::texture2DDescriptor(format, kWidth, kHeight, false);
    d.usage = metal::TextureUsage::ShaderRead | metal::TextureUsage::ShaderWrite;
    auto t = engine.device->newTextureWithDescriptor(d);
    const std::size_t bpp = metal::bytesPerPixel(format).value_or(0);
    std::vector<std::uint8_t> bytes(rgba.size() / 4 * bpp);
    metal::storePixelsRGBA32F(format, rgba.data(), bytes.data(), rgba.size() / 4);
    t->replaceRegion(metal::MTLRegionMake2D(0, 0, kWidth, kHeight), 0, bytes.data(), kWidth * bpp);
    return t;
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

FxMyParaameter heavySetting() {
  FxMyParaameter r;
  r.mb_Flashing_Blur = 5;
  r.mb_Thin = 0.3;
  r.mb_Thicken = 0.3;
  r.mb_Erosion = 20;
  r.mb_Dilation = 50;
  r.mb_Mask_Blur = 20;
  return r;
}

const FxMyParaameter& setting(bool heavy) {
  static const FxMyParaameter defaults, heavyOne = heavySetting();
  return heavy ? heavyOne : defaults;
}

// --- Ours -----------------------------------------------------------------------------------

// Args: heavy (0/1), pixel format.
void BM_ProcessMask(benchmark::State& state) {
  auto& e = engine();
  const auto format = static_cast<metal::PixelFormat>(state.range(1));
  const auto& record = setting(state.range(0) != 0);
  auto source = e.texture(format, frame().source);
  auto mask = e.texture(format, frame().mask);
  benchmark::DoNotOptimize(e.engine.processMask(source, mask, record));  // warm-up
  for (auto _ : state) {
    // Thin and thicken change the mask in place when no flicker blur runs; the heavy setting
    // has one, so the mask stays the same across iterations.
    benchmark::DoNotOptimize(e.engine.processMask(source, mask, record));
  }
}

// Args: radius, pixel format. Both passes, as processMask runs them.
void BM_Erosion(benchmark::State& state) {
  auto& e = engine();
  const auto format = static_cast<metal::PixelFormat>(state.range(1));
  auto mask = e.texture(format, frame().mask);
  const std::int64_t r = state.range(0);
  benchmark::DoNotOptimize(e.engine.erode(e.engine.erode(mask, false, r), true, r));
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.engine.erode(e.engine.erode(mask, false, r), true, r));
  }
}

// Args: sigma, pixel format, hard matte (0/1). One blur pass into a new texture on its own
// queue.
void BM_GaussianBlur(benchmark::State& state) {
  auto& e = engine();
  const auto format = static_cast<metal::PixelFormat>(state.range(1));
  auto mask = e.texture(format, state.range(2) ? frame().hardMask : frame().mask);
  const auto sigma = static_cast<float>(state.range(0));
  auto once = [&] {
    auto d = metal::TextureDescriptor::texture2DDescriptor(format, kWidth, kHeight, false);
    d.usage = metal::TextureUsage::ShaderRead | metal::TextureUsage::ShaderWrite;
    auto out = e.engine.device->newTextureWithDescriptor(d);
    auto buffer = e.engine.device->newCommandQueue()->commandBuffer();
    mps::MPSImageGaussianBlur(e.engine.device, sigma).encodeToCommandBuffer(buffer, mask, out);
    buffer->commit();
    buffer->waitUntilCompleted();
    return out;
  };
  benchmark::DoNotOptimize(once());
  for (auto _ : state) benchmark::DoNotOptimize(once());
}

// --- Anchors --------------------------------------------------------------------------------

// Args: pixel format. One copy of a frame of that format into memory already in use.
void BM_FrameMemcpy(benchmark::State& state) {
  const auto format = static_cast<metal::PixelFormat>(state.range(0));
  const std::size_t bytes =
      std::size_t{kWidth} * kHeight * metal::bytesPerPixel(format).value_or(0);
  std::vector<std::uint8_t> from(bytes, 0x3c), to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// --- OpenCV ---------------------------------------------------------------------------------

cv::Mat matOf(const std::vector<float>& rgba) {
  return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(rgba.data())).clone();
}

cv::Mat square(int radius) {
  return cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * radius + 1, 2 * radius + 1));
}

void gaussian(const cv::Mat& in, cv::Mat& out, double sigma) {
  if (sigma > 0) {
    cv::GaussianBlur(in, out, cv::Size(0, 0), sigma, sigma, cv::BORDER_CONSTANT);
  } else {
    in.copyTo(out);
  }
}

// The same steps on CV_32FC4: blur, the two levels curves, erosion, dilation, blur, multiply.
void BM_OpenCV_ProcessMask(benchmark::State& state) {
  const auto& r = setting(state.range(0) != 0);
  const cv::Mat source = matOf(frame().source), mask = matOf(frame().mask);
  const cv::Mat erosionKernel = square(r.mb_Erosion), dilationKernel = square(r.mb_Dilation);
  const cv::Scalar zero = cv::Scalar::all(0);
  cv::Mat a, b, out;
  for (auto _ : state) {
    if (r.mb_Flashing_Blur > 0) {
      gaussian(mask, a, r.mb_Flashing_Blur);
    } else {
      mask.copyTo(a);
    }
    if (r.mb_Thin > 0) {  // (m - a) / (1 - a) clamped
      cv::subtract(a, cv::Scalar::all(r.mb_Thin), a);
      cv::multiply(a, cv::Scalar::all(1.0 / (1.0 - r.mb_Thin)), a);
      cv::max(a, zero, a);
      cv::min(a, cv::Scalar::all(1), a);
    }
    if (r.mb_Thicken > 0) {  // m / (1 - a) clamped
      cv::multiply(a, cv::Scalar::all(1.0 / (1.0 - r.mb_Thicken)), a);
      cv::min(a, cv::Scalar::all(1), a);
    }
    cv::erode(a, b, erosionKernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
              cv::Scalar::all(HUGE_VAL));
    cv::dilate(b, a, dilationKernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
               cv::Scalar::all(-HUGE_VAL));
    gaussian(a, b, r.mb_Mask_Blur);
    cv::multiply(source, b, out);
    benchmark::DoNotOptimize(out.data);
  }
}

void BM_OpenCV_Erosion(benchmark::State& state) {
  const cv::Mat mask = matOf(frame().mask);
  const cv::Mat kernel = square(int(state.range(0)));
  cv::Mat out;
  for (auto _ : state) {
    cv::erode(mask, out, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
              cv::Scalar::all(HUGE_VAL));
    benchmark::DoNotOptimize(out.data);
  }
}

void BM_OpenCV_GaussianBlur(benchmark::State& state) {
  const cv::Mat mask = matOf(frame().mask);
  cv::Mat out;
  for (auto _ : state) {
    gaussian(mask, out, double(state.range(0)));
    benchmark::DoNotOptimize(out.data);
  }
}

constexpr int k115 = 115, k125 = 125;

BENCHMARK(BM_ProcessMask)
    ->ArgsProduct({{0, 1}, {k115, k125}})
    ->ArgNames({"heavy", "format"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FrameMemcpy)
    ->Arg(k115)
    ->Arg(k125)
    ->ArgNames({"format"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenCV_ProcessMask)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"heavy"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Erosion)
    ->ArgsProduct({{1, 10, 100, 300}, {k115, k125}})
    ->ArgNames({"radius", "format"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenCV_Erosion)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(300)
    ->ArgNames({"radius"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GaussianBlur)
    ->ArgsProduct({{1, 2, 5, 10, 20, 100}, {k115, k125}, {0, 1}})
    ->ArgNames({"sigma", "format", "hard"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenCV_GaussianBlur)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->ArgNames({"sigma"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
