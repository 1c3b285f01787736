/*
 * Creates the controller's view lazily. The first view() call runs loadView, which instantiates
 * any nib with the controller as owner, so setOutlet can set the view, and falls back to an empty
 * view. viewDidLoad follows once a view exists.
 */
#include "appkit/NSViewController.h"

#include "appkit/NSCoder.h"
#include "appkit/NSNib.h"
#include "foundation/Bundle.h"

namespace appkit {

NSViewController::NSViewController(std::optional<std::string> nibName,
                                   std::shared_ptr<foundation::Bundle> bundle) {
  // Without a name no nib is kept, and loadView makes an empty view.
  if (nibName) nib_ = NSNib::nibNamed(*nibName, std::move(bundle));
}

NSViewController::NSViewController(const NSCoder&) {}

NSViewController::~NSViewController() = default;

std::shared_ptr<NSView> NSViewController::view() {
  if (!view_) {
    loadView();
    if (view_) viewDidLoad();
  }
  return view_;
}

void NSViewController::setView(const std::shared_ptr<NSView>& view) { view_ = view; }

void NSViewController::loadView() {
  if (nib_) {
    std::vector<std::shared_ptr<NSObject>> topLevel;
    nib_->instantiateWithOwner(shared_from_this(), &topLevel);
  }
  if (!view_) view_ = NSView::create();
}

bool NSViewController::setOutlet(std::string_view name, const std::shared_ptr<NSObject>& object) {
  // Only an NSView for "view" is accepted; all else returns false.
  if (name != "view") return false;
  auto view = objectAs<NSView>(object);
  if (!view) return false;
  view_ = view;
  return true;
}

}  // namespace appkit
