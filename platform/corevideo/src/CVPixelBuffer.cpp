/*
 * Implements creating and locking pixel buffers. CVPixelBufferCreate checks, in order: an injected
 * test status, the out pointer and allocator, the size, the format, the maximum dimension, and
 * then the attributes, which may raise the row alignment. It then pads each row to that alignment
 * and builds a shared buffer whose zeroed storage starts on a 64-byte boundary. Locking is a
 * counter, and baseAddress hands out the pixels only while the counter is positive.
 */
#include "corevideo/CVPixelBuffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace corevideo {

namespace {

constexpr std::size_t kDefaultRowAlignment = 64;

// Read at the start of every CVPixelBufferCreate; kCVReturnSuccess means no injected failure.
std::atomic<CVReturn> gInjectedStatus{kCVReturnSuccess};

// v & (v - 1) clears the lowest set bit, so the result is zero only for a single bit. 64 passes;
// 48 leaves 32 and fails.
bool isPowerOfTwo(std::int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Checks the kinds of the attributes the layer knows; unknown keys are ignored, as the
// platform ignores keys it does not use.
bool attributesValid(const foundation::Dictionary& attributes, std::size_t* rowAlignment) {
  for (const char* key :
       {kCVPixelBufferCGImageCompatibilityKey, kCVPixelBufferCGBitmapContextCompatibilityKey,
        kCVPixelBufferMetalCompatibilityKey, kCVPixelBufferOpenGLCompatibilityKey}) {
    auto it = attributes.find(key);
    if (it != attributes.end() && !it->second.is<bool>()) return false;
  }
  for (const char* key : {kCVPixelBufferWidthKey, kCVPixelBufferHeightKey}) {
    auto it = attributes.find(key);
    if (it != attributes.end() && !it->second.is<std::int64_t>()) return false;
  }
  if (auto it = attributes.find(kCVPixelBufferIOSurfacePropertiesKey);
      it != attributes.end() && !it->second.is<foundation::Dictionary>())
    return false;
  // Any power of two from 1 to 4096 is accepted, but rows never drop below 64-byte alignment. A
  // request of 16 gives 64; a request of 256 gives 256.
  if (auto it = attributes.find(kCVPixelBufferBytesPerRowAlignmentKey); it != attributes.end()) {
    const std::int64_t* alignment = it->second.get<std::int64_t>();
    if (!alignment || !isPowerOfTwo(*alignment) || *alignment > 4096) return false;
    *rowAlignment = std::max<std::size_t>(kDefaultRowAlignment, std::size_t(*alignment));
  }
  return true;
}

}  // namespace

std::size_t bytesPerPixel(OSType pixelFormat) {
  switch (pixelFormat) {
    case kCVPixelFormatType_32BGRA:
      return 4;
    case kCVPixelFormatType_OneComponent8:
      return 1;
    case kCVPixelFormatType_OneComponent16Half:
      return 2;
    case kCVPixelFormatType_OneComponent32Float:
      return 4;
    case kCVPixelFormatType_64RGBAHalf:
      return 8;
    case kCVPixelFormatType_128RGBAFloat:
      return 16;
    default:
      return 0;
  }
}

CVPixelBuffer::CVPixelBuffer(std::size_t width, std::size_t height, OSType format,
                             std::size_t bytesPerRow)
    : width_(width), height_(height), pixelFormat_(format), bytesPerRow_(bytesPerRow) {
  // Over-allocate so that row 0 starts on a 64-byte boundary; value-initialised to zero.
  storage_.reset(new std::byte[bytesPerRow_ * height_ + kDefaultRowAlignment]());
  auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
  // Advances to the next multiple of 64; the outer modulo makes an already aligned address advance
  // by 0. An address 40 past a boundary advances by 24.
  data_ = storage_.get() +
          ((kDefaultRowAlignment - address % kDefaultRowAlignment) % kDefaultRowAlignment);
}

CVPixelBuffer::~CVPixelBuffer() = default;

// The flags are ignored; each call adds one lock.
CVReturn CVPixelBuffer::lockBaseAddress(CVOptionFlags) {
  lockCount_.fetch_add(1, std::memory_order_acq_rel);
  return kCVReturnSuccess;
}

CVReturn CVPixelBuffer::unlockBaseAddress(CVOptionFlags) {
  // An unlock without a matching lock is undone and reported as kCVReturnInvalidArgument, so the
  // count does not stay negative.
  int previous = lockCount_.fetch_sub(1, std::memory_order_acq_rel);
  if (previous <= 0) {
    lockCount_.fetch_add(1, std::memory_order_acq_rel);
    return kCVReturnInvalidArgument;
  }
  return kCVReturnSuccess;
}

void* CVPixelBuffer::baseAddress() const {
  // Null while unlocked, even though the storage stays allocated.
  return lockCount_.load(std::memory_order_acquire) > 0 ? data_ : nullptr;
}

CVReturn CVPixelBufferCreate(const void* allocator, std::size_t width, std::size_t height,
                             OSType pixelFormatType, const foundation::Dictionary* attributes,
                             CVPixelBufferRef* pixelBufferOut) {
  // The injected status wins before any argument is checked; the out pointer is cleared when one
  // is given.
  if (const CVReturn injected = gInjectedStatus.load(); injected != kCVReturnSuccess) {
    if (pixelBufferOut) *pixelBufferOut = nullptr;
    return injected;
  }
  // The out pointer is cleared only once it is known to be non-null. Every later failure therefore
  // leaves it null.
  if (!pixelBufferOut || allocator) return kCVReturnInvalidArgument;
  *pixelBufferOut = nullptr;
  if (width == 0 || height == 0) return kCVReturnInvalidArgument;
  const std::size_t pixelBytes = bytesPerPixel(pixelFormatType);
  if (pixelBytes == 0) return kCVReturnInvalidPixelFormat;
  if (width > kCVPixelBufferMaxDimension || height > kCVPixelBufferMaxDimension)
    return kCVReturnInvalidSize;
  std::size_t alignment = kDefaultRowAlignment;
  if (attributes && !attributesValid(*attributes, &alignment))
    return kCVReturnInvalidPixelBufferAttributes;
  // Rounds each row up to the alignment. A BGRA width of 10 needs 40 bytes and gets 64; a width of
  // 17 needs 68 and gets 128.
  const std::size_t bytesPerRow = (width * pixelBytes + alignment - 1) / alignment * alignment;
  // A failed allocation, whether in new[] or make_shared, surfaces as std::bad_alloc.
  try {
    *pixelBufferOut = std::make_shared<CVPixelBuffer>(width, height, pixelFormatType, bytesPerRow);
  } catch (const std::bad_alloc&) {
    return kCVReturnAllocationFailed;
  }
  return kCVReturnSuccess;
}

// Takes effect for every create call that starts after the store, on any thread.
void setCreateStatusForTesting(CVReturn status) { gInjectedStatus.store(status); }

}  // namespace corevideo
