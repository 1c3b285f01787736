/*
 * Tests the template installer: the MyVC controller loaded from the storyboard, its language
 * choice, install and removal, the application delegate, the write sandbox, and the effect's name
 * across the built bundles. InstallerTest points HOME at a fresh temporary folder, makes the built
 * app bundle the main bundle, sets a Chinese locale and replaces modal alerts with a responder
 * that records each one and returns queued answers. Each test loads a controller, acts on it and
 * then checks its captured standard output, the recorded alerts and the files left under the
 * effects folder. ApplicationTest goes one step further and launches the whole application.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "AppDelegate.h"
#include "MyVC.h"
#include "Sandbox.h"
#include "appkit/NSAlert.h"
#include "appkit/NSApplication.h"
#include "appkit/NSStoryboard.h"
#include "appkit/NSWorkspace.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "foundation/StringsTable.h"

namespace fs = std::filesystem;
using appkit::NSAlertStyle;

namespace {

// The template's file name and its folder name for each language; the controller switches between
// the two.
constexpr const char* kChinese = "CorvantaAI抠图";
constexpr const char* kEnglish = "MattoraAI";

// One alert as the responder saw it; the defaulted == lets whole vectors of alerts be compared at
// once.
struct ShownAlert {
  std::string message, informative;
  NSAlertStyle style;
  std::vector<std::string> buttons;
  bool operator==(const ShownAlert&) const = default;
};

// Lets gtest print alerts that differ in a readable form instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const ShownAlert& a) {
  os << "{" << a.message << " | " << a.informative << " | style " << static_cast<int>(a.style)
     << " |";
  for (const auto& b : a.buttons) os << " " << b;
  return os << "}";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders first, so cases can write into effect folders that do not exist yet.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Splits on '\n' without a trailing empty entry: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Direct children only; std::filesystem::directory_iterator throws when the folder is missing.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

const ShownAlert kDone{"完成", "", NSAlertStyle::Warning, {}};
const ShownAlert kCopyFailed{"失败", "复制模板到FCPX失败", NSAlertStyle::Critical, {}};
// The first button is the yes answer, so NSAlertFirstButtonReturn means reinstall.
const ShownAlert kPrompt{
    "发现文件存在", "是否删除已安装的模板并重新安装？", NSAlertStyle::Warning, {"是", "否"}};

// A temporary home folder, the built Mattora.app as main bundle, offscreen toolkit, Chinese
// locale and scripted alert answers.
class InstallerTest : public ::testing::Test {
 protected:
  // The platform variable is set before the first sharedApplication call, so the application is
  // created with it already in place.
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    appkit::NSApplication::sharedApplication();
    registerInstallerClasses();
  }

  void SetUp() override {
    // These variables take precedence over LANG, so they are cleared to leave LANG alone to pick
    // the language.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) ::unsetenv(name);
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    const char* build = std::getenv("MATTORA_BUILD_DIR");
    ASSERT_TRUE(build) << "MATTORA_BUILD_DIR is set by CTest";
    bundle_ = fs::path(build) / "Mattora.app";
    resources_ = bundle_ / "Contents/Resources";
    // Fails early when the bundle has not been built, instead of failing later inside a copy.
    ASSERT_TRUE(fs::exists(resources_ / "small.png"));
    // mkdtemp replaces the X's in place, so pattern holds the new folder's path afterwards.
    char pattern[] = "/tmp/mattora-home-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    home_ = pattern;
    savedHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    foundation::Bundle::setMainBundlePathForTesting(bundle_.string());
    // Records every alert; queued answers are used in order, and once the queue is empty every
    // alert gets the first button.
    appkit::NSAlert::setModalResponderForTesting([this](const appkit::NSAlert& alert) {
      alerts_.push_back(
          {alert.messageText(), alert.informativeText(), alert.alertStyle(), alert.buttonTitles()});
      if (answers_.empty()) return appkit::NSAlertFirstButtonReturn;
      auto answer = answers_.front();
      answers_.pop_front();
      return answer;
    });
  }

  void TearDown() override {
    // Clears every test hook; the responder captures this and would otherwise outlive the fixture.
    appkit::NSAlert::setModalResponderForTesting(nullptr);
    appkit::NSWorkspace::setOpenURLHandlerForTesting(nullptr);
    foundation::Bundle::setMainBundlePathForTesting("");
    ::setenv("HOME", savedHome_.c_str(), 1);
    fs::remove_all(home_);
  }

  // The collection folder; each language variant is installed into a subfolder named after its
  // template.
  fs::path pellavex() const {
    return home_ / "Movies" / "Motion Templates.localized" / "Effects.localized" / "Pellavex";
  }

  // The controller as the application makes it: from the storyboard, view loaded.
  std::shared_ptr<MyVC> loadedController() {
    auto storyboard = appkit::NSStoryboard::storyboardWithName("Storyboard");
    EXPECT_TRUE(storyboard);
    // The controller is taken straight from the storyboard with identifier "MyVCid", the same way
    // the application gets it.
    auto controller =
        appkit::objectAs<MyVC>(storyboard->instantiateControllerWithIdentifier("MyVCid"));
    EXPECT_TRUE(controller);
    testing::internal::CaptureStdout();
    // view() triggers loading, which prints exactly one line; checking it here lets every test
    // start from a fully loaded controller.
    controller->view();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "界面\n");
    return controller;
  }

  // Standard output of `action`.
  static std::string output(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
  }

  // A copy of the application bundle without one resource.
  fs::path bundleWithout(const std::string& file) {
    // The copy lives inside the temporary home, so TearDown removes it with everything else.
    fs::path copy = home_ / "Incomplete.app";
    fs::copy(bundle_, copy, fs::copy_options::recursive);
    fs::remove(copy / "Contents/Resources" / file);
    return copy;
  }

  fs::path bundle_, resources_, home_;
  std::string savedHome_;
  std::deque<appkit::NSModalResponse> answers_;
  std::vector<ShownAlert> alerts_;
};

// Before the view loads, the fields hold the English defaults and no outlet is connected yet.
TEST_F(InstallerTest, NewControllerTargetsTheEnglishTemplateUntilItsViewLoads) {
  auto storyboard = appkit::NSStoryboard::storyboardWithName("Storyboard");
  ASSERT_TRUE(storyboard);
  auto controller =
      appkit::objectAs<MyVC>(storyboard->instantiateControllerWithIdentifier("MyVCid"));
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->fileNema, kEnglish);
  EXPECT_EQ(controller->_out_path, pellavex() / kEnglish);
  EXPECT_EQ(controller->localname, "Mattora AI 抠像");
  EXPECT_EQ(controller->supportedLanguages, (std::vector<std::string>{"中文", "English"}));
  EXPECT_EQ((std::vector<std::string>{controller->fileNema_Extension, controller->small,
                                      controller->small_Extension, controller->large,
                                      controller->large_Extension}),
            (std::vector<std::string>{"moef", "small", "png", "large", "png"}));
  EXPECT_FALSE(controller->wocomee.lock());
  EXPECT_FALSE(controller->log_textView);

  // The other initialiser gives the same fields.
  auto plain = MyVC::initWithNibName(std::nullopt, nullptr);
  EXPECT_EQ(plain->fileNema, kEnglish);
  EXPECT_EQ(plain->_out_path, controller->_out_path);
}

// Loading the view fills the pop-up with tags equal to their indices and selects index 0, which
// switches name and path to the Chinese variant.
TEST_F(InstallerTest, ViewDidLoadFillsTheWindowAndChoosesTheFirstLanguage) {
  auto controller = loadedController();
  auto popup = controller->language_popup.lock();
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->itemTitles(), (std::vector<std::string>{"中文", "English"}));
  EXPECT_EQ(popup->itemAtIndex(0)->tag(), 0);
  EXPECT_EQ(popup->itemAtIndex(1)->tag(), 1);
  EXPECT_EQ(popup->indexOfSelectedItem(), 0);
  EXPECT_EQ(controller->fileNema, kChinese);
  EXPECT_EQ(controller->_out_path, pellavex() / kChinese);

  EXPECT_EQ(controller->wocomee.lock()->stringValue(), "欢迎使用《Mattora AI 抠像》安装程序");
  EXPECT_EQ(controller->info_wocome.lock()->stringValue(),
            "点击安装按钮，完成安装。插件将在Final Cut Pro和Motion效果面板展示");
  EXPECT_EQ(controller->language_text.lock()->stringValue(), "Final Cut Pro X 插件语言");
  EXPECT_EQ(controller->install_bu.lock()->title(), "安装");
  EXPECT_EQ(controller->del_bu.lock()->title(), "卸载");
  // The log text is whatever the bundle's table gives for its key, and the next check makes sure
  // that is not just the key itself.
  EXPECT_EQ(controller->log_textView->string(),
            foundation::Bundle::mainBundle()->localizedStringForKey("OAh-5I-zjY.log"));
  EXPECT_NE(controller->log_textView->string(), "OAh-5I-zjY.log");
}

// LANG is changed before the controller loads, because the texts are looked up while the view
// loads.
TEST_F(InstallerTest, EnglishLocaleTranslatesTheTexts) {
  ::setenv("LANG", "en_US.UTF-8", 1);
  auto controller = loadedController();
  EXPECT_EQ(controller->wocomee.lock()->stringValue(),
            "Welcome to the 《Mattora AI Keyer》 installer");
  EXPECT_EQ(controller->install_bu.lock()->title(), "Install");
  EXPECT_EQ(controller->language_popup.lock()->itemTitles(),
            (std::vector<std::string>{"Chinese", "English"}));
}

// Without any lproj folder every lookup returns its key, and the brackets are part of the
// surrounding text rather than of the translation.
TEST_F(InstallerTest, WelcomeLineKeepsItsBracketsWhenTheNameIsNotTranslated) {
  // A bundle without strings tables: every text is its key.
  fs::path bare = home_ / "Bare.app";
  fs::copy(bundle_, bare, fs::copy_options::recursive);
  fs::remove_all(bare / "Contents/Resources/zh-Hans.lproj");
  fs::remove_all(bare / "Contents/Resources/en.lproj");
  foundation::Bundle::setMainBundlePathForTesting(bare.string());
  auto controller = loadedController();
  EXPECT_EQ(controller->wocomee.lock()->stringValue(), "欢迎使用《FxPlug::Name》安装程序");
  EXPECT_EQ(controller->log_textView->string(), "OAh-5I-zjY.log");
}

TEST_F(InstallerTest, LanguageChoiceRebuildsNameAndFolderEachTime) {
  auto controller = loadedController();
  auto popup = controller->language_popup.lock();
  // Each step gives an index to choose and the name expected after it; -1 is a cleared selection
  // sent straight to the action method.
  const std::pair<std::int64_t, const char*> steps[] = {
      {1, kEnglish}, {0, kChinese}, {1, kEnglish}, {1, kEnglish}, {-1, kEnglish}, {0, kChinese}};
  for (const auto& [index, name] : steps) {
    SCOPED_TRACE(index);
    if (index < 0) {
      popup->selectItemAtIndex(-1);  // nothing selected: tag -1
      controller->language_popup_cl(popup.get());
    } else {
      popup->chooseItemAtIndex(index);  // as the user does: the pop-up sends its action
    }
    EXPECT_EQ(controller->fileNema, name);
    EXPECT_EQ(controller->_out_path, pellavex() / name);
    auto relative = controller->_out_path.lexically_relative(home_);
    // Movies, Motion Templates.localized, Effects.localized, Pellavex and the name make five parts
    // below the home folder.
    EXPECT_EQ(std::distance(relative.begin(), relative.end()), 5);
  }
  EXPECT_FALSE(fs::exists(home_ / "Movies"));  // choosing touches no file
}

// One install scenario: how the folder is prepared, which alert answers are queued, and what
// output, alerts and files are expected.
struct InstallCase {
  const char* name;
  std::function<void(const fs::path& folder)> before;  // prepares the effect folder
  std::deque<appkit::NSModalResponse> answers;
  std::vector<std::string> output;  // expected lines; "拷贝失败 516" matches the error's prefix
  std::vector<ShownAlert> alerts;
  bool succeeds;
  std::set<std::string> files;              // the folder's contents afterwards
  std::map<std::string, std::string> kept;  // files whose old contents must stay
};

// Output lines are matched as prefixes, so only the text up to the opening quote of the system
// message is fixed.
const std::string kCopyExists = "拷贝失败 Error Domain=NSCocoaErrorDomain Code=516 \"";

// The cases show that the prompt appears only when the template file exists, and that "创建路径完成" is
// printed only when the folder had to be created.
std::vector<InstallCase> installCases() {
  const std::set<std::string> three{"small.png", "large.png", std::string(kChinese) + ".moef"};
  const std::string templ = std::string(kChinese) + ".moef";
  // Puts old copies of all three files plus notes.txt into the folder; after a yes answer
  // notes.txt is gone as well, so the whole folder is replaced.
  auto oldFiles = [templ](const fs::path& folder) {
    for (const auto& name : {std::string("small.png"), std::string("large.png"), templ}) {
      writeFile(folder / name, "old " + name);
    }
    writeFile(folder / "notes.txt", "extra");
  };
  // In the no case all three copies fail and keep their old contents; in the thumbnails case only
  // the template is copied, and no prompt is shown.
  return {
      {"first install", nullptr, {}, {"创建路径完成"}, {kDone}, true, three, {}},
      {"existing template, answered yes",
       oldFiles,
       {appkit::NSAlertFirstButtonReturn},
       {"执行删除文件", "删除完成", "创建路径完成"},
       {kPrompt, kDone},
       true,
       three,
       {}},
      {"existing template, answered no",
       oldFiles,
       {appkit::NSAlertSecondButtonReturn},
       {kCopyExists, kCopyExists, kCopyExists},
       {kPrompt, kCopyFailed},
       false,
       {"small.png", "large.png", templ, "notes.txt"},
       {{"small.png", "old small.png"}, {"large.png", "old large.png"}, {templ, "old " + templ}}},
      {"thumbnails present, template absent",
       [](const fs::path& folder) {
         writeFile(folder / "small.png", "old small");
         writeFile(folder / "large.png", "old large");
       },
       {},
       {kCopyExists, kCopyExists},
       {kCopyFailed},
       false,
       three,
       {{"small.png", "old small"}, {"large.png", "old large"}}},
      {"empty effect folder",
       [](const fs::path& folder) { fs::create_directories(folder); },
       {},
       {},
       {kDone},
       true,
       three,
       {}},
  };
}

TEST_F(InstallerTest, InstallCases) {
  // Each case starts from a removed Movies folder, cleared alerts, its own answers and a new
  // controller, so the cases do not affect one another.
  for (const auto& c : installCases()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "Movies");
    alerts_.clear();
    answers_ = c.answers;
    auto controller = loadedController();
    const fs::path folder = controller->_out_path;
    if (c.before) c.before(folder);

    bool succeeded = false;
    auto out = lines(output([&] { succeeded = controller->install_template(); }));
    EXPECT_EQ(succeeded, c.succeeds);
    ASSERT_EQ(out.size(), c.output.size()) << testing::PrintToString(out);
    // rfind(prefix, 0) == 0 is a starts-with test, so each line only has to begin with the
    // expected text.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].rfind(c.output[i], 0), 0u) << out[i];
    EXPECT_EQ(alerts_, c.alerts);
    EXPECT_EQ(namesIn(folder), c.files);
    for (const auto& name : c.files) {
      if (c.kept.count(name)) {
        EXPECT_EQ(readFile(folder / name), c.kept.at(name)) << name;
      } else if (name != "notes.txt") {
        EXPECT_EQ(readFile(folder / name), readFile(resources_ / name)) << name;
      }
    }
  }
}

// Install and then removal through the buttons, each showing the done alert; none of the window's
// texts or its selection change afterwards.
TEST_F(InstallerTest, InstallButtonRunsTheInstallAndLeavesTheWindowAlone) {
  auto controller = loadedController();
  const auto before = controller->log_textView->string();
  const auto welcome = controller->wocomee.lock()->stringValue();
  output([&] { controller->install_bu.lock()->performClick(); });
  EXPECT_EQ(namesIn(controller->_out_path).size(), 3u);
  output([&] { controller->del_bu.lock()->performClick(); });
  EXPECT_FALSE(fs::exists(controller->_out_path));
  EXPECT_EQ(alerts_, (std::vector<ShownAlert>{kDone, kDone}));
  EXPECT_EQ(controller->log_textView->string(), before);
  EXPECT_EQ(controller->wocomee.lock()->stringValue(), welcome);
  EXPECT_EQ(controller->language_popup.lock()->indexOfSelectedItem(), 0);
  EXPECT_EQ(controller->install_bu.lock()->title(), "安装");
}

// Only large.png is missing, so only its copy fails: one failure alert, and the other two files
// are installed.
TEST_F(InstallerTest, MissingBundleResourceFailsOnlyThatCopy) {
  foundation::Bundle::setMainBundlePathForTesting(bundleWithout("large.png").string());
  auto controller = loadedController();
  auto out = output([&] { EXPECT_FALSE(controller->install_template()); });
  EXPECT_EQ(out, "创建路径完成\n获取文件失败 large\n");
  EXPECT_EQ(alerts_, (std::vector<ShownAlert>{kCopyFailed}));
  EXPECT_EQ(namesIn(controller->_out_path),
            (std::set<std::string>{"small.png", std::string(kChinese) + ".moef"}));
}

// A plain file where the collection folder belongs makes the folder impossible to create: one
// error line and then one failure for each of the three copies.
TEST_F(InstallerTest, UncreatableEffectFolderFailsEveryCopy) {
  writeFile(pellavex(), "a file where the collection folder belongs");
  auto controller = loadedController();
  auto out = lines(output([&] { EXPECT_FALSE(controller->install_template()); }));
  ASSERT_EQ(out.size(), 4u) << testing::PrintToString(out);
  EXPECT_EQ(out[0].rfind("错误 ", 0), 0u) << out[0];
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(out[i].rfind("拷贝失败 Error Domain=NSCocoaErrorDomain Code=", 0), 0u) << out[i];
  }
  // The file at that path must stay untouched after the attempt.
  EXPECT_EQ(alerts_, (std::vector<ShownAlert>{kCopyFailed}));  // no prompt: nothing exists
  EXPECT_EQ(readFile(pellavex()), "a file where the collection folder belongs");
}

// Removing a folder that does not exist prints the system's description and shows it as the
// informative text of a failure alert.
TEST_F(InstallerTest, RemovingAMissingFolderShowsTheSystemDescription) {
  auto controller = loadedController();
  auto out = output([&] { controller->testdj(nullptr); });
  const std::string description = "“CorvantaAI抠图” couldn’t be removed.";
  EXPECT_EQ(out, "jjj\n错误 " + description + "\n");
  EXPECT_EQ(alerts_, (std::vector<ShownAlert>{{"失败", description, NSAlertStyle::Critical, {}}}));
}

// Only the language folder goes; the collection folder above it stays.
TEST_F(InstallerTest, RemovingAnEmptyFolderSucceeds) {
  auto controller = loadedController();
  fs::create_directories(controller->_out_path);
  EXPECT_EQ(output([&] { controller->testdj(nullptr); }), "jjj\n删除完成\n");
  EXPECT_EQ(alerts_, (std::vector<ShownAlert>{kDone}));
  EXPECT_FALSE(fs::exists(controller->_out_path));
  EXPECT_TRUE(fs::is_directory(pellavex()));
}

// Removal acts on the folder of the language currently chosen, so the Chinese install with its
// three files survives.
TEST_F(InstallerTest, RemovalAfterSwitchingLanguageKeepsTheOtherVariant) {
  auto controller = loadedController();
  output([&] { controller->install_template(); });  // Chinese
  auto popup = controller->language_popup.lock();
  popup->chooseItemAtIndex(1);
  output([&] { controller->install_template(); });  // English
  EXPECT_EQ(namesIn(pellavex() / kEnglish),
            (std::set<std::string>{"small.png", "large.png", std::string(kEnglish) + ".moef"}));
  EXPECT_EQ(output([&] { controller->testdj(nullptr); }), "jjj\n删除完成\n");
  EXPECT_FALSE(fs::exists(pellavex() / kEnglish));
  EXPECT_EQ(namesIn(pellavex() / kChinese).size(), 3u);
}

// The link is removed as an entry inside the folder; the folder it points to and its file are left
// as they were.
TEST_F(InstallerTest, RemovalDoesNotFollowSymbolicLinksOutOfTheFolder) {
  auto controller = loadedController();
  writeFile(home_ / "Documents/keep.txt", "precious");
  fs::create_directories(controller->_out_path);
  fs::create_directory_symlink(home_ / "Documents", controller->_out_path / "link");
  EXPECT_EQ(output([&] { controller->testdj(nullptr); }), "jjj\n删除完成\n");
  EXPECT_FALSE(fs::exists(controller->_out_path));
  EXPECT_EQ(readFile(home_ / "Documents/keep.txt"), "precious");
}

// Controls are held weakly, so once a control leaves its superview lock() returns null; the text
// view is held strongly and stays.
TEST_F(InstallerTest, WeakOutletsReadAsAbsentOnceTheControlIsGone) {
  auto controller = loadedController();
  ASSERT_TRUE(controller->del_bu.lock());
  controller->del_bu.lock()->removeFromSuperview();
  EXPECT_FALSE(controller->del_bu.lock());
  auto textView = controller->log_textView;  // strong: stays with the controller
  textView->removeFromSuperview();
  EXPECT_TRUE(controller->log_textView);
}

class ApplicationTest : public InstallerTest {
 protected:
  // The delegate is cleared before the base teardown, so the shared application does not keep it
  // into the next test.
  void TearDown() override {
    appkit::NSApplication::sharedApplication()->setDelegate(nullptr);
    InstallerTest::TearDown();
  }

  // Loads the main interface and finishes launching, as NSApplicationMain does.
  std::shared_ptr<AppDelegate> launch() {
    // loadMainInterface and then finishLaunching, in that order; the captured line confirms that
    // the controller's view loaded exactly once.
    auto app = appkit::NSApplication::sharedApplication();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(app->loadMainInterface());
    app->finishLaunching();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "界面\n");
    return std::dynamic_pointer_cast<AppDelegate>(app->delegate());
  }
};

TEST_F(ApplicationTest, LaunchPutsTheInstallerIntoTheWindow) {
  auto delegate = launch();
  ASSERT_TRUE(delegate);
  ASSERT_TRUE(delegate->window);
  // The window has an empty title, is visible and shows the storyboard controller with the first
  // language chosen.
  EXPECT_EQ(delegate->window->title(), "");
  EXPECT_TRUE(delegate->window->isVisible());
  auto controller = std::dynamic_pointer_cast<MyVC>(delegate->window->contentViewController());
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->language_popup.lock()->selectedTag(), 0);
  EXPECT_EQ(controller->fileNema, kChinese);
}

TEST_F(ApplicationTest, PictureOfTheWindow) {
#if defined(__SANITIZE_THREAD__)
  // The toolkit renders on worker threads of its own, which ThreadSanitizer cannot follow.
  GTEST_SKIP() << "rendering is not checked under ThreadSanitizer";
#endif
  auto delegate = launch();
  auto png = delegate->window->dataWithPNGRepresentation();
  ASSERT_FALSE(png.empty());
  // The picture is written under the build directory's test-output folder; more than 1000 bytes
  // shows that something was rendered.
  fs::path shot =
      fs::path(std::getenv("MATTORA_BUILD_DIR")) / "test-output" / "installer-window.png";
  fs::create_directories(shot.parent_path());
  std::ofstream(shot, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  EXPECT_GT(fs::file_size(shot), 1000u);
}

TEST_F(ApplicationTest, ClosingTheWindowEndsTheApplication) {
  auto delegate = launch();
  auto app = appkit::NSApplication::sharedApplication();
  EXPECT_TRUE(delegate->applicationShouldTerminateAfterLastWindowClosed(*app));
  // The close is queued on the main queue so that it runs inside run(); run returns 0 once closing
  // the last window ends the application.
  dispatch::Queue::main()->async([delegate] { delegate->window->close(); });
  EXPECT_EQ(app->run(), 0);
  EXPECT_FALSE(delegate->window->isVisible());
}

TEST_F(ApplicationTest, PageActionsOpenTheSiteAddressWithTheirPaths) {
  std::vector<std::string> opened;
  // The handler records URLs instead of opening them; the actions are looked up by their selector
  // names, trailing colon included.
  appkit::NSWorkspace::setOpenURLHandlerForTesting([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  auto delegate = launch();
  EXPECT_TRUE(delegate->performAction("adout_us:", nullptr));
  EXPECT_TRUE(delegate->performAction("more_excellent_app:", nullptr));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://www.mattora.app/contact",
                                              "https://www.mattora.app/apps"}));
}

TEST_F(ApplicationTest, AnAddressThatIsNoURLOpensNothing) {
  fs::path copy = home_ / "BadSite.app";
  fs::copy(bundle_, copy, fs::copy_options::recursive);
  auto info = foundation::readPropertyList((copy / "Contents/Info.plist").string());
  ASSERT_TRUE(info);
  (*info->get<foundation::Dictionary>())[AppDelegate::kSiteAddressKey] = "not a site";
  ASSERT_TRUE(foundation::writePropertyList((copy / "Contents/Info.plist").string(), *info));
  foundation::Bundle::setMainBundlePathForTesting(copy.string());
  int opened = 0;
  appkit::NSWorkspace::setOpenURLHandlerForTesting(
      [&](const std::string&) { return ++opened, true; });
  // Created directly without launching, so only the address handling is exercised.
  auto delegate = AppDelegate::init();
  delegate->adout_us(nullptr);
  delegate->more_excellent_app(nullptr);
  EXPECT_EQ(opened, 0);
}

// Landlock is per process and cannot be undone: each check runs in a child process.
TEST_F(InstallerTest, SandboxConfinesWritesToTheMoviesFolder) {
  writeFile(home_ / "outside.txt", "before");
  // The sandbox is per process and cannot be undone, so each check runs in a child; exit codes 10
  // to 17 name the check that failed, and 77 means the kernel has no support.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SandboxStatus status = restrictWritesToMoviesFolder(home_);
    // _exit leaves the forked copy without running gtest's exit handlers or destructors.
    if (status == SandboxStatus::Unsupported) _exit(77);
    if (status != SandboxStatus::Enforced) _exit(10);
    fs::path inside = home_ / "Movies/Motion Templates.localized/x";
    std::error_code ec;
    if (!fs::create_directories(inside, ec)) _exit(11);
    {
      std::ofstream file(inside / "file.txt");
      if (!(file << "ok")) _exit(12);
    }
    // Creating a folder outside Movies must fail and must report an error; either a success or a
    // silent failure exits with 13.
    if (fs::create_directory(home_ / "elsewhere", ec) || !ec) _exit(13);
    if (std::ofstream(home_ / "outside.txt", std::ios::app).is_open()) _exit(14);
    if (fs::remove(home_ / "outside.txt", ec)) _exit(15);
    if (!std::ofstream("/dev/null").is_open()) _exit(16);
    // Reading must still work, and the file must keep its old contents.
    if (readFile(home_ / "outside.txt") != "before") _exit(17);  // reading stays allowed
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that died from a signal has no exit code, so a normal exit is asserted first.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the kernel offers no Landlock";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(home_ / "Movies/Motion Templates.localized/x/file.txt"), "ok");
  EXPECT_FALSE(fs::exists(home_ / "elsewhere"));
}

// The effect's one name per language, wherever a user meets it: the service's strings and its
// plug-in list, the installer's strings, and the effect that each Motion template holds.
TEST(EffectName, IsTheSameInTheServiceTheInstallerAndTheTemplates) {
  const char* build = std::getenv("MATTORA_BUILD_DIR");
  ASSERT_TRUE(build) << "MATTORA_BUILD_DIR is set by CTest";
  const fs::path service = fs::path(build) / "Mattora-XPC-Service.xpc/Contents";
  const fs::path installer = fs::path(build) / "Mattora.app/Contents/Resources";
  // A missing key gives a "(no key)" text instead of throwing, so the comparison failure names the
  // key.
  auto entry = [](const fs::path& table, const std::string& key) {
    auto parsed = foundation::parseStringsTable(readFile(table));
    auto it = parsed.entries.find(key);
    return it == parsed.entries.end() ? std::string("(no ") + key + ")" : it->second;
  };
  // The text that follows `open` (found after `after`) up to the next quote or '<'.
  auto inTemplate = [](const fs::path& file, const std::string& after, const std::string& open) {
    const std::string text = readFile(file);
    // If `after` is not found, find returns npos, the search for `open` starting there fails as
    // well, and the result is "(no open)".
    auto at = text.find(open, text.find(after));
    if (at == std::string::npos) return "(no " + open + ")";
    at += open.size();
    return text.substr(at, text.find_first_of("\"<", at) - at);
  };

  const std::string english =
      entry(service / "Resources/en.lproj/Localizable.strings", "Mattora::FxPlug Name");
  const std::string chinese =
      entry(service / "Resources/zh-Hans.lproj/Localizable.strings", "Mattora::FxPlug Name");
  EXPECT_EQ(english, "Mattora AI Keyer");
  EXPECT_EQ(chinese, "Mattora AI 抠像");

  auto info = foundation::readPropertyList((service / "Info.plist").string());
  ASSERT_TRUE(info);
  // The first plug-in in the service's list must show the English name.
  const auto* plugIns =
      info->get<foundation::Dictionary>()->at("ProPlugPlugInList").get<foundation::Array>();
  ASSERT_TRUE(plugIns && !plugIns->empty());
  EXPECT_EQ(plugIns->front().get<foundation::Dictionary>()->at("displayName"),
            foundation::Value(english));

  EXPECT_EQ(entry(installer / "en.lproj/Localizable.strings", "FxPlug::Name"), english);
  EXPECT_EQ(entry(installer / "zh-Hans.lproj/Localizable.strings", "FxPlug::Name"), chinese);
  // Each template's filter carries the name for its own language, while the factory description is
  // English in both.
  for (auto [file, name] : {std::pair{std::string(kEnglish), english}, {kChinese, chinese}}) {
    SCOPED_TRACE(file);
    const fs::path moef = installer / (file + ".moef");
    EXPECT_EQ(inTemplate(moef, "<layer", "<filter name=\""), name);
    EXPECT_EQ(inTemplate(moef, "<factory", "<description>"), english);
  }
}

}  // namespace
