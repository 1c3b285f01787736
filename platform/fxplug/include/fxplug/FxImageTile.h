#pragma once

#include <cstdint>

#include "fxplug/FxTypes.h"

namespace fxplug {

// One tile of an image that the host hands to a render or rectangle call: where the tile lies
// in the image, the whole image's bounds and the GPU that holds it.
class FxImageTile {
 public:
  FxRect imagePixelBounds;
  FxRect tilePixelBounds;
  std::uint64_t deviceRegistryID = 0;
};

}  // namespace fxplug
