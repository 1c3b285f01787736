#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace appkit {

class NSCoder;

// Root of the interface objects that nibs and storyboards create and connect by name.
// Objects are shared: a nib's top-level objects and a view's subviews are strong references,
// outlets declared weak are std::weak_ptr and read as absent once their object is gone.
// Interface objects live and are used on the main thread only.
class NSObject : public std::enable_shared_from_this<NSObject> {
 public:
  virtual ~NSObject();

  // Class name as registered (what a nib names); "NSObject" for the root.
  virtual std::string className() const { return "NSObject"; }

  // Outlet connection by name (setValue:forKey: as the nib loader uses it): stores `object`
  // under the outlet `name`. False when the class has no outlet of that name or the object is
  // of the wrong kind; the object is then left unchanged.
  virtual bool setOutlet(std::string_view name, const std::shared_ptr<NSObject>& object);

  // Sends the action message `selector` (such as "install:") with `sender`. False when the
  // class does not respond to it. Main thread.
  virtual bool performAction(std::string_view selector, NSObject* sender);

  // After the nib loader has connected every outlet of the objects it created.
  virtual void awakeFromNib() {}

 protected:
  NSObject() = default;
};

// Makes an object of a registered class from its archived properties (initWithCoder:).
// None when the class refuses the archive.
using ClassFactory = std::function<std::shared_ptr<NSObject>(const NSCoder&)>;

// The class table that nibs and storyboards use to create objects by name (the runtime's
// NSClassFromString). The AppKit classes are always present; an application registers its own
// classes (under their plain names) before it loads an interface. Main thread.
void registerClass(const std::string& name, ClassFactory factory);
bool isClassRegistered(std::string_view name);
// A new object of class `name` made from `coder`; null for an unknown class or a refusal.
std::shared_ptr<NSObject> instantiateClass(std::string_view name, const NSCoder& coder);

// Downcast helper for outlets: the object as T, or null when it is absent or of another kind.
template <class T>
std::shared_ptr<T> objectAs(const std::shared_ptr<NSObject>& object) {
  return std::dynamic_pointer_cast<T>(object);
}

}  // namespace appkit
