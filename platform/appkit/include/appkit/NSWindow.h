#pragma once

#include <memory>
#include <string>

#include "appkit/NSObject.h"
#include "appkit/NSView.h"

namespace appkit {

class NSCoder;
class NSViewController;
class NSMenuItem;

// A top-level window. Owns its content view and content view controller. When the user (or
// close()) closes it, it tells the application, which may then terminate. Main thread.
class NSWindow : public NSObject {
 public:
  static std::shared_ptr<NSWindow> create(NSRect contentRect, std::string title = {});
  // Reads "frame" (content rectangle), "title" and "visibleAtLaunch".
  static std::shared_ptr<NSWindow> createWithCoder(const NSCoder& coder);
  ~NSWindow() override;
  std::string className() const override { return "NSWindow"; }

  std::string title() const;
  void setTitle(const std::string& title);
  std::shared_ptr<NSView> contentView() const { return contentView_; }
  void setContentView(const std::shared_ptr<NSView>& view);
  std::shared_ptr<NSViewController> contentViewController() const { return contentViewController_; }
  // Loads the controller's view and makes it the content view; the window takes its size.
  void setContentViewController(const std::shared_ptr<NSViewController>& controller);
  // A menu entry shown in the window's menu bar (the application's main menu, here per window).
  void addMenuItem(const std::string& menuTitle, const std::shared_ptr<NSMenuItem>& item);

  void makeKeyAndOrderFront();
  bool isVisible() const;
  // Whether the main interface asks for the window to be shown once launching has finished.
  bool isVisibleAtLaunch() const { return visibleAtLaunch_; }
  // Closes the window as the user's close button does.
  void close();
  // Renders the whole window offscreen as PNG bytes.
  std::vector<std::uint8_t> dataWithPNGRepresentation();

  // Outlet "contentView"; outlet "menuItems" adds a menu item under its menu title.
  bool setOutlet(std::string_view name, const std::shared_ptr<NSObject>& object) override;

 private:
  explicit NSWindow(NSRect contentRect);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<NSView> contentView_;
  std::shared_ptr<NSViewController> contentViewController_;
  std::vector<std::shared_ptr<NSMenuItem>> menuItems_;
  bool visibleAtLaunch_ = false;
};

}  // namespace appkit
