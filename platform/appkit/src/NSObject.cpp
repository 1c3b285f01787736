/*
 * Provides NSObject's default behaviour and the registry that maps a nib's class names to
 * factories. The built-in classes are registered when the table is first used; registerClass adds
 * names or replaces existing ones. instantiateClass copies the factory under the lock and runs it
 * unlocked, so a factory may itself use the registry without deadlocking.
 */
#include "appkit/NSObject.h"

#include <map>
#include <mutex>

#include "appkit/NSCoder.h"
#include "appkit/NSMenuItem.h"
#include "appkit/NSPopUpButton.h"
#include "appkit/NSTextView.h"
#include "appkit/NSView.h"
#include "appkit/NSViewController.h"
#include "appkit/NSWindow.h"

namespace appkit {
namespace {

// A controller of the plain class, for scenes that need no code of their own.
class PlainViewController : public NSViewController {
 public:
  // Exposes NSViewController's protected coder constructor so the registry can build a plain
  // controller.
  explicit PlainViewController(const NSCoder& coder) : NSViewController(coder) {}
};

struct ClassTable {
  std::mutex mutex;  // guards classes; a leaf lock, never held while a factory runs
  // std::less<> allows lookup by string_view without building a std::string.
  std::map<std::string, ClassFactory, std::less<>> classes;

  ClassTable() {
    classes["NSView"] = [](const NSCoder& c) { return NSView::createWithCoder(c); };
    classes["NSTextField"] = [](const NSCoder& c) { return NSTextField::createWithCoder(c); };
    classes["NSButton"] = [](const NSCoder& c) { return NSButton::createWithCoder(c); };
    classes["NSPopUpButton"] = [](const NSCoder& c) { return NSPopUpButton::createWithCoder(c); };
    classes["NSTextView"] = [](const NSCoder& c) { return NSTextView::createWithCoder(c); };
    classes["NSMenuItem"] = [](const NSCoder& c) { return NSMenuItem::createWithCoder(c); };
    classes["NSWindow"] = [](const NSCoder& c) { return NSWindow::createWithCoder(c); };
    classes["NSViewController"] = [](const NSCoder& c) -> std::shared_ptr<NSObject> {
      return std::make_shared<PlainViewController>(c);
    };
  }
};

ClassTable& classTable() {
  // Never deleted, so lookups stay valid during static destruction at exit.
  static ClassTable* table = new ClassTable;
  return *table;
}

}  // namespace

NSObject::~NSObject() = default;

// By default every outlet is refused, so nibs log such connections as failed.
bool NSObject::setOutlet(std::string_view, const std::shared_ptr<NSObject>&) { return false; }

bool NSObject::performAction(std::string_view, NSObject*) { return false; }

void registerClass(const std::string& name, ClassFactory factory) {
  auto& table = classTable();
  std::lock_guard lock(table.mutex);
  // Replaces any existing factory, built-in names included.
  table.classes[name] = std::move(factory);
}

bool isClassRegistered(std::string_view name) {
  auto& table = classTable();
  std::lock_guard lock(table.mutex);
  return table.classes.find(name) != table.classes.end();
}

std::shared_ptr<NSObject> instantiateClass(std::string_view name, const NSCoder& coder) {
  ClassFactory factory;
  {
    auto& table = classTable();
    std::lock_guard lock(table.mutex);
    auto it = table.classes.find(name);
    // An unknown name gives null, which NSNib logs and treats as failure.
    if (it == table.classes.end()) return nullptr;
    factory = it->second;
  }
  return factory(coder);
}

}  // namespace appkit
