#include "LogoView.h"

#include <vector>

#include "appkit/NSNib.h"
#include "foundation/Bundle.h"
#include "foundation/ShortVersion.h"
#include "foundation/StandardOutput.h"

namespace {
// An address inside this class's code, so the class can find the bundle it was loaded from.
void classAnchor() {}
}  // namespace

LogoView::LogoView(appkit::NSRect frame) : NSView(frame) {}

LogoView::LogoView(const appkit::NSCoder& coder) : NSView(coder) {}

std::shared_ptr<LogoView> LogoView::initWithFrame(appkit::NSRect frame) {
  std::shared_ptr<LogoView> view(new LogoView(frame));
  view->loadFromNib();
  return view;
}

std::shared_ptr<LogoView> LogoView::initWithCoder(const appkit::NSCoder& coder) {
  std::shared_ptr<LogoView> view(new LogoView(coder));
  view->loadFromNib();
  return view;
}

void LogoView::registerClass() {
  appkit::registerClass("LogoView", [](const appkit::NSCoder& coder) {
    return std::static_pointer_cast<appkit::NSObject>(initWithCoder(coder));
  });
}

void LogoView::setTest_button(const std::shared_ptr<appkit::NSButton>& button) {
  test_button_ = button;
}
void LogoView::setContentView(const std::shared_ptr<appkit::NSView>& view) { contentView_ = view; }
void LogoView::setTitle(const std::shared_ptr<appkit::NSTextField>& field) { title_ = field; }
void LogoView::setVersion(const std::shared_ptr<appkit::NSTextField>& field) { version_ = field; }

bool LogoView::setOutlet(std::string_view name, const std::shared_ptr<appkit::NSObject>& object) {
  if (name == "test_button") {
    auto button = appkit::objectAs<appkit::NSButton>(object);
    if (!button) return false;
    setTest_button(button);
  } else if (name == "contentView") {
    auto view = appkit::objectAs<appkit::NSView>(object);
    if (!view) return false;
    setContentView(view);
  } else if (name == "title" || name == "version") {
    auto field = appkit::objectAs<appkit::NSTextField>(object);
    if (!field) return false;
    name == "title" ? setTitle(field) : setVersion(field);
  } else {
    return NSView::setOutlet(name, object);
  }
  return true;
}

bool LogoView::performAction(std::string_view selector, appkit::NSObject* sender) {
  if (selector != "testAction:") return NSView::performAction(selector, sender);
  testAction(sender);
  return true;
}

void LogoView::testAction(appkit::NSObject*) { foundation::printLine("点击"); }

void LogoView::loadFromNib() {
  auto bundle = foundation::Bundle::bundleForAddress(reinterpret_cast<const void*>(&classAnchor));
  // The class name carries no module here: the nib is named after the class itself.
  // The nib's top-level objects are held only until the end of this call, as an autorelease
  // pool would hold them: the weak outlets must stay valid until contentView is a subview.
  std::vector<std::shared_ptr<appkit::NSObject>> topLevelObjects;
  if (auto nib = appkit::NSNib::nibNamed(className(), bundle))
    (void)nib->instantiateWithOwner(shared_from_this(), &topLevelObjects);

  // Missing outlets stay empty: the view then simply lacks that part.
  if (auto field = title()) field->setStringValue(bundle->localizedStringForKey(kTitleKey));
  if (auto field = version()) {
    auto main = foundation::Bundle::mainBundle();
    field->setStringValue(main->localizedStringForKey(kVersionKey) + ":" +
                          foundation::shortVersionString(*main).value_or(""));
  }
  if (auto content = contentView()) addSubview(content);
}

void LogoView::drawRect(appkit::NSRect dirtyRect) {
  NSView::drawRect(dirtyRect);
  if (auto content = contentView()) content->setFrame(dirtyRect);
}
