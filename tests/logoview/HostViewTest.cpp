// The custom view and the push buttons as a host reaches them: through the service process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "host/EffectInstance.h"
#include "host/EffectService.h"

namespace fs = std::filesystem;

namespace {

class HostView : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LANG", "en_US.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANGUAGE");
  }
  // A running service of `bundle` with one instance whose parameters are registered.
  std::unique_ptr<host::EffectInstance> start(const std::string& bundle) {
    auto service = host::EffectService::launch(bundle);
    EXPECT_TRUE(service) << service.error().localizedDescription;
    if (!service) return nullptr;
    auto instance = (*service)->createInstance();
    EXPECT_TRUE(instance) << instance.error().localizedDescription;
    if (!instance) return nullptr;
    EXPECT_TRUE((*instance)->addParameters());
    return std::move(*instance);
  }
};

const foundation::Dictionary& child(const foundation::Dictionary& view, std::size_t index) {
  return *view.at("subviews").get<foundation::Array>()->at(index).get<foundation::Dictionary>();
}

TEST_F(HostView, TheServiceMakesDescribesAndDrawsTheView) {
  auto effect = start(MATTORA_SERVICE_BUNDLE_PATH);
  ASSERT_TRUE(effect);
  auto view = effect->createView(99, /*png=*/true);
  ASSERT_TRUE(view) << view.error().localizedDescription;
  ASSERT_TRUE(*view);
  const auto& logo = (*view)->description;
  EXPECT_EQ(logo.at("class"), foundation::Value("LogoView"));
  EXPECT_EQ(logo.at("frame"), foundation::Value(foundation::Array{0.0, 0.0, 200.0, 60.0}));
  const auto& content = child(logo, 0);
  EXPECT_EQ(content.at("class"), foundation::Value("NSView"));
  EXPECT_EQ(child(content, 0).at("stringValue"), foundation::Value("Mattora AI Keyer"));
  EXPECT_EQ(child(content, 1).at("stringValue"), foundation::Value("Version:" MATTORA_VERSION));
  EXPECT_EQ(child(content, 2).at("class"), foundation::Value("NSButton"));
  const auto& png = (*view)->png;
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");

  for (std::uint32_t id : {98u, 503u, 0u}) {
    auto none = effect->createView(id, false);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << id;
  }
}

TEST_F(HostView, ButtonActionsArePerformedInTheService) {
  // A copy of the service bundle whose site setting is unusable: the update check then ends
  // at once and the more-effects button opens nothing, so no browser starts.
  const fs::path bundle =
      fs::temp_directory_path() / ("mattora-hostview-" + std::to_string(getpid()));
  fs::remove_all(bundle);
  fs::copy(MATTORA_SERVICE_BUNDLE_PATH, bundle, fs::copy_options::recursive);
  {
    std::ifstream in(bundle / "Contents/Info.plist");
    std::string info((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "<string>https://www.mattora.app</string>";
    auto at = info.find(from);
    ASSERT_NE(at, std::string::npos);
    info.replace(at, from.size(), "<string>not a site</string>");
    std::ofstream(bundle / "Contents/Info.plist", std::ios::trunc) << info;
  }
  auto effect = start(bundle.string());
  ASSERT_TRUE(effect);
  for (const char* selector : {"to_UpdateManagerWin", "more_excellent_app"}) {
    auto performed = effect->performAction(selector);
    ASSERT_TRUE(performed) << performed.error().localizedDescription;
    EXPECT_TRUE(*performed) << selector;
  }
  auto unknown = effect->performAction("no_such_action");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // The view still comes from the main thread while a check has run.
  auto view = effect->createView(99, false);
  ASSERT_TRUE(view);
  EXPECT_TRUE(*view);
  effect.reset();
  fs::remove_all(bundle);
}

}  // namespace
