/*
 * Builds feature values from a pixel buffer or a multi-array, and serves a map of named values as
 * a feature provider. A null buffer or array leaves the type unset. Names come from the map's
 * keys, and a lookup of an unknown name returns an empty optional.
 */
#include "coreml/MLFeatureValue.h"

#include "coreml/MLFeatureProvider.h"

namespace coreml {

MLFeatureValue MLFeatureValue::featureValueWithPixelBuffer(corevideo::CVPixelBufferRef buffer) {
  MLFeatureValue value;
  if (buffer) {
    value.type_ = MLFeatureType::Image;
    value.image_ = std::move(buffer);
  }
  return value;
}

MLFeatureValue MLFeatureValue::featureValueWithMultiArray(std::shared_ptr<MLMultiArray> array) {
  MLFeatureValue value;
  if (array) {
    value.type_ = MLFeatureType::MultiArray;
    value.array_ = std::move(array);
  }
  return value;
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : dictionary_) names.insert(name);
  return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValueForName(
    std::string_view featureName) const {
  // Looking up by string_view without building a std::string needs the map's comparator to be
  // transparent.
  auto it = dictionary_.find(featureName);
  if (it == dictionary_.end()) return std::nullopt;
  return it->second;
}

}  // namespace coreml
