/*
 * Implements a menu item that carries a title, tag, key equivalent and the title of the menu it
 * belongs to, is built directly or from a nib coder, notifies one observer when its title changes,
 * and forwards its action to its target.
 */
#include "appkit/NSMenuItem.h"

#include "appkit/NSCoder.h"

namespace appkit {

std::shared_ptr<NSMenuItem> NSMenuItem::create(std::string title) {
  return std::shared_ptr<NSMenuItem>(new NSMenuItem(std::move(title)));
}

std::shared_ptr<NSMenuItem> NSMenuItem::createWithCoder(const NSCoder& coder) {
  // Missing or mistyped keys fall back to an empty string, or to tag 0.
  auto item = create(coder.decodeStringForKey("title").value_or(""));
  item->tag_ = coder.decodeIntegerForKey("tag").value_or(0);
  item->keyEquivalent_ = coder.decodeStringForKey("keyEquivalent").value_or("");
  item->menuTitle_ = coder.decodeStringForKey("menu").value_or("");
  return item;
}

// The observer runs after the title is stored, so it reads the new one. NSPopUpButton uses it to
// relabel its entry.
void NSMenuItem::setTitle(std::string title) {
  title_ = std::move(title);
  if (observer_) observer_();
}

// False when there is no target or no action name; otherwise it returns the receiver's answer,
// with this item as sender.
bool NSMenuItem::performAction() {
  auto receiver = target();
  if (!receiver || action_.empty()) return false;
  return receiver->performAction(action_, this);
}

}  // namespace appkit
