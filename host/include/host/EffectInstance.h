#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"
#include "foundation/Value.h"
#include "fxplug/FxImageTile.h"
#include "fxplug/FxRemoteProtocol.h"
#include "fxplug/FxTileableEffect.h"
#include "fxplug/FxTypes.h"

namespace host {

class EffectService;

// One plug-in instance inside the service, as the host sees it: its parameter list, the
// host's current value of each parameter (as an editor's controls hold them), and the calls
// the host makes on it. Keeps the service alive; destruction releases the instance.
// Thread-safe: several threads may call at once.
class EffectInstance {
 public:
  EffectInstance(std::shared_ptr<EffectService> service, std::int64_t instanceID);
  ~EffectInstance();
  EffectInstance(const EffectInstance&) = delete;
  EffectInstance& operator=(const EffectInstance&) = delete;

  std::int64_t instanceID() const { return instanceID_; }

  // Asks the plug-in to register its parameters and keeps the list; every value parameter
  // starts at its default. Calling it again reads the list afresh and resets the values.
  foundation::Result<void> addParameters();
  // The registration calls in order (empty before addParameters).
  std::vector<fxplug::FxParameterCall> parameters() const;

  // Sets the host's current value of a parameter, checked as its control would: a toggle takes
  // a boolean; a popup an entry index; an int slider a whole number within the parameter
  // range; a float slider a finite number within the parameter range. Buttons, groups and
  // custom parameters hold no value here.
  foundation::Result<void> setParameterValue(std::uint32_t parameterID,
                                             const foundation::Value& value);
  // The same from text, as typed by a user: "true"/"false"/"yes"/"no"/"on"/"off"/"1"/"0" for a
  // toggle, an index or an entry's text for a popup (as displayed, or in another language of
  // the service's bundle), a number for a slider.
  foundation::Result<void> setParameterValueFromText(std::uint32_t parameterID,
                                                     std::string_view text);
  // The current value; none for an unknown ID or a parameter without a value.
  std::optional<foundation::Value> parameterValue(std::uint32_t parameterID) const;

  foundation::Result<foundation::Dictionary> properties();
  // The plug-in state at `time`, computed from the current values.
  foundation::Result<foundation::Data> pluginState(
      fxplug::CMTime time, fxplug::FxQuality quality = fxplug::kFxQuality_HIGH);
  foundation::Result<fxplug::FxRect> destinationImageRect(
      const std::vector<fxplug::FxImageTile>& sourceImages,
      const fxplug::FxImageTile& destinationImage, const fxplug::PluginStateData& pluginState,
      fxplug::CMTime time);
  foundation::Result<fxplug::FxRect> sourceTileRect(
      std::uint32_t sourceImageIndex, const std::vector<fxplug::FxImageTile>& sourceImages,
      const fxplug::FxRect& destinationTileRect, const fxplug::FxImageTile& destinationImage,
      const fxplug::PluginStateData& pluginState, fxplug::CMTime time);
  // Asks the service to draw `destinationImage` from `sourceImages`; tiles that carry a surface
  // travel with it, and the service draws into the destination's surface before it replies.
  // The plug-in's failure comes back with the message it gave.
  foundation::Result<void> renderDestinationImage(
      const fxplug::FxImageTile& destinationImage,
      const std::vector<fxplug::FxImageTile>& sourceImages,
      const fxplug::PluginStateData& pluginState, fxplug::CMTime time);
  // Performs a push button's action (its registered selector); false when the plug-in has none.
  foundation::Result<bool> performAction(const std::string& selector, fxplug::CMTime time = {});

  // The custom parameter's view, made in the service: its description (class, frame, texts,
  // subviews, as fxplug's createView request gives it) and, when `png`, its picture as PNG
  // bytes. None when the plug-in has no view for that parameter.
  struct ViewSnapshot {
    foundation::Dictionary description;
    foundation::Data png;
  };
  foundation::Result<std::optional<ViewSnapshot>> createView(std::uint32_t parameterID, bool png);

 private:
  xpc::Dictionary request(const char* name) const;
  // The current values, at `time`, as the service's retrieval API answers from them.
  void addParameterValues(xpc::Dictionary& request, fxplug::CMTime time) const;
  foundation::Result<fxplug::FxRect> rectRequest(xpc::Dictionary request);

  std::shared_ptr<EffectService> service_;
  const std::int64_t instanceID_;
  mutable std::mutex lock_;  // guards parameters_ and values_; never held while calling out
  std::vector<fxplug::FxParameterCall> parameters_;
  fxplug::FxParameterValues values_;
};

}  // namespace host
