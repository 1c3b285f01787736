/*
 * Implements a pop-up button on a combo box. items_ holds one NSMenuItem per combo entry, kept at
 * the same index, while the current selection lives only in the combo box. Titles are unique:
 * adding an existing title first removes the old entry. An item's title change reaches its entry
 * through the item's observer.
 */
#include "appkit/NSPopUpButton.h"

#include <QComboBox>

#include "Toolkit.h"
#include "appkit/NSCoder.h"

namespace appkit {

// The activated signal fires only for user interaction; programmatic index changes do not emit it.
NSPopUpButton::NSPopUpButton(NSRect frame) : NSControl(frame, new QComboBox) {
  // Only a choice by the user sends the action; selecting from code does not.
  QObject::connect(static_cast<QComboBox*>(widget()), &QComboBox::activated,
                   [this](int) { sendAction(); });
}

std::shared_ptr<NSPopUpButton> NSPopUpButton::create(NSRect frame) {
  return std::shared_ptr<NSPopUpButton>(new NSPopUpButton(frame));
}

// Uses the default frame. Non-string entries in "items" are skipped, and repeated titles collapse
// to the last one.
std::shared_ptr<NSPopUpButton> NSPopUpButton::createWithCoder(const NSCoder& coder) {
  auto popup = create();
  popup->applyCoder(coder);
  if (auto* items = coder.decodeObjectForKey("items")) {
    if (auto* titles = items->get<foundation::Array>()) {
      for (const auto& title : *titles) {
        if (auto* text = title.get<std::string>()) popup->addItemWithTitle(*text);
      }
    }
  }
  return popup;
}

// Removed items keep their observers, but those observers find nothing in items_ and do nothing.
void NSPopUpButton::removeAllItems() {
  items_.clear();
  if (auto* box = static_cast<QComboBox*>(widget())) box->clear();
}

// Example: with A, B, C, adding "B" removes index 1 and appends, giving A, C, B. The new B is a
// fresh item, so the old item's tag and target are not carried over.
void NSPopUpButton::addItemWithTitle(const std::string& title) {
  auto* box = static_cast<QComboBox*>(widget());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->title() == title) {
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
      if (box) box->removeItem(static_cast<int>(i));
      break;
    }
  }
  auto item = NSMenuItem::create(title);
  items_.push_back(item);
  if (box) box->addItem(toQString(title));
  // An item may outlive its pop-up: both ends are weak.
  std::weak_ptr<NSMenuItem> weakItem = item;
  std::weak_ptr<NSObject> weakSelf = weak_from_this();
  // The index is looked up by identity at call time, so shifts from later removals still land on
  // the right entry. Once the pop-up or the item is gone, it does nothing.
  item->setTitleObserver([weakSelf, weakItem] {
    auto self = std::static_pointer_cast<NSPopUpButton>(weakSelf.lock());
    auto changed = weakItem.lock();
    for (std::size_t i = 0; self && changed && i < self->items_.size(); ++i) {
      if (self->items_[i] == changed) self->refreshTitle(static_cast<std::int64_t>(i));
    }
  });
}

// The caller guarantees index is within items_.
void NSPopUpButton::refreshTitle(std::int64_t index) {
  if (auto* box = static_cast<QComboBox*>(widget())) {
    box->setItemText(static_cast<int>(index),
                     toQString(items_[static_cast<std::size_t>(index)]->title()));
  }
}

std::int64_t NSPopUpButton::numberOfItems() const {
  return static_cast<std::int64_t>(items_.size());
}

std::vector<std::string> NSPopUpButton::itemTitles() const {
  std::vector<std::string> titles;
  for (const auto& item : items_) titles.push_back(item->title());
  return titles;
}

std::shared_ptr<NSMenuItem> NSPopUpButton::itemAtIndex(std::int64_t index) const {
  if (index < 0 || index >= numberOfItems()) return nullptr;
  return items_[static_cast<std::size_t>(index)];
}

std::shared_ptr<NSMenuItem> NSPopUpButton::lastItem() const {
  return items_.empty() ? nullptr : items_.back();
}

// An out-of-range index becomes -1, which clears the combo box's selection; no action is sent.
void NSPopUpButton::selectItemAtIndex(std::int64_t index) {
  if (index < 0 || index >= numberOfItems()) index = -1;
  if (auto* box = static_cast<QComboBox*>(widget())) box->setCurrentIndex(static_cast<int>(index));
}

// The first item with a matching tag wins. A miss returns false and leaves the selection
// unchanged.
bool NSPopUpButton::selectItemWithTag(std::int64_t tag) {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->tag() == tag) {
      selectItemAtIndex(static_cast<std::int64_t>(i));
      return true;
    }
  }
  return false;
}

std::int64_t NSPopUpButton::indexOfSelectedItem() const {
  auto* box = static_cast<QComboBox*>(widget());
  // -1 when there is no widget or nothing is selected.
  return box ? box->currentIndex() : -1;
}

std::shared_ptr<NSMenuItem> NSPopUpButton::selectedItem() const {
  return itemAtIndex(indexOfSelectedItem());
}

std::int64_t NSPopUpButton::selectedTag() const {
  auto item = selectedItem();
  // -1 when nothing is selected, which cannot be told apart from an item whose tag is -1.
  return item ? item->tag() : -1;
}

std::string NSPopUpButton::titleOfSelectedItem() const {
  auto item = selectedItem();
  return item ? item->title() : std::string();
}

// Like a user's choice, this sends the action, and it does so even when the index was out of range
// and the selection was cleared.
void NSPopUpButton::chooseItemAtIndex(std::int64_t index) {
  selectItemAtIndex(index);
  sendAction();
}

}  // namespace appkit
