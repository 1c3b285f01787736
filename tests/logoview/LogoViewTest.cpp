// The effect's custom parameter view and its two push buttons.
#include "LogoView.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "MattoraPlugIn.h"
#include "UpdateCheckFixture.h"
#include "appkit/NSNib.h"
#include "appkit/NSWorkspace.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"

namespace fs = std::filesystem;
using appkit::NSMakeRect;
using appkit::NSRect;

namespace {

// Clears LC_ALL, LC_MESSAGES and LANGUAGE because each of them can override LANG during locale
// lookup; if any were left set from the environment, it rather than `lang` would decide which
// strings table the view uses.
void useLanguage(const char* lang) {
  setenv("LANG", lang, 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANGUAGE");
}

// A service bundle of the test's own: a short version, the nib, and no strings tables.
class TestBundle {
 public:
  // The folder name joins the process ID and the current test's name, so tests in parallel
  // processes, or one after another, never share a folder. Any leftover is removed first, then an
  // Info.plist holding only the short version is written. With no strings tables present, the
  // view's labels show their lookup keys.
  explicit TestBundle(const char* shortVersion, bool withNib = true) {
    root_ = fs::temp_directory_path() /
            ("mattora-logoview-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "Contents/Resources");
    std::ofstream(root_ / "Contents/Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
        << "<key>CFBundleShortVersionString</key><string>" << shortVersion << "</string>"
        << "</dict></plist>";
    if (withNib)
      fs::copy_file(fs::path(MATTORA_RESOURCES_DIR) / "service/LogoView.nib",
                    root_ / "Contents/Resources/LogoView.nib");
    // From here on, main-bundle lookups resolve into this folder until the destructor resets the
    // path to empty.
    foundation::Bundle::setMainBundlePathForTesting(root_.string());
  }
  // The override is cleared before the folder is removed, so no later lookup resolves into a
  // deleted path.
  ~TestBundle() {
    foundation::Bundle::setMainBundlePathForTesting("");
    fs::remove_all(root_);
  }

 private:
  fs::path root_;
};

// Yields null both when no view is made for `id` and when the view made is not a LogoView, since
// dynamic_pointer_cast returns null on a type mismatch.
std::shared_ptr<LogoView> viewFor(MattoraPlugIn& plugin, std::uint32_t id) {
  return std::dynamic_pointer_cast<LogoView>(plugin.createViewForParameterID(id));
}

// Each test starts in the C.UTF-8 locale and on the offscreen platform, so views can be built and
// rendered with no display.
class LogoViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useLanguage("C.UTF-8");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  MattoraPlugIn plugin_{nullptr};
};

// Parameter 99 is the one ID here that yields a view; its neighbours 98 and 100, zero and the
// other IDs all return null.
TEST_F(LogoViewTest, OnlyTheCustomParameterHasAView) {
  TestBundle bundle("1.2.0");
  auto view = plugin_.createViewForParameterID(99);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->className(), "LogoView");
  EXPECT_TRUE(std::dynamic_pointer_cast<LogoView>(view));
  EXPECT_EQ(view->frame(), NSMakeRect(0, 0, 200, 60));
  // A new view on every call.
  EXPECT_NE(plugin_.createViewForParameterID(99), view);
  for (std::uint32_t id : {98u, 100u, 503u, 504u, 0u, 1001u}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(plugin_.createViewForParameterID(id));
  }
}

// The label texts show the untranslated keys, and the version label joins its key text to this
// bundle's short version 1.2.0.
TEST_F(LogoViewTest, NibConnectsOutletsAndTextsShowKeysWithoutTranslations) {
  TestBundle bundle("1.2.0");
  auto view = viewFor(plugin_, 99);
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->contentView() && view->title() && view->version() && view->test_button());
  EXPECT_EQ(view->title()->stringValue(), "Mattora::FxPlug Name");
  EXPECT_EQ(view->version()->stringValue(), "版本:1.2.0");
  // The content view is the only subview, and holds the other three.
  ASSERT_EQ(view->subviews().size(), 1u);
  EXPECT_EQ(view->subviews()[0], view->contentView());
  const auto& inside = view->contentView()->subviews();
  auto holds = [&](const std::shared_ptr<appkit::NSView>& v) {
    return std::find(inside.begin(), inside.end(), v) != inside.end();
  };
  EXPECT_TRUE(holds(view->title()));
  EXPECT_TRUE(holds(view->version()));
  EXPECT_TRUE(holds(view->test_button()));
  // The frame stays as the nib sets it until the next redraw.
  EXPECT_EQ(view->contentView()->frame(), NSMakeRect(0, 0, 200, 60));
  // The button sends its action to the view itself, which is the path
  // TestButtonPrintsAndChangesNothing exercises.
  EXPECT_EQ(view->test_button()->action(), "testAction:");
  EXPECT_EQ(view->test_button()->target(), view);
}

// The override is reset right after the view is made and before any ASSERT can return early, so
// later tests are never left pointing at the real bundle.
TEST_F(LogoViewTest, TextsOfTheRealServiceBundle) {
  useLanguage("en_US.UTF-8");
  foundation::Bundle::setMainBundlePathForTesting(MATTORA_SERVICE_BUNDLE_PATH);
  auto view = viewFor(plugin_, 99);
  foundation::Bundle::setMainBundlePathForTesting("");
  ASSERT_TRUE(view && view->title() && view->version());
  EXPECT_EQ(view->title()->stringValue(), "Mattora AI Keyer");
  EXPECT_EQ(view->version()->stringValue(), "Version:" MATTORA_VERSION);
}

// A partial redraw sets the content view's frame to the redrawn rectangle, here 10,20,50,30;
// display() redraws the whole bounds and restores 0,0,200,60, while the outer frame stays the same
// throughout.
TEST_F(LogoViewTest, RedrawOfAPartMovesTheContentViewThere) {
  TestBundle bundle("1.2.0");
  auto view = viewFor(plugin_, 99);
  ASSERT_TRUE(view && view->contentView());
  const NSRect part = NSMakeRect(10, 20, 50, 30);
  view->drawRect(part);
  EXPECT_EQ(view->contentView()->frame(), part);
  // A full redraw through the toolkit gives it the whole view again.
  view->display();
  EXPECT_EQ(view->contentView()->frame(), NSMakeRect(0, 0, 200, 60));
  EXPECT_EQ(view->frame(), NSMakeRect(0, 0, 200, 60));
}

// Each click prints one line to stdout, so two clicks give two lines, and the labels, frame and
// subview count stay as they were.
TEST_F(LogoViewTest, TestButtonPrintsAndChangesNothing) {
  TestBundle bundle("1.2.0");
  auto view = viewFor(plugin_, 99);
  ASSERT_TRUE(view && view->test_button());
  ::testing::internal::CaptureStdout();
  view->test_button()->performClick();
  view->test_button()->performClick();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "点击\n点击\n");
  EXPECT_EQ(view->version()->stringValue(), "版本:1.2.0");
  EXPECT_EQ(view->contentView()->frame(), NSMakeRect(0, 0, 200, 60));
  EXPECT_EQ(view->subviews().size(), 1u);
}

// The view is the last owner of its nib's objects: once its shared pointer is dropped both weak
// pointers expire, so neither the plugin nor the nib loader holds a reference.
TEST_F(LogoViewTest, NibObjectsLiveOnlyAsLongAsTheView) {
  TestBundle bundle("1.2.0");
  auto view = viewFor(plugin_, 99);
  ASSERT_TRUE(view);
  std::weak_ptr<appkit::NSView> content = view->contentView();
  std::weak_ptr<appkit::NSButton> button = view->test_button();
  view.reset();
  EXPECT_TRUE(content.expired());
  EXPECT_TRUE(button.expired());
}

// A missing nib is not an error: the view is still made with its fixed 200x60 frame but has no
// content view or subviews, so callers must check contentView() for null.
TEST_F(LogoViewTest, WithoutItsNibTheViewIsEmpty) {
  TestBundle bundle("1.2.0", /*withNib=*/false);
  auto view = viewFor(plugin_, 99);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->contentView());
  EXPECT_TRUE(view->subviews().empty());
  EXPECT_EQ(view->frame(), NSMakeRect(0, 0, 200, 60));
}

// Registering the class lets the nib loader create a LogoView from an archive that names it. The
// origin 5,6 comes from the archived frame, and the version label reads this test's short version
// 2.5, so the outlets are connected on this path too.
TEST_F(LogoViewTest, ArchivedInANibItLoadsThroughInitWithCoder) {
  TestBundle bundle("2.5");
  LogoView::registerClass();
  foundation::Dictionary object{
      {"id", "logo"},
      {"class", "LogoView"},
      {"properties", foundation::Dictionary{{"frame", foundation::Array{5.0, 6.0, 200.0, 60.0}}}}};
  auto nib = appkit::NSNib::nibWithArchive({{"objects", foundation::Array{object}}});
  ASSERT_TRUE(nib);
  std::vector<std::shared_ptr<appkit::NSObject>> objects;
  ASSERT_TRUE(nib->instantiateWithOwner(nullptr, &objects));
  ASSERT_EQ(objects.size(), 1u);
  auto view = appkit::objectAs<LogoView>(objects[0]);
  ASSERT_TRUE(view && view->version());
  EXPECT_EQ(view->frame(), NSMakeRect(5, 6, 200, 60));
  EXPECT_EQ(view->version()->stringValue(), "版本:2.5");
}

// Rendering needs no window; only the eight-byte PNG signature is checked, not the image.
TEST_F(LogoViewTest, RendersOffscreenAsPNG) {
  TestBundle bundle("1.2.0");
  auto view = viewFor(plugin_, 99);
  ASSERT_TRUE(view);
  auto png = view->dataWithPNGRepresentation();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");
}

// The two push buttons.
class EffectButtons : public mattora_test::UpdateCheckFixture {};

// opened_ records every address handed to the workspace. Each press opens the apps page under the
// fixture server's origin once; a bundle with no site setting falls back to a fixed default
// address.
TEST_F(EffectButtons, MoreEffectsOpensTheAppsPageOncePerPress) {
  MattoraPlugIn plugin(nullptr);
  plugin.more_excellent_app();
  plugin.more_excellent_app();
  EXPECT_EQ(opened_,
            (std::vector<std::string>{server_->origin() + "/apps", server_->origin() + "/apps"}));
  opened_.clear();
  writeBundle("1.2", std::nullopt);
  plugin.more_excellent_app();
  EXPECT_EQ(opened_, std::vector<std::string>{"https://www.mattora.app/apps"});
}

// A trailing slash, a non-address and a non-http scheme are each rejected: nothing is opened and
// nothing is printed.
TEST_F(EffectButtons, MoreEffectsDoesNothingWithoutAUsableAddress) {
  MattoraPlugIn plugin(nullptr);
  for (const char* site : {"https://www.mattora.app/", "not an address", "ftp://mattora.app"}) {
    SCOPED_TRACE(site);
    writeBundle("1.2", std::string(site));
    ::testing::internal::CaptureStdout();
    plugin.more_excellent_app();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_TRUE(opened_.empty());
}

// Both presses return at once and each starts its own check. The main queue runs for up to 60
// seconds until two alerts arrive; the server must see exactly two requests, and every alert must
// be shown on the main thread.
TEST_F(EffectButtons, TwoUpdatePressesStartTwoChecks) {
  setReply(mattora_test::reply(200, "application/json",
                               mattora_test::pageWithRecord(R"({"mac_version": 9.5})")));
  MattoraPlugIn plugin(nullptr);
  plugin.to_UpdateManagerWin();
  plugin.to_UpdateManagerWin();  // returns at once, like the first
  EXPECT_TRUE(
      dispatch::runMainQueueUntil([&] { return alerts_.size() == 2; },
                                  dispatch::time(dispatch::now(), 60 * dispatch::kNSecPerSec)));
  EXPECT_EQ(server_->requests().size(), 2u);
  for (const auto& alert : alerts_) EXPECT_TRUE(alert.onMainThread);
}

}  // namespace
