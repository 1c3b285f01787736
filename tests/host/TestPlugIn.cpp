/*
 * Implements the test plug-in class that the host tests load through a service bundle. TestPlugIn
 * asks its API manager for the parameter-creation and parameter-retrieval APIs each time it needs
 * one; when the manager is null or the API has another type, the call fails with a
 * TestPlugInDomain error. It renders nothing, maps each destination tile onto the same source
 * rectangle, and answers named actions that read parameters, write logs, crash, hang or report
 * idle notices. registerTestPlugInClasses puts one factory under two class names.
 */
#include "TestPlugIn.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/Log.h"
#include "foundation/Numbers.h"
#include "fxplug/FxTileableEffect.h"

namespace {

using namespace fxplug;

// Holds only the API manager and an idle counter, so any number of instances can exist side by
// side.
class TestPlugIn : public FxTileableEffect {
 public:
  explicit TestPlugIn(std::shared_ptr<PROAPIAccessing> apiManager)
      : apiManager_(std::move(apiManager)) {}

  bool addParametersWithError(foundation::Error* error) override {
    // dynamic_cast yields null when the manager returns an object of another API type, so a wrong
    // version ends up in the same error path as a missing manager.
    auto* api = apiManager_ ? dynamic_cast<FxParameterCreationAPI_v5*>(
                                  apiManager_->apiForProtocol(kFxParameterCreationAPI_v5))
                            : nullptr;
    if (!api) {
      foundation::storeError(error, {kTestPlugInErrorDomain, 1, "No creation API."});
      return false;
    }
    // Ids, defaults and ranges here must match the parameter list in TestPlugIn.h, because the
    // tests read them back through pluginState.
    api->addCustomParameterWithName("", 1, {{"k", foundation::Value(1)}}, 0x71);
    api->addPopupMenuWithName("Popup", 10, 1, {"a", "b", "c"}, 0);
    api->addToggleButtonWithName("Toggle", 20, true, 0);
    api->addFloatSliderWithName("Float", 30, 0.5, 0, 1, 0, 1, 0.1, 0);
    api->addIntSliderWithName("Int", 40, 5, 0, 300, 0, 100, 1, 0);
    // Buttons 60 and 61 sit inside group 50; endParameterSubGroup closes the group that
    // startParameterSubGroup opened, so the two calls must stay paired.
    api->startParameterSubGroup("Group", 50, 0);
    api->addPushButtonWithName("Crash", 60, "crash", 0);
    api->addPushButtonWithName("Hang", 61, "hang", 0);
    api->endParameterSubGroup();
    return true;
  }

  bool properties(foundation::Dictionary* properties, foundation::Error*) override {
    if (properties) *properties = {{"IsThreadSafe", true}, {"PixelTransformSupport", 3}};
    return true;
  }

  bool pluginState(foundation::Data* pluginState, CMTime time, FxQuality,
                   foundation::Error* error) override {
    auto* api = retrievalAPI();
    if (!api) {
      foundation::storeError(error, {kTestPlugInErrorDomain, 2, "No retrieval API."});
      return false;
    }
    // Starting at -99 lets the check below see whether any getter wrote its output.
    std::int32_t popup = -99, integer = -99;
    bool toggle = false;
    double number = -99;
    // Each getter adds its value, or "-" when it returns false; for example a popup at index 2
    // with all the others failing gives "10=2;20=-;30=-;40=-;untouched".
    std::string text = "10=" + (api->getIntValue(&popup, 10, time) ? std::to_string(popup) : "-");
    text += ";20=" + (api->getBoolValue(&toggle, 20, time) ? std::to_string(toggle) : "-");
    text += ";30=" +
            (api->getFloatValue(&number, 30, time) ? foundation::shortestDescription(number) : "-");
    text += ";40=" + (api->getIntValue(&integer, 40, time) ? std::to_string(integer) : "-");
    // A getter that fails must leave its output alone.
    if (popup == -99 || integer == -99 || number == -99) text += ";untouched";
    if (pluginState) pluginState->assign(text.begin(), text.end());
    return true;
  }

  bool destinationImageRect(FxRect* rect, const std::vector<FxImageTile>& sourceImages,
                            const FxImageTile&, const PluginStateData&, CMTime,
                            foundation::Error* error) override {
    if (sourceImages.empty()) {
      foundation::storeError(error, {kTestPlugInErrorDomain, 7, "No source image."});
      return false;
    }
    // The output covers the whole of the first source image; any other sources are ignored.
    if (rect) *rect = sourceImages.front().imagePixelBounds;
    return true;
  }

  bool sourceTileRect(FxRect* sourceTileRect, std::uint32_t, const std::vector<FxImageTile>&,
                      const FxRect& destinationTileRect, const FxImageTile&, const PluginStateData&,
                      CMTime, foundation::Error*) override {
    // Identity mapping: each destination tile needs exactly the same rectangle of source.
    if (sourceTileRect) *sourceTileRect = destinationTileRect;
    return true;
  }

  bool renderDestinationImage(const FxImageTile&, const std::vector<FxImageTile>&,
                              const PluginStateData&, CMTime, foundation::Error*) override {
    return false;  // fails without an error object: the dispatcher must make one
  }

  bool performAction(std::string_view selector) override {
    using namespace std::chrono_literals;
    if (selector == "timecheck") {
      // Sent at 3/2 s: the toggle's value is there in any timescale, and nowhere else.
      auto* api = retrievalAPI();
      bool value = false;
      // 6/4 and 3/2 are both 1.5 s in different timescales, so the first read must succeed; 4/2 is
      // 2 s, where the toggle has no value, so the second read must fail.
      return api && api->getBoolValue(&value, 20, CMTime{6, 4, kCMTimeFlags_Valid, 0}) &&
             !api->getBoolValue(&value, 20, CMTimeMake(4, 2));
    }
    if (selector == "complain") {
      // One error in the system log, one notice, and a line of a library's own.
      foundation::NSLog("TestPlugIn: a complaint");
      foundation::NSLog("Got an unexpected pixel format in the IOSurface: 0x00000000");
      std::fputs("chatter without a date\n", stderr);
      // Flushing makes sure the raw line has been written before the action returns.
      std::fflush(stderr);
      return true;
    }
    if (selector.starts_with("idled:"))
      return std::to_string(idleNotices_.load()) == selector.substr(std::strlen("idled:"));
    // std::_Exit ends the process at once with status 3, without running atexit handlers or
    // flushing streams.
    if (selector == "crash") std::_Exit(3);
    if (selector == "hang")  // never returns: outlasts any call timeout
      for (;;) std::this_thread::sleep_for(1h);
    if (selector == "nap") std::this_thread::sleep_for(20ms);
    return selector == "crash" || selector == "hang" || selector == "nap";
  }

  void serviceDidBecomeIdle() override { ++idleNotices_; }

 private:
  FxParameterRetrievalAPI_v6* retrievalAPI() const {
    return apiManager_ ? dynamic_cast<FxParameterRetrievalAPI_v6*>(
                             apiManager_->apiForProtocol(kFxParameterRetrievalAPI_v6))
                       : nullptr;
  }

  std::shared_ptr<PROAPIAccessing> apiManager_;
  // Atomic, so increments in serviceDidBecomeIdle and reads in performAction need no lock.
  std::atomic<int> idleNotices_{0};  // serviceDidBecomeIdle calls so far
};

}  // namespace

// Both names share one factory, so an instance created under either name behaves the same.
void registerTestPlugInClasses() {
  auto factory = [](std::shared_ptr<PROAPIAccessing> apiManager) {
    return std::make_unique<TestPlugIn>(std::move(apiManager));
  };
  registerPlugInClass(kTestPlugInClassName, factory);
  registerPlugInClass(kUnlistedPlugInClassName, factory);
}
