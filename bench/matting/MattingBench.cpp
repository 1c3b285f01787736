// One recognition-type-0 frame at 1920x1080 end to end (texture in, mask texture out) with the
// real matting model, beside its anchor: the raw ONNX Runtime run of the same network with the
// same threads, its state carried the same way. The model layer alone sits between the two.
// Peak resident size is reported after the keying cases (they run first); the long sequence
// shows whether the resident size stays flat once the first frames are done. Page faults per
// frame count fresh memory touched by each frame.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "My_Keying_Vision/My_Keying_Vision.h"
#include "coreml/MLModel.h"
#include "foundation/Bundle.h"
#include "metal/Device.h"
#include "metal/PixelFormat.h"
#include "metal/Texture.h"
#include "my_model_1920x1080_V1.h"

namespace {

namespace fs = std::filesystem;

fs::path modelFolder() {
  const char* dir = std::getenv("MATTORA_CACHE_DIR");
  return fs::path(dir && *dir ? dir : MATTORA_CACHE_DIR) / "models" /
         "my_model_1920x1080_V1.mlmodelc";
}

// A bundle that holds the cached model, made the code's own for the benchmark's lifetime.
class BenchBundle {
 public:
  BenchBundle() {
    path_ = fs::temp_directory_path() / ("matting-bench-" + std::to_string(::getpid()));
    fs::create_directories(path_ / "Contents" / "Resources");
    fs::create_directory_symlink(
        modelFolder(), path_ / "Contents" / "Resources" / "my_model_1920x1080_V1.mlmodelc");
    foundation::Bundle::setMainBundlePathForTesting(path_.string());
  }
  ~BenchBundle() {
    foundation::Bundle::setMainBundlePathForTesting("");
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;
};

// Frames run before a timed loop: the runtime settles its memory over the first few runs.
constexpr int kWarmUpFrames = 3;

double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// Resident size of the process now.
double residentMiB() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Minor page faults of the process so far: a frame that faults in fresh pages has allocated
// (or the allocator has unmapped and mapped again) large blocks.
long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Page faults per iteration of the timed loop, from a count taken before it.
void countFaults(benchmark::State& state, long before) {
  state.counters["faults_per_frame"] =
      double(minorFaults() - before) /
      double(std::max<benchmark::IterationCount>(1, state.iterations()));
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
      // A warm upright figure on a cool textured background.
      const bool figure = (x > 760 && x < 1160 && y > 300) ||
                          ((x - 960) * (x - 960) + (y - 220) * (y - 220) < 110 * 110);
      const float t = float((x * 7 + y * 13) % 17) / 255.0f;
      float* p = row.data() + x * 4;
      p[0] = figure ? 0.85f : 0.2f;
      p[1] = figure ? 0.6f : 0.5f + t;
      p[2] = figure ? 0.5f : 0.6f + t;
      p[3] = 1;
    }
    metal::storePixelsRGBA32F(texture->pixelFormat(), row.data(), bytes.data(), w);
    texture->replaceRegion(metal::MTLRegionMake2D(0, y, w, 1), 0, bytes.data(),
                           texture->bytesPerRow());
  }
  return texture;
}

bool modelMissing(benchmark::State& state) {
  if (fs::exists(modelFolder() / "model.onnx")) return false;
  state.SkipWithError("matting model not in the cache (run scripts/install-deps)");
  return true;
}

// Keys `frames` type-0 frames before a timed loop: loads the model, warms the session and
// the pools. False (the case skipped) when a frame gives no matte.
bool warmUp(benchmark::State& state, My_Keying_Vision& engine,
            const std::shared_ptr<metal::Texture>& source, int frames) {
  for (int i = 0; i < frames; ++i)
    if (!engine.segmentTexture(source, 0)) {
      state.SkipWithError("no matte");
      return false;
    }
  return true;
}

// Type 0 through the engine: letterbox, pixel buffer, prediction with state, matte back,
// mask texture.
void BM_Type0Frame1080p(benchmark::State& state) {
  if (modelMissing(state)) return;
  BenchBundle bundle;
  My_Keying_Vision engine;
  auto source = frame1080p(engine.device);
  std::lock_guard lock(engine.engineLock);
  if (!warmUp(state, engine, source, kWarmUpFrames)) return;
  const long faults = minorFaults();
  for (auto _ : state) benchmark::DoNotOptimize(engine.segmentTexture(source, 0));
  countFaults(state, faults);
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peakResidentMiB();
}

// A long type-0 sequence through one engine: the resident size once the first frames have
// made what the path keeps, and its growth over the rest (flat: zero).
void BM_Type0LongSequence(benchmark::State& state) {
  if (modelMissing(state)) return;
  BenchBundle bundle;
  My_Keying_Vision engine;
  auto source = frame1080p(engine.device);
  std::lock_guard lock(engine.engineLock);
  constexpr int kSettleFrames = 5;
  if (!warmUp(state, engine, source, kSettleFrames)) return;
  const double settled = residentMiB();
  for (auto _ : state) benchmark::DoNotOptimize(engine.segmentTexture(source, 0));
  state.counters["rss_settled_MiB"] = settled;
  state.counters["rss_growth_MiB"] = residentMiB() - settled;
  state.counters["peak_rss_MiB"] = peakResidentMiB();
}

// The model layer alone: a ready BGRA buffer in, the provider of outputs back, state carried.
void BM_ModelPrediction(benchmark::State& state) {
  if (modelMissing(state)) return;
  BenchBundle bundle;
  auto model = my_model_1920x1080_V1::loadModel(coreml::MLModelConfiguration{});
  if (!model) {
    state.SkipWithError(model.error().localizedDescription.c_str());
    return;
  }
  corevideo::CVPixelBufferRef frame;
  (void)corevideo::CVPixelBufferCreate(nullptr, 1920, 1080, corevideo::kCVPixelFormatType_32BGRA,
                                       nullptr, &frame);
  std::shared_ptr<coreml::MLMultiArray> r[4];
  auto step = [&] {
    auto out = (*model)->predict(my_model_1920x1080_V1Input(frame, r[0], r[1], r[2], r[3]),
                                 coreml::MLPredictionOptions{});
    if (!out) return false;
    for (int i = 0; i < 4; ++i)
      r[i] = (*out)->featureValueForName("r" + std::to_string(i + 1) + "o")->multiArrayValue();
    return true;
  };
  for (int i = 0; i < kWarmUpFrames; ++i)
    if (!step()) {
      state.SkipWithError("prediction failed");
      return;
    }
  const long faults = minorFaults();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  countFaults(state, faults);
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The anchor: the same network run directly, with the same session settings, outputs allocated
// by the runtime and the state fed back.
void BM_RawInference(benchmark::State& state) {
  if (modelMissing(state)) return;
  Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "bench");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(int(std::max(1u, std::thread::hardware_concurrency())));
  options.SetInterOpNumThreads(1);
  options.SetExecutionMode(ORT_SEQUENTIAL);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(env, (modelFolder() / "model.onnx").c_str(), options);
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  const char* outputNames[] = {"pha", "r1o", "r2o", "r3o", "r4o"};
  std::vector<std::vector<float>> inputs(5);
  std::vector<std::vector<std::int64_t>> shapes(5);
  for (std::size_t i = 0; i < 5; ++i) {
    shapes[i] = session.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
    std::size_t n = 1;
    for (auto d : shapes[i]) n *= std::size_t(d);
    inputs[i].assign(n, 0.0f);
  }
  std::fill(inputs[0].begin(), inputs[0].end(), 0.5f);
  std::vector<Ort::Value> values;
  auto bind = [&](std::size_t i, float* data) {
    return Ort::Value::CreateTensor<float>(memory, data, inputs[i].size(), shapes[i].data(),
                                           shapes[i].size());
  };
  for (std::size_t i = 0; i < 5; ++i) values.push_back(bind(i, inputs[i].data()));
  // Index of each network input by name: the session's order need not be ours.
  std::vector<const char*> names;
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<Ort::AllocatedStringPtr> held;
  for (std::size_t i = 0; i < 5; ++i) {
    held.push_back(session.GetInputNameAllocated(i, allocator));
    names.push_back(held.back().get());
  }
  std::vector<Ort::Value> outputs;
  auto step = [&] {
    outputs = session.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(),
                          outputNames, 5);
    // Feed r1o..r4o back in place of the state inputs.
    for (std::size_t o = 1; o < 5; ++o)
      for (std::size_t i = 1; i < 5; ++i)
        if (std::string(names[i]) == std::string(outputNames[o]).replace(2, 1, "i"))
          values[i] = bind(i, outputs[o].GetTensorMutableData<float>());
  };
  for (int i = 0; i < kWarmUpFrames; ++i) step();
  const long faults = minorFaults();
  for (auto _ : state) step();
  countFaults(state, faults);
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// CPU time is the whole process's (the runtime's and the worker pool's threads included): on a
// shared machine it moves less than the wall time.
BENCHMARK(BM_Type0Frame1080p)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(5);
BENCHMARK(BM_Type0LongSequence)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(150);
BENCHMARK(BM_ModelPrediction)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(5);
BENCHMARK(BM_RawInference)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(5);
BENCHMARK_MAIN();
