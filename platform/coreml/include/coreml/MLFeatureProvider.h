#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "coreml/MLFeatureValue.h"

namespace coreml {

// A set of named feature values, read by name. The model reads its inputs through this
// interface only, and gives its outputs back through it.
class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;
  // The names the provider may have values for.
  virtual std::set<std::string> featureNames() const = 0;
  // The value of `featureName` (exact, case-sensitive), or none.
  virtual std::optional<MLFeatureValue> featureValueForName(std::string_view featureName) const = 0;
};

// A provider over a fixed map of values. Immutable; safe to share between threads.
class MLDictionaryFeatureProvider final : public MLFeatureProvider {
 public:
  explicit MLDictionaryFeatureProvider(
      std::map<std::string, MLFeatureValue, std::less<>> dictionary)
      : dictionary_(std::move(dictionary)) {}

  const std::map<std::string, MLFeatureValue, std::less<>>& dictionary() const {
    return dictionary_;
  }
  std::set<std::string> featureNames() const override;
  std::optional<MLFeatureValue> featureValueForName(std::string_view featureName) const override;

 private:
  std::map<std::string, MLFeatureValue, std::less<>> dictionary_;
};

}  // namespace coreml
