#pragma once

namespace appkit {

// Geometry in points. Views here use a top-left origin with y growing downwards (every view
// behaves as a flipped view), which is how the underlying toolkit lays widgets out.
struct NSPoint {
  double x = 0, y = 0;
  bool operator==(const NSPoint&) const = default;
};
struct NSSize {
  double width = 0, height = 0;
  bool operator==(const NSSize&) const = default;
};
struct NSRect {
  NSPoint origin;
  NSSize size;
  bool operator==(const NSRect&) const = default;
};

inline NSRect NSMakeRect(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

}  // namespace appkit
