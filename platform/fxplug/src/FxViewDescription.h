#pragma once

#include "foundation/Value.h"

namespace appkit {
class NSView;
}

namespace fxplug {

// A custom parameter view as the host is told about it: "class", "frame" ([x, y, width,
// height]), "stringValue" for text fields, "title" for buttons, and "subviews" in order, each
// described alike. Main thread, like the view.
foundation::Dictionary describeView(const appkit::NSView& view);

}  // namespace fxplug
