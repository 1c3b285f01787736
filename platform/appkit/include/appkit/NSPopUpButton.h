#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSMenuItem.h"
#include "appkit/NSView.h"

namespace appkit {

// A pop-up list of items; choosing an item selects it and sends the pop-up's action.
// Owns its items. Main thread.
class NSPopUpButton : public NSControl {
 public:
  static std::shared_ptr<NSPopUpButton> create(NSRect frame = {});
  // Reads "frame", "hidden" and "items" (an array of titles).
  static std::shared_ptr<NSPopUpButton> createWithCoder(const NSCoder& coder);
  std::string className() const override { return "NSPopUpButton"; }

  void removeAllItems();
  // Appends an item (a title already present is first removed, as on the platform).
  void addItemWithTitle(const std::string& title);
  std::int64_t numberOfItems() const;
  std::vector<std::string> itemTitles() const;
  // The item at `index`; null when out of range.
  std::shared_ptr<NSMenuItem> itemAtIndex(std::int64_t index) const;
  std::shared_ptr<NSMenuItem> lastItem() const;

  // selectItemAtIndex: -1 (or an index out of range) leaves nothing selected.
  void selectItemAtIndex(std::int64_t index);
  // selectItemWithTag: false (selection unchanged) when no item has the tag.
  bool selectItemWithTag(std::int64_t tag);
  // -1 when nothing is selected.
  std::int64_t indexOfSelectedItem() const;
  std::shared_ptr<NSMenuItem> selectedItem() const;
  // The selected item's tag; -1 when nothing is selected.
  std::int64_t selectedTag() const;
  std::string titleOfSelectedItem() const;

  // As if the user chose the item at `index`: selects it and sends the action.
  void chooseItemAtIndex(std::int64_t index);

 private:
  explicit NSPopUpButton(NSRect frame);
  void refreshTitle(std::int64_t index);
  std::vector<std::shared_ptr<NSMenuItem>> items_;
};

}  // namespace appkit
