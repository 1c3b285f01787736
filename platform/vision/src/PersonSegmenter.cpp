/*
 * Loads an ONNX person-segmentation model once per file path, runs it on three colour planes, and
 * refines the coarse mask against a full-resolution guide. locateModel finds the model file.
 * shared hands out a cached session, loading it under a process-wide mutex and reading the input
 * name, tensor layout and fixed size from the model. run packs the planes into that layout and
 * returns a clamped mask. guidedUpsample applies a guided filter built on resize and boxMeans.
 * Load failures are reported as model-unavailable errors and failures during a pass as inference
 * errors.
 */
#include "PersonSegmenter.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "foundation/Bundle.h"
#include "foundation/Progress.h"
#include "vision/VNRequest.h"

namespace vision::detail {

namespace {

constexpr const char* kErrorDomain = VNErrorDomain;
constexpr std::int64_t kErrorModelUnavailable = VNErrorInternalError;
// The code of errors raised while a loaded model runs.
constexpr std::int64_t kErrorInference = 11;

Ort::Env& environment() {
  // Created on first use; every session is built on this environment.
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "vision");
  return env;
}

}  // namespace

struct PersonSegmenter::Impl {
  Ort::Session session{nullptr};
  std::string inputName, outputName;
  std::vector<std::int64_t> inputShape;
  bool channelsLast = true;  // NHWC (the converted TFLite layout) or NCHW
  int width = 0, height = 0;
};

PersonSegmenter::PersonSegmenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PersonSegmenter::~PersonSegmenter() = default;
int PersonSegmenter::inputWidth() const { return impl_->width; }
int PersonSegmenter::inputHeight() const { return impl_->height; }

std::optional<std::string> PersonSegmenter::locateModel(const std::string& name) {
  // Its address lies in the binary holding this code, so the first search is that binary's bundle
  // resources.
  static int anchor;
  if (auto bundle = foundation::Bundle::bundleForAddress(&anchor))
    if (auto path = bundle->pathForResource(name, "onnx")) return path;
  // The fallback is a cache directory named by the environment, else one under the home directory;
  // with neither set, cache stays empty and no path is returned.
  std::filesystem::path cache;
  if (const char* dir = std::getenv("MATTORA_CACHE_DIR"); dir && *dir)
    cache = dir;
  else if (const char* home = std::getenv("HOME"))
    cache = std::filesystem::path(home) / ".cache" / "mattora";
  const auto path = cache / "models" / (name + ".onnx");
  std::error_code ec;
  // The error_code overload makes an unreadable path count as absent instead of throwing.
  if (!cache.empty() && std::filesystem::is_regular_file(path, ec)) return path.string();
  return std::nullopt;
}

std::shared_ptr<PersonSegmenter> PersonSegmenter::shared(const std::string& modelPath,
                                                         foundation::Error* error) {
  // One session per model file in the process, kept while anyone holds it.
  static std::mutex mutex;  // guards `loaded`; held while a model loads, taken alone
  static std::map<std::string, std::weak_ptr<PersonSegmenter>> loaded;
  // The lock is deferred so that the wait for the mutex can be marked as unmeasured progress.
  std::unique_lock lock(mutex, std::defer_lock);
  {
    // Another caller may be loading a model meanwhile, which reports nothing of its own.
    const foundation::Progress::Unmeasured waiting;
    lock.lock();
  }
  // operator[] adds an empty entry for a new path. Locking an empty or expired weak pointer gives
  // null, so the model is loaded again.
  if (auto existing = loaded[modelPath].lock()) return existing;
  try {
    auto impl = std::make_unique<Impl>();
    Ort::SessionOptions options;
    // The model is small: run on the calling thread alone it costs a fraction of the CPU time
    // of a thread per core (those wake and hand work over for each of its many small layers),
    // is as fast once the cores are busy with other work of the render, and tiles rendered at
    // once each keep their own core.
    options.SetIntraOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Idle threads are not kept spinning between runs.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    {
      // Reading and optimising the network reports nothing while it goes on.
      const foundation::Progress::Unmeasured load;
      impl->session = Ort::Session(environment(), modelPath.c_str(), options);
    }
    Ort::AllocatorWithDefaultOptions allocator;
    impl->inputName = impl->session.GetInputNameAllocated(0, allocator).get();
    impl->outputName = impl->session.GetOutputNameAllocated(0, allocator).get();
    impl->inputShape = impl->session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    const auto& s = impl->inputShape;
    if (s.size() != 4) throw Ort::Exception("model input is not a 4-D tensor", ORT_FAIL);
    // The layout is channels-last when the last axis has 3 entries, as in [1, 256, 256, 3];
    // otherwise axis 1 must hold the 3 channels (NCHW).
    impl->channelsLast = s[3] == 3;
    if (!impl->channelsLast && s[1] != 3)
      throw Ort::Exception("model input has no 3-channel axis", ORT_FAIL);
    // A dynamic batch axis, reported as -1, becomes 1; run builds its tensor with this shape.
    impl->inputShape[0] = 1;
    impl->height = int(impl->channelsLast ? s[1] : s[2]);
    impl->width = int(impl->channelsLast ? s[2] : s[3]);
    // Dynamic spatial axes are reported as -1, which this check rejects.
    if (impl->width <= 0 || impl->height <= 0)
      throw Ort::Exception("model input size is not fixed", ORT_FAIL);
    auto segmenter = std::make_shared<PersonSegmenter>(std::move(impl));
    // The map keeps only a weak pointer, so the session is freed once no caller holds the
    // segmenter.
    loaded[modelPath] = segmenter;
    return segmenter;
  } catch (const Ort::Exception& e) {
    foundation::storeError(
        error, {kErrorDomain, kErrorModelUnavailable,
                "Unable to load the person segmentation model " + modelPath + ": " + e.what()});
    return nullptr;
  }
}

std::optional<Plane> PersonSegmenter::run(const std::vector<Plane>& rgb,
                                          foundation::Error* error) const {
  // Expects three planes of the model's input size, read by flat index.
  const int w = impl_->width, h = impl_->height;
  std::vector<float> input(std::size_t(w) * std::size_t(h) * 3);
  for (int c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < rgb[std::size_t(c)].values.size(); ++i) {
      // Channels-last interleaves RGB per pixel; planar stores each channel's whole plane in turn.
      // With w*h = 4, green at pixel 1 lands at 1*3+1 = 4 channels-last or 1*4+1 = 5 planar.
      const std::size_t at =
          impl_->channelsLast ? i * 3 + std::size_t(c) : std::size_t(c) * std::size_t(w * h) + i;
      input[at] = rgb[std::size_t(c)].values[i];
    }
  try {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor wraps `input` without copying it, so `input` must outlive the Run call below.
    Ort::Value tensor = Ort::Value::CreateTensor<float>(
        memory, input.data(), input.size(), impl_->inputShape.data(), impl_->inputShape.size());
    const char* inputName = impl_->inputName.c_str();
    const char* outputName = impl_->outputName.c_str();
    std::vector<Ort::Value> outputs;
    {
      const foundation::Progress::Unmeasured pass;  // the runtime reports nothing within a pass
      outputs =
          impl_->session.Run(Ort::RunOptions{nullptr}, &inputName, &tensor, 1, &outputName, 1);
    }
    foundation::reportProgress();  // the model's pass, one step of the request's work
    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    // Any output with w*h elements passes, whatever its shape, and is read as a row-major mask.
    if (info.GetElementCount() != std::size_t(w) * std::size_t(h))
      throw Ort::Exception("model output is not one value per input pixel", ORT_FAIL);
    const float* values = outputs[0].GetTensorData<float>();
    Plane mask(w, h);
    for (std::size_t i = 0; i < mask.values.size(); ++i)
      mask.values[i] = std::clamp(values[i], 0.0f, 1.0f);
    return mask;
  } catch (const Ort::Exception& e) {
    foundation::storeError(error, {kErrorDomain, kErrorInference,
                                   std::string("Person segmentation failed: ") + e.what()});
    return std::nullopt;
  }
}

// A guided filter: the mask, resized to the guide, is fitted in each window as a*guide + b, so
// edges in the guide shape the mask's edges.
Plane guidedUpsample(const Plane& mask, const Plane& guide, int radius, float epsilon) {
  const int w = guide.width, h = guide.height;
  const Plane p = resize(mask, w, h);
  Plane ip(w, h), ii(w, h);
  for (std::size_t i = 0; i < p.values.size(); ++i) {
    ip.values[i] = guide.values[i] * p.values[i];
    ii.values[i] = guide.values[i] * guide.values[i];
  }
  const std::vector<Plane> means = boxMeans({&guide, &p, &ip, &ii}, radius);
  const Plane &meanI = means[0], &meanP = means[1], &meanIP = means[2], &meanII = means[3];
  Plane a(w, h), b(w, h);
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    // variance = E[I²] - E[I]² and covariance = E[Ip] - E[I]E[p]. epsilon keeps a bounded where
    // the guide is flat, pulling a towards 0 and b towards the mean mask there.
    const float variance = meanII.values[i] - meanI.values[i] * meanI.values[i];
    const float covariance = meanIP.values[i] - meanI.values[i] * meanP.values[i];
    a.values[i] = covariance / (variance + epsilon);
    b.values[i] = meanP.values[i] - a.values[i] * meanI.values[i];
  }
  // Each pixel uses the mean of the coefficients of every window that covers it.
  const std::vector<Plane> meansAB = boxMeans({&a, &b}, radius);
  const Plane &meanA = meansAB[0], &meanB = meansAB[1];
  Plane out(w, h);
  for (std::size_t i = 0; i < out.values.size(); ++i)
    out.values[i] = std::clamp(meanA.values[i] * guide.values[i] + meanB.values[i], 0.0f, 1.0f);
  return out;
}

}  // namespace vision::detail
