#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "FxMyParaameter.h"
#include "My_Keying_Vision/My_Keying_Vision.h"
#include "foundation/Error.h"
#include "foundation/Result.h"
#include "foundation/Value.h"
#include "fxplug/FxCustomParameterViewHost.h"
#include "fxplug/FxHostAPIs.h"
#include "fxplug/FxTileableEffect.h"
#include "metal/Types.h"

// The tileable keying effect as the host sees it. Made only with the host's API manager (there
// is no parameterless constructor). Its fields are set at construction and never replaced, so
// the host may call every callback from several threads at once.
class MattoraPlugIn : public fxplug::FxTileableEffect, public fxplug::FxCustomParameterViewHost_v2 {
 public:
  // initWithAPIManager: keeps the (possibly null) API manager and fills the defaults record.
  explicit MattoraPlugIn(std::shared_ptr<fxplug::PROAPIAccessing> apiManager);
  MattoraPlugIn() = delete;

  bool addParametersWithError(foundation::Error* error) override;
  bool properties(foundation::Dictionary* properties, foundation::Error* error) override;
  bool pluginState(foundation::Data* pluginState, fxplug::CMTime renderTime,
                   fxplug::FxQuality quality, foundation::Error* error) override;
  bool destinationImageRect(fxplug::FxRect* destinationImageRect,
                            const std::vector<fxplug::FxImageTile>& sourceImages,
                            const fxplug::FxImageTile& destinationImage,
                            const fxplug::PluginStateData& pluginState, fxplug::CMTime renderTime,
                            foundation::Error* error) override;
  bool sourceTileRect(fxplug::FxRect* sourceTileRect, std::uint32_t sourceImageIndex,
                      const std::vector<fxplug::FxImageTile>& sourceImages,
                      const fxplug::FxRect& destinationTileRect,
                      const fxplug::FxImageTile& destinationImage,
                      const fxplug::PluginStateData& pluginState, fxplug::CMTime renderTime,
                      foundation::Error* error) override;
  bool renderDestinationImage(const fxplug::FxImageTile& destinationImage,
                              const std::vector<fxplug::FxImageTile>& sourceImages,
                              const fxplug::PluginStateData& pluginState, fxplug::CMTime renderTime,
                              foundation::Error* error) override;
  // Frees the engine's spare mask textures; any thread, also while tiles are drawn.
  void serviceDidBecomeIdle() override;

  // The custom parameter's view: a new 200x60 LogoView for `logoview_ID`, null for any other
  // ID. Main thread; the plug-in keeps no reference to it.
  std::shared_ptr<appkit::NSView> createViewForParameterID(std::uint32_t parameterID) override;
  // Action of push button 503: starts one update check of its own and returns at once.
  void to_UpdateManagerWin();
  // Action of push button 504: openMoreAppsPage.
  void more_excellent_app();
  // Push-button actions by their registered selector; false for any other name.
  bool performAction(std::string_view selector) override;

  // The clear colour of the final draw's attachment: red 1, green 0.5, blue 0, alpha 1.
  static metal::MTLClearColor renderClearColor();

  // The defaults record: source of every parameter ID, name key and default.
  const FxMyParaameter& defaults() const { return fx_P; }

  // Error domain and codes of the failures this effect reports to the host.
  static constexpr std::string_view kErrorDomain = "com.mattora.MattoraPlugIn";
  enum ErrorCode : std::int64_t {
    kErrorAPIUnavailable = 1,
    kErrorNoSourceImage = 2,
    kErrorRenderFailed = 3,
  };

 private:
  // Registers the parameter list; false when the host serves no creation API.
  bool addParameters();
  // Opens the maker's page of further effects in the browser; nothing when the address does
  // not form a URL. Does not wait for the browser.
  static void openMoreAppsPage();
  // The properties dictionary, made afresh on each call.
  static foundation::Dictionary buildProperties();

  // Draws one destination tile: the keyed source, the refined mask, or the source unchanged
  // when there is no record or no engine result. Synchronous: the tile is complete on return.
  // Fails when the tile cannot be drawn (no queue, buffer, texture, encoder or pipeline, or an
  // unusable tile size).
  foundation::Result<void> renderDestinationTile(
      const fxplug::FxImageTile& destinationImage,
      const std::vector<fxplug::FxImageTile>& sourceImages,
      const fxplug::PluginStateData& pluginState);

  const std::shared_ptr<fxplug::PROAPIAccessing> _apiManager;
  // This instance's keying engine, made with the instance and never shared or replaced.
  const std::unique_ptr<My_Keying_Vision> myK_Obj;
  const FxMyParaameter fx_P;
};
