/*
 * Application delegate for the installer. At launch it puts the storyboard's "MyVCid" controller
 * into its window. It answers two page actions by opening the site address with a path appended.
 * It also binds the "window" outlet and routes action selectors by name.
 */
#include "AppDelegate.h"

#include "MyVC.h"
#include "appkit/NSStoryboard.h"
#include "appkit/NSWorkspace.h"
#include "foundation/Bundle.h"

namespace {

// Opens `address` in the browser; an address that does not form a web URL opens nothing.
void openPage(const std::string& address) {
  if (!appkit::isWebURL(address)) return;
  (void)appkit::NSWorkspace::sharedWorkspace().openURL(address);
}

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::init() {
  return std::shared_ptr<AppDelegate>(new AppDelegate());
}

// The default applies only when the key is absent; a setting that is not a string gives an empty
// address.
std::string AppDelegate::siteAddress() {
  auto* setting = foundation::Bundle::mainBundle()->objectForInfoDictionaryKey(kSiteAddressKey);
  if (!setting) return kDefaultSiteAddress;
  auto* text = setting->get<std::string>();
  return text ? *text : std::string();
}

void AppDelegate::setup_window() {
  // Without a window outlet, launching leaves the interface as it is.
  if (!window) return;
  window->setTitle("");
  auto storyboard = appkit::NSStoryboard::storyboardWithName("Storyboard");
  // A missing storyboard, or a controller that is not a MyVC, leaves the window with a null
  // content controller.
  auto controller =
      storyboard ? appkit::objectAs<MyVC>(storyboard->instantiateControllerWithIdentifier("MyVCid"))
                 : nullptr;
  window->setContentViewController(controller);
}

void AppDelegate::applicationDidFinishLaunching() { setup_window(); }

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(appkit::NSApplication&) {
  // The application quits when its last window closes.
  return true;
}

void AppDelegate::adout_us(appkit::NSObject*) { openPage(siteAddress() + "/contact"); }

void AppDelegate::more_excellent_app(appkit::NSObject*) { openPage(siteAddress() + "/apps"); }

bool AppDelegate::setOutlet(std::string_view name,
                            const std::shared_ptr<appkit::NSObject>& object) {
  // Returning false tells the loader the outlet was not taken, whether the name or the object's
  // type is wrong.
  if (name != "window") return false;
  auto newWindow = appkit::objectAs<appkit::NSWindow>(object);
  if (!newWindow) return false;
  setWindow(newWindow);
  return true;
}

bool AppDelegate::performAction(std::string_view selector, appkit::NSObject* sender) {
  // Selector names include the trailing colon.
  if (selector == "adout_us:") {
    adout_us(sender);
  } else if (selector == "more_excellent_app:") {
    more_excellent_app(sender);
  } else {
    return false;
  }
  return true;
}

void registerInstallerClasses() {
  // The AppDelegate factory ignores the coder; MyVC is decoded from it.
  appkit::registerClass("AppDelegate", [](const appkit::NSCoder&) { return AppDelegate::init(); });
  appkit::registerClass("MyVC",
                        [](const appkit::NSCoder& coder) { return MyVC::initWithCoder(coder); });
}
