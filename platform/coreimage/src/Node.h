#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "coreimage/Geometry.h"
#include "metal/Types.h"

namespace coreimage::detail {

// An integer pixel rectangle [x0, x1) x [y0, y1); pixel (x, y) covers [x, x+1) x [y, y+1).
struct PixelRect {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::int64_t width() const { return x1 > x0 ? x1 - x0 : 0; }
  std::int64_t height() const { return y1 > y0 ? y1 - y0 : 0; }
  bool empty() const { return width() == 0 || height() == 0; }
};

// Pixels whose centre lies in [lo, hi): the range [first, last).
struct PixelSpan {
  std::int64_t first = 0, last = 0;
};
PixelSpan pixelSpan(double lo, double hi);
// The pixels of `rect` by the same centre rule.
PixelRect pixelRect(const CGRect& rect);
PixelRect intersect(const PixelRect& a, const PixelRect& b);

// A float RGBA (premultiplied) tile: width x height pixels, rows packed. Its memory is not
// cleared; it comes from, and returns to, a small cache of the making thread, so that bands of
// one render do not map and fault in fresh pages each time.
struct Tile {
  PixelRect rect;
  explicit Tile(const PixelRect& r);
  ~Tile();
  Tile(const Tile&) = delete;
  Tile& operator=(const Tile&) = delete;
  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  float* row(std::int64_t y) { return data() + (y - rect.y0) * rect.width() * 4; }
  const float* row(std::int64_t y) const { return data() + (y - rect.y0) * rect.width() * 4; }
  void clear();

 private:
  std::unique_ptr<float[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

// One step of an image recipe. Immutable; render may run on many threads at once.
class Node {
 public:
  virtual ~Node() = default;
  virtual CGRect extent() const = 0;
  // Writes every pixel of `out.rect` into `out`: transparent black outside the extent.
  virtual void render(Tile& out) const = 0;
  // The pixels this node shows unchanged, when it is a source; null otherwise.
  virtual const class PixelSource* pixelSource() const { return nullptr; }
};

using NodeRef = std::shared_ptr<const Node>;

// Sources read by the generic pixel-source node: rows of pixels in a platform pixel format.
class PixelSource {
 public:
  virtual ~PixelSource() = default;
  virtual std::int64_t width() const = 0;
  virtual std::int64_t height() const = 0;
  // Reads `count` pixels of row y from column x as RGBA floats (one component as grey).
  virtual void readRow(std::int64_t x, std::int64_t y, std::int64_t count, float* rgba) const = 0;
  // Whether convertRow can write `format`.
  virtual bool convertsTo(metal::PixelFormat) const { return false; }
  // Writes `count` pixels of row y from column x in `format`, the values that reading them as
  // RGBA floats and storing those would give, without the float stage.
  virtual void convertRow(std::int64_t, std::int64_t, std::int64_t, metal::PixelFormat,
                          void*) const {}
};

NodeRef makePixelSourceNode(std::shared_ptr<const PixelSource> source);
NodeRef makeColorNode(float r, float g, float b, float a);
NodeRef makeCropNode(NodeRef input, const CGRect& rect);
NodeRef makeTransformNode(NodeRef input, const CGAffineTransform& transform);
enum class CompositeOp { SourceAtop, SourceOver };
NodeRef makeCompositeNode(CompositeOp op, NodeRef foreground, NodeRef background);

}  // namespace coreimage::detail
