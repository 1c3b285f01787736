/*
 * Gives a plug-in two host API objects whose answers come from the request the calling thread is
 * serving. The dispatcher fills an FxRequestContext and installs it with RequestScope for one call
 * into the plug-in. The creation and retrieval objects then reach it through currentRequest, which
 * also checks that the context belongs to this manager. Creation calls append to the context's
 * recordedCalls list, and getters read its values map at its time. The context pointer is
 * thread-local, so requests served at once on different threads never see each other's data, and
 * nested scopes restore the outer one.
 */
#include "FxServiceAPIManager.h"

#include <cmath>

namespace fxplug {

namespace {
// The request the calling thread serves. Set only by RequestScope, for the length of one call
// into the plug-in, so it never outlives the request it points to.
thread_local const FxRequestContext* currentContext = nullptr;

// Whether two times name the same instant: equal rationals, whatever their timescales.
bool sameTime(CMTime a, CMTime b) {
  // Invalid times and zero timescales cannot be compared as fractions, so they fall back to the
  // type's own equality.
  bool aValid = a.flags & kCMTimeFlags_Valid, bValid = b.flags & kCMTimeFlags_Valid;
  if (!aValid || !bValid || a.timescale == 0 || b.timescale == 0) return a == b;
  // Cross-multiplies in 128 bits so that a 64-bit value times a 32-bit timescale cannot overflow.
  // For example, 1/2 and 300/600 give 1*600 == 300*2 == 600, the same instant.
  return static_cast<__int128>(a.value) * b.timescale ==
         static_cast<__int128>(b.value) * a.timescale;
}
}  // namespace

// Records every registration call, in order, into the request's list.
class FxServiceAPIManager::CreationAPI final : public FxParameterCreationAPI_v5 {
 public:
  // The manager owns this object through creation_, so the reference stays valid for the object's
  // whole life.
  explicit CreationAPI(const FxServiceAPIManager& manager) : manager_(manager) {}

  bool addCustomParameterWithName(const std::string& name, std::uint32_t parameterID,
                                  const foundation::Dictionary& defaultValue,
                                  FxParameterFlags flags) override {
    auto call = makeCall(FxParameterKind::Custom, name, parameterID, flags);
    call.defaultValue = defaultValue;
    return record(std::move(call));
  }
  bool addPopupMenuWithName(const std::string& name, std::uint32_t parameterID,
                            std::uint32_t defaultValue, const std::vector<std::string>& menuEntries,
                            FxParameterFlags flags) override {
    auto call = makeCall(FxParameterKind::PopupMenu, name, parameterID, flags);
    call.defaultValue = defaultValue;
    call.menuEntries = menuEntries;
    return record(std::move(call));
  }
  bool addToggleButtonWithName(const std::string& name, std::uint32_t parameterID,
                               bool defaultValue, FxParameterFlags flags) override {
    auto call = makeCall(FxParameterKind::ToggleButton, name, parameterID, flags);
    call.defaultValue = defaultValue;
    return record(std::move(call));
  }
  bool addFloatSliderWithName(const std::string& name, std::uint32_t parameterID,
                              double defaultValue, double parameterMin, double parameterMax,
                              double sliderMin, double sliderMax, double delta,
                              FxParameterFlags flags) override {
    auto call = makeCall(FxParameterKind::FloatSlider, name, parameterID, flags);
    call.defaultValue = defaultValue;
    setRange(call, parameterMin, parameterMax, sliderMin, sliderMax, delta);
    return record(std::move(call));
  }
  bool addIntSliderWithName(const std::string& name, std::uint32_t parameterID,
                            std::int32_t defaultValue, std::int32_t parameterMin,
                            std::int32_t parameterMax, std::int32_t sliderMin,
                            std::int32_t sliderMax, std::int32_t delta,
                            FxParameterFlags flags) override {
    auto call = makeCall(FxParameterKind::IntSlider, name, parameterID, flags);
    call.defaultValue = defaultValue;
    // The int32 bounds and delta convert exactly to the double fields setRange stores.
    setRange(call, parameterMin, parameterMax, sliderMin, sliderMax, delta);
    return record(std::move(call));
  }
  bool startParameterSubGroup(const std::string& name, std::uint32_t parameterID,
                              FxParameterFlags flags) override {
    return record(makeCall(FxParameterKind::StartSubGroup, name, parameterID, flags));
  }
  bool addPushButtonWithName(const std::string& name, std::uint32_t parameterID,
                             const std::string& selector, FxParameterFlags flags) override {
    auto call = makeCall(FxParameterKind::PushButton, name, parameterID, flags);
    call.selector = selector;
    return record(std::move(call));
  }
  bool endParameterSubGroup() override {
    // An end marker carries no name, ID or flags; it relates to a start only through its position
    // in the recorded list.
    return record(makeCall(FxParameterKind::EndSubGroup, {}, 0, 0));
  }

 private:
  // Sets only the fields every kind shares; the kind-specific fields keep FxParameterCall's
  // defaults unless the caller assigns them.
  static FxParameterCall makeCall(FxParameterKind kind, const std::string& name,
                                  std::uint32_t parameterID, FxParameterFlags flags) {
    FxParameterCall call;
    call.kind = kind;
    call.name = name;
    call.parameterID = parameterID;
    call.flags = flags;
    return call;
  }
  static void setRange(FxParameterCall& call, double parameterMin, double parameterMax,
                       double sliderMin, double sliderMax, double delta) {
    call.parameterMin = parameterMin;
    call.parameterMax = parameterMax;
    call.sliderMin = sliderMin;
    call.sliderMax = sliderMax;
    call.delta = delta;
  }
  // Drops the call and reports failure when this thread serves no request for this manager, or
  // when the request gives no list. Only an addParameters request gives one, so a creation call
  // made while rendering returns false to the plug-in.
  bool record(FxParameterCall call) {
    const FxRequestContext* context = manager_.currentRequest();
    if (!context || !context->recordedCalls) return false;  // only while registering
    context->recordedCalls->push_back(std::move(call));
    return true;
  }
  const FxServiceAPIManager& manager_;
};

// Answers the getters from the values the host sent with the current request. A value exists
// only at the request's time; a bool getter also reads an integer (non-zero is true), an int
// getter a boolean, a float getter an integer. Anything else writes nothing and fails.
class FxServiceAPIManager::RetrievalAPI final : public FxParameterRetrievalAPI_v6 {
 public:
  // Like CreationAPI, this object is owned by the manager it refers to.
  explicit RetrievalAPI(const FxServiceAPIManager& manager) : manager_(manager) {}

  bool getBoolValue(bool* value, std::uint32_t parameterID, CMTime time) override {
    const foundation::Value* v = find(parameterID, time);
    if (!v || !value) return false;
    // The comma expression stores the value and then yields true.
    if (auto* b = v->get<bool>()) return *value = *b, true;
    // An integer reads as false only when it is 0; 5 or -1 read as true.
    if (auto* i = v->get<std::int64_t>()) return *value = *i != 0, true;
    return false;
  }
  bool getFloatValue(double* value, std::uint32_t parameterID, CMTime time) override {
    const foundation::Value* v = find(parameterID, time);
    if (!v || !value) return false;
    if (auto* d = v->get<double>()) return *value = *d, true;
    // An int64 above 2^53 may lose low bits when it becomes a double.
    if (auto* i = v->get<std::int64_t>()) return *value = static_cast<double>(*i), true;
    return false;
  }
  bool getIntValue(std::int32_t* value, std::uint32_t parameterID, CMTime time) override {
    const foundation::Value* v = find(parameterID, time);
    if (!v || !value) return false;
    if (auto* b = v->get<bool>()) return *value = *b ? 1 : 0, true;
    if (auto* i = v->get<std::int64_t>()) {
      // A value that does not fit, such as 2147483648, fails instead of being truncated, and
      // *value stays untouched.
      if (*i < INT32_MIN || *i > INT32_MAX) return false;
      return *value = static_cast<std::int32_t>(*i), true;
    }
    return false;
  }

 private:
  // Returns a pointer into the request's own map, valid only while that request is in scope. It
  // returns null when no request is current, it has no values, the time differs or the ID is
  // absent.
  const foundation::Value* find(std::uint32_t parameterID, CMTime time) const {
    const FxRequestContext* context = manager_.currentRequest();
    // Uses sameTime, so a getter that asks at 300/600 finds values sent for 1/2.
    if (!context || !context->values || !sameTime(context->time, time)) return nullptr;
    auto it = context->values->find(parameterID);
    return it == context->values->end() ? nullptr : &it->second;
  }
  const FxServiceAPIManager& manager_;
};

// The API objects only keep the reference and use it in later calls, so handing them *this during
// construction is fine.
FxServiceAPIManager::FxServiceAPIManager()
    : creation_(std::make_unique<CreationAPI>(*this)),
      retrieval_(std::make_unique<RetrievalAPI>(*this)) {}

FxServiceAPIManager::~FxServiceAPIManager() = default;

// Returns the same owned object on every call; the pointer is valid as long as the manager lives.
APIObject* FxServiceAPIManager::apiForProtocol(std::string_view protocolName) {
  if (protocolName == kFxParameterCreationAPI_v5) return creation_.get();
  if (protocolName == kFxParameterRetrievalAPI_v6) return retrieval_.get();
  return nullptr;
}

const FxRequestContext* FxServiceAPIManager::currentRequest() const {
  // The manager check means a thread serving another instance's request gets null here. Thus one
  // instance's API objects never answer from another instance's request.
  return currentContext && currentContext->manager == this ? currentContext : nullptr;
}

// Saves the outer context so that nesting works. Scopes must end in reverse order on the thread
// that made them, because the pointer is thread-local.
FxServiceAPIManager::RequestScope::RequestScope(const FxRequestContext& context)
    : previous_(currentContext) {
  currentContext = &context;
}

FxServiceAPIManager::RequestScope::~RequestScope() { currentContext = previous_; }

}  // namespace fxplug
