#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSGeometry.h"
#include "appkit/NSObject.h"

class QWidget;

namespace appkit {

class NSCoder;

// A rectangle of the window's content, backed by one toolkit widget that it owns. A view owns
// its subviews (strong references); its superview is a weak back-reference. Removing a view
// from its superview drops that reference, so a control held only by its superview and weak
// outlets is gone afterwards. Main thread.
class NSView : public NSObject {
 public:
  // initWithFrame:.
  static std::shared_ptr<NSView> create(NSRect frame = {});
  // initWithCoder: for the class table: reads "frame" and "hidden".
  static std::shared_ptr<NSView> createWithCoder(const NSCoder& coder);
  ~NSView() override;

  std::string className() const override { return "NSView"; }

  NSRect frame() const;
  void setFrame(NSRect frame);
  NSRect bounds() const;  // origin (0, 0), the frame's size
  bool isHidden() const;
  void setHidden(bool hidden);

  // addSubview: appends `view` (taking it from its old superview); removeFromSuperview.
  void addSubview(const std::shared_ptr<NSView>& view);
  void removeFromSuperview();
  const std::vector<std::shared_ptr<NSView>>& subviews() const { return subviews_; }
  std::shared_ptr<NSView> superview() const { return superview_.lock(); }

  // drawRect: the toolkit calls it with the area to redraw (in the view's own coordinates)
  // whenever the view paints. The base draws nothing.
  virtual void drawRect(NSRect dirtyRect);
  // setNeedsDisplay: / display: repaint later / now (now also without a visible window).
  void setNeedsDisplay();
  void display();
  // Renders the view and its subviews offscreen and encodes the picture as PNG bytes
  // (cacheDisplayInRect:toBitmapImageRep: then PNG). Empty for an empty frame.
  std::vector<std::uint8_t> dataWithPNGRepresentation();

  // The toolkit widget; owned by this view. For the layer's own use (windows, controls).
  QWidget* widget() const;

 protected:
  // Subclasses hand in the widget they are made of (or null for a plain view widget).
  explicit NSView(NSRect frame, QWidget* widget = nullptr);
  // initWithCoder: for subclasses: the archive's "frame" and "hidden".
  explicit NSView(const NSCoder& coder, QWidget* widget = nullptr);
  void applyCoder(const NSCoder& coder);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::shared_ptr<NSView>> subviews_;
  std::weak_ptr<NSView> superview_;
};

// A view that sends an action message to a target when the user works it.
class NSControl : public NSView {
 public:
  std::string className() const override { return "NSControl"; }
  // target is weak, as on the platform; action is a selector name such as "install:".
  std::shared_ptr<NSObject> target() const { return target_.lock(); }
  void setTarget(const std::shared_ptr<NSObject>& target) { target_ = target; }
  const std::string& action() const { return action_; }
  void setAction(std::string selector) { action_ = std::move(selector); }
  // sendAction:to: the action to the target; false without either or when not understood.
  bool sendAction();
  bool isEnabled() const;
  void setEnabled(bool enabled);

 protected:
  using NSView::NSView;

 private:
  std::weak_ptr<NSObject> target_;
  std::string action_;
};

// A one-line text (a label, as interface builders make them by default).
class NSTextField : public NSControl {
 public:
  static std::shared_ptr<NSTextField> create(NSRect frame = {});
  // Reads "frame", "hidden", "stringValue".
  static std::shared_ptr<NSTextField> createWithCoder(const NSCoder& coder);
  std::string className() const override { return "NSTextField"; }
  std::string stringValue() const;
  void setStringValue(const std::string& text);

 private:
  explicit NSTextField(NSRect frame);
};

// A push button; a click sends its action to its target.
class NSButton : public NSControl {
 public:
  static std::shared_ptr<NSButton> create(NSRect frame = {});
  // Reads "frame", "hidden", "title".
  static std::shared_ptr<NSButton> createWithCoder(const NSCoder& coder);
  std::string className() const override { return "NSButton"; }
  std::string title() const;
  void setTitle(const std::string& title);
  // performClick: as if the user clicked it (sends the action).
  void performClick();

 private:
  explicit NSButton(NSRect frame);
};

}  // namespace appkit
