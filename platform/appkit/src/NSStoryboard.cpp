/*
 * Loads a storyboard property list from a bundle and builds controllers from its scenes on demand.
 * storyboardWithName keeps only the archive's "scenes" dictionary.
 * instantiateControllerWithIdentifier looks a scene up and makes the class named by its
 * controller's "class", decoding it from "properties". A view controller also receives the scene's
 * "view" entry as a nib.
 */
#include "appkit/NSStoryboard.h"

#include "appkit/NSCoder.h"
#include "appkit/NSNib.h"
#include "appkit/NSViewController.h"
#include "foundation/Bundle.h"

namespace appkit {

std::shared_ptr<NSStoryboard> NSStoryboard::storyboardWithName(
    const std::string& name, std::shared_ptr<foundation::Bundle> bundle) {
  // A null bundle falls back to the main bundle.
  if (!bundle) bundle = foundation::Bundle::mainBundle();
  auto path = bundle->pathForResource(name, "storyboard");
  if (!path) return nullptr;
  auto archive = foundation::readPropertyList(*path);
  auto* root = archive ? archive->get<foundation::Dictionary>() : nullptr;
  auto scenes = root ? root->find("scenes") : foundation::Dictionary::iterator{};
  // No file, an unreadable archive, a non-dictionary root, or a missing or non-dictionary "scenes"
  // each yield null rather than a storyboard without scenes.
  if (!root || scenes == root->end() || !scenes->second.is<foundation::Dictionary>())
    return nullptr;
  return std::shared_ptr<NSStoryboard>(
      new NSStoryboard(std::move(*scenes->second.get<foundation::Dictionary>())));
}

std::shared_ptr<NSObject> NSStoryboard::instantiateControllerWithIdentifier(
    const std::string& identifier) const {
  auto scene = scenes_.find(identifier);
  auto* sceneDict = scene == scenes_.end() ? nullptr : scene->second.get<foundation::Dictionary>();
  // Each lookup gives null for a missing key or a value of the wrong type, so an incomplete scene
  // makes nothing.
  if (!sceneDict) return nullptr;
  auto controllerEntry = sceneDict->find("controller");
  auto* controller = controllerEntry == sceneDict->end()
                         ? nullptr
                         : controllerEntry->second.get<foundation::Dictionary>();
  if (!controller) return nullptr;
  auto classEntry = controller->find("class");
  auto* className =
      classEntry == controller->end() ? nullptr : classEntry->second.get<std::string>();
  if (!className) return nullptr;
  // A controller without "properties" is decoded from this shared empty dictionary.
  static const foundation::Dictionary kNoProperties;
  auto propertiesEntry = controller->find("properties");
  auto* properties = propertiesEntry == controller->end()
                         ? nullptr
                         : propertiesEntry->second.get<foundation::Dictionary>();
  auto made =
      instantiateClass(*className, NSCoder(*className, properties ? *properties : kNoProperties));
  // Other classes are returned as made; a scene without a "view" dictionary sets no nib.
  if (auto viewController = objectAs<NSViewController>(made)) {
    auto viewEntry = sceneDict->find("view");
    if (auto* view = viewEntry == sceneDict->end()
                         ? nullptr
                         : viewEntry->second.get<foundation::Dictionary>()) {
      viewController->setViewNib(NSNib::nibWithArchive(*view));
    }
  }
  return made;
}

}  // namespace appkit
