#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "metal/Types.h"

namespace iosurface {
class IOSurface;
}

namespace metal {

class Device;

// What a texture is made from (MTLTextureDescriptor). Plain value.
struct TextureDescriptor {
  TextureType textureType = TextureType::Type2D;
  PixelFormat pixelFormat = PixelFormat::RGBA8Unorm;
  std::size_t width = 1;
  std::size_t height = 1;
  std::size_t mipmapLevelCount = 1;
  TextureUsage usage = TextureUsage::ShaderRead;
  StorageMode storageMode = StorageMode::Shared;

  // texture2DDescriptorWithPixelFormat:width:height:mipmapped: (usage shader read, storage
  // shared; mipmapped gives the full level count, though only level 0 is ever used here).
  static TextureDescriptor texture2DDescriptor(PixelFormat format, std::size_t width,
                                               std::size_t height, bool mipmapped);
};

// A two-dimensional image in CPU memory: rows top to bottom, `bytesPerRow` apart. Either owns
// its pixels or views an IOSurface's (keeping the surface alive). Properties are fixed at
// creation; pixel access is unsynchronised, ordered by command buffers as on a GPU.
class Texture {
 public:
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  TextureType textureType() const { return TextureType::Type2D; }
  PixelFormat pixelFormat() const { return pixelFormat_; }
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t mipmapLevelCount() const { return mipmapLevelCount_; }
  TextureUsage usage() const { return usage_; }
  StorageMode storageMode() const { return storageMode_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  // The surface this texture views; null for a texture that owns its pixels.
  const std::shared_ptr<iosurface::IOSurface>& iosurface() const { return surface_; }
  const std::shared_ptr<Device>& device() const { return device_; }

  // First byte of row 0, for shader runtimes and platform layers that work on the pixels.
  std::uint8_t* contents() const { return data_; }

  // Copies pixels in from `bytes` (rows `bytesPerRow` apart) into `region` of level 0. A
  // region outside the texture or another level does nothing.
  void replaceRegion(MTLRegion region, std::size_t mipmapLevel, const void* bytes,
                     std::size_t bytesPerRow);
  // Copies pixels of `region` of level 0 out into `bytes`.
  void getBytes(void* bytes, std::size_t bytesPerRow, MTLRegion region,
                std::size_t mipmapLevel) const;

 private:
  friend class Device;
  Texture(std::shared_ptr<Device> device, const TextureDescriptor& descriptor,
          std::size_t bytesPerRow, std::uint8_t* data, bool ownsData,
          std::shared_ptr<iosurface::IOSurface> surface);
  bool containsRegion(const MTLRegion& region, std::size_t mipmapLevel) const;

  std::shared_ptr<Device> device_;
  PixelFormat pixelFormat_;
  std::size_t width_;
  std::size_t height_;
  std::size_t mipmapLevelCount_;
  TextureUsage usage_;
  StorageMode storageMode_;
  std::size_t bytesPerRow_;
  std::uint8_t* data_;
  bool ownsData_;
  std::shared_ptr<iosurface::IOSurface> surface_;
};

// Frame-sized pixel memory that released textures left mapped for the next texture of the
// same size (process-wide, at most 256 MiB): the bytes kept now, for tests and benchmarks.
std::size_t keptTextureMemory();
// Unmaps all of it, for a process that has gone idle; textures made later map fresh memory
// until released ones are kept again. Safe from any thread, also while textures come and go.
void releaseKeptTextureMemory();

}  // namespace metal
