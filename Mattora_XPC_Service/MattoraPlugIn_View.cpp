// The custom parameter view and the actions of the two push buttons.
#include "LogoView.h"
#include "MattoraPlugIn.h"
#include "UpdateManager.h"
#include "appkit/NSWorkspace.h"
#include "foundation/Log.h"
#include "foundation/URL.h"

std::shared_ptr<appkit::NSView> MattoraPlugIn::createViewForParameterID(std::uint32_t parameterID) {
  if (parameterID != fx_P.logoview_ID) return nullptr;
  return LogoView::initWithFrame(appkit::NSMakeRect(0, 0, 200, 60));
}

void MattoraPlugIn::to_UpdateManagerWin() {
  // The queued check holds the manager for as long as it needs it.
  (void)UpdateManager::init();
}

void MattoraPlugIn::more_excellent_app() { openMoreAppsPage(); }

bool MattoraPlugIn::performAction(std::string_view selector) {
  if (selector == "to_UpdateManagerWin") {
    to_UpdateManagerWin();
  } else if (selector == "more_excellent_app") {
    more_excellent_app();
  } else {
    return false;
  }
  return true;
}

void MattoraPlugIn::openMoreAppsPage() {
  const std::string address = UpdateManager::siteAddressWithPath("/apps");
  // The button has no other way to answer the user: a page that does not open is logged, also
  // when the opener fails long after the button returned.
  auto failed = [address](const std::string& why) {
    foundation::NSLog("Unable to open the page of more effects " + address + ": " + why);
  };
  auto url = foundation::URL::URLWithString(address);
  if (!url) return failed("not a URL.");
  (void)appkit::NSWorkspace::sharedWorkspace().openURL(
      url->absoluteString(), [failed](std::optional<foundation::Error> error) {
        if (error) failed(error->localizedDescription);
      });
}
