/*
 * Implements the basic recipe nodes (solid colour, pixel source, crop, composite), the
 * thread-local cache that Tile buffers come from and return to, and the rules that turn real
 * rectangles into pixel rectangles. Each render works out which pixels of the tile the node
 * covers, clears the tile only when that is not all of it, and fills the covered part, pulling
 * input pixels through a temporary Tile.
 */
#include <algorithm>
#include <cmath>

#include "Node.h"

namespace coreimage::detail {

namespace {

// Far enough to hold any real image, small enough that sizes never overflow.
constexpr double kPixelLimit = double(std::int64_t(1) << 40);

std::int64_t clampToPixels(double v) {
  if (std::isnan(v)) return 0;
  // NaN gives 0 and infinities clamp to ±2^40, so infinite extents become large finite pixel
  // ranges.
  return static_cast<std::int64_t>(std::clamp(v, -kPixelLimit, kPixelLimit));
}

class ColorNode final : public Node {
 public:
  ColorNode(float r, float g, float b, float a) : rgba_{r, g, b, a} {}
  CGRect extent() const override { return CGRectInfinite(); }
  void render(Tile& out) const override {
    float* p = out.data();
    // Fills every pixel of the tile, since the extent is infinite.
    for (std::size_t i = 0; i < out.size(); i += 4) std::copy_n(rgba_, 4, p + i);
  }

 private:
  float rgba_[4];
};

class PixelSourceNode final : public Node {
 public:
  explicit PixelSourceNode(std::shared_ptr<const PixelSource> source)
      : source_(std::move(source)) {}
  CGRect extent() const override {
    return CGRectMake(0, 0, double(source_->width()), double(source_->height()));
  }
  void render(Tile& out) const override {
    const PixelRect r = intersect(out.rect, {0, 0, source_->width(), source_->height()});
    // Clearing only when the tile reaches past the source avoids a needless fill for tiles that
    // lie inside it.
    if (r.width() != out.rect.width() || r.height() != out.rect.height()) out.clear();
    // Each row is written from the tile column of r.x0, so a tile starting at x = −2 gets source
    // column 0 at its third pixel.
    for (std::int64_t y = r.y0; y < r.y1; ++y)
      source_->readRow(r.x0, y, r.width(), out.row(y) + (r.x0 - out.rect.x0) * 4);
  }
  const PixelSource* pixelSource() const override { return source_.get(); }

 private:
  std::shared_ptr<const PixelSource> source_;
};

class CropNode final : public Node {
 public:
  CropNode(NodeRef input, const CGRect& rect)
      : input_(std::move(input)), extent_(CGRectIntersection(input_->extent(), rect)) {
    if (CGRectIsInfinite(input_->extent()) && CGRectIsInfinite(rect)) extent_ = rect;
  }
  CGRect extent() const override { return extent_; }
  void render(Tile& out) const override {
    const PixelRect r = intersect(out.rect, pixelRect(extent_));
    if (r.width() != out.rect.width() || r.height() != out.rect.height()) out.clear();
    if (r.empty()) return;
    // The input is asked only for pixels inside the crop, so it does no work outside it.
    Tile inner(r);
    input_->render(inner);
    for (std::int64_t y = r.y0; y < r.y1; ++y)
      std::copy_n(inner.row(y), r.width() * 4, out.row(y) + (r.x0 - out.rect.x0) * 4);
  }

 private:
  NodeRef input_;
  CGRect extent_;
};

class CompositeNode final : public Node {
 public:
  CompositeNode(CompositeOp op, NodeRef foreground, NodeRef background)
      : op_(op), fg_(std::move(foreground)), bg_(std::move(background)) {}
  CGRect extent() const override {
    const CGRect b = bg_->extent();
    // Source atop draws only where the background is, so its extent is the background's. Source
    // over takes the union, ignoring an empty side.
    if (op_ == CompositeOp::SourceAtop) return b;
    const CGRect f = fg_->extent();
    if (CGRectIsEmpty(f)) return b;
    if (CGRectIsEmpty(b)) return f;
    const double x0 = std::min(f.minX(), b.minX()), y0 = std::min(f.minY(), b.minY());
    return CGRectMake(x0, y0, std::max(f.maxX(), b.maxX()) - x0, std::max(f.maxY(), b.maxY()) - y0);
  }
  void render(Tile& out) const override {
    bg_->render(out);
    Tile fg(out.rect);
    fg_->render(fg);
    float* d = out.data();
    const float* s = fg.data();
    for (std::size_t i = 0; i < out.size(); i += 4) {
      // Example, source over: foreground (0.5, 0, 0, 0.5) on background (0, 0, 1, 1) gives keep
      // 0.5 and the result (0.5, 0, 0.5, 1).
      const float keep = 1.0f - s[i + 3];
      if (op_ == CompositeOp::SourceAtop) {
        // S·Da + D·(1 − Sa), alpha Da.
        const float da = d[i + 3];
        // Alpha stays at the background's, so source atop never widens coverage.
        for (int c = 0; c < 3; ++c) d[i + c] = s[i + c] * da + d[i + c] * keep;
      } else {
        for (int c = 0; c < 4; ++c) d[i + c] = s[i + c] + d[i + c] * keep;
      }
    }
  }

 private:
  CompositeOp op_;
  NodeRef fg_, bg_;
};

// Buffers of finished tiles kept for the next tiles of this thread, with their capacities.
constexpr std::size_t kCachedBuffers = 6;
struct CachedBuffer {
  std::unique_ptr<float[]> data;
  std::size_t capacity;
};
thread_local std::vector<CachedBuffer> tBufferCache;

}  // namespace

Tile::Tile(const PixelRect& r)
    : rect(r), size_(static_cast<std::size_t>(r.width() * r.height() * 4)) {
  auto& cache = tBufferCache;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    // Takes the first cached buffer that is large enough, not the closest fit.
    if (it->capacity < size_) continue;
    data_ = std::move(it->data);
    capacity_ = it->capacity;
    cache.erase(it);
    return;
  }
  // At least one float, so an empty tile still has a buffer to hand back to the cache.
  data_.reset(new float[std::max<std::size_t>(size_, 1)]);
  capacity_ = std::max<std::size_t>(size_, 1);
}

Tile::~Tile() {
  auto& cache = tBufferCache;
  if (cache.size() < kCachedBuffers) {
    cache.push_back({std::move(data_), capacity_});
    return;
  }
  // Keep the larger buffers: they serve the most tiles.
  auto smallest = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
    return a.capacity < b.capacity;
  });
  // A buffer smaller than every cached one is freed along with the tile.
  if (smallest->capacity < capacity_) *smallest = {std::move(data_), capacity_};
}

void Tile::clear() { std::fill_n(data(), size_, 0.0f); }

PixelSpan pixelSpan(double lo, double hi) {
  // Pixel i is inside when lo <= i + 0.5 < hi.
  const std::int64_t first = clampToPixels(std::ceil(lo - 0.5));
  const std::int64_t last = clampToPixels(std::ceil(hi - 0.5));
  return {first, std::max(first, last)};
}

PixelRect pixelRect(const CGRect& rect) {
  if (CGRectIsEmpty(rect)) return {};
  const PixelSpan x = pixelSpan(rect.minX(), rect.maxX());
  const PixelSpan y = pixelSpan(rect.minY(), rect.maxY());
  return {x.first, y.first, x.last, y.last};
}

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  PixelRect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1),
              std::min(a.y1, b.y1)};
  // No overlap gives the all-zero rect, whose zero width makes callers clear the whole tile.
  if (r.empty()) return {};
  return r;
}

NodeRef makePixelSourceNode(std::shared_ptr<const PixelSource> source) {
  return std::make_shared<PixelSourceNode>(std::move(source));
}
NodeRef makeColorNode(float r, float g, float b, float a) {
  return std::make_shared<ColorNode>(r, g, b, a);
}
NodeRef makeCropNode(NodeRef input, const CGRect& rect) {
  return std::make_shared<CropNode>(std::move(input), rect);
}
NodeRef makeCompositeNode(CompositeOp op, NodeRef foreground, NodeRef background) {
  return std::make_shared<CompositeNode>(op, std::move(foreground), std::move(background));
}

}  // namespace coreimage::detail
