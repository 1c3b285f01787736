#pragma once

#include <cmath>
#include <limits>
#include <memory>

namespace coreimage {

// Core Graphics geometry in pixels. Our images keep row 0 of a buffer or texture at y = 0, so
// a rectangle at the origin covers the first rows and columns of what it is rendered into.
struct CGPoint {
  double x = 0, y = 0;
  bool operator==(const CGPoint&) const = default;
};
struct CGSize {
  double width = 0, height = 0;
  bool operator==(const CGSize&) const = default;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
  bool operator==(const CGRect&) const = default;
  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
};

inline CGRect CGRectMake(double x, double y, double width, double height) {
  return {{x, y}, {width, height}};
}
// The rectangle of images without bounds (generators): origin and size huge, as the platform's.
inline constexpr double kCGRectInfiniteHalf = std::numeric_limits<double>::max() / 4;
inline CGRect CGRectInfinite() {
  return {{-kCGRectInfiniteHalf, -kCGRectInfiniteHalf},
          {2 * kCGRectInfiniteHalf, 2 * kCGRectInfiniteHalf}};
}
inline bool CGRectIsInfinite(const CGRect& r) { return r.size.width >= 2 * kCGRectInfiniteHalf; }
inline bool CGRectIsEmpty(const CGRect& r) { return !(r.size.width > 0 && r.size.height > 0); }
CGRect CGRectIntersection(const CGRect& a, const CGRect& b);

// x' = a·x + c·y + tx, y' = b·x + d·y + ty.
struct CGAffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool operator==(const CGAffineTransform&) const = default;
};
inline CGAffineTransform CGAffineTransformMakeScale(double sx, double sy) {
  return {sx, 0, 0, sy, 0, 0};
}
inline CGAffineTransform CGAffineTransformMakeTranslation(double tx, double ty) {
  return {1, 0, 0, 1, tx, ty};
}
// t1 then t2.
CGAffineTransform CGAffineTransformConcat(const CGAffineTransform& t1, const CGAffineTransform& t2);
// The inverse, or the transform itself when it is singular (as the platform does).
CGAffineTransform CGAffineTransformInvert(const CGAffineTransform& t);
CGPoint CGPointApplyAffineTransform(CGPoint p, const CGAffineTransform& t);
// Bounding box of the transformed rectangle; infinite stays infinite.
CGRect CGRectApplyAffineTransform(const CGRect& r, const CGAffineTransform& t);

// A colour space. Our contexts do no colour matching: values pass through unchanged whatever
// the space, so the object only records the caller's choice.
class CGColorSpace {
 public:
  enum class Model { DeviceRGB };
  explicit CGColorSpace(Model model) : model_(model) {}
  Model model() const { return model_; }

 private:
  Model model_;
};
using CGColorSpaceRef = std::shared_ptr<CGColorSpace>;
CGColorSpaceRef CGColorSpaceCreateDeviceRGB();

// EXIF orientations (1 = up, the identity).
enum class CGImagePropertyOrientation : unsigned {
  Up = 1,
  UpMirrored = 2,
  Down = 3,
  DownMirrored = 4,
  LeftMirrored = 5,
  Right = 6,
  RightMirrored = 7,
  Left = 8,
};

}  // namespace coreimage
