/*
 * Exercises the appkit layer: nib archives (dictionaries of objects and connections) become view
 * trees wired to an owner's outlets and actions. Further tests cover weak outlets and targets,
 * pop-up items, text, drawing to PNG, alerts, opening web addresses, the main-queue loop,
 * delegate-driven termination, and storyboards whose views load lazily. The archive helpers build
 * the dictionaries that the nib and storyboard code read, Receiver plays the owner and records
 * what reaches it, and StandInOpener puts a script first on PATH so the opener's start can be
 * seen. The fixture clears the static alert and workspace hooks after each test, so no hook
 * answers in a later one.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "appkit/NSAlert.h"
#include "appkit/NSApplication.h"
#include "appkit/NSCoder.h"
#include "appkit/NSNib.h"
#include "appkit/NSPopUpButton.h"
#include "appkit/NSStoryboard.h"
#include "appkit/NSTextView.h"
#include "appkit/NSView.h"
#include "appkit/NSViewController.h"
#include "appkit/NSWindow.h"
#include "appkit/NSWorkspace.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"

namespace {

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// Records the actions it receives and offers two outlets (one weak, one strong).
class Receiver : public NSObject {
 public:
  std::string className() const override { return "Receiver"; }
  // Returns whether the named outlet took the object. "label" takes it only when objectAs yields a
  // text field, and "strongView" only when it yields a view; any other name is refused, which the
  // sample archive's "noSuchOutlet" connection relies on.
  bool setOutlet(std::string_view name, const std::shared_ptr<NSObject>& object) override {
    if (name == "label") {
      label = objectAs<NSTextField>(object);
      // The outlet is weak, so locking it is the only way to see whether the assignment held; the
      // Receiver never keeps the field alive.
      return label.lock() != nullptr;
    }
    if (name == "strongView") {
      strongView = objectAs<NSView>(object);
      return strongView != nullptr;
    }
    return false;
  }
  // Accepts only the two selectors the sample archive connects. Anything else returns false, so
  // the sender can tell the action went unhandled and nothing is recorded.
  bool performAction(std::string_view selector, NSObject* sender) override {
    if (selector != "pressed:" && selector != "chosen:") return false;
    // The selector and sender are appended together, so index i of received pairs with index i of
    // senders, in the order the actions arrived.
    received.emplace_back(selector);
    senders.push_back(sender);
    return true;
  }
  // Weak: once the field's superview lets it go, this reads as empty.
  std::weak_ptr<NSTextField> label;
  // Strong: as long as the Receiver lives, it keeps the root view and, through it, the whole tree
  // alive.
  std::shared_ptr<NSView> strongView;
  std::vector<std::string> received;
  std::vector<NSObject*> senders;
};

// One archive object entry. The "subviews" key is added only when there are children; children are
// named by id and refer to other entries in the same "objects" array.
Dictionary object(const std::string& id, const std::string& cls, Dictionary properties = {},
                  Array subviews = {}) {
  Dictionary d{{"id", id}, {"class", cls}, {"properties", properties}};
  if (!subviews.empty()) d["subviews"] = subviews;
  return d;
}

// For an outlet, the source (here "FilesOwner", the owner passed to instantiateWithOwner) gets the
// destination object under the outlet named by label. For an action, the source control sends the
// selector in label to the destination.
Dictionary connection(const std::string& kind, const std::string& source,
                      const std::string& destination, const std::string& label) {
  return {{"kind", kind}, {"source", source}, {"destination", destination}, {"label", label}};
}

// A frame as the four-number array [x, y, width, height] that the archive's "frame" property
// holds.
Array rect(double x, double y, double w, double h) {
  return {Value(x), Value(y), Value(w), Value(h)};
}

// A root view with three subviews, listed by id in the order they end up in subviews(): label,
// button, popup. Of its five connections, one names an outlet the Receiver refuses, so the test
// also shows that a refused outlet does not fail instantiation.
Dictionary sampleArchive() {
  return {
      {"objects",
       Array{object("root", "NSView", {{"frame", rect(0, 0, 300, 100)}},
                    Array{"label", "button", "popup"}),
             object("label", "NSTextField",
                    {{"frame", rect(10, 10, 200, 20)}, {"stringValue", "Hello"}}),
             object("button", "NSButton", {{"frame", rect(10, 40, 80, 30)}, {"title", "Press"}}),
             object("popup", "NSPopUpButton",
                    {{"frame", rect(100, 40, 120, 30)}, {"items", Array{"One", "Two"}}})}},
      {"connections", Array{connection("outlet", "FilesOwner", "label", "label"),
                            connection("outlet", "FilesOwner", "root", "strongView"),
                            connection("outlet", "FilesOwner", "button", "noSuchOutlet"),
                            connection("action", "button", "FilesOwner", "pressed:"),
                            connection("action", "popup", "FilesOwner", "chosen:")}}};
}

class AppKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // before the toolkit starts
    // Creates the shared application up front, so every test starts with it in place and after the
    // offscreen platform variable is set.
    NSApplication::sharedApplication();
  }
  void TearDown() override {
    NSAlert::setModalResponderForTesting(nullptr);
    NSWorkspace::setOpenURLHandlerForTesting(nullptr);
  }
};

TEST_F(AppKitTest, NibCreatesTheTreeAndConnectsOutletsAndActions) {
  auto nib = NSNib::nibWithArchive(sampleArchive());
  ASSERT_TRUE(nib);
  auto owner = std::make_shared<Receiver>();
  std::vector<std::shared_ptr<NSObject>> topLevel;
  // Succeeds even though the "noSuchOutlet" connection is refused by the owner.
  ASSERT_TRUE(nib->instantiateWithOwner(owner, &topLevel));

  // Only objects that are nobody's subview are returned at the top level.
  ASSERT_EQ(topLevel.size(), 1u);  // the root; the others are its subviews
  auto root = objectAs<NSView>(topLevel[0]);
  ASSERT_TRUE(root);
  EXPECT_EQ(owner->strongView, root);
  EXPECT_EQ(root->frame(), NSMakeRect(0, 0, 300, 100));
  ASSERT_EQ(root->subviews().size(), 3u);

  auto label = owner->label.lock();
  ASSERT_TRUE(label);
  EXPECT_EQ(label->stringValue(), "Hello");
  EXPECT_EQ(label->superview(), root);

  // Index 1 because subviews keep the order of the root's "subviews" array.
  auto button = objectAs<NSButton>(root->subviews()[1]);
  ASSERT_TRUE(button);
  EXPECT_EQ(button->title(), "Press");
  EXPECT_EQ(button->action(), "pressed:");
  // The click goes through the action connection to the owner, with the button as sender; choosing
  // a pop-up item does the same with the pop-up.
  button->performClick();
  auto popup = objectAs<NSPopUpButton>(root->subviews()[2]);
  ASSERT_TRUE(popup);
  popup->chooseItemAtIndex(1);
  EXPECT_EQ(owner->received, (std::vector<std::string>{"pressed:", "chosen:"}));
  EXPECT_EQ(owner->senders, (std::vector<NSObject*>{button.get(), popup.get()}));
}

TEST_F(AppKitTest, WeakOutletsReadAsAbsentOnceTheirControlIsGone) {
  auto owner = std::make_shared<Receiver>();
  std::vector<std::shared_ptr<NSObject>> topLevel;
  ASSERT_TRUE(NSNib::nibWithArchive(sampleArchive())->instantiateWithOwner(owner, &topLevel));
  ASSERT_TRUE(owner->label.lock());
  // The superview held the only strong reference to the field and the outlet is weak, so taking
  // the field out of the tree frees it.
  owner->label.lock()->removeFromSuperview();
  EXPECT_FALSE(owner->label.lock());
  EXPECT_EQ(owner->strongView->subviews().size(), 2u);

  // The whole tree goes with its last strong reference.
  auto button = std::weak_ptr<NSView>(owner->strongView->subviews()[0]);
  // With the label gone, index 0 above is now the button. topLevel and the strongView outlet are
  // the last strong references to the root, so dropping both frees the root, and the button with
  // it.
  topLevel.clear();
  owner->strongView.reset();
  EXPECT_FALSE(button.lock());
}

TEST_F(AppKitTest, TargetsAreWeak) {
  auto button = NSButton::create();
  {
    auto receiver = std::make_shared<Receiver>();
    // The target is held weakly, so once the receiver's scope ends the button has no target and
    // sendAction reports failure rather than calling a freed object.
    button->setTarget(receiver);
    button->setAction("pressed:");
    EXPECT_TRUE(button->sendAction());
  }
  EXPECT_FALSE(button->target());
  EXPECT_FALSE(button->sendAction());
}

TEST_F(AppKitTest, MalformedOrUnknownArchivesAreRefused) {
  // No "objects" key.
  EXPECT_FALSE(NSNib::nibWithArchive({}));
  // An object without "class" or "properties" is refused at load time.
  EXPECT_FALSE(NSNib::nibWithArchive({{"objects", Array{Dictionary{{"id", "x"}}}}}));
  // A connection missing source, destination and label is refused even when there are no objects.
  EXPECT_FALSE(NSNib::nibWithArchive(
      {{"objects", Array{}}, {"connections", Array{Dictionary{{"kind", "outlet"}}}}}));
  // An unknown class name passes loading and fails only when instantiated; the failure leaves
  // topLevel empty rather than partly filled.
  auto unknown = NSNib::nibWithArchive({{"objects", Array{object("a", "NoSuchClass")}}});
  ASSERT_TRUE(unknown);
  std::vector<std::shared_ptr<NSObject>> topLevel;
  EXPECT_FALSE(unknown->instantiateWithOwner(nullptr, &topLevel));
  EXPECT_TRUE(topLevel.empty());
}

TEST_F(AppKitTest, PopUpTagsAndSelection) {
  auto popup = NSPopUpButton::create();
  // -1 means nothing is selected, including when there are no items.
  EXPECT_EQ(popup->selectedTag(), -1);
  for (const char* title : {"A", "B", "C"}) popup->addItemWithTitle(title);
  for (std::int64_t i = 0; i < 3; ++i) popup->itemAtIndex(i)->setTag(10 + i);
  // The old "A" (tag 10) is removed and a fresh item is appended with the default tag 0, so the
  // tags are now B = 11, C = 12, A = 0.
  popup->addItemWithTitle("A");  // an existing title moves to the end
  EXPECT_EQ(popup->itemTitles(), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(popup->lastItem()->tag(), 0);

  // Index 1 is now "C", whose tag survived the move of "A": 12.
  popup->selectItemAtIndex(1);
  EXPECT_EQ(popup->selectedTag(), 12);
  EXPECT_EQ(popup->titleOfSelectedItem(), "C");
  // Tag 11 belongs to "B", now at index 0.
  EXPECT_TRUE(popup->selectItemWithTag(11));
  EXPECT_EQ(popup->indexOfSelectedItem(), 0);
  // An unknown tag returns false and leaves the selection where it was.
  EXPECT_FALSE(popup->selectItemWithTag(99));
  EXPECT_EQ(popup->indexOfSelectedItem(), 0);
  // Index -1 clears the selection.
  popup->selectItemAtIndex(-1);
  EXPECT_EQ(popup->selectedTag(), -1);
  EXPECT_FALSE(popup->selectedItem());
  // An out-of-range index selects nothing.
  popup->selectItemAtIndex(7);
  EXPECT_EQ(popup->selectedTag(), -1);
  popup->removeAllItems();
  EXPECT_EQ(popup->numberOfItems(), 0);
  EXPECT_EQ(popup->selectedTag(), -1);
}

TEST_F(AppKitTest, TextViewAndTextFieldHoldUnicodeText) {
  auto text = NSTextView::create(NSMakeRect(0, 0, 100, 50));
  text->setString("第一行\nsecond “line”");
  EXPECT_EQ(text->string(), "第一行\nsecond “line”");
  // New text views start editable.
  EXPECT_TRUE(text->isEditable());
  text->setEditable(false);
  EXPECT_FALSE(text->isEditable());
  auto field = NSTextField::create();
  field->setStringValue("《Mattora》");
  EXPECT_EQ(field->stringValue(), "《Mattora》");
}

// Records the rectangles it is asked to draw.
class DrawingView : public NSView {
 public:
  explicit DrawingView(NSRect frame) : NSView(frame) {}
  // Only records the dirty rectangle; drawing nothing is enough to show that display reaches
  // drawRect.
  void drawRect(NSRect dirty) override { drawn.push_back(dirty); }
  std::vector<NSRect> drawn;
};

TEST_F(AppKitTest, DisplayCallsDrawRectAndRendersToPNG) {
  auto view = std::make_shared<DrawingView>(NSMakeRect(0, 0, 200, 60));
  view->addSubview(NSTextField::create(NSMakeRect(5, 5, 150, 20)));
  view->display();
  ASSERT_FALSE(view->drawn.empty());
  // The last pass covers the view's whole bounds.
  EXPECT_EQ(view->drawn.back(), NSMakeRect(0, 0, 200, 60));

  auto png = view->dataWithPNGRepresentation();
  // A PNG starts with an 8-byte signature, then the IHDR chunk's length and type (bytes 8 to 15),
  // width at 16 and height at 20, so at least 24 bytes are needed to read both.
  ASSERT_GT(png.size(), 24u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  // Reads a big-endian 32-bit value, as PNG stores its integers.
  auto be32 = [&](size_t at) {
    return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
  };
  EXPECT_EQ(be32(16), 200);  // IHDR width
  EXPECT_EQ(be32(20), 60);   // IHDR height
  // A view created without a frame gives no PNG data at all rather than an empty image.
  EXPECT_TRUE(NSView::create()->dataWithPNGRepresentation().empty());
}

TEST_F(AppKitTest, AlertAnswersByButtonOrder) {
  NSAlert alert;
  EXPECT_EQ(alert.alertStyle(), NSAlertStyle::Warning);
  // Without a display and without a responder: logged and answered with the last button.
  EXPECT_EQ(alert.runModal(), NSAlertFirstButtonReturn);  // the default OK button
  // Once buttons are added, the default OK button is no longer listed, and the unattended answer
  // is the last of the three.
  alert.addButtonWithTitle("是");
  alert.addButtonWithTitle("否");
  alert.addButtonWithTitle("Later");
  EXPECT_EQ(alert.runModal(), NSAlertThirdButtonReturn);

  alert.setMessageText("Message");
  alert.setInformativeText("Details");
  alert.setAlertStyle(NSAlertStyle::Critical);
  std::vector<std::string> seen;
  // The responder sees the alert as it would be shown, and its return value becomes runModal's
  // answer.
  NSAlert::setModalResponderForTesting([&](const NSAlert& shown) {
    seen = shown.buttonTitles();
    seen.push_back(shown.messageText());
    seen.push_back(shown.informativeText());
    seen.push_back(std::to_string(static_cast<int>(shown.alertStyle())));
    return NSAlertSecondButtonReturn;
  });
  // The responder's NSAlertSecondButtonReturn, checked as its numeric value.
  EXPECT_EQ(alert.runModal(), 1001);
  // Button titles in the order added, then message, informative text, and the Critical style as
  // its integer value 2.
  EXPECT_EQ(seen, (std::vector<std::string>{"是", "否", "Later", "Message", "Details", "2"}));
}

TEST_F(AppKitTest, WorkspaceOpensOnlyWebURLs) {
  struct Case {
    const char* url;
    bool web;
  };
  // Rejected cases include an empty host, other schemes, a relative path, a space, an embedded
  // newline, a leading dash that a command-line opener could read as an option, and the empty
  // string; scheme case does not matter.
  const Case cases[] = {
      {"https://www.mattora.app/apps", true}, {"http://127.0.0.1:8443/contact", true},
      {"HTTPS://example.com", true},          {"https://", false},
      {"file:///etc/passwd", false},          {"javascript:alert(1)", false},
      {"ftp://example.com/x", false},         {"/apps", false},
      {"https://exa mple.com", false},        {"https://example.com/\n--help", false},
      {"-https://example.com", false},        {"", false},
  };
  std::vector<std::string> opened;
  // Replaces the real opener, so no process is started; openURL passes only web addresses to it,
  // in call order.
  NSWorkspace::setOpenURLHandlerForTesting([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isWebURL(c.url), c.web);
    EXPECT_EQ(NSWorkspace::sharedWorkspace().openURL(c.url), c.web);
    if (c.web) expected.push_back(c.url);
  }
  EXPECT_EQ(opened, expected);
}

// A stand-in "xdg-open" first on PATH while the object lives, which notes what it was started
// as: pid, process group, session, its URL and where its standard streams lead, and then runs
// `ending` ("exit 3", say). With no ending, PATH names only an empty folder: no opener at all.
class StandInOpener {
 public:
  explicit StandInOpener(std::optional<std::string> ending = "") {
    namespace fs = std::filesystem;
    // One folder per test process; anything left from an earlier run with the same pid is removed
    // first.
    folder_ = fs::temp_directory_path() / ("stand-in-opener-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const char* path = std::getenv("PATH");
    if (path) savedPath_ = path;
    // With no ending, PATH names only the empty folder, so no xdg-open can be found.
    if (!ending) {
      ::setenv("PATH", folder_.c_str(), 1);
      return;
    }
    // The script keeps its URL, then splits /proc/$$/stat into positional parameters: $1 pid, $5
    // process group, $6 session. It adds where fds 0 to 2 lead, writes to noted.tmp, and renames
    // it to noted so a reader never sees a half-written file. Then it runs the ending.
    std::ofstream(folder_ / "xdg-open") << "#!/bin/sh\nurl=$1\nset -- $(cat /proc/$$/stat)\n"
                                        << "echo \"$1 $5 $6 $url $(readlink /proc/$$/fd/0) "
                                           "$(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" "
                                           "> \"$(dirname \"$0\")/noted.tmp\"\n"
                                        << "mv \"$(dirname \"$0\")/noted.tmp\" "
                                           "\"$(dirname \"$0\")/noted\"\n"
                                        << *ending << "\n";
    // Executable by the owner, so the shell can run it from PATH.
    fs::permissions(folder_ / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (folder_.string() + ":" + savedPath_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  // Puts PATH back exactly as found, unsetting it if it was unset, so later tests find the real
  // tools again.
  ~StandInOpener() {
    if (savedPath_)
      ::setenv("PATH", savedPath_->c_str(), 1);
    else
      ::unsetenv("PATH");
    std::filesystem::remove_all(folder_);
  }
  StandInOpener(const StandInOpener&) = delete;
  StandInOpener& operator=(const StandInOpener&) = delete;

  // Fields in the order the script writes them.
  struct Noted {
    pid_t pid = 0, group = 0, session = 0;
    std::string url, input, output, error;
  };
  // What the last start noted, once it has (the file appears whole, by a rename); forgotten
  // afterwards so that the next start is waited for. None if nothing comes within a minute.
  std::optional<Noted> waitForStart() {
    const auto noted = folder_ / "noted";
    // 6000 tries of 10 ms: about a minute.
    for (int i = 0; i < 6000 && !std::filesystem::exists(noted); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(noted);
    Noted n;
    // Fewer than seven fields, or a missing file, gives no result.
    if (!(in >> n.pid >> n.group >> n.session >> n.url >> n.input >> n.output >> n.error))
      return std::nullopt;
    // Removed so the next wait cannot read this start again.
    std::filesystem::remove(noted);
    return n;
  }

 private:
  std::filesystem::path folder_;
  std::optional<std::string> savedPath_;
};

// Whoever asks for a page learns how it went: told once, when the opener has ended, or at once
// when it cannot start or the address is refused. Declared before any test that starts the
// helper process, which stays for the program's life and reports only that it took an address.
TEST(Workspace, TellsWhetherTheOpenerCouldStartAndHowItEnded) {
  // Clears any hook, so the real process-starting path runs.
  NSWorkspace::setOpenURLHandlerForTesting(nullptr);
  struct Case {
    const char* name;
    std::optional<std::string> ending;  // none: no opener on PATH
    const char* url;
    bool accepted;
    const char* domain;  // null: no error
    const char* description;
  } cases[] = {
      {"opened", "exit 0", "https://example.com/", true, nullptr, ""},
      {"failure status", "exit 3", "https://example.com/", true, kNSOSStatusErrorDomain,
       "xdg-open ended with status 3."},
      {"killed", "kill -KILL $$", "https://example.com/", true, kNSOSStatusErrorDomain,
       "xdg-open was ended by signal 9."},
      {"no opener", std::nullopt, "https://example.com/", false, kNSPOSIXErrorDomain,
       "xdg-open could not be started: No such file or directory."},
      {"refused address", "exit 0", "file:///etc/passwd", false, kNSOSStatusErrorDomain,
       "Not an http or https address: file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInOpener opener(c.ending);
    // A promise can be set only once, and a second set_value throws, so a completion that is
    // called twice also fails the test.
    std::promise<std::optional<foundation::Error>> told;
    auto outcome = told.get_future();
    // The return value says whether the address was taken. A refused address returns false but
    // still reports an error through the completion.
    EXPECT_EQ(NSWorkspace::sharedWorkspace().openURL(
                  c.url, [&told](auto error) { told.set_value(std::move(error)); }),
              c.accepted);
    // The same minute that waitForStart allows.
    ASSERT_EQ(outcome.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    const auto error = outcome.get();
    ASSERT_EQ(error.has_value(), c.domain != nullptr);
    if (!error) continue;
    EXPECT_EQ(error->domain, c.domain);
    EXPECT_EQ(error->localizedDescription, c.description);
    // With no opener on PATH, the POSIX error code carries the failure to start: ENOENT.
    if (!c.ending) {
      EXPECT_EQ(error->code, ENOENT);
    }
  }
}

// The page a user asked for must stay open after the service and the host that started it have
// gone: the host kills the service's process group when it ends, so the opener leads a session
// (and so a group) of its own, directly and through the helper process.
TEST(Workspace, OpenersOutliveTheCallersProcessGroup) {
  NSWorkspace::setOpenURLHandlerForTesting(nullptr);
  // The default ending is empty, so the script just notes its start and exits.
  StandInOpener opener;
  auto& workspace = NSWorkspace::sharedWorkspace();
  // First without the helper, then through it; once started, the helper stays for the rest of the
  // program.
  for (bool helper : {false, true}) {
    SCOPED_TRACE(helper ? "through the helper process" : "directly");
    if (helper) {
      ASSERT_TRUE(workspace.startOpenerProcess());
    }
    ASSERT_TRUE(workspace.openURL("https://example.com/"));
    auto started = opener.waitForStart();
    ASSERT_TRUE(started) << "the stand-in opener never ran";
    EXPECT_EQ(started->url, "https://example.com/");
    // A session leader has a session id equal to its pid, and the new session also gives it a
    // process group of its own.
    EXPECT_EQ(started->session, started->pid) << "a session leader";
    EXPECT_EQ(started->group, started->pid);
    // Compared with this test process's own session and group, so a kill aimed at ours cannot
    // reach the opener.
    EXPECT_NE(started->session, ::getsid(0));
    EXPECT_NE(started->group, ::getpgrp()) << "a kill of our group would reach it";
    // All three standard streams lead to /dev/null, so the opener holds none of the caller's
    // terminal or pipes.
    EXPECT_EQ(started->input, "/dev/null");
    EXPECT_EQ(started->output, "/dev/null");
    EXPECT_EQ(started->error, "/dev/null");
  }
}

TEST_F(AppKitTest, EventLoopDrainsTheMainQueue) {
  auto app = NSApplication::sharedApplication();
  EXPECT_FALSE(app->hasDisplay());  // tests run offscreen
  std::vector<bool> onMain;
  // Both blocks are queued from another thread, and the thread is joined before run starts, so
  // they wait in the main queue until the loop drains it.
  std::thread([&] {
    dispatch::Queue::main()->async([&] { onMain.push_back(dispatch::isMainThread()); });
    // Runs 1/20 s later and ends the loop from inside it; run then returns 0.
    dispatch::Queue::main()->after(dispatch::time(dispatch::now(), dispatch::kNSecPerSec / 20),
                                   [&] {
                                     onMain.push_back(dispatch::isMainThread());
                                     app->terminate();
                                   });
  }).join();
  EXPECT_EQ(app->run(), 0);
  // Both blocks ran on the main thread although they were queued elsewhere.
  EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
}

// Ends the application when the last window closes.
class ClosingDelegate : public NSObject, public NSApplicationDelegate {
 public:
  // Counts the questions and always answers yes, so the loop ends when the last window closes.
  bool applicationShouldTerminateAfterLastWindowClosed(NSApplication&) override {
    ++asked;
    return true;
  }
  int asked = 0;
};

TEST_F(AppKitTest, ClosingTheLastWindowAsksTheDelegate) {
  auto app = NSApplication::sharedApplication();
  auto delegate = std::make_shared<ClosingDelegate>();
  app->setDelegate(delegate);
  auto first = NSWindow::create(NSMakeRect(0, 0, 200, 100), "one");
  auto second = NSWindow::create(NSMakeRect(0, 0, 200, 100), "two");
  first->makeKeyAndOrderFront();
  second->makeKeyAndOrderFront();
  // The closes run inside the loop, where the application tracks its windows.
  dispatch::Queue::main()->async([&] {
    first->close();
    // One window is still open, so the delegate is not asked yet.
    EXPECT_EQ(delegate->asked, 0);
    second->close();
  });
  // Without the delegate's yes, run would not return and the test would hang.
  EXPECT_EQ(app->run(), 0);  // returns because the delegate ended it
  EXPECT_EQ(delegate->asked, 1);
  EXPECT_FALSE(second->isVisible());
  // The application is shared, so the delegate is removed before later tests run the loop.
  app->setDelegate(nullptr);
}

// A scene controller that records its life cycle.
class SceneController : public NSViewController {
 public:
  // Decodes "title" from the controller's properties in the storyboard; a missing title leaves it
  // empty.
  explicit SceneController(const NSCoder& coder)
      : NSViewController(coder), title(coder.decodeStringForKey("title").value_or("")) {}
  void viewDidLoad() override {
    // The base is called first so that its own loading steps run before the count goes up.
    NSViewController::viewDidLoad();
    ++loads;
  }
  std::string title;
  int loads = 0;
};

TEST_F(AppKitTest, StoryboardMakesControllersWhoseViewsLoadLazily) {
  // One folder per test process, laid out as a bundle with Contents/Resources.
  auto dir = std::filesystem::temp_directory_path() / ("appkit-sb-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "Contents/Resources");
  // A scene pairs the controller's class and properties with its view as a nib archive. In that
  // archive "FilesOwner" is the controller, so the outlet connection sets its "view".
  Dictionary scene{
      {"controller",
       Dictionary{{"class", "SceneController"}, {"properties", Dictionary{{"title", "hello"}}}}},
      {"view",
       Dictionary{{"objects", Array{object("root", "NSView", {{"frame", rect(0, 0, 320, 200)}})}},
                  {"connections", Array{connection("outlet", "FilesOwner", "root", "view")}}}}};
  // The file name without its extension is the storyboard's name.
  ASSERT_TRUE(foundation::writePropertyList((dir / "Contents/Resources/Main.storyboard").string(),
                                            Dictionary{{"scenes", Dictionary{{"scene1", scene}}}}));
  // Registers a factory under the class name the scene names, so the storyboard can build
  // SceneController from its coder.
  registerClass("SceneController",
                [](const NSCoder& coder) { return std::make_shared<SceneController>(coder); });
  auto bundle = foundation::Bundle::bundleWithPath(dir.string());
  auto storyboard = NSStoryboard::storyboardWithName("Main", bundle);
  ASSERT_TRUE(storyboard);
  // Unknown scene identifiers and missing storyboard files both give null rather than failing
  // later.
  EXPECT_FALSE(storyboard->instantiateControllerWithIdentifier("nope"));
  EXPECT_FALSE(NSStoryboard::storyboardWithName("Missing", bundle));

  auto controller =
      objectAs<SceneController>(storyboard->instantiateControllerWithIdentifier("scene1"));
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->title, "hello");
  // Making the controller does not load its view.
  EXPECT_FALSE(controller->isViewLoaded());
  EXPECT_EQ(controller->loads, 0);

  auto window = NSWindow::create(NSMakeRect(0, 0, 10, 10));
  // Taking the controller as content asks for its view, which loads it once.
  window->setContentViewController(controller);
  EXPECT_TRUE(controller->isViewLoaded());
  EXPECT_EQ(controller->loads, 1);
  // The content view keeps the archived 320 x 200 frame, not the window's 10 x 10.
  EXPECT_EQ(window->contentView()->frame(), NSMakeRect(0, 0, 320, 200));
  (void)controller->view();
  // Asking again reuses the loaded view; viewDidLoad is not called a second time.
  EXPECT_EQ(controller->loads, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
