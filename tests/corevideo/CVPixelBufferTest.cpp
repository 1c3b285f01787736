/*
 * Tests pixel buffer creation. Each kind of bad argument must yield its own status and leave the
 * out pointer null. A successful buffer has zeroed rows, a row stride that is a multiple of 64,
 * and a base address that is non-null only while locked. The file also pins the format constants
 * to their numeric values, and checks that a status injected for testing overrides the outcome
 * until it is reset to success.
 */
#include "corevideo/CVPixelBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace corevideo {
namespace {

TEST(CVPixelBufferCreate, GivesStatusPerFault) {
  const foundation::Dictionary good = {{kCVPixelBufferCGImageCompatibilityKey, false},
                                       {kCVPixelBufferWidthKey, std::int64_t(8)}};
  // The compatibility key expects a boolean, so an integer 1 is refused as an attribute of the
  // wrong kind.
  const foundation::Dictionary wrongKind = {{kCVPixelBufferCGImageCompatibilityKey, 1}};
  // 48 is not a power of two, so this row alignment is refused.
  const foundation::Dictionary oddAlignment = {{kCVPixelBufferBytesPerRowAlignmentKey, 48}};
  struct Case {
    const char* name;
    std::size_t width, height;
    OSType format;
    const foundation::Dictionary* attributes;
    CVReturn expected;
  } cases[] = {
      {"valid BGRA", 8, 4, kCVPixelFormatType_32BGRA, &good, kCVReturnSuccess},
      {"valid float heat map", 68, 68, kCVPixelFormatType_OneComponent32Float, nullptr,
       kCVReturnSuccess},
      {"zero width", 0, 4, kCVPixelFormatType_32BGRA, &good, kCVReturnInvalidArgument},
      {"zero height", 8, 0, kCVPixelFormatType_32BGRA, nullptr, kCVReturnInvalidArgument},
      {"unknown format", 8, 4, fourCharCode("abcd"), nullptr, kCVReturnInvalidPixelFormat},
      {"too wide", kCVPixelBufferMaxDimension + 1, 4, kCVPixelFormatType_OneComponent8, nullptr,
       kCVReturnInvalidSize},
      {"boolean given as integer", 8, 4, kCVPixelFormatType_32BGRA, &wrongKind,
       kCVReturnInvalidPixelBufferAttributes},
      {"alignment not a power of two", 8, 4, kCVPixelFormatType_32BGRA, &oddAlignment,
       kCVReturnInvalidPixelBufferAttributes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The out pointer starts out holding a buffer, so a failing call is seen to null it rather
    // than leave it unchanged.
    CVPixelBufferRef buffer = std::make_shared<CVPixelBuffer>(1, 1, kCVPixelFormatType_32BGRA, 64);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, c.width, c.height, c.format, c.attributes, &buffer),
              c.expected);
    EXPECT_EQ(buffer != nullptr, c.expected == kCVReturnSuccess);
  }
}

TEST(CVPixelBufferCreate, RefusesAnAllocatorAndAMissingOut) {
  CVPixelBufferRef buffer;
  // Any non-null allocator is refused. Only null, the default allocator, is accepted.
  int allocator = 0;
  EXPECT_EQ(CVPixelBufferCreate(&allocator, 4, 4, kCVPixelFormatType_32BGRA, nullptr, &buffer),
            kCVReturnInvalidArgument);
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 4, 4, kCVPixelFormatType_32BGRA, nullptr, nullptr),
            kCVReturnInvalidArgument);
}

TEST(CVPixelBuffer, RowsAreAlignedZeroedAndReachableOnlyWhileLocked) {
  CVPixelBufferRef buffer;
  // 1279 pixels at 4 bytes each is 5116 bytes, which is not a multiple of 64, so each row must be
  // padded to at least 5120 bytes.
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 1279, 3, kCVPixelFormatType_32BGRA, nullptr, &buffer),
            kCVReturnSuccess);
  EXPECT_EQ(buffer->width(), 1279u);
  EXPECT_EQ(buffer->pixelFormatType(), 1111970369u);
  EXPECT_EQ(buffer->bytesPerRow() % 64, 0u);
  EXPECT_GE(buffer->bytesPerRow(), 1279u * 4);
  EXPECT_EQ(buffer->baseAddress(), nullptr);
  {
    // The lock is scoped, and its destructor unlocks. Afterwards the base address is null again,
    // and a further unlock reports an invalid argument.
    CVPixelBufferLock lock(*buffer, kCVPixelBufferLock_ReadOnly);
    ASSERT_NE(buffer->baseAddress(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->baseAddress()) % 64, 0u);
    // Only the 1279 * 4 pixel bytes of each row are checked for zeros. The row padding is not
    // checked.
    for (std::size_t y = 0; y < 3; ++y)
      for (std::size_t i = 0; i < 1279 * 4; ++i) ASSERT_EQ(lock.row<std::uint8_t>(y)[i], 0);
  }
  EXPECT_EQ(buffer->baseAddress(), nullptr);
  EXPECT_EQ(buffer->unlockBaseAddress(0), kCVReturnInvalidArgument);  // not locked
}

TEST(CVPixelBuffer, FourCharCodesAreThePlatformNumbers) {
  EXPECT_EQ(kCVPixelFormatType_32BGRA, 1111970369u);
  EXPECT_EQ(kCVPixelFormatType_OneComponent8, 1278226488u);
  EXPECT_EQ(kCVPixelFormatType_128RGBAFloat, 1380410945u);
}

TEST(CVPixelBufferCreate, InjectedStatusWinsUntilReset) {
  // The injected status is process-wide, so the test resets it to success before ending; otherwise
  // later creations would keep failing.
  setCreateStatusForTesting(kCVReturnPixelBufferNotMetalCompatible);
  CVPixelBufferRef buffer;
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 4, 4, kCVPixelFormatType_32BGRA, nullptr, &buffer),
            kCVReturnPixelBufferNotMetalCompatible);
  EXPECT_EQ(buffer, nullptr);
  setCreateStatusForTesting(kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 4, 4, kCVPixelFormatType_32BGRA, nullptr, &buffer),
            kCVReturnSuccess);
}

}  // namespace
}  // namespace corevideo
