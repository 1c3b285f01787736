/*
 * Stands in for the host's API manager in tests by being the manager and both parameter APIs at
 * once. Each creation call becomes a Call and is appended to calls under a mutex, so a test can
 * compare the whole sequence afterwards. Each getter logs its time and answers from values only
 * when the stored alternative has the getter's own type. The three public flags decide what
 * apiForProtocol hands back, so a test can remove one API or substitute an object that is neither.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "fxplug/FxHostAPIs.h"

// A host API manager for tests: records every parameter-creation call in order and answers
// getters from a table of values. Which protocols it serves is configurable.
class FakeHost : public fxplug::PROAPIAccessing,
                 public fxplug::FxParameterCreationAPI_v5,
                 public fxplug::FxParameterRetrievalAPI_v6 {
 public:
  // One creation call flattened into comparable fields. Numeric arguments of every kind become
  // doubles, so one expected vector fits popups, toggles and both slider kinds.
  struct Call {
    std::string method;
    std::string name;
    std::uint32_t parameterID = 0;
    std::vector<double> numbers;     // default, ranges, delta, in call order
    std::vector<std::string> texts;  // menu entries or the selector
    fxplug::FxParameterFlags flags = 0;
  };

  bool servesCreation = true;
  bool servesRetrieval = true;
  // When set, apiForProtocol answers with an object that serves neither protocol.
  bool answersWithWrongObject = false;

  // Keyed by parameter ID. A getter fails when the ID is absent or when the held alternative is
  // another type, for example an int32 stored for an ID read with getFloatValue.
  std::map<std::uint32_t, std::variant<bool, double, std::int32_t>> values;
  std::vector<Call> calls;
  std::vector<fxplug::CMTime> getterTimes;

  // The wrong-object switch is tested first, so it overrides both serve flags. The casts pick
  // which base subobject is returned for each protocol.
  fxplug::APIObject* apiForProtocol(std::string_view protocol) override {
    if (answersWithWrongObject) return &wrong_;
    if (protocol == fxplug::kFxParameterCreationAPI_v5 && servesCreation)
      return static_cast<fxplug::FxParameterCreationAPI_v5*>(this);
    if (protocol == fxplug::kFxParameterRetrievalAPI_v6 && servesRetrieval)
      return static_cast<fxplug::FxParameterRetrievalAPI_v6*>(this);
    // Unknown protocols and switched-off ones both get null.
    return nullptr;
  }

  bool addCustomParameterWithName(const std::string& n, std::uint32_t id,
                                  const foundation::Dictionary&,
                                  fxplug::FxParameterFlags f) override {
    return record({"custom", n, id, {}, {}, f});
  }
  bool addPopupMenuWithName(const std::string& n, std::uint32_t id, std::uint32_t d,
                            const std::vector<std::string>& entries,
                            fxplug::FxParameterFlags f) override {
    return record({"popup", n, id, {double(d)}, entries, f});
  }
  bool addToggleButtonWithName(const std::string& n, std::uint32_t id, bool d,
                               fxplug::FxParameterFlags f) override {
    return record({"toggle", n, id, {d ? 1.0 : 0.0}, {}, f});
  }
  bool addFloatSliderWithName(const std::string& n, std::uint32_t id, double d, double pmin,
                              double pmax, double smin, double smax, double delta,
                              fxplug::FxParameterFlags f) override {
    return record({"float", n, id, {d, pmin, pmax, smin, smax, delta}, {}, f});
  }
  bool addIntSliderWithName(const std::string& n, std::uint32_t id, std::int32_t d,
                            std::int32_t pmin, std::int32_t pmax, std::int32_t smin,
                            std::int32_t smax, std::int32_t delta,
                            fxplug::FxParameterFlags f) override {
    // Every int argument is widened to double in the same order as the float slider: default,
    // pmin, pmax, smin, smax, delta.
    return record(
        {"int",
         n,
         id,
         {double(d), double(pmin), double(pmax), double(smin), double(smax), double(delta)},
         {},
         f});
  }
  bool startParameterSubGroup(const std::string& n, std::uint32_t id,
                              fxplug::FxParameterFlags f) override {
    return record({"group", n, id, {}, {}, f});
  }
  bool addPushButtonWithName(const std::string& n, std::uint32_t id, const std::string& selector,
                             fxplug::FxParameterFlags f) override {
    return record({"button", n, id, {}, {selector}, f});
  }
  // Group ends carry no name, ID or flags, so they are recorded as an empty name, 0 and 0.
  bool endParameterSubGroup() override { return record({"endGroup", "", 0, {}, {}, 0}); }

  bool getBoolValue(bool* v, std::uint32_t id, fxplug::CMTime t) override { return get(v, id, t); }
  bool getFloatValue(double* v, std::uint32_t id, fxplug::CMTime t) override {
    return get(v, id, t);
  }
  bool getIntValue(std::int32_t* v, std::uint32_t id, fxplug::CMTime t) override {
    return get(v, id, t);
  }

 private:
  // Derives from APIObject alone, so a caller that checks the returned object's type finds neither
  // parameter API.
  struct Unrelated : fxplug::APIObject {};

  // Always reports success, so the code under test never sees a creation call fail.
  bool record(Call call) {
    std::lock_guard guard(lock_);
    calls.push_back(std::move(call));
    return true;
  }
  // The time is logged before the lookup, so failed reads are counted too. On failure out is left
  // as it was.
  template <class T>
  bool get(T* out, std::uint32_t id, fxplug::CMTime time) {
    std::lock_guard guard(lock_);
    getterTimes.push_back(time);
    auto it = values.find(id);
    if (it == values.end()) return false;
    if (auto* v = std::get_if<T>(&it->second)) {
      *out = *v;
      return true;
    }
    return false;
  }

  Unrelated wrong_;
  // Taken by record and get around every change to calls and getterTimes.
  std::mutex lock_;
};
