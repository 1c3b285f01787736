#pragma once

#include <cstdint>
#include <memory>

#include "fxplug/FxTypes.h"
#include "iosurface/IOSurface.h"
#include "metal/Device.h"
#include "metal/Texture.h"

namespace fxplug {

// One tile of an image that the host hands to a render or rectangle call: where the tile lies
// in the image, the whole image's bounds and the GPU that holds it.
class FxImageTile {
 public:
  FxRect imagePixelBounds;
  FxRect tilePixelBounds;
  std::uint64_t deviceRegistryID = 0;
  // The shared surface that holds the tile's pixels; null when the host gave none (the
  // initialiser keeps brace initialisations that stop before it warning-free).
  std::shared_ptr<iosurface::IOSurface> ioSurface = nullptr;

  // A texture over the tile's surface on `device` (metalTextureForDevice:); null without a
  // device or a surface, for a device other than the tile's GPU, or for a surface format no
  // texture can have.
  std::shared_ptr<metal::Texture> metalTextureForDevice(
      const std::shared_ptr<metal::Device>& device) const {
    if (!device || !ioSurface || device->registryID() != deviceRegistryID) return nullptr;
    return device->newTextureWithIOSurface(ioSurface);
  }
};

}  // namespace fxplug
