#pragma once

#include <cstddef>
#include <cstdint>

namespace metal {

// Pixel formats with the platform's numbers. Row-major, row 0 first, channels in the order of
// the name.
enum class PixelFormat : std::uint64_t {
  Invalid = 0,
  R8Unorm = 10,
  R16Float = 25,
  R32Float = 55,
  RGBA8Unorm = 70,
  BGRA8Unorm = 80,
  RGBA16Float = 115,
  RGBA32Float = 125,
};

enum class TextureType : std::uint64_t { Type2D = 2 };

// Bit set.
enum class TextureUsage : std::uint64_t {
  Unknown = 0,
  ShaderRead = 1,
  ShaderWrite = 2,
  RenderTarget = 4,
};
constexpr TextureUsage operator|(TextureUsage a, TextureUsage b) {
  return static_cast<TextureUsage>(static_cast<std::uint64_t>(a) | static_cast<std::uint64_t>(b));
}

// All memory here is the CPU's: every mode behaves as shared; the mode is kept as a property.
enum class StorageMode : std::uint64_t { Shared = 0, Managed = 1, Private = 2, Memoryless = 3 };

enum class LoadAction : std::uint64_t { DontCare = 0, Load = 1, Clear = 2 };
enum class StoreAction : std::uint64_t { DontCare = 0, Store = 1 };
enum class PrimitiveType : std::uint64_t {
  Point = 0,
  Line = 1,
  LineStrip = 2,
  Triangle = 3,
  TriangleStrip = 4
};

enum class CommandBufferStatus : std::uint64_t {
  NotEnqueued = 0,
  Enqueued = 1,
  Committed = 2,
  Scheduled = 3,
  Completed = 4,
  Error = 5,
};

struct MTLSize {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t depth = 0;
};
inline MTLSize MTLSizeMake(std::size_t w, std::size_t h, std::size_t d) { return {w, h, d}; }

struct MTLOrigin {
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t z = 0;
};

struct MTLRegion {
  MTLOrigin origin;
  MTLSize size;
};
inline MTLRegion MTLRegionMake2D(std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  return {{x, y, 0}, {w, h, 1}};
}

// Maps normalised device coordinates to attachment pixels; origin at the top-left corner.
struct MTLViewport {
  double originX = 0;
  double originY = 0;
  double width = 0;
  double height = 0;
  double znear = 0;
  double zfar = 1;
};

struct MTLClearColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
};
inline MTLClearColor MTLClearColorMake(double r, double g, double b, double a) {
  return {r, g, b, a};
}

// Most textures and byte buffers one stage can bind (indices 0 to 30).
inline constexpr std::size_t kMaxBindings = 31;

}  // namespace metal
