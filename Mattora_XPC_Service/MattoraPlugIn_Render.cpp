#include "MattoraPlugIn.h"

bool MattoraPlugIn::renderDestinationImage(const fxplug::FxImageTile&,
                                           const std::vector<fxplug::FxImageTile>&,
                                           const fxplug::PluginStateData&, fxplug::CMTime,
                                           foundation::Error* error) {
  // Tiles cannot be drawn until the GPU path is built into this service.
  foundation::storeError(error, {std::string(kErrorDomain), kErrorRenderFailed,
                                 "This build of the effect cannot render tiles."});
  return false;
}
