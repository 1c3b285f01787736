#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "appkit/NSObject.h"

namespace appkit {

class NSCoder;

// One entry of a menu or a pop-up button: a title, an integer tag and an optional action.
// Owned by its menu or pop-up; main thread.
class NSMenuItem : public NSObject {
 public:
  static std::shared_ptr<NSMenuItem> create(std::string title = {});
  // Reads "title", "tag", "keyEquivalent" and "menu" (the title of the menu it belongs in).
  static std::shared_ptr<NSMenuItem> createWithCoder(const NSCoder& coder);
  std::string className() const override { return "NSMenuItem"; }

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  const std::string& menuTitle() const { return menuTitle_; }

  // Weak target and selector, sent when the item is chosen.
  std::shared_ptr<NSObject> target() const { return target_.lock(); }
  void setTarget(const std::shared_ptr<NSObject>& target) { target_ = target; }
  const std::string& action() const { return action_; }
  void setAction(std::string selector) { action_ = std::move(selector); }
  // Sends the action to the target as if the user chose the item; false when nothing handles it.
  bool performAction();

  // Called when the title changes, so the owner can update what it shows.
  void setTitleObserver(std::function<void()> observer) { observer_ = std::move(observer); }

 private:
  explicit NSMenuItem(std::string title) : title_(std::move(title)) {}
  std::string title_;
  std::int64_t tag_ = 0;
  std::string keyEquivalent_;
  std::string menuTitle_;
  std::weak_ptr<NSObject> target_;
  std::string action_;
  std::function<void()> observer_;
};

}  // namespace appkit
