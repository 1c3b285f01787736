#pragma once

#include <memory>
#include <string>

#include "appkit/NSObject.h"
#include "foundation/Value.h"

namespace foundation {
class Bundle;
}

namespace appkit {

// A set of scenes in our own format: a property list (file "<name>.storyboard" in a bundle's
// resources) holding {"scenes": {<identifier>: {"controller": {"class", "properties"},
// "view": <nib archive whose "FilesOwner" is the controller>}}}. Immutable; main thread.
class NSStoryboard {
 public:
  // storyboardWithName:bundle: (null bundle: the main bundle). None when absent or malformed.
  static std::shared_ptr<NSStoryboard> storyboardWithName(
      const std::string& name, std::shared_ptr<foundation::Bundle> bundle = nullptr);

  // instantiateControllerWithIdentifier: a new controller made with initWithCoder: from the
  // scene; its view loads later from the scene's view archive. Null for an unknown identifier,
  // an unknown class or a refusal.
  std::shared_ptr<NSObject> instantiateControllerWithIdentifier(
      const std::string& identifier) const;

 private:
  explicit NSStoryboard(foundation::Dictionary scenes) : scenes_(std::move(scenes)) {}
  foundation::Dictionary scenes_;
};

}  // namespace appkit
