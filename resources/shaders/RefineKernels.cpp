// The mask-refinement kernels: "erosionKernel", "dilationKernel",
// "thinKernel", "thickenKernel" and "add_ChromaKeyFragment".
//
// Bindings: texture 0 output, texture 1 input (the source for the composite), texture 2 the
// mask (composite only). Erosion and dilation take the radius as 8 bytes (signed 64-bit) at
// buffer 0 and the pass flag as 1 byte at buffer 1: 0 for the horizontal pass, 1 for the
// vertical one, so the two passes give a square structuring element. Thin and thicken take
// the amount as 4 bytes (32-bit float) at buffer 0 and may have one texture at both indices.
//
// The matte of a mask texture is its red channel. Morphology, thin and thicken write their
// result to red, green and blue and keep the input's alpha. Every kernel writes each pixel of
// its output inside the reference texture (the input; the source for the composite) and
// nothing beyond it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ShaderLibrary.h"
#include "metal/Types.h"
#include "refine/Levels.h"
#include "refine/RunningExtremum.h"

namespace refine {

namespace {

using metal::abi::DispatchInfo;
using metal::abi::FunctionEntry;
using metal::abi::FunctionType;
using metal::abi::KernelPartition;
using metal::abi::ShaderArguments;
using metal::abi::ShaderTexture;
using metal::abi::ThreadRegion;

// Signals processed side by side by the running extremum: rows of a horizontal pass,
// columns of a vertical one. One threadgroup's side, so that a band is one group of lanes.
constexpr int kLanes = 16;

using shaders::boundTexture;

// The bytes at `index` as a T when at least sizeof(T) were bound; `fallback` otherwise.
// Copied out, as setBytes gives no alignment.
template <class T>
T boundValue(const ShaderArguments& args, std::uint32_t index, T fallback) {
  const T* bytes = shaders::boundBytes<T>(args, index);
  if (!bytes) return fallback;
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// The part of the region this kernel writes: inside the reference texture and the output.
ThreadRegion writableRegion(const ThreadRegion& region, const ShaderTexture& reference,
                            const ShaderTexture& output) {
  return metal::abi::clipRegion(region, std::min(reference.width, output.width),
                                std::min(reference.height, output.height));
}

bool isEmpty(const ThreadRegion& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }

// Working memory of the calling worker, reused from call to call (the CPU's stand-in for
// threadgroup memory): `count` floats, uninitialised, valid until the thread's next call.
float* scratch(std::size_t count) {
  thread_local std::vector<float> memory;
  if (memory.size() < count) memory.resize(count);
  return memory.data();
}

// The input positions [first, first + count) along a line of `length` that the windows of the
// outputs [lo, hi) reach, with the radius they are taken with (a window wider than the line
// sees all of it, so the radius is clamped to the length).
struct Reach {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::int64_t radius = 0;
};

Reach reachOf(std::uint32_t lo, std::uint32_t hi, std::int64_t radius, std::uint32_t length) {
  Reach reach;
  reach.radius = std::clamp<std::int64_t>(radius, 0, length);
  reach.first = static_cast<std::uint32_t>(std::max<std::int64_t>(0, lo - reach.radius));
  reach.count =
      static_cast<std::uint32_t>(std::min<std::int64_t>(length, hi + reach.radius)) - reach.first;
  return reach;
}

// Horizontal pass: each output pixel takes Op over the matte of the 2r + 1 pixels around it
// in its row. Rows go through the running extremum kLanes at a time, interleaved.
template <class Op>
void morphologyRows(const ShaderArguments& args, const ShaderTexture& out, const ShaderTexture& in,
                    const ThreadRegion& region, std::int64_t radius) {
  const auto* rt = args.runtime;
  const Reach reach = reachOf(region.x0, region.x1, radius, in.width);
  const std::uint32_t a = reach.first, n = reach.count;
  const std::uint32_t w = region.x1 - region.x0;
  const std::size_t line = std::size_t{n} * kLanes;
  float* const rgba = scratch(line * 4 + line * 3 + std::size_t{w} * 4);
  float* const lanes = rgba + line * 4;
  float* const prefix = lanes + line;
  float* const suffix = prefix + line;
  float* const row = suffix + line;
  for (std::uint32_t y0 = region.y0; y0 < region.y1; y0 += kLanes) {
    const std::uint32_t rows = std::min<std::uint32_t>(kLanes, region.y1 - y0);
    for (std::uint32_t l = 0; l < rows; ++l) {
      float* src = rgba + std::size_t{l} * n * 4;
      rt->loadRGBA32F(&in, a, y0 + l, n, src);
      for (std::uint32_t i = 0; i < n; ++i) lanes[std::size_t{i} * kLanes + l] = src[i * 4];
    }
    runningExtremum<kLanes, Op>(lanes, lanes, n, reach.radius, prefix, suffix);
    for (std::uint32_t l = 0; l < rows; ++l) {
      const float* src = rgba + std::size_t{l} * n * 4;
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint32_t i = region.x0 + x - a;
        const float v = lanes[std::size_t{i} * kLanes + l];
        row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = v;
        row[x * 4 + 3] = src[i * 4 + 3];
      }
      rt->storeRGBA32F(&out, region.x0, y0 + l, w, row);
    }
  }
}

// Vertical pass: as the horizontal one along columns, kLanes columns at a time.
template <class Op>
void morphologyColumns(const ShaderArguments& args, const ShaderTexture& out,
                       const ShaderTexture& in, const ThreadRegion& region, std::int64_t radius) {
  const auto* rt = args.runtime;
  const Reach reach = reachOf(region.y0, region.y1, radius, in.height);
  const std::uint32_t a = reach.first, n = reach.count;
  const std::uint32_t h = region.y1 - region.y0;
  const std::size_t line = std::size_t{n} * kLanes;
  float* const lanes = scratch(line * 3 + std::size_t{h} * kLanes);
  float* const prefix = lanes + line;
  float* const suffix = prefix + line;
  float* const alpha = suffix + line;
  float px[kLanes * 4];
  for (std::uint32_t x0 = region.x0; x0 < region.x1; x0 += kLanes) {
    const std::uint32_t cols = std::min<std::uint32_t>(kLanes, region.x1 - x0);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t y = a + i;
      rt->loadRGBA32F(&in, x0, y, cols, px);
      for (std::uint32_t l = 0; l < cols; ++l) lanes[std::size_t{i} * kLanes + l] = px[l * 4];
      if (y >= region.y0 && y < region.y1)
        for (std::uint32_t l = 0; l < cols; ++l)
          alpha[std::size_t{y - region.y0} * kLanes + l] = px[l * 4 + 3];
    }
    runningExtremum<kLanes, Op>(lanes, lanes, n, reach.radius, prefix, suffix);
    for (std::uint32_t y = region.y0; y < region.y1; ++y) {
      const float* v = lanes + std::size_t{y - a} * kLanes;
      const float* al = alpha + std::size_t{y - region.y0} * kLanes;
      for (std::uint32_t l = 0; l < cols; ++l) {
        px[l * 4 + 0] = px[l * 4 + 1] = px[l * 4 + 2] = v[l];
        px[l * 4 + 3] = al[l];
      }
      rt->storeRGBA32F(&out, x0, y, cols, px);
    }
  }
}

// Radius 0 on four channels of T with the matte at channel kMatte of memory order: every
// output pixel is (m, m, m, alpha) of its input pixel, copied in the texture's own format.
template <class T, int kMatte>
void copyMatteRows(const ShaderTexture& out, const ShaderTexture& in, const ThreadRegion& region) {
  for (std::uint32_t y = region.y0; y < region.y1; ++y) {
    const T* s = reinterpret_cast<const T*>(in.data + y * in.bytesPerRow) + region.x0 * 4;
    T* d = reinterpret_cast<T*>(out.data + y * out.bytesPerRow) + region.x0 * 4;
    for (std::uint32_t x = 0; x < region.x1 - region.x0; ++x) {
      const T m = s[x * 4 + kMatte], alpha = s[x * 4 + 3];
      d[x * 4 + 0] = d[x * 4 + 1] = d[x * 4 + 2] = m;
      d[x * 4 + 3] = alpha;
    }
  }
}

// What a window of one pixel gives, without the float conversions: the same values as the
// float path (each format's values survive the round trip through floats). False for formats
// it does not cover, which take the float path.
bool copyMatte(const ShaderTexture& out, const ShaderTexture& in, const ThreadRegion& region) {
  if (out.pixelFormat != in.pixelFormat) return false;
  switch (static_cast<metal::PixelFormat>(in.pixelFormat)) {
    case metal::PixelFormat::RGBA16Float:
      copyMatteRows<std::uint16_t, 0>(out, in, region);
      return true;
    case metal::PixelFormat::RGBA32Float:
      copyMatteRows<std::uint32_t, 0>(out, in, region);
      return true;
    case metal::PixelFormat::RGBA8Unorm:
      copyMatteRows<std::uint8_t, 0>(out, in, region);
      return true;
    case metal::PixelFormat::BGRA8Unorm:
      copyMatteRows<std::uint8_t, 2>(out, in, region);
      return true;
    default:
      return false;
  }
}

template <class Op>
void morphologyKernel(const ShaderArguments& args, const DispatchInfo&,
                      const ThreadRegion& region) {
  const ShaderTexture* out = boundTexture(args, 0);
  const ShaderTexture* in = boundTexture(args, 1);
  if (!out || !in) return;
  const ThreadRegion todo = writableRegion(region, *in, *out);
  if (isEmpty(todo)) return;
  const auto radius = boundValue<std::int64_t>(args, 0, 0);
  const auto vertical = boundValue<std::uint8_t>(args, 1, 0) != 0;
  if (radius <= 0 && copyMatte(*out, *in, todo)) return;
  if (vertical) {
    morphologyColumns<Op>(args, *out, *in, todo, radius);
  } else {
    morphologyRows<Op>(args, *out, *in, todo, radius);
  }
}

// The horizontal pass slides along whole rows, the vertical one along whole columns; with a
// radius of 0 nothing slides, and rows are the cheaper walk through memory for both.
KernelPartition morphologyPartition(const ShaderArguments& args) {
  const bool vertical = boundValue<std::uint8_t>(args, 1, 0) != 0;
  const bool slides = boundValue<std::int64_t>(args, 0, 0) > 0;
  return vertical && slides ? KernelPartition::ColumnBand : KernelPartition::RowBand;
}

// Point-wise: each pixel is read before it is written and nothing else is read, so the
// output may be the input texture itself.
template <float (*Curve)(float, float)>
void levelsKernel(const ShaderArguments& args, const DispatchInfo&, const ThreadRegion& region) {
  const ShaderTexture* out = boundTexture(args, 0);
  const ShaderTexture* in = boundTexture(args, 1);
  if (!out || !in) return;
  const ThreadRegion todo = writableRegion(region, *in, *out);
  if (isEmpty(todo)) return;
  const float amount = boundValue<float>(args, 0, 0.0f);
  const std::uint32_t w = todo.x1 - todo.x0;
  float* const row = scratch(std::size_t{w} * 4);
  for (std::uint32_t y = todo.y0; y < todo.y1; ++y) {
    args.runtime->loadRGBA32F(in, todo.x0, y, w, row);
    for (std::uint32_t x = 0; x < w; ++x) {
      const float v = Curve(row[x * 4], amount);
      row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = v;
    }
    args.runtime->storeRGBA32F(out, todo.x0, y, w, row);
  }
}

// The source keyed by the matte, premultiplied: every channel of the source times the matte
// (clamped to [0, 1]). Source pixels beyond the mask's extent have matte 0.
void compositeKernel(const ShaderArguments& args, const DispatchInfo&, const ThreadRegion& region) {
  const ShaderTexture* out = boundTexture(args, 0);
  const ShaderTexture* src = boundTexture(args, 1);
  const ShaderTexture* mask = boundTexture(args, 2);
  if (!out || !src) return;
  const ThreadRegion todo = writableRegion(region, *src, *out);
  if (isEmpty(todo)) return;
  const std::uint32_t w = todo.x1 - todo.x0;
  float* const row = scratch(std::size_t{w} * 8);
  float* const matte = row + std::size_t{w} * 4;
  for (std::uint32_t y = todo.y0; y < todo.y1; ++y) {
    args.runtime->loadRGBA32F(src, todo.x0, y, w, row);
    std::uint32_t covered = 0;
    if (mask && y < mask->height && todo.x0 < mask->width) {
      covered = std::min(w, mask->width - todo.x0);
      args.runtime->loadRGBA32F(mask, todo.x0, y, covered, matte);
    }
    for (std::uint32_t x = 0; x < w; ++x) {
      const float m = x < covered ? clampUnit(matte[x * 4]) : 0.0f;
      for (int c = 0; c < 4; ++c) row[x * 4 + c] *= m;
    }
    args.runtime->storeRGBA32F(out, todo.x0, y, w, row);
  }
}

FunctionEntry kernel(const char* name, metal::abi::ComputeFunction function,
                     KernelPartition partition) {
  FunctionEntry entry;
  entry.name = name;
  entry.type = FunctionType::Kernel;
  entry.partition = partition;
  entry.compute = function;
  return entry;
}

FunctionEntry morphology(const char* name, metal::abi::ComputeFunction function) {
  FunctionEntry entry = kernel(name, function, KernelPartition::RowBand);
  entry.partitionFor = morphologyPartition;
  return entry;
}

const shaders::ShaderFunction kErosion(morphology("erosionKernel", morphologyKernel<Min>));
const shaders::ShaderFunction kDilation(morphology("dilationKernel", morphologyKernel<Max>));
const shaders::ShaderFunction kThin(kernel("thinKernel", levelsKernel<thin>,
                                           KernelPartition::RowBand));
const shaders::ShaderFunction kThicken(kernel("thickenKernel", levelsKernel<thicken>,
                                              KernelPartition::RowBand));
const shaders::ShaderFunction kComposite(kernel("add_ChromaKeyFragment", compositeKernel,
                                                KernelPartition::RowBand));

}  // namespace

}  // namespace refine
