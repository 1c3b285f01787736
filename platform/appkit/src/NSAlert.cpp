#include "appkit/NSAlert.h"

#include <QMessageBox>
#include <QPushButton>

#include <mutex>

#include "Toolkit.h"
#include "appkit/NSApplication.h"
#include "dispatch/Dispatch.h"
#include "foundation/Log.h"

namespace appkit {
namespace {

struct ResponderSlot {
  std::mutex mutex;  // guards responder; a leaf lock, released before the responder runs
  NSAlert::Responder responder;
};
ResponderSlot& responderSlot() {
  static ResponderSlot* slot = new ResponderSlot;
  return *slot;
}

const char* styleName(NSAlertStyle style) {
  switch (style) {
    case NSAlertStyle::Warning:
      return "warning";
    case NSAlertStyle::Informational:
      return "informational";
    case NSAlertStyle::Critical:
      return "critical";
  }
  return "warning";
}

}  // namespace

NSAlert::NSAlert() = default;
NSAlert::~NSAlert() = default;

void NSAlert::setModalResponderForTesting(Responder responder) {
  auto& slot = responderSlot();
  std::lock_guard lock(slot.mutex);
  slot.responder = std::move(responder);
}

NSModalResponse NSAlert::runModal() {
  const auto count = static_cast<NSModalResponse>(buttons_.size());
  const NSModalResponse lastButton = NSAlertFirstButtonReturn + (count > 0 ? count - 1 : 0);
  if (!dispatch::isMainThread()) {
    foundation::NSLog("NSAlert runModal called off the main thread; answered with its last button");
    return lastButton;
  }
  Responder responder;
  {
    auto& slot = responderSlot();
    std::lock_guard lock(slot.mutex);
    responder = slot.responder;
  }
  if (responder) return responder(*this);

  auto app = NSApplication::sharedApplication();
  if (!app->hasDisplay()) {
    std::string buttons;
    for (const auto& title : buttons_) buttons += (buttons.empty() ? "" : ", ") + title;
    foundation::NSLog("Alert (" + std::string(styleName(alertStyle_)) + "): " + messageText_ +
                      (informativeText_.empty() ? "" : " — " + informativeText_) + " [" +
                      (buttons.empty() ? "OK" : buttons) + "]; no display, answered " +
                      std::to_string(lastButton));
    return lastButton;
  }

  QMessageBox box(
      alertStyle_ == NSAlertStyle::Critical ? QMessageBox::Warning : QMessageBox::Information,
      QString(), toQString(messageText_));
  box.setInformativeText(toQString(informativeText_));
  // Both texts are plain, as on the platform: markup in them (such as release notes from a web
  // site) is shown as written, never rendered or turned into links.
  box.setTextFormat(Qt::PlainText);
  if (QWidget* informative = box.findChild<QWidget*>("qt_msgbox_informativelabel")) {
    informative->setProperty("textFormat", static_cast<int>(Qt::PlainText));
    informative->setProperty("openExternalLinks", false);
  }
  box.setWindowModality(Qt::ApplicationModal);
  std::vector<QPushButton*> added;
  for (const auto& title : buttons_)
    added.push_back(box.addButton(toQString(title), QMessageBox::AcceptRole));
  if (added.empty()) added.push_back(box.addButton(QMessageBox::Ok));
  box.setDefaultButton(added.front());
  box.exec();  // a nested event loop: the main queue keeps draining through it
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (box.clickedButton() == added[i])
      return NSAlertFirstButtonReturn + static_cast<NSModalResponse>(i);
  }
  return lastButton;  // closed without a button: the last one answers, like Escape on a Cancel
}

}  // namespace appkit
