// Mask of a 1920x1080 frame end to end (texture in, mask texture out) for person segmentation
// and saliency, beside their anchor: the raw ONNX Runtime run of the person model on the same
// machine, same threads. Overhead of the layers = person mask − raw inference.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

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
  for (auto _ : state) benchmark::DoNotOptimize(engine.segmentTexture(source, recognitionType));
}

void BM_PersonMask1080p(benchmark::State& state) { maskOfFrame(state, 1); }
void BM_SaliencyMask1080p(benchmark::State& state) { maskOfFrame(state, 2); }

// The anchor: the person model alone on a 256x256 input, as the layer's session runs it.
void BM_RawInference(benchmark::State& state) {
  if (!std::filesystem::exists(modelPath())) {
    state.SkipWithError("person model not installed");
    return;
  }
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(int(std::max(1u, std::thread::hardware_concurrency())));
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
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
  for (auto _ : state) benchmark::DoNotOptimize(run());
}

BENCHMARK(BM_RawInference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PersonMask1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaliencyMask1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
