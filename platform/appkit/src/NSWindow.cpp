/*
 * Presents a window as a toolkit main window whose central widget is the content view's widget.
 * The window owns the main window, but the content view keeps owning its own widget. So replacing
 * the content view, and destroying the window, both take the central widget back first. Opening
 * and closing are reported to the shared application. Menus are created by title on first use.
 * setOutlet lets a nib set the content view and add menu items.
 */
#include "appkit/NSWindow.h"

#include <QCloseEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <cmath>
#include <map>

#include "Toolkit.h"
#include "appkit/NSApplication.h"
#include "appkit/NSCoder.h"
#include "appkit/NSMenuItem.h"
#include "appkit/NSViewController.h"

namespace appkit {
namespace {

// The top-level widget: reports closing to its window object.
class WindowWidget : public QMainWindow {
 public:
  explicit WindowWidget(NSWindow* owner) : owner_(owner) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    // Every close is accepted; the application is told afterwards.
    event->accept();
    // May end the application: terminate only asks the event loop to return.
    NSApplication::sharedApplication()->windowDidClose(owner_);
  }

 private:
  NSWindow* owner_;  // owns this widget
};

}  // namespace

struct NSWindow::Impl {
  WindowWidget* widget = nullptr;       // owned
  std::map<std::string, QMenu*> menus;  // owned by the widget's menu bar
};

NSWindow::NSWindow(NSRect contentRect) : impl_(std::make_unique<Impl>()) {
  ensureToolkit();
  impl_->widget = new WindowWidget(this);
  impl_->widget->resize(static_cast<int>(std::lround(contentRect.size.width)),
                        static_cast<int>(std::lround(contentRect.size.height)));
  // Only a non-zero origin moves the widget; at (0,0) the toolkit's own placement is kept.
  if (contentRect.origin.x != 0 || contentRect.origin.y != 0) {
    impl_->widget->move(static_cast<int>(contentRect.origin.x),
                        static_cast<int>(contentRect.origin.y));
  }
  // A new window starts with an empty content view of the content size.
  setContentView(NSView::create(NSMakeRect(0, 0, contentRect.size.width, contentRect.size.height)));
}

NSWindow::~NSWindow() {
  // The content view owns its widget: take it back before the window widget goes.
  if (impl_->widget->centralWidget()) impl_->widget->takeCentralWidget()->setParent(nullptr);
  // The application also hears of windows destroyed without being closed.
  NSApplication::sharedApplication()->windowDidClose(this);
  delete impl_->widget;
}

std::shared_ptr<NSWindow> NSWindow::create(NSRect contentRect, std::string title) {
  auto window = std::shared_ptr<NSWindow>(new NSWindow(contentRect));
  window->setTitle(title);
  return window;
}

std::shared_ptr<NSWindow> NSWindow::createWithCoder(const NSCoder& coder) {
  // With keys missing, the window is 480x360 at the origin, has an empty title and is not visible
  // at launch.
  auto window = create(coder.decodeRectForKey("frame").value_or(NSMakeRect(0, 0, 480, 360)),
                       coder.decodeStringForKey("title").value_or(""));
  window->visibleAtLaunch_ = coder.decodeBoolForKey("visibleAtLaunch").value_or(false);
  return window;
}

std::string NSWindow::title() const { return toStdString(impl_->widget->windowTitle()); }

void NSWindow::setTitle(const std::string& title) {
  impl_->widget->setWindowTitle(toQString(title));
}

void NSWindow::setContentView(const std::shared_ptr<NSView>& view) {
  // Setting the same view again does nothing, leaving its widget in place.
  if (view == contentView_) return;
  // The old content widget is unparented so that deleting the main window does not delete a widget
  // its view still owns.
  if (impl_->widget->centralWidget()) impl_->widget->takeCentralWidget()->setParent(nullptr);
  contentView_ = view;
  // A null view, or one without a widget, leaves the window with no central widget.
  if (!view || !view->widget()) return;
  NSRect frame = view->frame();
  // A widget has one parent, so the view leaves any superview before becoming central.
  view->removeFromSuperview();
  QWidget* content = view->widget();
  // The frame's size becomes a minimum, so adjustSize keeps the content at least that big: a
  // 320x240 frame never shrinks below 320x240.
  content->setMinimumSize(static_cast<int>(std::lround(frame.size.width)),
                          static_cast<int>(std::lround(frame.size.height)));
  impl_->widget->setCentralWidget(content);
  // removeFromSuperview may have hidden the widget, so it is shown explicitly.
  content->show();
  impl_->widget->adjustSize();
}

void NSWindow::setContentViewController(const std::shared_ptr<NSViewController>& controller) {
  contentViewController_ = controller;
  // view() may load the controller's view now; a null controller leaves the content view as it
  // was.
  if (controller) setContentView(controller->view());
}

void NSWindow::addMenuItem(const std::string& menuTitle, const std::shared_ptr<NSMenuItem>& item) {
  if (!item) return;
  // menuItems_ keeps the item alive; the action holds only a weak pointer and does nothing once
  // the item is gone.
  menuItems_.push_back(item);
  QMenu*& menu = impl_->menus[menuTitle];
  // Menus are keyed by title, so two "File" items share the one menu created for the first.
  if (!menu) menu = impl_->widget->menuBar()->addMenu(toQString(menuTitle));
  QAction* action = menu->addAction(toQString(item->title()));
  std::weak_ptr<NSMenuItem> weakItem = item;
  QObject::connect(action, &QAction::triggered, [weakItem] {
    if (auto chosen = weakItem.lock()) chosen->performAction();
  });
}

void NSWindow::makeKeyAndOrderFront() {
  auto app = NSApplication::sharedApplication();
  impl_->widget->show();
  // Without a display the window is shown but not raised.
  if (app->hasDisplay()) impl_->widget->raise();
  app->windowDidOpen(this);
}

bool NSWindow::isVisible() const { return impl_->widget->isVisible(); }

void NSWindow::close() { impl_->widget->close(); }

std::vector<std::uint8_t> NSWindow::dataWithPNGRepresentation() { return renderPNG(impl_->widget); }

bool NSWindow::setOutlet(std::string_view name, const std::shared_ptr<NSObject>& object) {
  // Nib outlets: "contentView" replaces the content view, and each "menuItems" entry adds one item
  // under its own menu title; other names or object types give false.
  if (name == "contentView") {
    auto view = objectAs<NSView>(object);
    if (!view) return false;
    setContentView(view);
    return true;
  }
  if (name == "menuItems") {
    auto item = objectAs<NSMenuItem>(object);
    if (!item) return false;
    addMenuItem(item->menuTitle(), item);
    return true;
  }
  return false;
}

}  // namespace appkit
