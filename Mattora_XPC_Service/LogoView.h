#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "appkit/NSCoder.h"
#include "appkit/NSView.h"

// The effect's custom parameter view: its name and version, laid out by the nib "LogoView".
// Its four outlets are weak: the nib's objects live because `contentView` is this view's
// subview and the other three lie inside it. Main thread only, like every view.
class LogoView : public appkit::NSView {
 public:
  // initWithFrame:: outlets empty, the view with `frame`, then loadFromNib.
  static std::shared_ptr<LogoView> initWithFrame(appkit::NSRect frame);
  // initWithCoder:: outlets empty, the view from the archive ("frame", "hidden"), then
  // loadFromNib.
  static std::shared_ptr<LogoView> initWithCoder(const appkit::NSCoder& coder);
  // Adds "LogoView" to the class table, so that nibs can archive the view itself.
  static void registerClass();

  std::string className() const override { return "LogoView"; }

  // Outlet accessors, in field order; a getter gives null once the object is gone.
  virtual std::shared_ptr<appkit::NSButton> test_button() const { return test_button_.lock(); }
  virtual void setTest_button(const std::shared_ptr<appkit::NSButton>& button);
  virtual std::shared_ptr<appkit::NSView> contentView() const { return contentView_.lock(); }
  virtual void setContentView(const std::shared_ptr<appkit::NSView>& view);
  virtual std::shared_ptr<appkit::NSTextField> title() const { return title_.lock(); }
  virtual void setTitle(const std::shared_ptr<appkit::NSTextField>& field);
  virtual std::shared_ptr<appkit::NSTextField> version() const { return version_.lock(); }
  virtual void setVersion(const std::shared_ptr<appkit::NSTextField>& field);

  // The test button's action: prints "点击" and nothing else.
  virtual void testAction(appkit::NSObject* sender);
  // Fills the view from its nib: outlets, the two texts, contentView as the only subview.
  virtual void loadFromNib();

  // The base drawing, then `contentView` takes the dirty rectangle as its frame.
  void drawRect(appkit::NSRect dirtyRect) override;

  // Nib connections by name: the four outlets and the action "testAction:".
  bool setOutlet(std::string_view name, const std::shared_ptr<appkit::NSObject>& object) override;
  bool performAction(std::string_view selector, appkit::NSObject* sender) override;

  // Keys of the two texts.
  static constexpr const char* kTitleKey = "Mattora::FxPlug Name";
  static constexpr const char* kVersionKey = "版本";

 protected:
  explicit LogoView(appkit::NSRect frame);
  explicit LogoView(const appkit::NSCoder& coder);

 private:
  std::weak_ptr<appkit::NSButton> test_button_;
  std::weak_ptr<appkit::NSView> contentView_;
  std::weak_ptr<appkit::NSTextField> title_;
  std::weak_ptr<appkit::NSTextField> version_;
};
