/*
 * Describes a view tree by recursion, depth-first in subview order. Each view gives its class and
 * frame as four numbers, plus a string value or a title when its dynamic type is a text field or a
 * button.
 */
#include "FxViewDescription.h"

#include "appkit/NSView.h"

namespace fxplug {

foundation::Dictionary describeView(const appkit::NSView& view) {
  const appkit::NSRect frame = view.frame();
  foundation::Array rect;
  for (double number : {frame.origin.x, frame.origin.y, frame.size.width, frame.size.height})
    rect.emplace_back(number);
  foundation::Dictionary description;
  description["class"] = view.className();
  description["frame"] = std::move(rect);
  if (const auto* field = dynamic_cast<const appkit::NSTextField*>(&view))
    description["stringValue"] = field->stringValue();
  if (const auto* button = dynamic_cast<const appkit::NSButton*>(&view))
    description["title"] = button->title();
  foundation::Array subviews;
  for (const auto& subview : view.subviews()) {
    subviews.emplace_back();
    // Each child becomes a nested dictionary in the same format, built by the same function.
    subviews.back().storage.emplace<foundation::Dictionary>(describeView(*subview));
  }
  description["subviews"] = std::move(subviews);
  return description;
}

}  // namespace fxplug
