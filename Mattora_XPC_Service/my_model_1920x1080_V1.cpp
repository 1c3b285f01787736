/*
 * Wraps a bundled compiled Core ML matting model behind typed input and output providers. The
 * input provider answers feature lookups from its frame and four optional state arrays. loadModel
 * finds the "mlmodelc" resource in the bundle holding this code and loads it. predict runs the
 * model and wraps the provider it returns unchanged. A caller builds one input per frame, reads
 * "pha" and "r1o"–"r4o" from the output, and passes the state arrays into the next input.
 */
#include "my_model_1920x1080_V1.h"

#include "coreml/MLModelError.h"
#include "foundation/Bundle.h"

namespace {

// An address inside the code that holds the wrapper: finds the service bundle.
void bundleAnchor() {}

}  // namespace

my_model_1920x1080_V1Input::my_model_1920x1080_V1Input(corevideo::CVPixelBufferRef src,
                                                       std::shared_ptr<coreml::MLMultiArray> r1i,
                                                       std::shared_ptr<coreml::MLMultiArray> r2i,
                                                       std::shared_ptr<coreml::MLMultiArray> r3i,
                                                       std::shared_ptr<coreml::MLMultiArray> r4i)
    : src(std::move(src)),
      r1i(std::move(r1i)),
      r2i(std::move(r2i)),
      r3i(std::move(r3i)),
      r4i(std::move(r4i)) {}

std::set<std::string> my_model_1920x1080_V1Input::featureNames() const {
  return {"src", "r1i", "r2i", "r3i", "r4i"};
}

std::optional<coreml::MLFeatureValue> my_model_1920x1080_V1Input::featureValueForName(
    std::string_view featureName) const {
  if (featureName == "src") {
    // A null buffer yields no value rather than a feature wrapping null.
    if (!src) return std::nullopt;
    return coreml::MLFeatureValue::featureValueWithPixelBuffer(src);
  }
  // Points at the member to avoid copying a shared_ptr just to look it up; it stays null for a
  // name that matches none of the four.
  const std::shared_ptr<coreml::MLMultiArray>* state = nullptr;
  if (featureName == "r1i") {
    state = &r1i;
  } else if (featureName == "r2i") {
    state = &r2i;
  } else if (featureName == "r3i") {
    state = &r3i;
  } else if (featureName == "r4i") {
    state = &r4i;
  }
  // One check covers both an unknown name and an absent array. A first prediction built with four
  // null arrays yields no value for each of "r1i"–"r4i".
  if (!state || !*state) return std::nullopt;
  return coreml::MLFeatureValue::featureValueWithMultiArray(*state);
}

std::set<std::string> my_model_1920x1080_V1Output::featureNames() const {
  return provider->featureNames();
}

std::optional<coreml::MLFeatureValue> my_model_1920x1080_V1Output::featureValueForName(
    std::string_view featureName) const {
  return provider->featureValueForName(featureName);
}

std::optional<std::string> my_model_1920x1080_V1::bundledModelURL() {
  // The address of bundleAnchor picks the bundle whose code contains this function.
  return foundation::Bundle::bundleForAddress(reinterpret_cast<const void*>(&bundleAnchor))
      ->URLForResource("my_model_1920x1080_V1", "mlmodelc");
}

foundation::Result<std::unique_ptr<my_model_1920x1080_V1>> my_model_1920x1080_V1::loadModel(
    const coreml::MLModelConfiguration& configuration) {
  auto url = bundledModelURL();
  // A missing resource becomes an IO error before any load is tried.
  if (!url)
    return coreml::makeError(coreml::MLModelError::IO,
                             "The service bundle has no resource my_model_1920x1080_V1.mlmodelc.");
  auto model = coreml::MLModel::modelWithContentsOfURL(*url, configuration);
  // Load errors are passed on unchanged.
  if (!model) return model.error();
  return std::make_unique<my_model_1920x1080_V1>(std::move(model).value());
}

foundation::Result<std::unique_ptr<my_model_1920x1080_V1Output>> my_model_1920x1080_V1::predict(
    const my_model_1920x1080_V1Input& input, const coreml::MLPredictionOptions& options) {
  // Only the matte and the next state are read; further outputs a model declares (a
  // foreground image, full size) are left out, which spares the network their work.
  coreml::MLPredictionOptions fetch = options;
  // A list the caller gives is kept as it is; only an empty one gets these five names. Working on
  // the copy `fetch` leaves the caller's options untouched.
  if (fetch.outputFeatureNames.empty())
    fetch.outputFeatureNames = {"pha", "r1o", "r2o", "r3o", "r4o"};
  auto provider = model->predictionFromFeatures(input, fetch);
  if (!provider) return provider.error();
  return std::make_unique<my_model_1920x1080_V1Output>(std::move(provider).value());
}
