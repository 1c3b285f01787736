#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "coreml/MLFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLPredictionOptions.h"
#include "corevideo/CVPixelBuffer.h"
#include "foundation/Result.h"

// The matting model's typed interface: "src" (1920x1080 BGRA) and the optional recurrent
// state "r1i"–"r4i" in; "pha" (the matte) and "r1o"–"r4o" out.

// The input of one prediction. Holds the frame and the state arrays that are present;
// belongs to that one prediction.
class my_model_1920x1080_V1Input : public coreml::MLFeatureProvider {
 public:
  // Fields: feature "src" (never null) and "r1i"–"r4i" (null: absent).
  corevideo::CVPixelBufferRef src;
  std::shared_ptr<coreml::MLMultiArray> r1i;
  std::shared_ptr<coreml::MLMultiArray> r2i;
  std::shared_ptr<coreml::MLMultiArray> r3i;
  std::shared_ptr<coreml::MLMultiArray> r4i;

  // Always the five input names, whether or not the arrays are present.
  std::set<std::string> featureNames() const override;
  // "src": the pixel buffer; "r1i"–"r4i": the array when present; anything else: none.
  std::optional<coreml::MLFeatureValue> featureValueForName(
      std::string_view featureName) const override;

  my_model_1920x1080_V1Input(corevideo::CVPixelBufferRef src,
                             std::shared_ptr<coreml::MLMultiArray> r1i,
                             std::shared_ptr<coreml::MLMultiArray> r2i,
                             std::shared_ptr<coreml::MLMultiArray> r3i,
                             std::shared_ptr<coreml::MLMultiArray> r4i);
};

// The result of one prediction: the provider the model gave, forwarded unchanged. Lives
// until the engine has read "pha" and "r1o"–"r4o"; the arrays outlive it as the engine's state.
class my_model_1920x1080_V1Output : public coreml::MLFeatureProvider {
 public:
  // What the model returned; never null.
  const std::shared_ptr<coreml::MLFeatureProvider> provider;

  std::set<std::string> featureNames() const override;
  std::optional<coreml::MLFeatureValue> featureValueForName(
      std::string_view featureName) const override;

  explicit my_model_1920x1080_V1Output(std::shared_ptr<coreml::MLFeatureProvider> provider)
      : provider(std::move(provider)) {}
};

// The loaded matting model. Owns it for its whole life. One caller at a time (the engine
// calls it under its engine lock).
class my_model_1920x1080_V1 {
 public:
  // The loaded model; set once, never null.
  const std::shared_ptr<coreml::MLModel> model;

  // URL of the resource "my_model_1920x1080_V1" of type "mlmodelc" in the bundle that holds
  // this class (the service bundle); none when the bundle has no such resource.
  static std::optional<std::string> bundledModelURL();
  // Loads the bundled model; fails when the resource is missing or cannot be loaded.
  static foundation::Result<std::unique_ptr<my_model_1920x1080_V1>> loadModel(
      const coreml::MLModelConfiguration& configuration);

  // Runs one prediction; fails with the model's error. Changes nothing on failure. Unless
  // `options` names outputs, the result holds "pha" and "r1o"–"r4o" only.
  virtual foundation::Result<std::unique_ptr<my_model_1920x1080_V1Output>> predict(
      const my_model_1920x1080_V1Input& input, const coreml::MLPredictionOptions& options);

  explicit my_model_1920x1080_V1(std::shared_ptr<coreml::MLModel> model)
      : model(std::move(model)) {}
  virtual ~my_model_1920x1080_V1() = default;
  my_model_1920x1080_V1(const my_model_1920x1080_V1&) = delete;
  my_model_1920x1080_V1& operator=(const my_model_1920x1080_V1&) = delete;
};
