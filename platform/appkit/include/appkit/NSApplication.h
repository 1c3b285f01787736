#pragma once

#include <memory>
#include <string>
#include <vector>

#include "appkit/NSObject.h"

namespace appkit {

class NSApplication;
class NSWindow;

// What an application delegate answers. Main thread.
class NSApplicationDelegate {
 public:
  virtual ~NSApplicationDelegate() = default;
  // After launching, before the first event. The notification carries nothing here.
  virtual void applicationDidFinishLaunching() {}
  // Asked when the last window has closed; true ends the application.
  virtual bool applicationShouldTerminateAfterLastWindowClosed(NSApplication&) { return false; }
};

// The one application object (NSApp): it owns the toolkit application, runs the event loop on
// the main thread, drains the main dispatch queue from that loop, keeps the top-level objects
// of the main interface and a strong reference to its delegate. Main thread.
class NSApplication : public NSObject {
 public:
  // The shared application, made on first use with the process arguments given to
  // NSApplicationMain (or none). Chooses the offscreen platform when there is no display.
  static std::shared_ptr<NSApplication> sharedApplication();
  std::string className() const override { return "NSApplication"; }

  std::shared_ptr<NSObject> delegate() const { return delegate_; }
  void setDelegate(const std::shared_ptr<NSObject>& delegate);
  // Outlet "delegate", connected by the main interface.
  bool setOutlet(std::string_view name, const std::shared_ptr<NSObject>& object) override;

  // Loads the nib that Info.plist's "NSMainNibFile" names with the application as owner and
  // keeps its top-level objects. False when it is missing or cannot be loaded.
  bool loadMainInterface();
  // Tells the delegate that launching has finished and shows the windows marked visible.
  void finishLaunching();
  // Runs the event loop until terminate(); returns the exit status.
  int run();
  void terminate();
  bool isRunning() const { return running_; }

  // For NSWindow: a window has closed; asks the delegate whether to end when none is left.
  void windowDidClose(NSWindow* window);
  void windowDidOpen(NSWindow* window);

  // True when dialogs and windows can be shown to a user (a real display platform).
  bool hasDisplay() const;

  ~NSApplication() override;

 private:
  NSApplication();
  std::shared_ptr<NSObject> delegate_;
  std::vector<std::shared_ptr<NSObject>> topLevelObjects_;
  std::vector<NSWindow*> openWindows_;
  bool running_ = false;
  int exitStatus_ = 0;
};

// Starts the application: the shared application with these arguments, the main interface,
// finishLaunching and the event loop. Returns the exit status (1 when the main interface cannot
// be loaded).
int NSApplicationMain(int argc, char** argv);

}  // namespace appkit
