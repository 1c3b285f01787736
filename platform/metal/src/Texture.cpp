#include "metal/Texture.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "TextureMemory.h"
#include "iosurface/IOSurface.h"
#include "metal/Device.h"
#include "metal/PixelFormat.h"
#include "metal/WorkerPool.h"

namespace metal {

namespace detail {

namespace {
constexpr std::size_t kAlignment = 64;
// From this size on, blocks are mapped rather than taken from the heap.
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
// Mapped blocks kept for reuse, at most this many bytes in all.
constexpr std::size_t kKeptBytes = std::size_t{256} << 20;
// Reused blocks are cleared by the pool in pieces of this size.
constexpr std::size_t kClearPiece = std::size_t{1} << 20;
// Fresh mappings are made present by the pool in pieces of this size (a few huge pages).
constexpr std::size_t kPopulatePiece = std::size_t{8} << 20;

// Mapped blocks given back and kept mapped for the next texture of the same size: GPU passes
// make and drop frame-sized textures back to back, and a fresh mapping costs a page fault and
// a page clear for every page on its first write. A kept block is cleared again by the pool's
// workers before it is handed out.
class KeptBlocks {
 public:
  static KeptBlocks& shared() {
    static KeptBlocks* kept = new KeptBlocks;  // never destroyed: textures may outlive statics
    return *kept;
  }

  // A kept block of exactly `size` bytes, or null.
  std::uint8_t* take(std::size_t size) {
    std::lock_guard guard(mutex_);
    auto it = std::find_if(blocks_.begin(), blocks_.end(),
                           [&](const auto& block) { return block.first == size; });
    if (it == blocks_.end()) return nullptr;
    std::uint8_t* data = it->second;
    blocks_.erase(it);
    bytes_ -= size;
    return data;
  }

  // Keeps the block when there is room; false when the caller must unmap it.
  bool keep(std::uint8_t* data, std::size_t size) {
    std::lock_guard guard(mutex_);
    if (bytes_ + size > kKeptBytes) return false;
    blocks_.emplace_back(size, data);
    bytes_ += size;
    return true;
  }

  // Unmaps every kept block, outside the lock.
  void releaseAll() {
    std::vector<std::pair<std::size_t, std::uint8_t*>> released;
    {
      std::lock_guard guard(mutex_);
      released.swap(blocks_);
      bytes_ = 0;
    }
    for (const auto& [size, data] : released) munmap(data, size);
  }

  std::size_t bytes() {
    std::lock_guard guard(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;  // guards blocks_ and bytes_; a leaf lock, never held while unmapping
  std::vector<std::pair<std::size_t, std::uint8_t*>> blocks_;
  std::size_t bytes_ = 0;
};

}  // namespace

std::uint8_t* allocateTextureMemory(std::size_t size) {
  if (size >= kMappedFrom) {
    if (std::uint8_t* kept = KeptBlocks::shared().take(size)) {
      WorkerPool::shared().parallelFor((size + kClearPiece - 1) / kClearPiece, [&](std::size_t i) {
        const std::size_t offset = i * kClearPiece;
        std::memset(kept + offset, 0, std::min(kClearPiece, size - offset));
      });
      return kept;
    }
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    madvise(block, size, MADV_HUGEPAGE);  // advice only: without it, normal pages
    // The pages are made present here, by the pool in pieces, rather than on the first write of
    // a pass: a pass that walks the texture by columns would fault the whole of it in within its
    // first few items, one long step of the work. Advice only: without it, pages come on first
    // write.
    auto* data = static_cast<std::uint8_t*>(block);
    WorkerPool::shared().parallelFor(
        (size + kPopulatePiece - 1) / kPopulatePiece, [&](std::size_t i) {
          const std::size_t offset = i * kPopulatePiece;
          madvise(data + offset, std::min(kPopulatePiece, size - offset), MADV_POPULATE_WRITE);
        });
    return data;
  }
  const std::size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
  void* block = std::aligned_alloc(kAlignment, rounded);
  if (block) std::memset(block, 0, rounded);
  return static_cast<std::uint8_t*>(block);
}

void releaseTextureMemory(std::uint8_t* data, std::size_t size) {
  if (!data) return;
  if (size >= kMappedFrom) {
    if (!KeptBlocks::shared().keep(data, size)) munmap(data, size);
  } else {
    std::free(data);
  }
}

}  // namespace detail

std::size_t keptTextureMemory() { return detail::KeptBlocks::shared().bytes(); }

void releaseKeptTextureMemory() { detail::KeptBlocks::shared().releaseAll(); }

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
