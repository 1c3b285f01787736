/*
 * Tests MLMultiArray: new arrays are zero-filled with row-major strides, and shapes with no
 * elements or too many are refused. Float16 values survive the trip through doubles. Arrays over
 * borrowed memory address elements by their strides and call the deleter exactly once when
 * destroyed.
 */
#include "coreml/MLMultiArray.h"

#include <gtest/gtest.h>

#include "coreml/MLModelError.h"

namespace coreml {
namespace {

TEST(MLMultiArray, NewArrayIsZeroFilledWithRowMajorStrides) {
  auto array = MLMultiArray::initWithShape({2, 3, 4}, MLMultiArrayDataType::Float32);
  ASSERT_TRUE(array);
  const MLMultiArray& a = **array;
  EXPECT_EQ(a.shape(), (std::vector<std::int64_t>{2, 3, 4}));
  // Row-major strides for {2, 3, 4} are {3 * 4, 4, 1}.
  EXPECT_EQ(a.strides(), (std::vector<std::int64_t>{12, 4, 1}));
  EXPECT_EQ(a.count(), 24u);
  EXPECT_TRUE(a.isContiguous());
  for (std::size_t i = 0; i < a.count(); ++i) EXPECT_EQ(a.objectAtIndexedSubscript(i), 0.0);
}

TEST(MLMultiArray, RefusesShapesWithoutElementsOrTooLarge) {
  const std::vector<std::vector<std::int64_t>> shapes = {
      {}, {0}, {3, 0, 2}, {-1, 4}, {1LL << 40, 1LL << 40}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.size());
    auto array = MLMultiArray::initWithShape(shape, MLMultiArrayDataType::Float16);
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().domain, MLModelErrorDomain);
    EXPECT_EQ(array.error().code, std::int64_t(MLModelError::Parameters));
  }
}

TEST(MLMultiArray, Float16ValuesRoundTripThroughDoubles) {
  auto array = MLMultiArray::initWithShape({4}, MLMultiArrayDataType::Float16);
  ASSERT_TRUE(array);
  // Each value is exactly representable in float16, 65504 being its largest finite value, so the
  // round trip must be exact.
  const double values[] = {1.5, -2.25, 65504.0, 0.0999755859375};
  for (std::size_t i = 0; i < 4; ++i) (*array)->setObjectAtIndexedSubscript(values[i], i);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*array)->objectAtIndexedSubscript(i), values[i]);
  EXPECT_EQ(static_cast<std::uint16_t*>((*array)->dataPointer())[0], 0x3E00);  // 1.5
}

TEST(MLMultiArray, BorrowedMemoryFollowsStridesAndIsReleasedOnce) {
  // A 2x3 view of every other column of a 2x6 block.
  auto* block = new float[12];
  for (int i = 0; i < 12; ++i) block[i] = float(i);
  int released = 0;
  {
    // With strides {6, 2}, element (r, c) sits at offset 6r + 2c. Flat index 5 is (1, 2), which is
    // offset 10.
    auto array = MLMultiArray::initWithDataPointer(block, {2, 3}, MLMultiArrayDataType::Float32,
                                                   {6, 2}, [&](void* p) {
                                                     // Counts calls so the test can show the deleter runs
                                                     // once, and only after the array is gone.
                                                     ++released;
                                                     delete[] static_cast<float*>(p);
                                                   });
    ASSERT_TRUE(array);
    EXPECT_FALSE((*array)->isContiguous());
    const double expected[] = {0, 2, 4, 6, 8, 10};
    for (std::size_t i = 0; i < 6; ++i)
      EXPECT_EQ((*array)->objectAtIndexedSubscript(i), expected[i]);
    (*array)->setObjectAtIndexedSubscript(-1, 5);
    EXPECT_EQ(block[10], -1.0f);
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
}

TEST(MLMultiArray, RefusesBorrowedMemoryItCannotAddress) {
  float data[4] = {};
  // Refused: a null pointer, strides whose count differs from the rank, and a zero stride.
  EXPECT_FALSE(
      MLMultiArray::initWithDataPointer(nullptr, {4}, MLMultiArrayDataType::Float32, {1}, nullptr));
  EXPECT_FALSE(
      MLMultiArray::initWithDataPointer(data, {2, 2}, MLMultiArrayDataType::Float32, {1}, nullptr));
  EXPECT_FALSE(MLMultiArray::initWithDataPointer(data, {2, 2}, MLMultiArrayDataType::Float32,
                                                 {2, 0}, nullptr));
}

TEST(MLMultiArray, SizeOneDimensionsDoNotBreakContiguity) {
  float data[6] = {};
  // Strides of dimensions of size one are never used to step, so only the stride of 1 for the 6
  // counts and the view is contiguous.
  auto array = MLMultiArray::initWithDataPointer(data, {1, 6, 1}, MLMultiArrayDataType::Float32,
                                                 {99, 1, 7}, nullptr);
  ASSERT_TRUE(array);
  EXPECT_TRUE((*array)->isContiguous());
}

}  // namespace
}  // namespace coreml
