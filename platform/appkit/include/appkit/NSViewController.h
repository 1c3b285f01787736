#pragma once

#include <memory>
#include <optional>
#include <string>

#include "appkit/NSObject.h"
#include "appkit/NSView.h"

namespace foundation {
class Bundle;
}

namespace appkit {

class NSCoder;
class NSNib;

// Manages one view that it loads lazily: the first call of view() loads it (loadView: from the
// controller's nib with the controller as owner, so the nib's outlets and actions connect to
// it) and then calls viewDidLoad. Owns its view. Main thread.
class NSViewController : public NSObject {
 public:
  ~NSViewController() override;
  std::string className() const override { return "NSViewController"; }

  // The view, loaded on first use; null when there is no nib to load it from.
  std::shared_ptr<NSView> view();
  void setView(const std::shared_ptr<NSView>& view);
  bool isViewLoaded() const { return view_ != nullptr; }
  // Called once, right after the view has loaded. Subclasses call the base first.
  virtual void viewDidLoad() {}
  // Loads the view from the nib (or makes an empty view when there is none). Overridable.
  virtual void loadView();

  // Outlet "view".
  bool setOutlet(std::string_view name, const std::shared_ptr<NSObject>& object) override;

  // The nib the view comes from: a storyboard scene hands it to the controller it creates.
  void setViewNib(std::shared_ptr<NSNib> nib) { nib_ = std::move(nib); }

 protected:
  // initWithNibName:bundle: (name and bundle may be absent: no nib, the main bundle).
  NSViewController(std::optional<std::string> nibName, std::shared_ptr<foundation::Bundle> bundle);
  // initWithCoder: the storyboard's archive of the controller.
  explicit NSViewController(const NSCoder& coder);

 private:
  std::shared_ptr<NSNib> nib_;
  std::shared_ptr<NSView> view_;
};

}  // namespace appkit
