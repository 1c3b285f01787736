#pragma once

#include <memory>
#include <string>

#include "coreml/MLFeatureProvider.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLPredictionOptions.h"
#include "coreml/ModelDescription.h"
#include "foundation/Result.h"

namespace coreml {

// A loaded compiled model (see ModelDescription.h), run by ONNX Runtime on the CPU with one
// session per model and intra-op threads sized to the machine. Owns the session and the
// buffers it feeds and fetches. Safe from any thread; predictions of one model run one at a
// time.
class MLModel {
 public:
  // Loads the folder at `url` (a "file://" URL or a plain path). Fails with
  // MLModelError::IO for a missing folder, network or description file, and with
  // MLModelError::Parameters for a description or network that is not valid or that does
  // not match (a feature or constant missing from the network, a network input that is
  // neither, a type or static size that differs).
  static foundation::Result<std::shared_ptr<MLModel>> modelWithContentsOfURL(
      const std::string& url, const MLModelConfiguration& configuration);

  const MLModelDescription& modelDescription() const;
  const MLModelConfiguration& configuration() const;

  // Reads every input through `input` (featureNames, featureValueForName), runs the network
  // and gives a provider of every output `options` names (of all when it names none): images
  // as pixel buffers and multi-arrays as arrays that the caller may keep (the model writes a
  // later output into a buffer or array only once no one else holds it). Fails with
  // MLModelError::FeatureType for a missing required input or one of the wrong kind, size,
  // shape or pixel format, or an output name the model lacks, and MLModelError::Generic when
  // the runtime fails or gives an output of an unexpected shape.
  foundation::Result<std::shared_ptr<MLFeatureProvider>> predictionFromFeatures(
      const MLFeatureProvider& input, const MLPredictionOptions& options) const;

  ~MLModel();
  MLModel(const MLModel&) = delete;
  MLModel& operator=(const MLModel&) = delete;

 private:
  struct Impl;
  explicit MLModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace coreml
