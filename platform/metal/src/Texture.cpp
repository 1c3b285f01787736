#include "metal/Texture.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "TextureMemory.h"
#include "iosurface/IOSurface.h"
#include "metal/Device.h"
#include "metal/PixelFormat.h"

namespace metal {

namespace detail {

namespace {
constexpr std::size_t kAlignment = 64;
// From this size on, blocks are mapped rather than taken from the heap.
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
}  // namespace

std::uint8_t* allocateTextureMemory(std::size_t size) {
  if (size >= kMappedFrom) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    madvise(block, size, MADV_HUGEPAGE);  // advice only: without it, normal pages
    return static_cast<std::uint8_t*>(block);
  }
  const std::size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
  void* block = std::aligned_alloc(kAlignment, rounded);
  if (block) std::memset(block, 0, rounded);
  return static_cast<std::uint8_t*>(block);
}

void releaseTextureMemory(std::uint8_t* data, std::size_t size) {
  if (!data) return;
  if (size >= kMappedFrom) {
    munmap(data, size);
  } else {
    std::free(data);
  }
}

}  // namespace detail

TextureDescriptor TextureDescriptor::texture2DDescriptor(PixelFormat format, std::size_t width,
                                                         std::size_t height, bool mipmapped) {
  TextureDescriptor descriptor;
  descriptor.pixelFormat = format;
  descriptor.width = width;
  descriptor.height = height;
  if (mipmapped) {
    std::size_t levels = 1;
    for (std::size_t size = width > height ? width : height; size > 1; size /= 2) ++levels;
    descriptor.mipmapLevelCount = levels;
  }
  return descriptor;
}

Texture::Texture(std::shared_ptr<Device> device, const TextureDescriptor& descriptor,
                 std::size_t bytesPerRow, std::uint8_t* data, bool ownsData,
                 std::shared_ptr<iosurface::IOSurface> surface)
    : device_(std::move(device)),
      pixelFormat_(descriptor.pixelFormat),
      width_(descriptor.width),
      height_(descriptor.height),
      mipmapLevelCount_(descriptor.mipmapLevelCount),
      usage_(descriptor.usage),
      storageMode_(descriptor.storageMode),
      bytesPerRow_(bytesPerRow),
      data_(data),
      ownsData_(ownsData),
      surface_(std::move(surface)) {}

Texture::~Texture() {
  if (ownsData_) detail::releaseTextureMemory(data_, bytesPerRow_ * height_);
}

bool Texture::containsRegion(const MTLRegion& region, std::size_t mipmapLevel) const {
  return mipmapLevel == 0 && region.origin.x <= width_ &&
         region.size.width <= width_ - region.origin.x && region.origin.y <= height_ &&
         region.size.height <= height_ - region.origin.y;
}

void Texture::replaceRegion(MTLRegion region, std::size_t mipmapLevel, const void* bytes,
                            std::size_t bytesPerRow) {
  if (!containsRegion(region, mipmapLevel) || !bytes) return;
  std::size_t pixel = *bytesPerPixel(pixelFormat_);
  std::size_t rowBytes = region.size.width * pixel;
  auto* in = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t row = 0; row < region.size.height; ++row) {
    std::memcpy(data_ + (region.origin.y + row) * bytesPerRow_ + region.origin.x * pixel,
                in + row * bytesPerRow, rowBytes);
  }
}

void Texture::getBytes(void* bytes, std::size_t bytesPerRow, MTLRegion region,
                       std::size_t mipmapLevel) const {
  if (!containsRegion(region, mipmapLevel) || !bytes) return;
  std::size_t pixel = *bytesPerPixel(pixelFormat_);
  std::size_t rowBytes = region.size.width * pixel;
  auto* out = static_cast<std::uint8_t*>(bytes);
  for (std::size_t row = 0; row < region.size.height; ++row) {
    std::memcpy(out + row * bytesPerRow,
                data_ + (region.origin.y + row) * bytesPerRow_ + region.origin.x * pixel, rowBytes);
  }
}

}  // namespace metal
