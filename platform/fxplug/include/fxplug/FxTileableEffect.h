#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "fxplug/FxHostAPIs.h"
#include "fxplug/FxImageTile.h"
#include "fxplug/FxTypes.h"

namespace fxplug {

// The plug-in state as the host holds it: absent, or the bytes the plug-in gave.
using PluginStateData = std::optional<foundation::Data>;

// What a tileable effect offers the host. The principal calls these by name on behalf of the
// host, possibly from several threads at once. Each returns true for success; on failure it
// returns false and stores an error through `error` when one is given.
class FxTileableEffect {
 public:
  virtual ~FxTileableEffect() = default;

  virtual bool addParametersWithError(foundation::Error* error) = 0;
  virtual bool properties(foundation::Dictionary* properties, foundation::Error* error) = 0;
  virtual bool pluginState(foundation::Data* pluginState, CMTime renderTime, FxQuality quality,
                           foundation::Error* error) = 0;
  virtual bool destinationImageRect(FxRect* destinationImageRect,
                                    const std::vector<FxImageTile>& sourceImages,
                                    const FxImageTile& destinationImage,
                                    const PluginStateData& pluginState, CMTime renderTime,
                                    foundation::Error* error) = 0;
  virtual bool sourceTileRect(FxRect* sourceTileRect, std::uint32_t sourceImageIndex,
                              const std::vector<FxImageTile>& sourceImages,
                              const FxRect& destinationTileRect,
                              const FxImageTile& destinationImage,
                              const PluginStateData& pluginState, CMTime renderTime,
                              foundation::Error* error) = 0;
  virtual bool renderDestinationImage(const FxImageTile& destinationImage,
                                      const std::vector<FxImageTile>& sourceImages,
                                      const PluginStateData& pluginState, CMTime renderTime,
                                      foundation::Error* error) = 0;

  // Performs the action that a push button registered by name. False for an unknown name.
  virtual bool performAction(std::string_view /*selector*/) { return false; }

  // The service has served no request for about a second: lets go of memory kept for the next
  // frames. Called from the service's own thread, possibly while the host's calls run again.
  virtual void serviceDidBecomeIdle() {}
};

// Factory for a plug-in class: makes an instance with the host's API manager (which may be
// null). The manager is shared with the principal that serves the instance's host.
using PlugInFactory =
    std::function<std::unique_ptr<FxTileableEffect>(std::shared_ptr<PROAPIAccessing> apiManager)>;

// The process's table of plug-in classes by name, which the principal consults for the class
// named in the bundle's plug-in list. Classes register themselves at load time.
void registerPlugInClass(std::string name, PlugInFactory factory);
const PlugInFactory* plugInClassNamed(std::string_view name);

// Registers a class at static-initialisation time: `static PlugInClassRegistration r{"X", f};`.
struct PlugInClassRegistration {
  PlugInClassRegistration(std::string name, PlugInFactory factory) {
    registerPlugInClass(std::move(name), std::move(factory));
  }
};

}  // namespace fxplug
