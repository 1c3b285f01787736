// The matting-model path of the engine: the lazy model and one prediction with the recurrent
// state. Runs under `engineLock`, like every per-frame operation of the engine.
#include "My_Keying_Vision/My_Keying_Vision.h"

#include <string>
#include <string_view>

#include "coreml/MLModelConfiguration.h"
#include "coreml/MLPredictionOptions.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "foundation/Progress.h"
#include "my_model_1920x1080_V1.h"

namespace {

// Where the service looks for the matting model: the resource's file path, or where it
// belongs in the bundle when the bundle has none.
std::string modelLocation() {
  constexpr std::string_view kFileScheme = "file://";
  if (auto url = my_model_1920x1080_V1::bundledModelURL()) {
    if (url->starts_with(kFileScheme)) return url->substr(kFileScheme.size());
    return *url;
  }
  const std::string name = "my_model_1920x1080_V1.mlmodelc";
  const void* anchor = reinterpret_cast<const void*>(&my_model_1920x1080_V1::bundledModelURL);
  if (auto bundle = foundation::Bundle::bundleForAddress(anchor))
    return bundle->resourcePath() + "/" + name;
  return name;
}

}  // namespace

my_model_1920x1080_V1* My_Keying_Vision::segmentationModel() {
  if (segmentationModelState_ == ModelState::NotYetLoaded) {
    // A failed load is final for this engine: model frames stay unkeyed, and the load (which
    // reads the whole network) is not paid again on every frame. It is logged here, once,
    // since every later model frame of the engine is drawn unchanged without a word.
    auto loaded = [] {
      // Reading the whole network reports nothing while it goes on.
      const foundation::Progress::Unmeasured load;
      return my_model_1920x1080_V1::loadModel(coreml::MLModelConfiguration{});
    }();
    foundation::reportProgress();  // a step of its own, apart from the first pass
    if (loaded) {
      segmentationModel_ = std::move(loaded).value();
      segmentationModelState_ = ModelState::Loaded;
    } else {
      segmentationModelState_ = ModelState::FailedToLoad;
      foundation::NSLog("Unable to load the matting model " + modelLocation() + ": " +
                        loaded.error().localizedDescription);
    }
  }
  return segmentationModel_.get();
}

std::optional<coreimage::CIImage> My_Keying_Vision::predictMatte(
    const corevideo::CVPixelBufferRef& buffer) {
  my_model_1920x1080_V1* model = segmentationModel();
  if (!model) return std::nullopt;
  const my_model_1920x1080_V1Input input(buffer, r1i, r2i, r3i, r4i);
  auto prediction = model->predict(input, coreml::MLPredictionOptions{});
  if (!prediction) return std::nullopt;

  // Take all five outputs before touching the state, so that a partial result leaves it whole.
  const my_model_1920x1080_V1Output& output = **prediction;
  auto multiArray = [&](const char* name) -> std::shared_ptr<coreml::MLMultiArray> {
    auto value = output.provider->featureValueForName(name);
    return value ? value->multiArrayValue() : nullptr;
  };
  auto pha = output.provider->featureValueForName("pha");
  if (!pha || !pha->imageBufferValue()) return std::nullopt;
  auto r1o = multiArray("r1o"), r2o = multiArray("r2o"), r3o = multiArray("r3o"),
       r4o = multiArray("r4o");
  if (!r1o || !r2o || !r3o || !r4o) return std::nullopt;
  auto matte = coreimage::CIImage::initWithCVPixelBuffer(pha->imageBufferValue());
  if (!matte) return std::nullopt;

  r1i = std::move(r1o);
  r2i = std::move(r2o);
  r3i = std::move(r3o);
  r4i = std::move(r4o);
  return matte;
}
