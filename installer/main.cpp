// The template installer application.

#include "AppDelegate.h"
#include "Sandbox.h"
#include "appkit/NSApplication.h"
#include "appkit/NSWorkspace.h"
#include "foundation/FileManager.h"
#include "foundation/Log.h"

int main(int argc, char** argv) {
  // Both steps need a single-threaded process: before the toolkit starts any thread.
  appkit::NSWorkspace::sharedWorkspace().startOpenerProcess();
  const auto home = foundation::FileManager::defaultManager().homeDirectoryForCurrentUser();
  // Each status lets the installer go on: an unavailable or failed restriction is only logged, and
  // the application then runs with ordinary write rights.
  switch (restrictWritesToMoviesFolder(home)) {
    case SandboxStatus::Enforced:
      break;
    case SandboxStatus::Unsupported:
      foundation::NSLog(
          "Landlock is not available: running without the Movies-only write restriction");
      break;
    case SandboxStatus::Failed:
      foundation::NSLog("Could not apply the Movies-only write restriction: running without it");
      break;
  }
  // The application's classes go into the class table here, before NSApplicationMain loads the
  // main interface, whose objects are created by class name.
  registerInstallerClasses();
  return appkit::NSApplicationMain(argc, argv);
}
