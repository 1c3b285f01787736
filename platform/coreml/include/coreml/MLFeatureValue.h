#pragma once

#include <cstdint>
#include <memory>

#include "corevideo/CVPixelBuffer.h"

namespace coreml {

class MLMultiArray;

// Kinds of feature, with the platform's numbers. This layer makes images and multi-arrays.
enum class MLFeatureType : std::int32_t {
  Invalid = 0,
  Int64 = 1,
  Double = 2,
  String = 3,
  Image = 4,
  MultiArray = 5,
  Dictionary = 6,
  Sequence = 7,
};

// One feature's value: a pixel buffer or a multi-array, held by reference. Immutable; cheap
// to copy; safe to share between threads.
class MLFeatureValue {
 public:
  static MLFeatureValue featureValueWithPixelBuffer(corevideo::CVPixelBufferRef buffer);
  static MLFeatureValue featureValueWithMultiArray(std::shared_ptr<MLMultiArray> array);

  // Image or MultiArray; Invalid for a value made from a null buffer or array.
  MLFeatureType type() const { return type_; }
  // The pixel buffer of an image value; null for any other kind.
  corevideo::CVPixelBufferRef imageBufferValue() const { return image_; }
  // The array of a multi-array value; null for any other kind.
  std::shared_ptr<MLMultiArray> multiArrayValue() const { return array_; }

 private:
  MLFeatureValue() = default;
  MLFeatureType type_ = MLFeatureType::Invalid;
  corevideo::CVPixelBufferRef image_;
  std::shared_ptr<MLMultiArray> array_;
};

}  // namespace coreml
