// Software rasterisation of a render pass: vertex functions per vertex, triangle set-up in
// fixed point, then the attachment is cut into bands of rows that the pool fills in parallel,
// each band cleared and then drawn draw by draw, so every pixel sees its draws in order.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "Commands.h"
#include "metal/PixelFormat.h"
#include "metal/WorkerPool.h"

namespace metal::detail {

namespace {

constexpr int kSubpixelBits = 8;
constexpr std::int64_t kSubpixel = 1 << kSubpixelBits;
constexpr std::int64_t kHalfPixel = kSubpixel / 2;
// Vertices beyond a million pixels from the origin drop their primitive (no guard band).
constexpr std::int64_t kCoordinateLimit = std::int64_t{1} << 28;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {  // b > 0
  std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }  // b > 0

struct Rect {
  std::int64_t x0, y0, x1, y1;  // pixels, [x0, x1) x [y0, y1)
};

struct Edge {
  std::int64_t ax, ay, dx, dy;  // start point and direction, fixed point
  std::int64_t bias;            // 0 on top and left edges (pixel centres on them are inside)
};

// A triangle ready for scan conversion.
struct Triangle {
  Edge edges[3];
  Rect bounds;  // rows and columns whose pixel centres may be covered, clipped
  bool perspective = false;
  // Plane of each varying (or varying / w, and 1 / w in `inverseW`) over pixel coordinates.
  double base[abi::kMaxVaryings], dx[abi::kMaxVaryings], dy[abi::kMaxVaryings];
  double inverseW[3];  // base, dx, dy
  double originX, originY;
};

struct PreparedDraw {
  std::unique_ptr<ShaderArgumentTable> fragmentTable;
  abi::FragmentFunction fragment;
  std::uint32_t varyingCount;
  std::vector<Triangle> triangles;
};

struct ScreenVertex {
  std::int64_t x, y;  // fixed point
  double w;
  const float* varyings;
};

// The pixels whose centres lie in the viewport and the attachment.
Rect clipRect(const MTLViewport& v, std::int64_t width, std::int64_t height) {
  auto lo = [](double edge, std::int64_t limit) {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(edge - 0.5)), 0, limit);
  };
  return {lo(v.originX, width), lo(v.originY, height), lo(v.originX + v.width, width),
          lo(v.originY + v.height, height)};
}

// Fills `plane` (base at the origin vertex, x and y slopes) of a value given at the vertices.
void planeOf(const ScreenVertex* v, const double value[3], double& base, double& dx, double& dy) {
  double x1 = static_cast<double>(v[1].x - v[0].x) / kSubpixel;
  double y1 = static_cast<double>(v[1].y - v[0].y) / kSubpixel;
  double x2 = static_cast<double>(v[2].x - v[0].x) / kSubpixel;
  double y2 = static_cast<double>(v[2].y - v[0].y) / kSubpixel;
  double det = x1 * y2 - x2 * y1;
  double d1 = value[1] - value[0];
  double d2 = value[2] - value[0];
  base = value[0];
  dx = (d1 * y2 - d2 * y1) / det;
  dy = (d2 * x1 - d1 * x2) / det;
}

bool setUp(ScreenVertex v[3], std::uint32_t varyingCount, const Rect& clip, Triangle& t) {
  auto cross = [](const ScreenVertex& a, const ScreenVertex& b, const ScreenVertex& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
  };
  std::int64_t area = cross(v[0], v[1], v[2]);
  if (area == 0) return false;
  // Positive area (clockwise on screen, y down): inside is where every edge function >= 0.
  if (area < 0) std::swap(v[1], v[2]);
  for (int i = 0; i < 3; ++i) {
    const auto& a = v[i];
    const auto& b = v[(i + 1) % 3];
    Edge& e = t.edges[i];
    e.ax = a.x;
    e.ay = a.y;
    e.dx = b.x - a.x;
    e.dy = b.y - a.y;
    bool topLeft = (e.dy == 0 && e.dx > 0) || e.dy < 0;
    e.bias = topLeft ? 0 : 1;
  }
  std::int64_t minX = std::min({v[0].x, v[1].x, v[2].x});
  std::int64_t maxX = std::max({v[0].x, v[1].x, v[2].x});
  std::int64_t minY = std::min({v[0].y, v[1].y, v[2].y});
  std::int64_t maxY = std::max({v[0].y, v[1].y, v[2].y});
  t.bounds = {std::max(clip.x0, ceilDiv(minX - kHalfPixel, kSubpixel)),
              std::max(clip.y0, ceilDiv(minY - kHalfPixel, kSubpixel)),
              std::min(clip.x1, floorDiv(maxX - kHalfPixel, kSubpixel) + 1),
              std::min(clip.y1, floorDiv(maxY - kHalfPixel, kSubpixel) + 1)};
  if (t.bounds.x0 >= t.bounds.x1 || t.bounds.y0 >= t.bounds.y1) return false;

  t.originX = static_cast<double>(v[0].x) / kSubpixel;
  t.originY = static_cast<double>(v[0].y) / kSubpixel;
  t.perspective = std::fabs(v[0].w - v[1].w) > 1e-7 * std::fabs(v[0].w) ||
                  std::fabs(v[0].w - v[2].w) > 1e-7 * std::fabs(v[0].w);
  double inverse[3] = {1.0 / v[0].w, 1.0 / v[1].w, 1.0 / v[2].w};
  planeOf(v, inverse, t.inverseW[0], t.inverseW[1], t.inverseW[2]);
  for (std::uint32_t k = 0; k < varyingCount; ++k) {
    double value[3];
    for (int i = 0; i < 3; ++i) {
      value[i] = v[i].varyings[k] * (t.perspective ? inverse[i] : 1.0);
    }
    planeOf(v, value, t.base[k], t.dx[k], t.dy[k]);
  }
  return true;
}

// Runs the vertex function and sets up the draw's triangles.
PreparedDraw prepare(const RenderPass::Draw& draw, const Rect& attachmentRect) {
  PreparedDraw prepared;
  const auto& vertexEntry = draw.pipeline->vertexFunction()->entry();
  const auto& fragmentEntry = draw.pipeline->fragmentFunction()->entry();
  prepared.fragment = fragmentEntry.fragment;
  prepared.varyingCount = vertexEntry.varyingCount;
  prepared.fragmentTable = std::make_unique<ShaderArgumentTable>(draw.fragment);

  ShaderArgumentTable vertexTable(draw.vertex);
  std::vector<abi::VertexOutput> outputs(draw.vertexCount);
  const auto& v = draw.viewport;
  std::vector<ScreenVertex> screen(draw.vertexCount);
  std::vector<bool> usable(draw.vertexCount);
  for (std::size_t i = 0; i < draw.vertexCount; ++i) {
    vertexEntry.vertex(vertexTable.arguments, static_cast<std::uint32_t>(draw.vertexStart + i),
                       &outputs[i]);
    const float* p = outputs[i].position;
    double w = p[3];
    double sx = v.originX + (p[0] / w + 1.0) * 0.5 * v.width;
    double sy = v.originY + (1.0 - p[1] / w) * 0.5 * v.height;
    double limit = static_cast<double>(kCoordinateLimit) / kSubpixel;
    usable[i] = w > 0.0 && std::fabs(sx) < limit && std::fabs(sy) < limit;
    if (usable[i]) {
      screen[i] = {std::llround(sx * kSubpixel), std::llround(sy * kSubpixel), w,
                   outputs[i].varyings};
    }
  }

  Rect clip = clipRect(v, attachmentRect.x1, attachmentRect.y1);
  bool strip = draw.primitive == PrimitiveType::TriangleStrip;
  std::size_t count = strip ? draw.vertexCount - 2 : draw.vertexCount / 3;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t first = strip ? i : 3 * i;
    if (!usable[first] || !usable[first + 1] || !usable[first + 2]) continue;
    ScreenVertex corners[3] = {screen[first], screen[first + 1], screen[first + 2]};
    Triangle triangle;
    if (setUp(corners, prepared.varyingCount, clip, triangle)) {
      prepared.triangles.push_back(triangle);
    }
  }
  return prepared;
}

// The covered columns [x0, x1) of row y of `t`, within its bounds.
std::pair<std::int64_t, std::int64_t> spanOf(const Triangle& t, std::int64_t y) {
  std::int64_t x0 = t.bounds.x0;
  std::int64_t x1 = t.bounds.x1;
  std::int64_t Y = y * kSubpixel + kHalfPixel;
  for (const auto& e : t.edges) {
    // E(x) = c + s * x at the centre of pixel x; inside where E >= bias.
    std::int64_t c = e.dx * (Y - e.ay) - e.dy * (kHalfPixel - e.ax);
    std::int64_t s = -e.dy * kSubpixel;
    if (s > 0) {
      x0 = std::max(x0, ceilDiv(e.bias - c, s));
    } else if (s < 0) {
      x1 = std::min(x1, floorDiv(c - e.bias, -s) + 1);
    } else if (c < e.bias) {
      return {0, 0};
    }
  }
  return {x0, x1};
}

// Appends the covered columns of row y of every triangle of `draw`.
void coveredSpans(const PreparedDraw& draw, std::int64_t y,
                  std::vector<std::pair<std::int64_t, std::int64_t>>& spans) {
  for (const auto& t : draw.triangles) {
    if (y < t.bounds.y0 || y >= t.bounds.y1) continue;
    auto span = spanOf(t, y);
    if (span.first < span.second) spans.push_back(span);
  }
}

void drawRows(const PreparedDraw& draw, const abi::ShaderTexture& target, std::int64_t rowBegin,
              std::int64_t rowEnd) {
  std::size_t pixel = bytesPerPixel(static_cast<PixelFormat>(target.pixelFormat)).value_or(0);
  float values[abi::kMaxVaryings] = {};
  float steps[abi::kMaxVaryings] = {};
  abi::FragmentSpan span;
  span.varyings = values;
  span.varyingStepX = steps;
  span.destinationFormat = target.pixelFormat;
  for (const auto& t : draw.triangles) {
    std::int64_t y0 = std::max(rowBegin, t.bounds.y0);
    std::int64_t y1 = std::min(rowEnd, t.bounds.y1);
    for (std::int64_t y = y0; y < y1; ++y) {
      auto [x0, x1] = spanOf(t, y);
      if (x0 >= x1) continue;
      std::uint8_t* row = target.data + static_cast<std::size_t>(y) * target.bytesPerRow;
      double cy = static_cast<double>(y) + 0.5 - t.originY;
      span.y = static_cast<std::int32_t>(y);
      if (!t.perspective) {
        double cx = static_cast<double>(x0) + 0.5 - t.originX;
        for (std::uint32_t k = 0; k < draw.varyingCount; ++k) {
          values[k] = static_cast<float>(t.base[k] + t.dx[k] * cx + t.dy[k] * cy);
          steps[k] = static_cast<float>(t.dx[k]);
        }
        span.x = static_cast<std::int32_t>(x0);
        span.count = static_cast<std::uint32_t>(x1 - x0);
        span.destination = row + static_cast<std::size_t>(x0) * pixel;
        draw.fragment(draw.fragmentTable->arguments, span);
        continue;
      }
      // Perspective-correct values: one pixel at a time.
      for (std::int64_t x = x0; x < x1; ++x) {
        double cx = static_cast<double>(x) + 0.5 - t.originX;
        double inverseW = t.inverseW[0] + t.inverseW[1] * cx + t.inverseW[2] * cy;
        for (std::uint32_t k = 0; k < draw.varyingCount; ++k) {
          values[k] = static_cast<float>((t.base[k] + t.dx[k] * cx + t.dy[k] * cy) / inverseW);
          steps[k] = 0.0f;
        }
        span.x = static_cast<std::int32_t>(x);
        span.count = 1;
        span.destination = row + static_cast<std::size_t>(x) * pixel;
        draw.fragment(draw.fragmentTable->arguments, span);
      }
    }
  }
}

}  // namespace

void RenderPass::execute() {
  const auto& texture = *attachment.texture;
  abi::ShaderTexture target = shaderTexture(texture);
  auto height = static_cast<std::int64_t>(texture.height());
  Rect whole{0, 0, static_cast<std::int64_t>(texture.width()), height};

  std::vector<PreparedDraw> prepared;
  prepared.reserve(draws.size());
  for (const auto& draw : draws) prepared.push_back(prepare(draw, whole));

  std::size_t pixel = *bytesPerPixel(texture.pixelFormat());
  bool clear = attachment.loadAction == LoadAction::Clear;
  std::vector<std::uint8_t> clearRow;  // one attachment row of the clear colour
  if (clear) {
    const auto& c = attachment.clearColor;
    float rgba[4] = {static_cast<float>(c.red), static_cast<float>(c.green),
                     static_cast<float>(c.blue), static_cast<float>(c.alpha)};
    std::uint8_t clearPixel[16] = {};
    storePixelsRGBA32F(texture.pixelFormat(), rgba, clearPixel, 1);
    clearRow.resize(texture.width() * pixel);
    for (std::size_t x = 0; x < texture.width(); ++x) {
      std::memcpy(clearRow.data() + x * pixel, clearPixel, pixel);
    }
  }

  auto& pool = WorkerPool::shared();
  std::int64_t bandRows =
      std::clamp<std::int64_t>(height / static_cast<std::int64_t>(pool.concurrency() * 6), 1, 32);
  std::size_t bands = static_cast<std::size_t>((height + bandRows - 1) / bandRows);
  pool.parallelFor(bands, [&](std::size_t band) {
    std::int64_t rowBegin = static_cast<std::int64_t>(band) * bandRows;
    std::int64_t rowEnd = std::min(height, rowBegin + bandRows);
    std::vector<std::pair<std::int64_t, std::int64_t>> covered;
    for (std::int64_t y = rowBegin; y < rowEnd; ++y) {
      std::uint8_t* row = target.data + static_cast<std::size_t>(y) * target.bytesPerRow;
      if (clear) {
        // Draws are opaque and write every pixel of their spans: only the gaps between the
        // spans of this row need the clear colour.
        covered.clear();
        for (const auto& draw : prepared) coveredSpans(draw, y, covered);
        std::sort(covered.begin(), covered.end());
        std::int64_t x = 0;
        auto fill = [&](std::int64_t from, std::int64_t to) {
          auto offset = static_cast<std::size_t>(from) * pixel;
          std::memcpy(row + offset, clearRow.data() + offset,
                      static_cast<std::size_t>(to - from) * pixel);
        };
        for (auto [from, to] : covered) {
          if (from > x) fill(x, from);
          x = std::max(x, to);
        }
        if (x < whole.x1) fill(x, whole.x1);
      }
      for (const auto& draw : prepared) drawRows(draw, target, y, y + 1);
    }
  });
}

}  // namespace metal::detail
