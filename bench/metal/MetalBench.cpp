// The final draw of a 1920x1080 frame beside a memcpy of the same bytes, and the fixed cost
// of a compute dispatch over a 1920x1080 grid.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "MetalTestSupport.h"
#include "metal/PixelFormat.h"

namespace {

using metal::PixelFormat;

// Every case uses this frame size, so bytes per second compare across cases for the same pixel
// count.
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// Each iteration makes, encodes, commits and waits for its own command buffer, so the time covers
// submission and the GPU finishing. When `from` and `to` differ, the draw also converts the
// format.
void finalDraw(benchmark::State& state, PixelFormat from, PixelFormat to) {
  auto device = metal::MTLCreateSystemDefaultDevice();
  auto pipeline = metal::testing::finalDrawPipeline(*device, to);
  auto source = metal::testing::makeTexture(*device, from, kWidth, kHeight);
  auto destination = metal::testing::makeTexture(*device, to, kWidth, kHeight);
  if (!pipeline || !source || !destination) return state.SkipWithError("no pipeline");
  // Filled once before the loop, so every timed draw reads the same pixels.
  metal::testing::fillCoded(*source);
  auto queue = device->newCommandQueue();
  for (auto _ : state) {
    auto buffer = queue->commandBuffer();
    buffer->setLabel("Mattora Command Buffer");
    // Enqueueing before encoding reserves the buffer's place in the queue's order.
    buffer->enqueue();
    metal::testing::encodeFinalDraw(*buffer, pipeline, source, destination, kWidth, kHeight);
    buffer->commit();
    // Waiting inside the loop keeps one frame in flight at a time, so real time holds the whole
    // round trip.
    buffer->waitUntilCompleted();
  }
  // Only destination bytes are counted. For RGBA16Float that is 1920×1080×8 = 16,588,800 bytes per
  // iteration, the same figure the memcpy case of that format reports.
  state.SetBytesProcessed(state.iterations() * kWidth * kHeight *
                          static_cast<std::int64_t>(*metal::bytesPerPixel(to)));
}

// The anchor: one memcpy of a destination frame's bytes.
void frameMemcpy(benchmark::State& state, PixelFormat format) {
  // For BGRA8Unorm this is 1920×1080×4 = 8,294,400 bytes.
  std::size_t bytes = std::size_t{kWidth} * kHeight * *metal::bytesPerPixel(format);
  // Both vectors are written when they are built, so their pages are mapped before timing starts
  // and no first-touch faults fall inside the loop.
  std::vector<std::uint8_t> in(bytes, 1), out(bytes);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), bytes);
    // The copied data is never read. These two calls keep the compiler from removing the copy.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// Times the fixed cost of one pass: a new command queue each iteration, then one run of the test
// kernel over a 1920x1080 texture.
void emptyDispatch(benchmark::State& state) {
  auto device = metal::MTLCreateSystemDefaultDevice();
  auto pipeline = metal::testing::testKernel(*device, "emptyKernel");
  auto texture = metal::testing::makeTexture(*device, PixelFormat::RGBA16Float, kWidth, kHeight);
  if (!pipeline) return state.SkipWithError("no test shaders");
  for (auto _ : state) {
    // As the engine's passes do: a queue, a buffer and an encoder per pass.
    metal::testing::runKernel(*device->newCommandQueue(), pipeline, texture);
  }
}

// The memcpy anchors come in the three formats the draws use. Each draw case's name gives its
// source and destination formats.
BENCHMARK_CAPTURE(frameMemcpy, bgra8, PixelFormat::BGRA8Unorm)->UseRealTime();
BENCHMARK_CAPTURE(frameMemcpy, rgba16f, PixelFormat::RGBA16Float)->UseRealTime();
BENCHMARK_CAPTURE(frameMemcpy, rgba32f, PixelFormat::RGBA32Float)->UseRealTime();
BENCHMARK_CAPTURE(finalDraw, bgra8_to_bgra8, PixelFormat::BGRA8Unorm, PixelFormat::BGRA8Unorm)
    ->UseRealTime();
BENCHMARK_CAPTURE(finalDraw, rgba16f_to_rgba16f, PixelFormat::RGBA16Float, PixelFormat::RGBA16Float)
    ->UseRealTime();
BENCHMARK_CAPTURE(finalDraw, rgba32f_to_rgba32f, PixelFormat::RGBA32Float, PixelFormat::RGBA32Float)
    ->UseRealTime();
BENCHMARK_CAPTURE(finalDraw, rgba16f_to_bgra8, PixelFormat::RGBA16Float, PixelFormat::BGRA8Unorm)
    ->UseRealTime();
BENCHMARK_CAPTURE(finalDraw, bgra8_to_rgba16f, PixelFormat::BGRA8Unorm, PixelFormat::RGBA16Float)
    ->UseRealTime();
BENCHMARK_CAPTURE(finalDraw, rgba32f_to_rgba16f, PixelFormat::RGBA32Float, PixelFormat::RGBA16Float)
    ->UseRealTime();
BENCHMARK_CAPTURE(finalDraw, rgba32f_to_bgra8, PixelFormat::RGBA32Float, PixelFormat::BGRA8Unorm)
    ->UseRealTime();
BENCHMARK(emptyDispatch)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
