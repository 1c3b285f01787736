/*
 * Keeps the host's side of one effect instance in the service: the parameter list the service
 * reports, the value the host holds for each parameter, and the requests that carry those values.
 * addParameters() must succeed first, since it replaces the list and resets every value-holding
 * parameter to its default. Values then arrive typed through setParameterValue(), which checks
 * them against the control's kind and range with checkedValue(), or as typed text through
 * setParameterValueFromText(), which reads the text with valueFromText() and then goes the same
 * way. Each state or rendering request copies the current values and time under lock_ through
 * addParameterValues() and is sent through the shared EffectService, whose errors are returned
 * unchanged.
 */
#include "host/EffectInstance.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "foundation/Numbers.h"
#include "host/EffectService.h"
#include "host/HostErrors.h"

namespace host {

using fxplug::FxParameterCall;
using fxplug::FxParameterKind;

namespace {

// The four kinds whose value the host keeps and sends. addParameters() records a default only for
// these, and text for any other kind is refused with "it holds no value."
bool holdsValue(FxParameterKind kind) {
  return kind == FxParameterKind::ToggleButton || kind == FxParameterKind::PopupMenu ||
         kind == FxParameterKind::IntSlider || kind == FxParameterKind::FloatSlider;
}

// The name every refusal uses: "parameter 7 (" followed by the kind's name and ")".
std::string describe(const FxParameterCall& call) {
  return "parameter " + std::to_string(call.parameterID) + " (" +
         std::string(fxplug::parameterKindName(call.kind)) + ")";
}

foundation::Error invalidValue(const FxParameterCall& call, const std::string& why) {
  return makeHostError(HostError::InvalidValue, "Invalid value for " + describe(call) + ": " + why);
}

// What a slider takes, as its user is told: "a whole number from 0 to 100".
std::string sliderRange(const FxParameterCall& call) {
  // An integer slider's bounds are rounded to the nearest whole number by llround, so bounds of
  // 0.4 and 99.6 read "a whole number from 0 to 100". Any other kind shows its bounds as
  // shortestDescription writes them.
  if (call.kind == FxParameterKind::IntSlider)
    return "a whole number from " + std::to_string(std::llround(call.parameterMin)) + " to " +
           std::to_string(std::llround(call.parameterMax));
  return "a number from " + foundation::shortestDescription(call.parameterMin) + " to " +
         foundation::shortestDescription(call.parameterMax);
}

// The value a control of `call`'s kind would hold for `value`, or why it cannot.
foundation::Result<foundation::Value> checkedValue(const FxParameterCall& call,
                                                   const foundation::Value& value) {
  // The value comes back as it was given, except for a float slider: a whole number given to one
  // comes back as a double.
  switch (call.kind) {
    case FxParameterKind::ToggleButton:
      if (value.is<bool>()) return value;
      return invalidValue(call, "a toggle takes true or false.");
    case FxParameterKind::PopupMenu: {
      auto* index = value.get<std::int64_t>();
      // The value must be an int64 within [0, entry count). With three entries, 0 to 2 pass, and
      // the refusal reads "from 0 to 3 (exclusive)".
      if (!index || *index < 0 || *index >= static_cast<std::int64_t>(call.menuEntries.size()))
        return invalidValue(call, "choose an entry index from 0 to " +
                                      std::to_string(call.menuEntries.size()) + " (exclusive).");
      return value;
    }
    case FxParameterKind::IntSlider: {
      auto* number = value.get<std::int64_t>();
      // The int64 is compared as a double against the double bounds, so a slider from 0 to 100
      // takes 100 but refuses 101 and -1. A bool or double value is refused outright.
      if (!number || static_cast<double>(*number) < call.parameterMin ||
          static_cast<double>(*number) > call.parameterMax)
        return invalidValue(call, "expected " + sliderRange(call) + ".");
      return value;
    }
    case FxParameterKind::FloatSlider: {
      double number;
      // A whole number is taken as well, since a user may give 3 for 3.0. Either way the value
      // stored is a double.
      if (auto* d = value.get<double>())
        number = *d;
      else if (auto* i = value.get<std::int64_t>())
        number = static_cast<double>(*i);
      else
        return invalidValue(call, "expected a number.");
      // isfinite is tested first because NaN fails every comparison and would otherwise slip past
      // the range check. Infinities are refused the same way.
      if (!std::isfinite(number) || number < call.parameterMin || number > call.parameterMax)
        return invalidValue(call, "expected " + sliderRange(call) + ".");
      return foundation::Value(number);
    }
    // Kinds outside the four, such as EndSubGroup, never take a value.
    default:
      return invalidValue(call, "it holds no value.");
  }
}

// The whole of `text` must read as a number. from_chars stops at the first byte that does not fit,
// so "12px" leaves "px" unread and gives none. Empty text, or text with a leading '+', also gives
// none.
template <class T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `text` without the ASCII white space around it, as a user may leave it when typing a value.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpaces = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpaces);
  // Text that is all white space gives an empty view; otherwise "  42\n" becomes "42".
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
}

// Equal but for the case of ASCII letters. Other bytes compare as they are: a multi-byte UTF-8
// sequence never holds an ASCII byte, and the effect's other language has no case.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes are compared first, so std::equal never reads past the end of the shorter string.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The words are paired by index with their opposites, and acceptedText() lists them in those
// pairs.
constexpr const char* kToggleYes[] = {"on", "true", "yes", "1"};
constexpr const char* kToggleNo[] = {"off", "false", "no", "0"};

// The popup entry `text` names: its text in any of the languages of the service's bundle, in
// any case. An exact match wins over one that differs only in case, so that entries differing
// only in case stay apart.
std::optional<std::size_t> popupEntryNamed(const FxParameterCall& call, std::string_view text,
                                           const EffectService& service) {
  // Two passes run over every entry, the exact pass first. With entries "Red" and "red", the text
  // "red" matches entry 1 in the exact pass before entry 0 can match while ignoring case. Within a
  // pass, earlier entries win, and an entry's own text is tried before its translations.
  for (bool exact : {true, false}) {
    auto matches = [&](std::string_view name) {
      return exact ? name == text : sameIgnoringCase(name, text);
    };
    for (std::size_t i = 0; i < call.menuEntries.size(); ++i) {
      if (matches(call.menuEntries[i])) return i;
      // translationsOf() gives every text grouped with the entry in the bundle's Localizable
      // tables, the key included, so an entry may be typed in any localization.
      auto names = service.translationsOf(call.menuEntries[i]);
      if (std::any_of(names.begin(), names.end(), matches)) return i;
    }
  }
  return std::nullopt;
}

// `text` read as a user would type it for `call`'s control; none when it does not read.
std::optional<foundation::Value> valueFromText(const FxParameterCall& call, std::string_view text,
                                               const EffectService& service) {
  // The text is trimmed once here, so the words, names and numbers below all see it without
  // surrounding white space: " on " reads as true.
  text = trimmed(text);
  auto named = [&](const auto& words) {
    return std::any_of(std::begin(words), std::end(words),
                       [&](const char* word) { return sameIgnoringCase(word, text); });
  };
  switch (call.kind) {
    case FxParameterKind::ToggleButton:
      if (named(kToggleYes)) return foundation::Value(true);
      if (named(kToggleNo)) return foundation::Value(false);
      return std::nullopt;
    case FxParameterKind::PopupMenu: {
      // A name is tried before a number, so "2" chooses an entry whose text is "2" even when that
      // entry is not entry 2.
      if (auto entry = popupEntryNamed(call, text, service))
        return foundation::Value(static_cast<std::int64_t>(*entry));
      // A number reads only as the index of an entry, so that any other is told the entries.
      auto index = parseNumber<std::int64_t>(text);
      if (index && *index >= 0 && *index < static_cast<std::int64_t>(call.menuEntries.size()))
        return foundation::Value(*index);
      return std::nullopt;
    }
    case FxParameterKind::IntSlider:
      // Only whole numbers read here, so "3.5" gives none. The range is left to checkedValue()
      // when setParameterValue() stores the value.
      if (auto number = parseNumber<std::int64_t>(text)) return foundation::Value(*number);
      return std::nullopt;
    case FxParameterKind::FloatSlider:
      // from_chars also reads forms such as "1e3" as 1000, and reads "inf" and "nan", which
      // checkedValue() then refuses as not finite.
      if (auto number = parseNumber<double>(text)) return foundation::Value(*number);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// What a user may type for `call`'s control, for a refusal of text that does not read.
std::string acceptedText(const FxParameterCall& call) {
  // A toggle gives "Accepted: on or off, true or false, yes or no, 1 or 0, in any case."
  std::string accepted = "Accepted:";
  switch (call.kind) {
    case FxParameterKind::ToggleButton:
      for (std::size_t i = 0; i < std::size(kToggleYes); ++i)
        accepted += std::string(i == 0 ? " " : ", ") + kToggleYes[i] + " or " + kToggleNo[i];
      return accepted + ", in any case.";
    case FxParameterKind::PopupMenu:
      // With entries "Red" and "Blue" this becomes "Accepted (an entry's text or its number): 0
      // "Red", 1 "Blue"."
      accepted = "Accepted (an entry's text or its number):";
      for (std::size_t i = 0; i < call.menuEntries.size(); ++i)
        accepted += (i == 0 ? " " : ", ") + std::to_string(i) + " \"" + call.menuEntries[i] + "\"";
      return accepted + ".";
    default:
      // From setParameterValueFromText() only sliders reach this branch, since text for a kind
      // that holds no value is refused before acceptedText() is called.
      return accepted + " " + sliderRange(call) + ".";
  }
}

}  // namespace

EffectInstance::EffectInstance(std::shared_ptr<EffectService> service, std::int64_t instanceID)
    : service_(std::move(service)), instanceID_(instanceID) {}

// The instance holds service_ until this point, so the service is still there to be told to
// release the ID.
EffectInstance::~EffectInstance() { service_->releaseInstance(instanceID_); }

xpc::Dictionary EffectInstance::request(const char* name) const {
  return xpc::Dictionary{{fxplug::kRequestKey, name}, {fxplug::kInstanceKey, instanceID_}};
}

// The values are encoded under lock_, so a request never sees a set half replaced by
// addParameters() or setParameterValue() on another thread.
void EffectInstance::addParameterValues(xpc::Dictionary& request, fxplug::CMTime time) const {
  std::lock_guard guard(lock_);
  request.insert_or_assign(fxplug::kTimeKey, fxplug::encodeTime(time));
  request.insert_or_assign(fxplug::kParameterValuesKey, fxplug::encodeParameterValues(values_));
}

// The reply must hold an array under the parameter-calls key. One unreadable entry fails the whole
// call and leaves the previous list and values as they were.
foundation::Result<void> EffectInstance::addParameters() {
  auto reply = service_->sendRequest(request(fxplug::kAddParametersRequest));
  if (!reply) return reply.error();
  auto* encoded = xpc::dictionaryGet<xpc::Array>(*reply, fxplug::kParameterCallsKey);
  if (!encoded) return makeHostError(HostError::InvalidReply, "The reply holds no parameter list.");
  std::vector<FxParameterCall> calls;
  fxplug::FxParameterValues defaults;
  for (const auto& item : *encoded) {
    auto call = fxplug::decodeParameterCall(&item);
    if (!call)
      return makeHostError(HostError::InvalidReply, "The parameter list is unreadable: " +
                                                        call.error().localizedDescription);
    // insert_or_assign means that a later call with the same ID replaces the default an earlier
    // one set.
    if (holdsValue(call->kind)) defaults.insert_or_assign(call->parameterID, call->defaultValue);
    calls.push_back(std::move(*call));
  }
  // The lock is taken only to swap in the new list and defaults. The request above runs without
  // it, so readers are not held up by the service.
  std::lock_guard guard(lock_);
  parameters_ = std::move(calls);
  values_ = std::move(defaults);
  return {};
}

std::vector<FxParameterCall> EffectInstance::parameters() const {
  std::lock_guard guard(lock_);
  return parameters_;
}

foundation::Result<void> EffectInstance::setParameterValue(std::uint32_t parameterID,
                                                           const foundation::Value& value) {
  std::lock_guard guard(lock_);
  // An empty list gives NoParameters, whether addParameters() has not run or it read an empty
  // list.
  if (parameters_.empty())
    return makeHostError(HostError::NoParameters, "The parameter list has not been read yet.");
  // EndSubGroup entries are never matched, so an ID found only on one of them counts as unknown.
  auto call = std::find_if(parameters_.begin(), parameters_.end(), [&](const FxParameterCall& c) {
    return c.parameterID == parameterID && c.kind != FxParameterKind::EndSubGroup;
  });
  if (call == parameters_.end())
    return makeHostError(HostError::UnknownParameter,
                         "The effect has no parameter " + std::to_string(parameterID) + ".");
  auto checked = checkedValue(*call, value);
  if (!checked) return checked.error();
  values_.insert_or_assign(parameterID, std::move(*checked));
  return {};
}

foundation::Result<void> EffectInstance::setParameterValueFromText(std::uint32_t parameterID,
                                                                   std::string_view text) {
  // The parameter is copied under the lock, and the lock is released before valueFromText(), which
  // asks the service for translations, and before setParameterValue(), which takes the lock again.
  std::optional<FxParameterCall> call;
  {
    std::lock_guard guard(lock_);
    for (const auto& c : parameters_)
      if (c.parameterID == parameterID && c.kind != FxParameterKind::EndSubGroup) call = c;
  }
  // Called with an empty value, setParameterValue() reports NoParameters when the list is empty,
  // and UnknownParameter otherwise.
  if (!call) return setParameterValue(parameterID, {});  // reports the missing parameter
  auto value = valueFromText(*call, text, *service_);
  // Text for a kind that holds no value gets the same reason checkedValue() gives. Other text is
  // quoted as typed, untrimmed, followed by what the control accepts.
  if (!value)
    return invalidValue(*call, holdsValue(call->kind)
                                   ? "\"" + std::string(text) + "\" does not read as a value. " +
                                         acceptedText(*call)
                                   : std::string("it holds no value."));
  // setParameterValue() finds the parameter again and checks the value's range, so "150" for a
  // slider from 0 to 100 reads here but is refused there.
  return setParameterValue(parameterID, *value);
}

std::optional<foundation::Value> EffectInstance::parameterValue(std::uint32_t parameterID) const {
  std::lock_guard guard(lock_);
  auto it = values_.find(parameterID);
  // None for an unknown ID, for a kind that holds no value, and before addParameters() has
  // succeeded.
  return it == values_.end() ? std::nullopt : std::optional(it->second);
}

foundation::Result<foundation::Dictionary> EffectInstance::properties() {
  auto reply = service_->sendRequest(request(fxplug::kPropertiesRequest));
  if (!reply) return reply.error();
  auto it = reply->find(fxplug::kPropertiesKey);
  // A missing properties entry and one that does not convert to a dictionary fail alike.
  auto value = it == reply->end() ? std::nullopt : xpc::valueFromObject(it->second);
  auto* dictionary = value ? value->get<foundation::Dictionary>() : nullptr;
  if (!dictionary) return makeHostError(HostError::InvalidReply, "The reply holds no properties.");
  return std::move(*dictionary);
}

foundation::Result<foundation::Data> EffectInstance::pluginState(fxplug::CMTime time,
                                                                 fxplug::FxQuality quality) {
  auto message = request(fxplug::kPluginStateRequest);
  // The quality is sent as its integer value.
  message.insert_or_assign(fxplug::kQualityKey, static_cast<std::int64_t>(quality));
  addParameterValues(message, time);
  auto reply = service_->sendRequest(std::move(message));
  if (!reply) return reply.error();
  auto* state = xpc::dictionaryGet<xpc::Data>(*reply, fxplug::kPluginStateKey);
  if (!state) return makeHostError(HostError::InvalidReply, "The reply holds no plug-in state.");
  return *state;
}

// Shared by both rectangle requests: a reply without a readable rectangle under the rect key is
// InvalidReply.
foundation::Result<fxplug::FxRect> EffectInstance::rectRequest(xpc::Dictionary message) {
  auto reply = service_->sendRequest(std::move(message));
  if (!reply) return reply.error();
  auto rect = fxplug::decodeRect(fxplug::field(*reply, fxplug::kRectKey));
  if (!rect) return makeHostError(HostError::InvalidReply, "The reply holds no rectangle.");
  return *rect;
}

foundation::Result<fxplug::FxRect> EffectInstance::destinationImageRect(
    const std::vector<fxplug::FxImageTile>& sourceImages,
    const fxplug::FxImageTile& destinationImage, const fxplug::PluginStateData& pluginState,
    fxplug::CMTime time) {
  auto message = request(fxplug::kDestinationImageRectRequest);
  message.insert_or_assign(fxplug::kSourceImagesKey, fxplug::encodeImageTiles(sourceImages));
  message.insert_or_assign(fxplug::kDestinationImageKey, fxplug::encodeImageTile(destinationImage));
  // The plug-in state is sent only when pluginState holds one; otherwise the key is left out.
  if (pluginState) message.insert_or_assign(fxplug::kPluginStateKey, *pluginState);
  addParameterValues(message, time);
  return rectRequest(std::move(message));
}

foundation::Result<fxplug::FxRect> EffectInstance::sourceTileRect(
    std::uint32_t sourceImageIndex, const std::vector<fxplug::FxImageTile>& sourceImages,
    const fxplug::FxRect& destinationTileRect, const fxplug::FxImageTile& destinationImage,
    const fxplug::PluginStateData& pluginState, fxplug::CMTime time) {
  auto message = request(fxplug::kSourceTileRectRequest);
  message.insert_or_assign(fxplug::kSourceImageIndexKey, sourceImageIndex);
  message.insert_or_assign(fxplug::kSourceImagesKey, fxplug::encodeImageTiles(sourceImages));
  message.insert_or_assign(fxplug::kDestinationTileRectKey,
                           fxplug::encodeRect(destinationTileRect));
  message.insert_or_assign(fxplug::kDestinationImageKey, fxplug::encodeImageTile(destinationImage));
  if (pluginState) message.insert_or_assign(fxplug::kPluginStateKey, *pluginState);
  addParameterValues(message, time);
  return rectRequest(std::move(message));
}

foundation::Result<void> EffectInstance::renderDestinationImage(
    const fxplug::FxImageTile& destinationImage,
    const std::vector<fxplug::FxImageTile>& sourceImages,
    const fxplug::PluginStateData& pluginState, fxplug::CMTime time) {
  auto message = request(fxplug::kRenderRequest);
  message.insert_or_assign(fxplug::kDestinationImageKey, fxplug::encodeImageTile(destinationImage));
  message.insert_or_assign(fxplug::kSourceImagesKey, fxplug::encodeImageTiles(sourceImages));
  if (pluginState) message.insert_or_assign(fxplug::kPluginStateKey, *pluginState);
  addParameterValues(message, time);
  auto reply = service_->sendRequest(std::move(message));
  // The reply's content is not read: success means only that no error came back.
  if (!reply) return reply.error();
  return {};
}

foundation::Result<bool> EffectInstance::performAction(const std::string& selector,
                                                       fxplug::CMTime time) {
  auto message = request(fxplug::kPerformActionRequest);
  message.insert_or_assign(fxplug::kSelectorKey, selector);
  addParameterValues(message, time);
  auto reply = service_->sendRequest(std::move(message));
  if (!reply) return reply.error();
  // A reply without the performed flag is InvalidReply rather than false.
  auto performed = xpc::dictionaryGetBool(*reply, fxplug::kPerformedKey);
  if (!performed) return makeHostError(HostError::InvalidReply, "The reply does not say.");
  return *performed;
}

foundation::Result<std::optional<EffectInstance::ViewSnapshot>> EffectInstance::createView(
    std::uint32_t parameterID, bool png) {
  auto message = request(fxplug::kCreateViewRequest);
  message.insert_or_assign(fxplug::kParameterIDKey, parameterID);
  message.insert_or_assign(fxplug::kPNGKey, png);
  auto reply = service_->sendRequest(std::move(message));
  if (!reply) return reply.error();
  auto view = reply->find(fxplug::kViewKey);
  // A reply with no view entry means the parameter has no view. This is a success holding none,
  // unlike a view entry that does not convert to a dictionary.
  if (view == reply->end()) return std::optional<ViewSnapshot>();
  auto description = xpc::valueFromObject(view->second);
  auto* dictionary = description ? description->get<foundation::Dictionary>() : nullptr;
  if (!dictionary) return makeHostError(HostError::InvalidReply, "The view is not described.");
  ViewSnapshot snapshot{std::move(*dictionary), {}};
  // The picture is taken whenever the reply carries one, even when png was not asked for.
  if (const auto* bytes = xpc::dictionaryGet<xpc::Data>(*reply, fxplug::kPNGKey))
    snapshot.png = *bytes;
  // When png was asked for, a missing or empty picture fails the whole call.
  if (png && snapshot.png.empty())
    return makeHostError(HostError::InvalidReply, "The view came without its picture.");
  return std::optional<ViewSnapshot>(std::move(snapshot));
}

}  // namespace host
