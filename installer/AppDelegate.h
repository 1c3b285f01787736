#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "appkit/NSApplication.h"
#include "appkit/NSObject.h"
#include "appkit/NSWindow.h"

// The installer's application delegate, made by the main interface under the plain class name
// "AppDelegate": fills the window with the installer controller at launch, ends the application
// with its last window and opens the maker's contact and apps pages. Owns its window. Main thread.
class AppDelegate : public appkit::NSObject, public appkit::NSApplicationDelegate {
 public:
  // init: no window yet.
  static std::shared_ptr<AppDelegate> init();
  std::string className() const override { return "AppDelegate"; }

  // Outlet `window`: keeps the new window and lets the old one go.
  void setWindow(const std::shared_ptr<appkit::NSWindow>& newWindow) { window = newWindow; }
  // Empties the window's title and makes the storyboard's "MyVCid" controller its content.
  void setup_window();

  void applicationDidFinishLaunching() override;
  bool applicationShouldTerminateAfterLastWindowClosed(appkit::NSApplication& sender) override;
  // Page actions (sender ignored): the site address followed by "/contact" and by "/apps".
  void adout_us(appkit::NSObject* sender);
  void more_excellent_app(appkit::NSObject* sender);

  bool setOutlet(std::string_view name, const std::shared_ptr<appkit::NSObject>& object) override;
  bool performAction(std::string_view selector, appkit::NSObject* sender) override;

  // The maker's web site address: the main bundle's "MattoraWebSiteAddress" setting (HTTPS
  // scheme and host, no path, no trailing separator), kDefaultSiteAddress when it is absent.
  static constexpr const char* kSiteAddressKey = "MattoraWebSiteAddress";
  static constexpr const char* kDefaultSiteAddress = "https://www.mattora.app";
  static std::string siteAddress();

  std::shared_ptr<appkit::NSWindow> window;

 private:
  AppDelegate() = default;
};

// Registers the installer's classes ("AppDelegate", "MyVC") for the main interface and the
// storyboard. Main thread, before either is loaded.
void registerInstallerClasses();
