// Sampling of transformed images. Pixel centres sit at i + 0.5. Axis-aligned scales are
// resampled separably with a triangle filter whose radius is one source pixel when enlarging
// (bilinear) and one destination pixel when reducing (area-weighted, no aliasing); other
// transforms sample bilinearly. Samples clamp to the source's edge pixels, so an image's
// border is not darkened by the transparent outside; pixels whose centre lies outside the
// transformed extent stay transparent.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "Node.h"

namespace coreimage::detail {

namespace {

// One RGBA pixel as a vector: the four channels are filtered together, each with the same
// operations in the same order as one channel alone.
typedef float Pixel __attribute__((vector_size(16), aligned(4), may_alias));

// Source pixels read at once by the horizontal pass of a scale.
constexpr std::int64_t kChunkPixels = 16384;

// Filter taps of destination pixels d0 + i: source indices first[i] .. first[i] + count[i],
// weights packed from offset[i].
struct Taps {
  std::vector<std::int64_t> first;
  std::vector<std::uint32_t> offset, count;
  std::vector<float> weights;
  PixelSpan reach;  // every source index read
};

// Taps for destination pixels [d0, d1) of the mapping src = (dst - offset) / scale, clamped to
// source pixels [s0, s1) (s0 < s1).
Taps makeTaps(std::int64_t d0, std::int64_t d1, double scale, double offset, std::int64_t s0,
              std::int64_t s1) {
  const double radius = std::max(1.0, 1.0 / scale);
  Taps taps;
  const auto n = static_cast<std::size_t>(d1 - d0);
  taps.first.reserve(n), taps.offset.reserve(n), taps.count.reserve(n);
  taps.reach = {s1, s0};
  for (std::int64_t d = d0; d < d1; ++d) {
    const double centre = (double(d) + 0.5 - offset) / scale - 0.5;  // in source indices
    const auto lo = static_cast<std::int64_t>(std::floor(centre - radius)) + 1;
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + radius)) - 1;
    std::int64_t first = std::clamp(lo, s0, s1 - 1);
    const std::int64_t last = std::clamp(hi, s0, s1 - 1);
    const std::size_t at = taps.weights.size();
    taps.weights.resize(at + static_cast<std::size_t>(last - first + 1), 0.0f);
    double sum = 0;
    for (std::int64_t s = lo; s <= hi; ++s) {
      const double w = 1.0 - std::abs(double(s) - centre) / radius;
      if (w <= 0) continue;
      taps.weights[at + static_cast<std::size_t>(std::clamp(s, s0, s1 - 1) - first)] += float(w);
      sum += w;
    }
    if (sum <= 0) {  // centre exactly between taps of a zero-width filter: nearest
      taps.weights.resize(at);
      taps.weights.push_back(1.0f);
      first = std::clamp(static_cast<std::int64_t>(std::llround(centre)), s0, s1 - 1);
    } else {
      for (std::size_t k = at; k < taps.weights.size(); ++k)
        taps.weights[k] = float(taps.weights[k] / sum);
    }
    const auto count = static_cast<std::uint32_t>(taps.weights.size() - at);
    taps.first.push_back(first);
    taps.offset.push_back(static_cast<std::uint32_t>(at));
    taps.count.push_back(count);
    taps.reach.first = std::min(taps.reach.first, first);
    taps.reach.last = std::max(taps.reach.last, first + std::int64_t(count));
  }
  return taps;
}

// makeTaps, remembered for this thread's latest few argument sets: the bands of one render all
// need the same columns, and taps are a function of the arguments alone. The result stays valid
// however the cache changes afterwards.
std::shared_ptr<const Taps> cachedTaps(std::int64_t d0, std::int64_t d1, double scale,
                                       double offset, std::int64_t s0, std::int64_t s1) {
  struct Entry {
    std::int64_t d0, d1;
    double scale, offset;
    std::int64_t s0, s1;
    std::shared_ptr<const Taps> taps;
  };
  constexpr std::size_t kEntries = 4;
  thread_local std::vector<Entry> recent;  // latest last
  for (auto it = recent.begin(); it != recent.end(); ++it) {
    if (it->d0 == d0 && it->d1 == d1 && it->scale == scale && it->offset == offset &&
        it->s0 == s0 && it->s1 == s1) {
      std::rotate(it, it + 1, recent.end());
      return recent.back().taps;
    }
  }
  if (recent.size() == kEntries) recent.erase(recent.begin());
  recent.push_back({d0, d1, scale, offset, s0, s1,
                    std::make_shared<const Taps>(makeTaps(d0, d1, scale, offset, s0, s1))});
  return recent.back().taps;
}

// Destination pixels 0 .. w - 1 of one row from `source`, whose first pixel is source column
// `column0`: each the weighted sum of its taps, summed in tap order.
void filterRow(const Taps& taps, const float* source, std::int64_t column0, float* destination,
               std::int64_t w) {
  const auto* src = reinterpret_cast<const Pixel*>(source);
  auto* dst = reinterpret_cast<Pixel*>(destination);
  for (std::int64_t x = 0; x < w; ++x) {
    const auto i = static_cast<std::size_t>(x);
    const float* weight = taps.weights.data() + taps.offset[i];
    const Pixel* s = src + (taps.first[i] - column0);
    Pixel acc = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < taps.count[i]; ++k) acc += weight[k] * s[k];
    dst[x] = acc;
  }
}

// The source pixels to clamp against: the input's pixels, or a window around the needed ones
// for an input without bounds.
PixelSpan clampSpan(double lo, double hi, double neededLo, double neededHi) {
  if (hi - lo >= 2 * kCGRectInfiniteHalf)
    return pixelSpan(std::floor(neededLo) - 2, std::ceil(neededHi) + 2);
  return pixelSpan(lo, hi);
}

class ScaleNode final : public Node {
 public:
  ScaleNode(NodeRef input, const CGAffineTransform& t)
      : input_(std::move(input)), t_(t), extent_(CGRectApplyAffineTransform(input_->extent(), t)) {}
  CGRect extent() const override { return extent_; }

  void render(Tile& out) const override {
    const PixelRect r = intersect(out.rect, pixelRect(extent_));
    if (r.width() != out.rect.width() || r.height() != out.rect.height()) out.clear();
    if (r.empty()) return;
    const CGRect in = input_->extent();
    const auto [sx0, sx1] = clampSpan(in.minX(), in.maxX(), (double(r.x0) - t_.tx) / t_.a,
                                      (double(r.x1) - t_.tx) / t_.a);
    const auto [sy0, sy1] = clampSpan(in.minY(), in.maxY(), (double(r.y0) - t_.ty) / t_.d,
                                      (double(r.y1) - t_.ty) / t_.d);
    if (sx1 <= sx0 || sy1 <= sy0) return out.clear();
    const std::shared_ptr<const Taps> columnTaps = cachedTaps(r.x0, r.x1, t_.a, t_.tx, sx0, sx1);
    const Taps& cols = *columnTaps;
    const Taps rows = makeTaps(r.y0, r.y1, t_.d, t_.ty, sy0, sy1);
    const PixelSpan cx = cols.reach, cy = rows.reach;

    // Horizontal pass: every source row needed, destination columns. The source is read in
    // chunks of rows small enough to stay in cache while they are filtered.
    const std::int64_t w = r.width();
    Tile horizontal({r.x0, cy.first, r.x1, cy.last});
    const std::int64_t chunkRows =
        std::max<std::int64_t>(1, kChunkPixels / std::max<std::int64_t>(1, cx.last - cx.first));
    for (std::int64_t y0 = cy.first; y0 < cy.last; y0 += chunkRows) {
      Tile source({cx.first, y0, cx.last, std::min(cy.last, y0 + chunkRows)});
      input_->render(source);
      for (std::int64_t y = source.rect.y0; y < source.rect.y1; ++y)
        filterRow(cols, source.row(y), cx.first, horizontal.row(y), w);
    }
    // Vertical pass into the output.
    for (std::int64_t y = r.y0; y < r.y1; ++y) {
      const auto i = static_cast<std::size_t>(y - r.y0);
      const float* weight = rows.weights.data() + rows.offset[i];
      auto* dst = reinterpret_cast<Pixel*>(out.row(y) + (r.x0 - out.rect.x0) * 4);
      const auto* first = reinterpret_cast<const Pixel*>(horizontal.row(rows.first[i]));
      const float w0 = weight[0];
      for (std::int64_t x = 0; x < w; ++x) dst[x] = w0 * first[x];
      for (std::uint32_t k = 1; k < rows.count[i]; ++k) {
        const auto* src =
            reinterpret_cast<const Pixel*>(horizontal.row(rows.first[i] + std::int64_t(k)));
        const float wk = weight[k];
        for (std::int64_t x = 0; x < w; ++x) dst[x] = dst[x] + wk * src[x];
      }
    }
  }

 private:
  NodeRef input_;
  CGAffineTransform t_;
  CGRect extent_;
};

class AffineNode final : public Node {
 public:
  AffineNode(NodeRef input, const CGAffineTransform& t)
      : input_(std::move(input)),
        inverse_(CGAffineTransformInvert(t)),
        extent_(CGRectApplyAffineTransform(input_->extent(), t)) {}
  CGRect extent() const override { return extent_; }

  void render(Tile& out) const override {
    const PixelRect r = intersect(out.rect, pixelRect(extent_));
    if (r.width() != out.rect.width() || r.height() != out.rect.height()) out.clear();
    if (r.empty()) return;
    // Source area under the destination rectangle, with one pixel of filter reach.
    const CGRect back = CGRectApplyAffineTransform(
        CGRectMake(double(r.x0), double(r.y0), double(r.width()), double(r.height())), inverse_);
    const CGRect in = input_->extent();
    const auto [sx0, sx1] = clampSpan(in.minX(), in.maxX(), back.minX(), back.maxX());
    const auto [sy0, sy1] = clampSpan(in.minY(), in.maxY(), back.minY(), back.maxY());
    if (sx1 <= sx0 || sy1 <= sy0) return out.clear();
    const PixelRect need = intersect({static_cast<std::int64_t>(std::floor(back.minX())) - 1,
                                      static_cast<std::int64_t>(std::floor(back.minY())) - 1,
                                      static_cast<std::int64_t>(std::ceil(back.maxX())) + 1,
                                      static_cast<std::int64_t>(std::ceil(back.maxY())) + 1},
                                     {sx0, sy0, sx1, sy1});
    if (need.empty()) return out.clear();
    Tile source(need);
    input_->render(source);
    for (std::int64_t y = r.y0; y < r.y1; ++y) {
      float* dst = out.row(y) + (r.x0 - out.rect.x0) * 4;
      for (std::int64_t x = r.x0; x < r.x1; ++x, dst += 4) {
        const CGPoint p = CGPointApplyAffineTransform({double(x) + 0.5, double(y) + 0.5}, inverse_);
        const double u = std::clamp(p.x - 0.5, double(need.x0), double(need.x1 - 1));
        const double v = std::clamp(p.y - 0.5, double(need.y0), double(need.y1 - 1));
        const auto i0 = static_cast<std::int64_t>(std::floor(u));
        const auto j0 = static_cast<std::int64_t>(std::floor(v));
        const std::int64_t i1 = std::min(i0 + 1, need.x1 - 1), j1 = std::min(j0 + 1, need.y1 - 1);
        const float fu = float(u - double(i0)), fv = float(v - double(j0));
        const float* a = source.row(j0) + (i0 - need.x0) * 4;
        const float* b = source.row(j0) + (i1 - need.x0) * 4;
        const float* c = source.row(j1) + (i0 - need.x0) * 4;
        const float* d = source.row(j1) + (i1 - need.x0) * 4;
        for (int k = 0; k < 4; ++k) {
          const float top = a[k] + (b[k] - a[k]) * fu;
          const float bottom = c[k] + (d[k] - c[k]) * fu;
          dst[k] = top + (bottom - top) * fv;
        }
      }
    }
  }

 private:
  NodeRef input_;
  CGAffineTransform inverse_;
  CGRect extent_;
};

}  // namespace

NodeRef makeTransformNode(NodeRef input, const CGAffineTransform& t) {
  if (t == CGAffineTransform{}) return input;
  if (t.b == 0 && t.c == 0 && t.a > 0 && t.d > 0 && std::isfinite(t.a) && std::isfinite(t.d))
    return std::make_shared<ScaleNode>(std::move(input), t);
  return std::make_shared<AffineNode>(std::move(input), t);
}

}  // namespace coreimage::detail
