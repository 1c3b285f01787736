#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSObject.h"
#include "foundation/Value.h"

namespace foundation {
class Bundle;
}

namespace appkit {

// An interface archive in our own format: a property list (file "<name>.nib" in a bundle's
// resources) holding a dictionary with
//   "objects":     array of {"id", "class", "properties" (dictionary), "subviews" (array of ids)}
//   "connections": array of {"kind": "outlet" | "action", "source", "destination", "label"}
// An outlet connection sets source.label = destination; an action connection makes the source
// control (or menu item) send the selector `label` to the destination. The id "FilesOwner"
// stands for the owner passed to instantiate; "Application" for the shared application.
// Objects that are nobody's subview are the top-level objects. Immutable; main thread.
class NSNib {
 public:
  // initWithNibNamed:bundle: (null bundle: the main bundle). None when there is no such file or
  // it is not a well-formed archive.
  static std::shared_ptr<NSNib> nibNamed(const std::string& name,
                                         std::shared_ptr<foundation::Bundle> bundle = nullptr);
  // An archive from its dictionary (storyboard scenes, tests). None when malformed.
  static std::shared_ptr<NSNib> nibWithArchive(foundation::Dictionary archive);

  // instantiateWithOwner:topLevelObjects: creates every object through the class table, adds
  // subviews, connects outlets and actions and calls awakeFromNib. False (and no objects) when a
  // class is unknown or refuses its archive; a connection naming an unknown outlet or id is
  // skipped with a log line, as the platform's loader does.
  bool instantiateWithOwner(const std::shared_ptr<NSObject>& owner,
                            std::vector<std::shared_ptr<NSObject>>* topLevelObjects) const;

 private:
  explicit NSNib(foundation::Dictionary archive) : archive_(std::move(archive)) {}
  foundation::Dictionary archive_;
};

}  // namespace appkit
