#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/Value.h"

namespace corevideo {

using OSType = std::uint32_t;
using CVReturn = std::int32_t;
using CVOptionFlags = std::uint64_t;

constexpr OSType fourCharCode(const char (&code)[5]) {
  return (OSType(std::uint8_t(code[0])) << 24) | (OSType(std::uint8_t(code[1])) << 16) |
         (OSType(std::uint8_t(code[2])) << 8) | OSType(std::uint8_t(code[3]));
}

// Pixel formats the system uses; one component formats read as grey.
inline constexpr OSType kCVPixelFormatType_32BGRA = fourCharCode("BGRA");              // 1111970369
inline constexpr OSType kCVPixelFormatType_OneComponent8 = fourCharCode("L008");       // 1278226488
inline constexpr OSType kCVPixelFormatType_OneComponent16Half = fourCharCode("L00h");  // 1278226536
inline constexpr OSType kCVPixelFormatType_OneComponent32Float =
    fourCharCode("L00f");                                                        // 1278226534
inline constexpr OSType kCVPixelFormatType_64RGBAHalf = fourCharCode("RGhA");    // 1380411457
inline constexpr OSType kCVPixelFormatType_128RGBAFloat = fourCharCode("RGfA");  // 1380410945

// The platform's status codes.
inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnError = -6660;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnAllocationFailed = -6662;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
inline constexpr CVReturn kCVReturnInvalidSize = -6681;
inline constexpr CVReturn kCVReturnInvalidPixelBufferAttributes = -6682;
inline constexpr CVReturn kCVReturnPixelBufferNotOpenGLCompatible = -6683;
inline constexpr CVReturn kCVReturnPixelBufferNotMetalCompatible = -6684;

// Attribute keys of CVPixelBufferCreate. Booleans must be booleans and sizes integers, else
// creation fails with kCVReturnInvalidPixelBufferAttributes.
inline constexpr const char* kCVPixelBufferCGImageCompatibilityKey = "CGImageCompatibility";
inline constexpr const char* kCVPixelBufferCGBitmapContextCompatibilityKey =
    "CGBitmapContextCompatibility";
inline constexpr const char* kCVPixelBufferWidthKey = "Width";
inline constexpr const char* kCVPixelBufferHeightKey = "Height";
inline constexpr const char* kCVPixelBufferBytesPerRowAlignmentKey = "BytesPerRowAlignment";
inline constexpr const char* kCVPixelBufferMetalCompatibilityKey = "MetalCompatibility";
inline constexpr const char* kCVPixelBufferOpenGLCompatibilityKey = "OpenGLCompatibility";
inline constexpr const char* kCVPixelBufferIOSurfacePropertiesKey = "IOSurfaceProperties";

inline constexpr CVOptionFlags kCVPixelBufferLock_ReadOnly = 1;

// Largest width or height a buffer may have.
inline constexpr std::size_t kCVPixelBufferMaxDimension = 32768;

// Bytes per pixel of a supported format, 0 for an unknown one.
std::size_t bytesPerPixel(OSType pixelFormat);

// A block of pixel memory in one format, rows 64-byte aligned, row 0 first. Reference counted
// through CVPixelBufferRef like the platform's buffers. Fixed size and format; the pixels may
// be read and written from any thread while the base address is locked; the caller
// serialises writers.
class CVPixelBuffer {
 public:
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  OSType pixelFormatType() const { return pixelFormat_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  std::size_t dataSize() const { return bytesPerRow_ * height_; }

  // Locks nest; every lock needs one unlock with the same flags.
  CVReturn lockBaseAddress(CVOptionFlags flags);
  CVReturn unlockBaseAddress(CVOptionFlags flags);
  // The first byte of row 0 while the buffer is locked, null while it is not.
  void* baseAddress() const;

  CVPixelBuffer(std::size_t width, std::size_t height, OSType format, std::size_t bytesPerRow);
  ~CVPixelBuffer();
  CVPixelBuffer(const CVPixelBuffer&) = delete;
  CVPixelBuffer& operator=(const CVPixelBuffer&) = delete;

 private:
  std::size_t width_, height_;
  OSType pixelFormat_;
  std::size_t bytesPerRow_;
  std::unique_ptr<std::byte[]> storage_;
  std::byte* data_;
  std::atomic<int> lockCount_{0};
};

using CVPixelBufferRef = std::shared_ptr<CVPixelBuffer>;

// Makes a zero-filled buffer. `allocator` must be null (the default allocator); `attributes`
// may be null. Width and height are the arguments' (attribute sizes do not override them).
// Statuses: kCVReturnInvalidArgument (null out, width or height 0, an allocator),
// kCVReturnInvalidPixelFormat (unknown format), kCVReturnInvalidSize (a side over
// kCVPixelBufferMaxDimension), kCVReturnInvalidPixelBufferAttributes (an attribute of the
// wrong kind, an alignment that is not a power of two), kCVReturnAllocationFailed.
[[nodiscard]] CVReturn CVPixelBufferCreate(const void* allocator, std::size_t width,
                                           std::size_t height, OSType pixelFormatType,
                                           const foundation::Dictionary* attributes,
                                           CVPixelBufferRef* pixelBufferOut);

// Platform test hook: makes every CVPixelBufferCreate from now on fail with `status` before
// it looks at its arguments; kCVReturnSuccess restores normal creation. Safe from any thread.
void setCreateStatusForTesting(CVReturn status);

// RAII lock of a buffer's base address for one scope.
class CVPixelBufferLock {
 public:
  CVPixelBufferLock(CVPixelBuffer& buffer, CVOptionFlags flags) : buffer_(buffer), flags_(flags) {
    buffer_.lockBaseAddress(flags_);
  }
  ~CVPixelBufferLock() { buffer_.unlockBaseAddress(flags_); }
  CVPixelBufferLock(const CVPixelBufferLock&) = delete;
  CVPixelBufferLock& operator=(const CVPixelBufferLock&) = delete;
  template <class T = std::byte>
  T* row(std::size_t y) const {
    return reinterpret_cast<T*>(static_cast<std::byte*>(buffer_.baseAddress()) +
                                y * buffer_.bytesPerRow());
  }

 private:
  CVPixelBuffer& buffer_;
  CVOptionFlags flags_;
};

}  // namespace corevideo
