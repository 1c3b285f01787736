#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.h"
#include "fxplug/FxTypes.h"

namespace fxplug {

// Every object that the host's API manager hands out derives from this, so that a caller can
// check with dynamic_cast whether the object really serves the protocol it asked for.
class APIObject {
 public:
  virtual ~APIObject() = default;
};

inline constexpr std::string_view kFxParameterCreationAPI_v5 = "FxParameterCreationAPI_v5";
inline constexpr std::string_view kFxParameterRetrievalAPI_v6 = "FxParameterRetrievalAPI_v6";

// The host's API manager. `apiForProtocol` gives the object serving the named protocol, or
// null when the host serves none. The object belongs to the manager and lives as long as it.
class PROAPIAccessing : public virtual APIObject {
 public:
  virtual APIObject* apiForProtocol(std::string_view protocolName) = 0;
};

// Parameter flags of the SDK.
using FxParameterFlags = std::uint32_t;
inline constexpr FxParameterFlags kFxParameterFlag_DEFAULT = 0;
inline constexpr FxParameterFlags kFxParameterFlag_NOT_ANIMATABLE = 1u << 0;
inline constexpr FxParameterFlags kFxParameterFlag_HIDDEN = 1u << 1;
inline constexpr FxParameterFlags kFxParameterFlag_DISABLED = 1u << 2;
inline constexpr FxParameterFlags kFxParameterFlag_COLLAPSED = 1u << 3;
inline constexpr FxParameterFlags kFxParameterFlag_DONT_SAVE = 1u << 4;
inline constexpr FxParameterFlags kFxParameterFlag_DONT_DISPLAY_IN_DASHBOARD = 1u << 5;
inline constexpr FxParameterFlags kFxParameterFlag_CUSTOM_UI = 1u << 6;

// Parameter registration, called only from addParametersWithError. Each call returns whether
// the host accepted it. A push button's action is the name of a plug-in method (a selector),
// which the host later asks the plug-in to perform.
class FxParameterCreationAPI_v5 : public virtual APIObject {
 public:
  virtual bool addCustomParameterWithName(const std::string& name, std::uint32_t parameterID,
                                          const foundation::Dictionary& defaultValue,
                                          FxParameterFlags flags) = 0;
  virtual bool addPopupMenuWithName(const std::string& name, std::uint32_t parameterID,
                                    std::uint32_t defaultValue,
                                    const std::vector<std::string>& menuEntries,
                                    FxParameterFlags flags) = 0;
  virtual bool addToggleButtonWithName(const std::string& name, std::uint32_t parameterID,
                                       bool defaultValue, FxParameterFlags flags) = 0;
  virtual bool addFloatSliderWithName(const std::string& name, std::uint32_t parameterID,
                                      double defaultValue, double parameterMin, double parameterMax,
                                      double sliderMin, double sliderMax, double delta,
                                      FxParameterFlags flags) = 0;
  virtual bool addIntSliderWithName(const std::string& name, std::uint32_t parameterID,
                                    std::int32_t defaultValue, std::int32_t parameterMin,
                                    std::int32_t parameterMax, std::int32_t sliderMin,
                                    std::int32_t sliderMax, std::int32_t delta,
                                    FxParameterFlags flags) = 0;
  virtual bool startParameterSubGroup(const std::string& name, std::uint32_t parameterID,
                                      FxParameterFlags flags) = 0;
  virtual bool addPushButtonWithName(const std::string& name, std::uint32_t parameterID,
                                     const std::string& selector, FxParameterFlags flags) = 0;
  virtual bool endParameterSubGroup() = 0;
};

// Parameter values at a time. A getter for a parameter the host has no value for writes
// nothing and returns false.
class FxParameterRetrievalAPI_v6 : public virtual APIObject {
 public:
  virtual bool getBoolValue(bool* value, std::uint32_t parameterID, CMTime time) = 0;
  virtual bool getFloatValue(double* value, std::uint32_t parameterID, CMTime time) = 0;
  virtual bool getIntValue(std::int32_t* value, std::uint32_t parameterID, CMTime time) = 0;
};

}  // namespace fxplug
