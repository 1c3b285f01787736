#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Result.h"
#include "foundation/Value.h"
#include "fxplug/FxHostAPIs.h"
#include "fxplug/FxImageTile.h"
#include "fxplug/FxTypes.h"
#include "xpc/Object.h"

// What the host and the service say to each other over their connection: request names,
// field keys and the wire form of the SDK's value types. Both sides use these and nothing
// else, so the two can never disagree on a key.
namespace fxplug {

// --- Starting the service -------------------------------------------------------------------
// The host hands the service its end of the connection as an inherited descriptor and names
// it in this environment variable (decimal). The host puts it at kServiceConnectionFD.
inline constexpr const char* kServiceConnectionFDVariable = "MATTORA_XPC_CONNECTION_FD";
inline constexpr int kServiceConnectionFD = 3;
// The service bundle's Info.plist lists the plug-in classes the host may create.
inline constexpr const char* kPlugInListKey = "ProPlugPlugInList";
inline constexpr const char* kPlugInClassNameKey = "className";

// --- Errors ---------------------------------------------------------------------------------
inline constexpr const char* kFxPlugErrorDomain = "FxPlugErrorDomain";
enum class FxRemoteError : std::int64_t {
  InvalidRequest = 1,      // a field is missing or of the wrong kind
  UnknownRequest = 2,      // a request name the service does not serve
  UnknownPlugInClass = 3,  // not in the bundle's plug-in list, or not in this process
  UnknownInstance = 4,     // no live instance with that ID
  PlugInFailed = 5,        // the plug-in's callback returned failure without an error
  InvalidReply = 6,        // the host could not read the service's reply
};
foundation::Error makeRemoteError(FxRemoteError code, std::string description);

// --- Requests -------------------------------------------------------------------------------
// Every request is a dictionary with its name under kRequestKey (plus the connection's request
// ID). Fields per request, and what the reply holds:
//   createInstance        className                                    -> instance
//   releaseInstance       instance                                     -> (nothing)
//   addParameters         instance                                     -> parameterCalls
//   properties            instance                                     -> properties
//   pluginState           instance, time, quality, parameterValues     -> pluginState
//   destinationImageRect  instance, sourceImages, destinationImage, [pluginState], time
//                                                                      -> rect
//   sourceTileRect        instance, sourceImageIndex, sourceImages, destinationTileRect,
//                         destinationImage, [pluginState], time        -> rect
//   render                instance, destinationImage, sourceImages, [pluginState], time
//                                                                      -> (nothing)
//   performAction         instance, selector, [time, parameterValues]  -> performed
//   createView            instance, parameterID, [png]                 -> [view], [png]
//                         the custom parameter's view, made and described on the service's
//                         main thread (see describeView); no view for a parameter without
//                         one; with png true, also the view rendered as PNG bytes
// Every instance request may carry time and parameterValues: the retrieval API answers from
// them for the duration of that request. A failure is an error reply.
inline constexpr const char* kRequestKey = "request";
inline constexpr const char* kCreateInstanceRequest = "createInstance";
inline constexpr const char* kReleaseInstanceRequest = "releaseInstance";
inline constexpr const char* kAddParametersRequest = "addParameters";
inline constexpr const char* kPropertiesRequest = "properties";
inline constexpr const char* kPluginStateRequest = "pluginState";
inline constexpr const char* kDestinationImageRectRequest = "destinationImageRect";
inline constexpr const char* kSourceTileRectRequest = "sourceTileRect";
inline constexpr const char* kRenderRequest = "render";
inline constexpr const char* kPerformActionRequest = "performAction";
inline constexpr const char* kCreateViewRequest = "createView";

inline constexpr const char* kClassNameKey = "className";
inline constexpr const char* kInstanceKey = "instance";
inline constexpr const char* kTimeKey = "time";
inline constexpr const char* kQualityKey = "quality";
inline constexpr const char* kParameterValuesKey = "parameterValues";
inline constexpr const char* kParameterCallsKey = "parameterCalls";
inline constexpr const char* kPropertiesKey = "properties";
inline constexpr const char* kPluginStateKey = "pluginState";
inline constexpr const char* kSourceImagesKey = "sourceImages";
inline constexpr const char* kDestinationImageKey = "destinationImage";
inline constexpr const char* kSourceImageIndexKey = "sourceImageIndex";
inline constexpr const char* kDestinationTileRectKey = "destinationTileRect";
inline constexpr const char* kRectKey = "rect";
inline constexpr const char* kSelectorKey = "selector";
inline constexpr const char* kPerformedKey = "performed";
inline constexpr const char* kParameterIDKey = "parameterID";
inline constexpr const char* kViewKey = "view";
inline constexpr const char* kPNGKey = "png";
// An image tile may carry its pixels: the surface's descriptor under kSurfaceKey and, under
// kSurfaceDescriptionKey, {width, height, bytesPerRow, pixelFormat}. The receiver accepts it
// only when the descriptor is a sealed memfd large enough for the description, maps it only
// when its pixels are used, and keeps the mapping for the next time the same surface comes.
inline constexpr const char* kSurfaceKey = "surface";
inline constexpr const char* kSurfaceDescriptionKey = "surfaceDescription";

// --- Parameter registration -----------------------------------------------------------------
enum class FxParameterKind {
  Custom,
  PopupMenu,
  ToggleButton,
  FloatSlider,
  IntSlider,
  StartSubGroup,
  PushButton,
  EndSubGroup,
};
// "custom", "popup", "toggle", "float slider", "int slider", "group", "push button", "end group".
std::string_view parameterKindName(FxParameterKind kind);

// One call the plug-in made on the parameter creation API, with all its arguments. Which
// fields mean something depends on the kind: `defaultValue` is a Dictionary (custom), an
// integer (popup, int slider), a boolean (toggle) or a double (float slider); ranges and delta
// belong to sliders (whole numbers for int sliders); `menuEntries` to popups; `selector` to
// push buttons. EndSubGroup has no arguments.
struct FxParameterCall {
  FxParameterKind kind = FxParameterKind::Custom;
  std::string name;
  std::uint32_t parameterID = 0;
  foundation::Value defaultValue;
  double parameterMin = 0, parameterMax = 0, sliderMin = 0, sliderMax = 0, delta = 0;
  std::vector<std::string> menuEntries;
  std::string selector;
  FxParameterFlags flags = 0;
  bool operator==(const FxParameterCall&) const = default;
};

// The values the host holds for its parameters, by parameter ID: a boolean (toggle), an
// integer (popup index, int slider) or a double (float slider).
using FxParameterValues = std::map<std::uint32_t, foundation::Value>;

// --- Wire forms -----------------------------------------------------------------------------
// Each decoder gives an InvalidRequest error naming what is wrong.
xpc::Object encodeTime(CMTime time);
foundation::Result<CMTime> decodeTime(const xpc::Object* object);
xpc::Object encodeRect(const FxRect& rect);
foundation::Result<FxRect> decodeRect(const xpc::Object* object);
xpc::Object encodeImageTile(const FxImageTile& tile);
foundation::Result<FxImageTile> decodeImageTile(const xpc::Object* object);
xpc::Object encodeImageTiles(const std::vector<FxImageTile>& tiles);
foundation::Result<std::vector<FxImageTile>> decodeImageTiles(const xpc::Object* object);
xpc::Object encodeParameterCall(const FxParameterCall& call);
foundation::Result<FxParameterCall> decodeParameterCall(const xpc::Object* object);
xpc::Object encodeParameterValues(const FxParameterValues& values);
foundation::Result<FxParameterValues> decodeParameterValues(const xpc::Object* object);

// A required field of a request or reply, or an InvalidRequest error naming the key.
foundation::Result<std::int64_t> requiredInt64(const xpc::Dictionary& message,
                                               std::string_view key);
foundation::Result<std::string> requiredString(const xpc::Dictionary& message,
                                               std::string_view key);
// A field that may be absent (none) but not of another kind (error).
foundation::Result<std::optional<foundation::Data>> optionalData(const xpc::Dictionary& message,
                                                                 std::string_view key);
// The object under `key`, or nullptr when absent.
const xpc::Object* field(const xpc::Dictionary& message, std::string_view key);

}  // namespace fxplug
