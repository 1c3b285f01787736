/*
 * Creates the single application object and its toolkit application, then drives launch:
 * NSApplicationMain records the process arguments, loads the main nib named in Info.plist with the
 * application as owner, tells the delegate that launching finished, shows windows marked visible
 * at launch and runs the event loop until terminate. Work posted to the main queue from any thread
 * is drained from that event loop through a queued wakeup. Windows report opening and closing
 * here. When the last open window closes, the delegate decides whether the application terminates.
 */
#include "appkit/NSApplication.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>

#include <algorithm>
#include <cstdlib>

#include "Toolkit.h"
#include "appkit/NSNib.h"
#include "appkit/NSWindow.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"

namespace appkit {
namespace {

// Process arguments for the toolkit; they must outlive the application object.
int gArgc = 0;
// Stays null until NSApplicationMain sets it. If the application object was created earlier
// (ensureToolkit), the default below is already in place and the real arguments are ignored.
char** gArgv = nullptr;
// A writable array, because the toolkit takes char**. The vector after it ends with the null entry
// argv needs.
char gProgramName[] = "Mattora";
char* gDefaultArgv[] = {gProgramName, nullptr};

}  // namespace

// Creates the application, and so the toolkit, as a side effect, so that widgets can be made
// before NSApplicationMain runs.
void ensureToolkit() { NSApplication::sharedApplication(); }

NSApplication::NSApplication() {
  // Without a display, windows and views still render, offscreen.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // Offscreen only when QT_QPA_PLATFORM is unset or empty and neither an X11 nor a Wayland display
  // is named. An explicit platform choice is always kept.
  if ((!platform || !*platform) && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  if (!gArgv) {
    gArgc = 1;
    gArgv = gDefaultArgv;
  }
  // The toolkit keeps references to argc and argv, which is why they are globals rather than
  // locals.
  auto* app = new QApplication(gArgc, gArgv);  // lives as long as the process
  app->setQuitOnLastWindowClosed(false);       // the delegate decides
  // Main-queue work posted from any thread runs from the event loop (and nested modal loops).
  dispatch::setMainQueueWakeup([app] {
    QMetaObject::invokeMethod(
        app, [] { dispatch::drainMainQueue(); }, Qt::QueuedConnection);
  });
  // One drain posted up front, so that work queued before the loop starts runs as soon as exec
  // begins.
  QMetaObject::invokeMethod(
      app, [] { dispatch::drainMainQueue(); }, Qt::QueuedConnection);
}

NSApplication::~NSApplication() = default;

std::shared_ptr<NSApplication> NSApplication::sharedApplication() {
  // A heap shared_ptr that is never deleted, so the application outlives static destruction at
  // exit. Function-local static initialization makes the first call the only construction.
  static auto* shared = new std::shared_ptr<NSApplication>(new NSApplication);
  return *shared;
}

void NSApplication::setDelegate(const std::shared_ptr<NSObject>& delegate) { delegate_ = delegate; }

bool NSApplication::setOutlet(std::string_view name, const std::shared_ptr<NSObject>& object) {
  // Accepted only when the object implements NSApplicationDelegate. Otherwise it returns false and
  // the nib logs a failed connection.
  if (name != "delegate" || !dynamic_cast<NSApplicationDelegate*>(object.get())) return false;
  setDelegate(object);
  return true;
}

// False when NSMainNibFile is missing or not a string, the nib is absent or malformed, or an
// object cannot be made. The top-level objects are kept in topLevelObjects_, and this is what
// keeps the nib's windows alive.
bool NSApplication::loadMainInterface() {
  auto bundle = foundation::Bundle::mainBundle();
  auto* name = bundle->objectForInfoDictionaryKey("NSMainNibFile");
  auto* text = name ? name->get<std::string>() : nullptr;
  if (!text) {
    foundation::NSLog("No main interface named in the bundle's Info.plist (NSMainNibFile)");
    return false;
  }
  auto nib = NSNib::nibNamed(*text, bundle);
  if (!nib || !nib->instantiateWithOwner(shared_from_this(), &topLevelObjects_)) {
    foundation::NSLog("Unable to load the main interface \"" + *text + "\"");
    return false;
  }
  return true;
}

// The delegate runs first, so it can adjust windows before the visible-at-launch ones are shown.
void NSApplication::finishLaunching() {
  if (auto* delegate = dynamic_cast<NSApplicationDelegate*>(delegate_.get())) {
    delegate->applicationDidFinishLaunching();
  }
  for (const auto& object : topLevelObjects_) {
    auto window = objectAs<NSWindow>(object);
    if (window && window->isVisibleAtLaunch()) window->makeKeyAndOrderFront();
  }
}

int NSApplication::run() {
  running_ = true;
  // Blocks until exit. running_ lets terminate ignore calls made outside the loop.
  exitStatus_ = QApplication::exec();
  running_ = false;
  return exitStatus_;
}

// Before run, or after it returns, this does nothing.
void NSApplication::terminate() {
  if (running_) QApplication::exit(0);
}

bool NSApplication::hasDisplay() const {
  const QString name = QGuiApplication::platformName();
  // The offscreen and minimal platforms are the headless ones. NSAlert answers without a dialog in
  // that case.
  return name != "offscreen" && name != "minimal";
}

// Raw pointers for bookkeeping only, with no ownership. Opening the same window twice keeps one
// entry.
void NSApplication::windowDidOpen(NSWindow* window) {
  if (std::find(openWindows_.begin(), openWindows_.end(), window) == openWindows_.end()) {
    openWindows_.push_back(window);
  }
}

// A window not in the list is ignored. Termination is considered only when this close empties the
// list and a delegate agrees.
void NSApplication::windowDidClose(NSWindow* window) {
  auto it = std::find(openWindows_.begin(), openWindows_.end(), window);
  if (it == openWindows_.end()) return;
  openWindows_.erase(it);
  if (!openWindows_.empty()) return;
  auto* delegate = dynamic_cast<NSApplicationDelegate*>(delegate_.get());
  if (delegate && delegate->applicationShouldTerminateAfterLastWindowClosed(*this)) terminate();
}

int NSApplicationMain(int argc, char** argv) {
  // Only the first arguments recorded are used, and an empty argc keeps the default.
  if (!gArgv && argc > 0) {
    gArgc = argc;
    gArgv = argv;
  }
  auto app = NSApplication::sharedApplication();
  if (!app->loadMainInterface()) return 1;
  app->finishLaunching();
  return app->run();
}

}  // namespace appkit
