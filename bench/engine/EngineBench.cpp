// Mask of a 1920x1080 frame end to end (texture in, mask texture out) for person segmentation
// and saliency, beside their anchor: the raw ONNX Runtime run of the person model on the same
// machine, same threads. Overhead of the layers = person mask − raw inference.
// Each case also reports `cpu_ms`: CPU time of all the process's threads per iteration, the
// work done whatever else runs on the machine.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "My_Keying_Vision/My_Keying_Vision.h"
#include "metal/Device.h"
#include "metal/PixelFormat.h"
#include "metal/Texture.h"

namespace {

std::filesystem::path modelPath() {
  const char* dir = std::getenv("MATTORA_CACHE_DIR");
  return std::filesystem::path(dir && *dir ? dir : MATTORA_CACHE_DIR) / "models" /
         "selfie_segmentation.onnx";
}

// CPU time of all threads of the process so far, in milliseconds.
double processCpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Runs `body` for every iteration and reports the process's CPU time per iteration.
template <class Body>
void timedLoop(benchmark::State& state, Body&& body) {
  const double start = processCpuMilliseconds();
  for (auto _ : state) body();
  state.counters["cpu_ms"] =
      benchmark::Counter((processCpuMilliseconds() - start) /
                         double(std::max<benchmark::IterationCount>(1, state.iterations())));
}

std::shared_ptr<metal::Texture> frame1080p(const std::shared_ptr<metal::Device>& device) {
  const std::size_t w = 1920, h = 1080;
  auto d =
      metal::TextureDescriptor::texture2DDescriptor(metal::PixelFormat::RGBA16Float, w, h, false);
  d.usage = metal::TextureUsage::ShaderRead | metal::TextureUsage::ShaderWrite;
  auto texture = device->newTextureWithDescriptor(d);
  std::vector<float> row(w * 4);
  std::vector<std::uint8_t> bytes(texture->bytesPerRow());
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const bool object = x > 1000 && x < 1500 && y > 200 && y < 900;
      const float t = float((x * 7 + y * 13) % 17) / 255.0f;
      float* p = row.data() + x * 4;
      p[0] = object ? 0.85f : 0.2f;
      p[1] = object ? 0.3f : 0.5f + t;
      p[2] = object ? 0.2f : 0.6f + t;
      p[3] = 1;
    }
    metal::storePixelsRGBA32F(texture->pixelFormat(), row.data(), bytes.data(), w);
    texture->replaceRegion(metal::MTLRegionMake2D(0, y, w, 1), 0, bytes.data(),
                           texture->bytesPerRow());
  }
  return texture;
}

void maskOfFrame(benchmark::State& state, std::int32_t recognitionType) {
  My_Keying_Vision engine;
  auto source = frame1080p(engine.device);
  std::lock_guard lock(engine.engineLock);
  if (!engine.segmentTexture(source, recognitionType)) {  // warms pools, model and session
    state.SkipWithError("no mask (is the person model installed? run scripts/install-deps)");
    return;
  }
  timedLoop(state,
            [&] { benchmark::DoNotOptimize(engine.segmentTexture(source, recognitionType)); });
}

void BM_PersonMask1080p(benchmark::State& state) { maskOfFrame(state, 1); }
void BM_SaliencyMask1080p(benchmark::State& state) { maskOfFrame(state, 2); }

// The anchor: the person model alone on a 256x256 input, as the layer's session runs it (one
// thread: the calling one), and for comparison on one intra-op thread per core.
void BM_RawInference(benchmark::State& state) {
  if (!std::filesystem::exists(modelPath())) {
    state.SkipWithError("person model not installed");
    return;
  }
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(int(state.range(0)));
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(env, modelPath().c_str(), options);
  Ort::AllocatorWithDefaultOptions allocator;
  const std::string input = session.GetInputNameAllocated(0, allocator).get();
  const std::string output = session.GetOutputNameAllocated(0, allocator).get();
  std::vector<std::int64_t> shape =
      session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  shape[0] = 1;
  std::vector<float> data(std::size_t(shape[1] * shape[2] * shape[3]), 0.5f);
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const char* in = input.c_str();
  const char* out = output.c_str();
  auto run = [&] {
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, data.data(), data.size(),
                                                        shape.data(), shape.size());
    return session.Run(Ort::RunOptions{nullptr}, &in, &tensor, 1, &out, 1);
  };
  run();
  timedLoop(state, [&] { benchmark::DoNotOptimize(run()); });
}

BENCHMARK(BM_RawInference)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(int(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PersonMask1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaliencyMask1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
