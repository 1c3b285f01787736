/*
 * Rectangle and affine-transform arithmetic used by the image nodes, with points mapped as x' =
 * a·x + c·y + tx, y' = b·x + d·y + ty.
 */
#include "coreimage/Geometry.h"

#include <algorithm>

namespace coreimage {

CGRect CGRectIntersection(const CGRect& a, const CGRect& b) {
  const double x0 = std::max(a.minX(), b.minX()), y0 = std::max(a.minY(), b.minY());
  const double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
  // Rectangles that only touch, or do not meet at all, give the default rect.
  if (!(x1 > x0 && y1 > y0)) return {};
  return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

CGAffineTransform CGAffineTransformConcat(const CGAffineTransform& t1,
                                          const CGAffineTransform& t2) {
  // The result applies t1 first, then t2: a translation by (5, 0) followed by a scale of 2 moves a
  // point at x = 1 to 12.
  return {t1.a * t2.a + t1.b * t2.c,           t1.a * t2.b + t1.b * t2.d,
          t1.c * t2.a + t1.d * t2.c,           t1.c * t2.b + t1.d * t2.d,
          t1.tx * t2.a + t1.ty * t2.c + t2.tx, t1.tx * t2.b + t1.ty * t2.d + t2.ty};
}

CGAffineTransform CGAffineTransformInvert(const CGAffineTransform& t) {
  const double det = t.a * t.d - t.b * t.c;
  // A singular or non-finite transform is returned as it is rather than inverted.
  if (det == 0 || !std::isfinite(det)) return t;
  return {t.d / det,
          -t.b / det,
          -t.c / det,
          t.a / det,
          (t.c * t.ty - t.d * t.tx) / det,
          (t.b * t.tx - t.a * t.ty) / det};
}

CGPoint CGPointApplyAffineTransform(CGPoint p, const CGAffineTransform& t) {
  return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

CGRect CGRectApplyAffineTransform(const CGRect& r, const CGAffineTransform& t) {
  // An infinite rectangle stays infinite. Any other gives the bounding box of its four mapped
  // corners, which is larger than the rectangle itself under rotation.
  if (CGRectIsInfinite(r)) return r;
  const CGPoint corners[4] = {
      CGPointApplyAffineTransform({r.minX(), r.minY()}, t),
      CGPointApplyAffineTransform({r.maxX(), r.minY()}, t),
      CGPointApplyAffineTransform({r.minX(), r.maxY()}, t),
      CGPointApplyAffineTransform({r.maxX(), r.maxY()}, t),
  };
  double x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
  for (const CGPoint& c : corners) {
    x0 = std::min(x0, c.x), x1 = std::max(x1, c.x);
    y0 = std::min(y0, c.y), y1 = std::max(y1, c.y);
  }
  return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

CGColorSpaceRef CGColorSpaceCreateDeviceRGB() {
  return std::make_shared<CGColorSpace>(CGColorSpace::Model::DeviceRGB);
}

}  // namespace coreimage
