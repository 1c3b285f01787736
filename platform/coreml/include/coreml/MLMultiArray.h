#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/Result.h"

namespace coreml {

// Element types, with the platform's numbers.
enum class MLMultiArrayDataType : std::int32_t {
  Float16 = 65552,
  Float32 = 65568,
};

// Bytes of one element; 0 for an unknown type.
std::size_t elementSize(MLMultiArrayDataType dataType);

// An n-dimensional array of numbers. Shared by reference (std::shared_ptr): the model hands
// the very array it wrote to whoever keeps it, and the state fed back in is that object.
// Owns its memory, or borrows memory released through a deallocator when the array is
// destroyed. Shape and type are fixed; elements may be read from any thread while no one
// writes them; writers are serialised by the owner.
class MLMultiArray {
 public:
  using Deallocator = std::function<void(void* bytes)>;

  // A new zero-filled array with row-major strides. Fails (MLModelError::Parameters) for an
  // empty shape, a dimension below 1, an unknown type or a size that overflows.
  static foundation::Result<std::shared_ptr<MLMultiArray>> initWithShape(
      std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);
  // An array over `bytes` with the given strides (in elements, one per dimension); the array
  // calls `deallocator` (if any) with `bytes` when it is destroyed. Fails like initWithShape,
  // and for a null pointer or strides of another rank or below 1.
  static foundation::Result<std::shared_ptr<MLMultiArray>> initWithDataPointer(
      void* bytes, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
      std::vector<std::int64_t> strides, Deallocator deallocator);

  const std::vector<std::int64_t>& shape() const { return shape_; }
  const std::vector<std::int64_t>& strides() const { return strides_; }
  MLMultiArrayDataType dataType() const { return dataType_; }
  // Number of elements (the product of the shape).
  std::size_t count() const { return count_; }
  // The first element; elements lie at offsets given by the strides.
  void* dataPointer() const { return data_; }
  // True when the strides are row-major with no gaps (the elements are one block).
  bool isContiguous() const;

  // Element `index` in row-major order of the shape, read or written as a double (float16
  // values are converted). `index` must be below count().
  double objectAtIndexedSubscript(std::size_t index) const;
  void setObjectAtIndexedSubscript(double value, std::size_t index);

  ~MLMultiArray();
  MLMultiArray(const MLMultiArray&) = delete;
  MLMultiArray& operator=(const MLMultiArray&) = delete;

 private:
  MLMultiArray(void* data, std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
               MLMultiArrayDataType dataType, std::size_t count, Deallocator deallocator);
  std::size_t offsetOf(std::size_t index) const;

  void* data_;
  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> strides_;
  MLMultiArrayDataType dataType_;
  std::size_t count_;
  Deallocator deallocator_;
};

}  // namespace coreml
