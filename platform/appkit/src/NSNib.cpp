/*
 * Loads nibs: property-list dictionaries with a required "objects" array (entries with id, class,
 * optional properties and subview ids) and an optional "connections" array. nibWithArchive checks
 * that shape once, which lets instantiateWithOwner read entries without checks. Each instantiation
 * builds fresh objects in four passes: construct every object through the class registry, attach
 * subviews, make outlet and action connections, then call awakeFromNib. Objects that are nobody's
 * subview are handed back as top-level objects.
 */
#include "appkit/NSNib.h"

#include <map>
#include <set>

#include "appkit/NSApplication.h"
#include "appkit/NSCoder.h"
#include "appkit/NSMenuItem.h"
#include "appkit/NSView.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"

namespace appkit {
namespace {

// Null when the key is missing or not an array.
const foundation::Array* arrayFor(const foundation::Dictionary& dict, const char* key) {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : it->second.get<foundation::Array>();
}

// Missing and non-string values both become empty, so wellFormed treats them alike.
std::string stringFor(const foundation::Dictionary& dict, const char* key) {
  auto it = dict.find(key);
  auto* text = it == dict.end() ? nullptr : it->second.get<std::string>();
  return text ? *text : std::string();
}

// Every object needs an id and a class, every connection a kind, ends and a label.
bool wellFormed(const foundation::Dictionary& archive) {
  auto* objects = arrayFor(archive, "objects");
  if (!objects) return false;
  for (const auto& entry : *objects) {
    auto* object = entry.get<foundation::Dictionary>();
    if (!object || stringFor(*object, "id").empty() || stringFor(*object, "class").empty())
      return false;
  }
  // Connections are optional; the objects array is required but may be empty.
  if (auto* connections = arrayFor(archive, "connections")) {
    for (const auto& entry : *connections) {
      auto* connection = entry.get<foundation::Dictionary>();
      if (!connection) return false;
      for (const char* key : {"kind", "source", "destination", "label"}) {
        if (stringFor(*connection, key).empty()) return false;
      }
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<NSNib> NSNib::nibNamed(const std::string& name,
                                       std::shared_ptr<foundation::Bundle> bundle) {
  // A null bundle means the main bundle.
  if (!bundle) bundle = foundation::Bundle::mainBundle();
  auto path = bundle->pathForResource(name, "nib");
  // Null when the resource is absent, the file is not a readable property list, or its root is not
  // a dictionary.
  if (!path) return nullptr;
  auto archive = foundation::readPropertyList(*path);
  auto* dict = archive ? archive->get<foundation::Dictionary>() : nullptr;
  if (!dict) return nullptr;
  return nibWithArchive(std::move(*dict));
}

std::shared_ptr<NSNib> NSNib::nibWithArchive(foundation::Dictionary archive) {
  if (!wellFormed(archive)) return nullptr;
  return std::shared_ptr<NSNib>(new NSNib(std::move(archive)));
}

bool NSNib::instantiateWithOwner(const std::shared_ptr<NSObject>& owner,
                                 std::vector<std::shared_ptr<NSObject>>* topLevelObjects) const {
  // Every object stays alive here until all connections are made; afterwards only what the
  // caller keeps (top-level objects) and what views own (subviews) remains.
  std::map<std::string, std::shared_ptr<NSObject>> objects;
  std::vector<std::string> order;
  static const foundation::Dictionary kNoProperties;
  // The unchecked dereferences here rely on wellFormed having passed at construction.
  for (const auto& entry : *arrayFor(archive_, "objects")) {
    const auto& object = *entry.get<foundation::Dictionary>();
    std::string id = stringFor(object, "id");
    std::string className = stringFor(object, "class");
    auto properties = object.find("properties");
    auto* dict =
        properties == object.end() ? nullptr : properties->second.get<foundation::Dictionary>();
    // A missing or non-dictionary "properties" gives the coder an empty set of properties.
    NSCoder coder(className, dict ? *dict : kNoProperties);
    auto made = instantiateClass(className, coder);
    // One unknown class fails the whole load: objects already made are dropped and no connections
    // are made.
    if (!made) {
      foundation::NSLog("Could not instantiate an object of class " + className + " in a nib");
      return false;
    }
    objects[id] = made;
    order.push_back(id);
  }

  std::set<std::string> children;
  for (const auto& entry : *arrayFor(archive_, "objects")) {
    const auto& object = *entry.get<foundation::Dictionary>();
    auto* subviews = arrayFor(object, "subviews");
    if (!subviews) continue;
    // A parent that is not a view, or child ids that are unknown or not views, are skipped
    // silently. Only children actually attached are recorded.
    auto parent = objectAs<NSView>(objects[stringFor(object, "id")]);
    for (const auto& child : *subviews) {
      auto* childId = child.get<std::string>();
      auto view =
          childId && objects.count(*childId) ? objectAs<NSView>(objects[*childId]) : nullptr;
      if (!parent || !view) continue;
      parent->addSubview(view);
      children.insert(*childId);
    }
  }

  // Two reserved ids, FilesOwner for the owner and Application for the shared application, take
  // precedence over any archive object with the same id.
  auto resolve = [&](const std::string& id) -> std::shared_ptr<NSObject> {
    if (id == "FilesOwner") return owner;
    if (id == "Application") return NSApplication::sharedApplication();
    auto it = objects.find(id);
    return it == objects.end() ? nullptr : it->second;
  };
  if (auto* connections = arrayFor(archive_, "connections")) {
    for (const auto& entry : *connections) {
      const auto& connection = *entry.get<foundation::Dictionary>();
      std::string kind = stringFor(connection, "kind");
      std::string label = stringFor(connection, "label");
      auto source = resolve(stringFor(connection, "source"));
      auto destination = resolve(stringFor(connection, "destination"));
      bool connected = false;
      // The source's setOutlet decides; unknown labels return false and are logged below.
      if (source && destination && kind == "outlet") {
        connected = source->setOutlet(label, destination);
      } else if (source && destination && kind == "action") {
        // Controls are tried before menu items; any other source cannot take an action.
        if (auto control = objectAs<NSControl>(source)) {
          control->setTarget(destination);
          control->setAction(label);
          connected = true;
        } else if (auto item = objectAs<NSMenuItem>(source)) {
          item->setTarget(destination);
          item->setAction(label);
          connected = true;
        }
      }
      // A failed connection is logged but does not fail the load.
      if (!connected) {
        foundation::NSLog("Failed to connect (" + label + ") " + kind + " from (" +
                          stringFor(connection, "source") + ") to (" +
                          stringFor(connection, "destination") + ")");
      }
    }
  }

  // Runs only after every connection, so outlets are already set when objects wake, in archive
  // order.
  for (const auto& id : order) objects[id]->awakeFromNib();
  if (topLevelObjects) {
    topLevelObjects->clear();
    for (const auto& id : order) {
      // The list is cleared before filling. A view attached as a subview is owned by its parent
      // and is left out; everything else, windows and controllers included, is top level, in
      // archive order.
      if (!children.count(id)) topLevelObjects->push_back(objects[id]);
    }
  }
  return true;
}

}  // namespace appkit
