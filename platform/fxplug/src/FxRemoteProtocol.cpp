/*
 * Converts the SDK's value types to and from wire dictionaries and arrays, and reads single fields
 * out of requests and replies. Every decoder checks each field's presence, kind and range and
 * reports the first failure through invalid(), so the host always sees an InvalidRequest error
 * with a reason. Image tiles may carry a surface: encoding duplicates its descriptor into the
 * message, and decoding resolves the descriptor through the shared surface mapping cache.
 * Parameter calls put only their kind's own fields on the wire; parameter values travel as an
 * array of ID and value pairs.
 */
#include "fxplug/FxRemoteProtocol.h"

#include <fcntl.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "iosurface/IOSurface.h"
#include "iosurface/SurfaceMappingCache.h"

namespace fxplug {

namespace {

// Every decoding failure goes through here, so all of them carry error code InvalidRequest (1).
foundation::Error invalid(std::string what) {
  return makeRemoteError(FxRemoteError::InvalidRequest, std::move(what));
}

// A 32-bit field of a wire dictionary; the wire holds 64-bit integers.
template <class T>
bool readInt(const xpc::Dictionary& d, std::string_view key, T& out) {
  auto value = xpc::dictionaryGetInt64(d, key);
  // Out-of-range values are refused rather than truncated: a timescale of 2147483648 does not fit
  // std::int32_t and fails, and a negative flags value fails for std::uint32_t. For a 64-bit T the
  // range check cannot fail.
  if (!value || *value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max())
    return false;
  out = static_cast<T>(*value);
  return true;
}

// Both directions use this one table: parameterKindName looks up by kind and decodeParameterCall
// by name.
constexpr std::pair<FxParameterKind, std::string_view> kKindNames[] = {
    {FxParameterKind::Custom, "custom"},          {FxParameterKind::PopupMenu, "popup"},
    {FxParameterKind::ToggleButton, "toggle"},    {FxParameterKind::FloatSlider, "float slider"},
    {FxParameterKind::IntSlider, "int slider"},   {FxParameterKind::StartSubGroup, "group"},
    {FxParameterKind::PushButton, "push button"}, {FxParameterKind::EndSubGroup, "end group"},
};

// The default value's wire kind for each parameter kind; Custom takes a dictionary.
bool defaultFits(FxParameterKind kind, const foundation::Value& value) {
  // An integer default is required for popups and int sliders, so 3.0 for an int slider is
  // refused. Groups, push buttons and end groups fall to the default case and need a null default.
  switch (kind) {
    case FxParameterKind::Custom:
      return value.is<foundation::Dictionary>();
    case FxParameterKind::PopupMenu:
    case FxParameterKind::IntSlider:
      return value.is<std::int64_t>();
    case FxParameterKind::ToggleButton:
      return value.is<bool>();
    case FxParameterKind::FloatSlider:
      return value.is<double>();
    default:
      return value.isNull();
  }
}

// Why an image tile's surface was refused, for the host.
std::string surfaceRefusal(std::optional<iosurface::DescriptorFault> fault) {
  // No fault means the descriptor check found nothing wrong even though the lookup failed.
  if (!fault) return "An image tile's surface could not be opened.";
  switch (*fault) {
    case iosurface::DescriptorFault::BadDescription:
      return "An image tile's surface description is not valid.";
    case iosurface::DescriptorFault::NotSealedMemory:
      return "An image tile's surface is not shared memory sealed against shrinking.";
    case iosurface::DescriptorFault::WriteSealed:
      return "An image tile's surface is sealed against writing.";
    case iosurface::DescriptorFault::NotReadWrite:
      return "An image tile's surface is not open for both reading and writing.";
    case iosurface::DescriptorFault::TooSmall:
      return "An image tile's surface is smaller than its description.";
  }
  // Reached only for a fault value outside the listed enumerators.
  return "An image tile's surface could not be opened.";
}

}  // namespace

foundation::Error makeRemoteError(FxRemoteError code, std::string description) {
  return foundation::Error{kFxPlugErrorDomain, static_cast<std::int64_t>(code),
                           std::move(description)};
}

std::string_view parameterKindName(FxParameterKind kind) {
  for (auto& [k, name] : kKindNames)
    if (k == kind) return name;
  // Only for a kind outside the table; the decoder accepts no such name.
  return "unknown";
}

const xpc::Object* field(const xpc::Dictionary& message, std::string_view key) {
  auto it = message.find(key);
  return it == message.end() ? nullptr : &it->second;
}

foundation::Result<std::int64_t> requiredInt64(const xpc::Dictionary& message,
                                               std::string_view key) {
  if (auto value = xpc::dictionaryGetInt64(message, key)) return *value;
  return invalid("The field \"" + std::string(key) + "\" is missing or not an integer.");
}

foundation::Result<std::string> requiredString(const xpc::Dictionary& message,
                                               std::string_view key) {
  if (auto* value = xpc::dictionaryGet<std::string>(message, key)) return *value;
  return invalid("The field \"" + std::string(key) + "\" is missing or not a string.");
}

foundation::Result<std::optional<foundation::Data>> optionalData(const xpc::Dictionary& message,
                                                                 std::string_view key) {
  const xpc::Object* object = field(message, key);
  // Absence is success holding an empty optional, not an error; only a present field of another
  // kind fails.
  if (!object) return std::optional<foundation::Data>();
  if (auto* data = object->get<xpc::Data>()) return std::optional<foundation::Data>(*data);
  return invalid("The field \"" + std::string(key) + "\" is not data.");
}

xpc::Object encodeTime(CMTime time) {
  // Timescale and flags are widened because the wire holds 64-bit integers; decodeTime narrows
  // them back through readInt.
  return xpc::Dictionary{{"value", time.value},
                         {"timescale", static_cast<std::int64_t>(time.timescale)},
                         {"flags", static_cast<std::int64_t>(time.flags)},
                         {"epoch", time.epoch}};
}

foundation::Result<CMTime> decodeTime(const xpc::Object* object) {
  const auto* d = object ? object->get<xpc::Dictionary>() : nullptr;
  CMTime time;
  // All four fields are required; a missing or out-of-range one rejects the whole time, with no
  // defaults filled in.
  if (!d || !readInt(*d, "value", time.value) || !readInt(*d, "timescale", time.timescale) ||
      !readInt(*d, "flags", time.flags) || !readInt(*d, "epoch", time.epoch))
    return invalid("A time is missing or malformed.");
  return time;
}

xpc::Object encodeRect(const FxRect& rect) {
  return xpc::Dictionary{
      {"left", rect.left}, {"bottom", rect.bottom}, {"right", rect.right}, {"top", rect.top}};
}

foundation::Result<FxRect> decodeRect(const xpc::Object* object) {
  const auto* d = object ? object->get<xpc::Dictionary>() : nullptr;
  FxRect rect;
  if (!d || !readInt(*d, "left", rect.left) || !readInt(*d, "bottom", rect.bottom) ||
      !readInt(*d, "right", rect.right) || !readInt(*d, "top", rect.top))
    return invalid("A rectangle is missing or malformed.");
  return rect;
}

xpc::Object encodeImageTile(const FxImageTile& tile) {
  // The device registry ID is bit-cast, not converted, so a value of 2^63 travels as the lowest
  // int64 and comes back unchanged in decodeImageTile.
  xpc::Dictionary d{
      {"imagePixelBounds", encodeRect(tile.imagePixelBounds)},
      {"tilePixelBounds", encodeRect(tile.tilePixelBounds)},
      {"deviceRegistryID", std::bit_cast<std::int64_t>(tile.deviceRegistryID)},
  };
  // A tile without a surface carries only its bounds and device ID.
  if (tile.ioSurface) {
    // The message owns a duplicate, so it may outlive the surface.
    xpc::UniqueFd fd(::fcntl(tile.ioSurface->fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    // If the duplicate cannot be made, the tile goes out without pixels rather than failing the
    // encode. Both surface keys are added together or not at all, which matches the decoder's
    // rule.
    if (fd.valid()) {
      const auto& description = tile.ioSurface->description();
      d.emplace(kSurfaceKey, xpc::FileDescriptor(std::move(fd)));
      d.emplace(kSurfaceDescriptionKey,
                xpc::Dictionary{
                    {"width", description.width},
                    {"height", description.height},
                    {"bytesPerRow", static_cast<std::int64_t>(description.bytesPerRow)},
                    {"pixelFormat", description.pixelFormat},
                });
    }
  }
  return d;
}

foundation::Result<FxImageTile> decodeImageTile(const xpc::Object* object) {
  const auto* d = object ? object->get<xpc::Dictionary>() : nullptr;
  if (!d) return invalid("An image tile is missing or malformed.");
  auto image = decodeRect(field(*d, "imagePixelBounds"));
  if (!image) return image.error();
  auto tileBounds = decodeRect(field(*d, "tilePixelBounds"));
  if (!tileBounds) return tileBounds.error();
  auto device = xpc::dictionaryGetInt64(*d, "deviceRegistryID");
  if (!device) return invalid("An image tile has no device registry ID.");
  FxImageTile tile;
  tile.imagePixelBounds = *image;
  tile.tilePixelBounds = *tileBounds;
  tile.deviceRegistryID = std::bit_cast<std::uint64_t>(*device);
  const xpc::Object* surface = field(*d, kSurfaceKey);
  const xpc::Object* described = field(*d, kSurfaceDescriptionKey);
  // Neither surface key means a tile without pixels, which is accepted; one key without the other
  // falls to the error below.
  if (!surface && !described) return tile;
  const auto* fd = surface ? surface->get<xpc::FileDescriptor>() : nullptr;
  const auto* sd = described ? described->get<xpc::Dictionary>() : nullptr;
  iosurface::SurfaceDescription description;
  std::int64_t bytesPerRow = 0;
  // bytesPerRow is read as a 64-bit integer and must be positive before it becomes a std::size_t,
  // so a negative stride cannot wrap into a huge one.
  if (!fd || !sd || !readInt(*sd, "width", description.width) ||
      !readInt(*sd, "height", description.height) || !readInt(*sd, "bytesPerRow", bytesPerRow) ||
      !readInt(*sd, "pixelFormat", description.pixelFormat) || bytesPerRow <= 0)
    return invalid("An image tile's surface is malformed.");
  description.bytesPerRow = static_cast<std::size_t>(bytesPerRow);
  // Null when the descriptor is refused; otherwise a surface for those pixels, from the cache that
  // keeps mappings for a surface that comes again.
  tile.ioSurface = iosurface::SurfaceMappingCache::shared().lookup(fd->get(), description);
  // The lookup gives no reason; the failure path asks the same check for it.
  if (!tile.ioSurface)
    return invalid(surfaceRefusal(iosurface::IOSurface::descriptorFault(fd->get(), description)));
  return tile;
}

xpc::Object encodeImageTiles(const std::vector<FxImageTile>& tiles) {
  xpc::Array array;
  // Tiles keep their order, and decodeImageTiles keeps it too, so a position in the list means the
  // same on both sides.
  for (const auto& tile : tiles) array.push_back(encodeImageTile(tile));
  return array;
}

foundation::Result<std::vector<FxImageTile>> decodeImageTiles(const xpc::Object* object) {
  const auto* array = object ? object->get<xpc::Array>() : nullptr;
  // An empty array is accepted and gives no tiles; only a missing field or one of another kind
  // fails.
  if (!array) return invalid("A list of image tiles is missing or malformed.");
  std::vector<FxImageTile> tiles;
  for (const auto& item : *array) {
    auto tile = decodeImageTile(&item);
    // The first bad tile fails the whole list, and the tiles already decoded are dropped.
    if (!tile) return tile.error();
    tiles.push_back(*tile);
  }
  return tiles;
}

xpc::Object encodeParameterCall(const FxParameterCall& call) {
  // The default value is sent for every kind, because the decoder requires the field for every
  // kind, including a null one for groups and buttons.
  xpc::Dictionary d{{"kind", std::string(parameterKindName(call.kind))},
                    {"name", call.name},
                    {"parameterID", call.parameterID},
                    {"flags", call.flags},
                    {"defaultValue", xpc::objectFromValue(call.defaultValue)}};
  // Only the calling kind's own fields are sent, so a field that belongs to another kind (a
  // popup's delta, say) comes back as its zero value.
  if (call.kind == FxParameterKind::FloatSlider || call.kind == FxParameterKind::IntSlider) {
    d.emplace("parameterMin", call.parameterMin);
    d.emplace("parameterMax", call.parameterMax);
    d.emplace("sliderMin", call.sliderMin);
    d.emplace("sliderMax", call.sliderMax);
    d.emplace("delta", call.delta);
  }
  if (call.kind == FxParameterKind::PopupMenu) {
    xpc::Array entries(call.menuEntries.begin(), call.menuEntries.end());
    d.emplace("menuEntries", std::move(entries));
  }
  if (call.kind == FxParameterKind::PushButton) d.emplace("selector", call.selector);
  return d;
}

foundation::Result<FxParameterCall> decodeParameterCall(const xpc::Object* object) {
  const auto* d = object ? object->get<xpc::Dictionary>() : nullptr;
  if (!d) return invalid("A parameter call is malformed.");
  FxParameterCall call;
  auto* kind = xpc::dictionaryGet<std::string>(*d, "kind");
  bool known = false;
  // Names in the table are distinct, so at most one matches; a missing or unlisted kind leaves
  // known false.
  for (auto& [k, name] : kKindNames) {
    if (kind && *kind == name) {
      call.kind = k;
      known = true;
    }
  }
  auto* name = xpc::dictionaryGet<std::string>(*d, "name");
  const xpc::Object* defaultObject = field(*d, "defaultValue");
  auto defaultValue = defaultObject ? xpc::valueFromObject(*defaultObject) : std::nullopt;
  // The parameter ID goes through readInt into std::uint32_t, so a negative ID or one above
  // 4294967295 is refused here.
  if (!known || !name || !readInt(*d, "parameterID", call.parameterID) ||
      !readInt(*d, "flags", call.flags) || !defaultValue || !defaultFits(call.kind, *defaultValue))
    return invalid("A parameter call is malformed.");
  call.name = *name;
  call.defaultValue = std::move(*defaultValue);

  if (call.kind == FxParameterKind::FloatSlider || call.kind == FxParameterKind::IntSlider) {
    double* slots[] = {&call.parameterMin, &call.parameterMax, &call.sliderMin, &call.sliderMax,
                       &call.delta};
    const char* keys[] = {"parameterMin", "parameterMax", "sliderMin", "sliderMax", "delta"};
    // All five range values are required; the first one missing or not a double rejects the call.
    for (int i = 0; i < 5; ++i) {
      auto value = xpc::dictionaryGetDouble(*d, keys[i]);
      if (!value) return invalid("A slider's range is malformed.");
      *slots[i] = *value;
    }
  }
  if (call.kind == FxParameterKind::PopupMenu) {
    auto* entries = xpc::dictionaryGet<xpc::Array>(*d, "menuEntries");
    // A missing entries array is refused, but an empty one is accepted and gives a popup with no
    // entries.
    if (!entries) return invalid("A popup menu has no entries.");
    for (const auto& entry : *entries) {
      auto* text = entry.get<std::string>();
      if (!text) return invalid("A popup menu entry is not text.");
      call.menuEntries.push_back(*text);
    }
  }
  if (call.kind == FxParameterKind::PushButton) {
    auto* selector = xpc::dictionaryGet<std::string>(*d, "selector");
    // A push button without a selector string is refused, since performAction finds the action by
    // that name.
    if (!selector) return invalid("A push button has no action.");
    call.selector = *selector;
  }
  return call;
}

xpc::Object encodeParameterValues(const FxParameterValues& values) {
  xpc::Array array;
  // The entries come out in ascending parameter ID, because std::map iterates in key order.
  for (const auto& [id, value] : values) {
    xpc::Dictionary entry;
    entry.emplace("parameterID", id);
    entry.emplace("value", xpc::objectFromValue(value));
    array.emplace_back(std::move(entry));
  }
  return array;
}

foundation::Result<FxParameterValues> decodeParameterValues(const xpc::Object* object) {
  FxParameterValues values;
  // Unlike the other decoders, an absent field is not an error: any instance request may leave the
  // values out, and it then gets an empty map.
  if (!object) return values;  // the host sent none
  const auto* array = object->get<xpc::Array>();
  if (!array) return invalid("The parameter values are malformed.");
  for (const auto& item : *array) {
    const auto* d = item.get<xpc::Dictionary>();
    std::uint32_t id = 0;
    const xpc::Object* value = d ? field(*d, "value") : nullptr;
    // Only booleans, integers and doubles are accepted as values; a string or dictionary value
    // rejects the whole list.
    if (!d || !readInt(*d, "parameterID", id) || !value ||
        !(value->is<bool>() || value->is<std::int64_t>() || value->is<double>()))
      return invalid("A parameter value is malformed.");
    // When an ID repeats, the later entry wins: {7, true} followed by {7, false} leaves 7 mapped
    // to false.
    values.insert_or_assign(id, *xpc::valueFromObject(*value));
  }
  return values;
}

}  // namespace fxplug
