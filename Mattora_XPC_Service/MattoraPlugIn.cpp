/*
 * Sets up the keying effect for the host: it registers the class under its name with a factory,
 * declares the parameters and properties, captures parameter values as plug-in state and maps tile
 * rectangles. Each instance keeps the host's API manager, its own keying engine and a defaults
 * record. addParameters builds every control from that record's IDs, name keys and defaults, and
 * pluginState reads the same IDs back at render time into the 288-byte image that the render
 * decodes. Output covers the first source image's pixel bounds, and each source tile equals its
 * destination tile, so the render draws one to one.
 */
#include "MattoraPlugIn.h"

#include "ServiceBundle.h"

namespace {

// IDs that lie outside the record: the sub-group and its two push buttons.
constexpr std::uint32_t kButtonGroupID = 196;
constexpr std::uint32_t kCheckForUpdatesID = 503;
constexpr std::uint32_t kMoreEffectsID = 504;

// Custom view: not animatable, not saved, not in the dashboard, custom UI.
constexpr fxplug::FxParameterFlags kCustomViewFlags =
    fxplug::kFxParameterFlag_NOT_ANIMATABLE | fxplug::kFxParameterFlag_DONT_SAVE |
    fxplug::kFxParameterFlag_DONT_DISPLAY_IN_DASHBOARD | fxplug::kFxParameterFlag_CUSTOM_UI;
static_assert(kCustomViewFlags == 0x71);

// Every missing-API failure uses the code kErrorAPIUnavailable and names the protocol in its
// message.
foundation::Error apiUnavailable(std::string_view api) {
  return {std::string(MattoraPlugIn::kErrorDomain), MattoraPlugIn::kErrorAPIUnavailable,
          "The host does not provide " + std::string(api) + "."};
}

// The host finds the class by the name in the bundle's plug-in list.
const fxplug::PlugInClassRegistration registration{
    "MattoraPlugIn", [](std::shared_ptr<fxplug::PROAPIAccessing> apiManager) {
      return std::make_unique<MattoraPlugIn>(std::move(apiManager));
    }};

}  // namespace

// fx_P takes its member defaults, which never change because the field is const.
MattoraPlugIn::MattoraPlugIn(std::shared_ptr<fxplug::PROAPIAccessing> apiManager)
    : _apiManager(std::move(apiManager)), myK_Obj(std::make_unique<My_Keying_Vision>()), fx_P() {}

// Both failures of addParameters, a null manager and a missing creation API, are reported as the
// creation API being missing.
bool MattoraPlugIn::addParametersWithError(foundation::Error* error) {
  if (addParameters()) return true;
  foundation::storeError(error, apiUnavailable(fxplug::kFxParameterCreationAPI_v5));
  return false;
}

bool MattoraPlugIn::addParameters() {
  if (!_apiManager) return false;
  // dynamic_cast gives null when the served object is not of the v5 type, and the call then fails.
  auto* api = dynamic_cast<fxplug::FxParameterCreationAPI_v5*>(
      _apiManager->apiForProtocol(fxplug::kFxParameterCreationAPI_v5));
  if (!api) return false;

  auto name = [](const std::string& key) { return localizedServiceString(key); };
  const auto& p = fx_P;
  // The host's acceptance of each call is not needed: it shows what it accepted.
  api->addCustomParameterWithName("", p.logoview_ID, foundation::Dictionary{}, kCustomViewFlags);
  // The default sb_type of 0 selects the first of recognitionTypeEntries.
  api->addPopupMenuWithName(name(p.sb_type_name), p.sb_type_ID,
                            static_cast<std::uint32_t>(p.sb_type), recognitionTypeEntries(), 0);
  api->addToggleButtonWithName(name(p.mb_show_Mask_name), p.mb_show_Mask_ID, p.mb_show_Mask, 0);
  api->addFloatSliderWithName(name(p.mb_Flashing_Blur_name), p.mb_Flashing_Blur_ID,
                              p.mb_Flashing_Blur, 0.0, 100.0, 0.0, 100.0, 0.1, 0);
  api->addFloatSliderWithName(name(p.mb_Thin_name), p.mb_Thin_ID, p.mb_Thin, 0.0, 1.0, 0.0, 1.0,
                              0.05, 0);
  api->addFloatSliderWithName(name(p.mb_Thicken_name), p.mb_Thicken_ID, p.mb_Thicken, 0.0, 1.0, 0.0,
                              1.0, 0.05, 0);
  // Dilation and erosion accept 0 to 300 as a value, but the slider spans only 0 to 100, in steps
  // of 1.
  api->addIntSliderWithName(name(p.mb_Dilation_name), p.mb_Dilation_ID, p.mb_Dilation, 0, 300, 0,
                            100, 1, 0);
  api->addIntSliderWithName(name(p.mb_Erosion_name), p.mb_Erosion_ID, p.mb_Erosion, 0, 300, 0, 100,
                            1, 0);
  api->addFloatSliderWithName(name(p.mb_Mask_Blur_name), p.mb_Mask_Blur_ID, p.mb_Mask_Blur, 0.0,
                              100.0, 0.0, 100.0, 0.1, 0);
  // Controls added between start and end belong to group 196, so the two calls must stay paired.
  api->startParameterSubGroup(name("更多选项"), kButtonGroupID, 0);
  // These selector strings are the names that performAction dispatches to the button actions.
  api->addPushButtonWithName(name("检测更新"), kCheckForUpdatesID, "to_UpdateManagerWin", 0);
  api->addPushButtonWithName(name("更多特效"), kMoreEffectsID, "more_excellent_app", 0);
  api->endParameterSubGroup();
  return true;
}

foundation::Dictionary MattoraPlugIn::buildProperties() {
  return {
      {"IsThreadSafe", foundation::Value(true)},
      // Parameters never change the timing of the clip.
      {"MayRemapTime", foundation::Value(false)},
      {"PixelTransformSupport", foundation::Value(3)},
      {"VariesWhenParamsAreStatic", foundation::Value(false)},
  };
}

// Never fails; a null out pointer only skips building the dictionary.
bool MattoraPlugIn::properties(foundation::Dictionary* properties, foundation::Error*) {
  if (properties) *properties = buildProperties();
  return true;
}

bool MattoraPlugIn::pluginState(foundation::Data* pluginState, fxplug::CMTime renderTime,
                                fxplug::FxQuality, foundation::Error* error) {
  // With no place to write, the host is not queried and the call succeeds.
  if (!pluginState) return true;
  auto state = capturePluginState(_apiManager.get(), renderTime);
  // Only a missing manager or a missing retrieval API leaves no state.
  if (!state) {
    foundation::storeError(error, apiUnavailable(fxplug::kFxParameterRetrievalAPI_v6));
    return false;
  }
  *pluginState = std::move(*state);
  return true;
}

bool MattoraPlugIn::destinationImageRect(fxplug::FxRect* destinationImageRect,
                                         const std::vector<fxplug::FxImageTile>& sourceImages,
                                         const fxplug::FxImageTile&, const fxplug::PluginStateData&,
                                         fxplug::CMTime, foundation::Error* error) {
  if (!destinationImageRect) return true;
  // The output rectangle comes from a source, whose pixel bounds become the destination's.
  if (sourceImages.empty()) {
    foundation::storeError(error, {std::string(kErrorDomain), kErrorNoSourceImage,
                                   "The output rectangle needs a source image."});
    return false;
  }
  *destinationImageRect = sourceImages.front().imagePixelBounds;
  return true;
}

bool MattoraPlugIn::sourceTileRect(fxplug::FxRect* sourceTileRect, std::uint32_t,
                                   const std::vector<fxplug::FxImageTile>&,
                                   const fxplug::FxRect& destinationTileRect,
                                   const fxplug::FxImageTile&, const fxplug::PluginStateData&,
                                   fxplug::CMTime, foundation::Error*) {
  // Identity mapping for every source index: a tile reads exactly the source area it writes.
  if (sourceTileRect) *sourceTileRect = destinationTileRect;
  return true;
}
