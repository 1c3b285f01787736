/*
 * Creates and reads N-dimensional arrays of float16 or float32 elements. initWithShape allocates
 * zero-filled, 64-byte aligned storage with row-major strides and owns it through an
 * aligned-delete deallocator. initWithDataPointer wraps memory the caller already has, with the
 * caller's strides and deallocator, and copies nothing. Both first validate the data type through
 * elementSize and the shape through elementCount. Element access takes a flat row-major index,
 * maps it through offsetOf to a strided element offset, and converts between double and the stored
 * type.
 */
#include "coreml/MLMultiArray.h"

#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "Float16.h"
#include "coreml/MLModelError.h"

namespace coreml {

namespace {

// Used by the allocation in initWithShape and by its matching aligned delete; the two must agree.
constexpr std::align_val_t kAlignment{64};

// Element count of `shape`, or none for an empty shape, a dimension below 1 or an overflow.
std::optional<std::size_t> elementCount(const std::vector<std::int64_t>& shape,
                                        std::size_t elementBytes) {
  if (shape.empty()) return std::nullopt;
  std::size_t count = 1;
  // Capping the count at max / elementBytes keeps count * elementBytes from overflowing in the
  // callers. elementBytes must be nonzero, and both callers reject 0 before calling.
  const std::size_t limit = std::numeric_limits<std::size_t>::max() / elementBytes;
  for (auto d : shape) {
    // Dividing before multiplying keeps count within limit. The d < 1 test runs first, so the
    // unsigned cast never sees a negative value. For example, elementBytes 4 and shape [2, 3] pass
    // with count 1, then 2, then 6.
    if (d < 1 || static_cast<std::uint64_t>(d) > limit / count) return std::nullopt;
    count *= static_cast<std::size_t>(d);
  }
  return count;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  // Produces text such as "[2, 3]"; an empty shape gives "[]".
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

// A value outside the listed cases yields 0, which both initialisers report as an unknown data
// type.
std::size_t elementSize(MLMultiArrayDataType dataType) {
  switch (dataType) {
    case MLMultiArrayDataType::Float16:
      return 2;
    case MLMultiArrayDataType::Float32:
      return 4;
  }
  return 0;
}

foundation::Result<std::shared_ptr<MLMultiArray>> MLMultiArray::initWithShape(
    std::vector<std::int64_t> shape, MLMultiArrayDataType dataType) {
  const std::size_t bytesPerElement = elementSize(dataType);
  if (bytesPerElement == 0)
    return makeError(MLModelError::Parameters, "Unknown multi-array data type.");
  auto count = elementCount(shape, bytesPerElement);
  if (!count)
    return makeError(MLModelError::Parameters,
                     "Invalid multi-array shape " + shapeText(shape) + ".");
  std::vector<std::int64_t> strides(shape.size());
  std::int64_t stride = 1;
  // Builds row-major strides from the last dimension. Shape [2, 3, 4] gives strides [12, 4, 1].
  // The products cannot overflow because elementCount already bounded the total.
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= shape[i];
  }
  // The byte count fits in size_t because elementCount limited count to max / bytesPerElement.
  // With nothrow, a failed allocation returns null instead of throwing.
  void* bytes = ::operator new(*count* bytesPerElement, kAlignment, std::nothrow);
  if (!bytes) return makeError(MLModelError::Generic, "Out of memory for a multi-array.");
  // An all-zero bit pattern is +0.0 in both IEEE float16 and float32, so every element starts at
  // zero.
  std::memset(bytes, 0, *count * bytesPerElement);
  // The deallocator frees with the same alignment the block was allocated with.
  return std::shared_ptr<MLMultiArray>(
      new MLMultiArray(bytes, std::move(shape), std::move(strides), dataType, *count,
                       [](void* p) { ::operator delete(p, kAlignment); }));
}

// The bytes are not copied. The array frees them only through `deallocator` when it is destroyed.
// Checks run in this order: type, data pointer, shape, stride rank, then each stride must be at
// least 1.
foundation::Result<std::shared_ptr<MLMultiArray>> MLMultiArray::initWithDataPointer(
    void* bytes, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
    std::vector<std::int64_t> strides, Deallocator deallocator) {
  const std::size_t bytesPerElement = elementSize(dataType);
  if (bytesPerElement == 0)
    return makeError(MLModelError::Parameters, "Unknown multi-array data type.");
  if (!bytes) return makeError(MLModelError::Parameters, "A multi-array needs data.");
  auto count = elementCount(shape, bytesPerElement);
  if (!count)
    return makeError(MLModelError::Parameters,
                     "Invalid multi-array shape " + shapeText(shape) + ".");
  if (strides.size() != shape.size())
    return makeError(MLModelError::Parameters, "Multi-array strides and shape differ in rank.");
  for (auto s : strides)
    if (s < 1) return makeError(MLModelError::Parameters, "Multi-array strides must be positive.");
  return std::shared_ptr<MLMultiArray>(new MLMultiArray(bytes, std::move(shape), std::move(strides),
                                                        dataType, *count, std::move(deallocator)));
}

MLMultiArray::MLMultiArray(void* data, std::vector<std::int64_t> shape,
                           std::vector<std::int64_t> strides, MLMultiArrayDataType dataType,
                           std::size_t count, Deallocator deallocator)
    : data_(data),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      dataType_(dataType),
      count_(count),
      deallocator_(std::move(deallocator)) {}

// An empty deallocator leaves the memory to its owner.
MLMultiArray::~MLMultiArray() {
  if (deallocator_) deallocator_(data_);
}

// Compares strides with the row-major ones for the shape. Dimensions of extent 1 are skipped
// because their stride never changes an offset. For example, shape [2, 1, 3] with strides [3, 99,
// 1] counts as contiguous.
bool MLMultiArray::isContiguous() const {
  std::int64_t expected = 1;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] != 1 && strides_[i] != expected) return false;
    expected *= shape_[i];
  }
  return true;
}

// Peels the flat index into per-dimension coordinates from the last dimension and weights each
// coordinate by its stride. With shape [2, 3] and strides [1, 2], index 4 gives 1*2 from the last
// dimension, then 1*1, for offset 3. The index must be below the element count; it is not checked
// here.
std::size_t MLMultiArray::offsetOf(std::size_t index) const {
  std::size_t offset = 0;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    const auto extent = static_cast<std::size_t>(shape_[i]);
    offset += (index % extent) * static_cast<std::size_t>(strides_[i]);
    index /= extent;
  }
  return offset;
}

// The offset counts elements rather than bytes, so the data is indexed as 16-bit halves or as
// floats.
double MLMultiArray::objectAtIndexedSubscript(std::size_t index) const {
  const std::size_t offset = offsetOf(index);
  if (dataType_ == MLMultiArrayDataType::Float16)
    return detail::halfToFloat(static_cast<const std::uint16_t*>(data_)[offset]);
  return static_cast<const float*>(data_)[offset];
}

// The double is narrowed to float first; float16 storage then narrows it again through
// floatToHalf.
void MLMultiArray::setObjectAtIndexedSubscript(double value, std::size_t index) {
  const std::size_t offset = offsetOf(index);
  if (dataType_ == MLMultiArrayDataType::Float16)
    static_cast<std::uint16_t*>(data_)[offset] = detail::floatToHalf(static_cast<float>(value));
  else
    static_cast<float*>(data_)[offset] = static_cast<float>(value);
}

}  // namespace coreml
