#pragma once

// The binary interface between the software GPU and a shader library: a shared object that
// exports `kShaderLibraryEntrySymbol`, returning a table of its functions. Shader code is
// plain C++ compiled for the CPU; it receives whole regions of work so that it can vectorise
// and share work between neighbouring "threads" the way GPU code shares threadgroup memory.
// Every function is called concurrently from worker threads on disjoint regions and must not
// throw.

#include <cstddef>
#include <cstdint>

namespace metal::abi {

inline constexpr std::uint32_t kShaderABIVersion = 1;
inline constexpr const char* kShaderLibraryEntrySymbol = "mattoraShaderLibrary";

// A bound texture as a shader sees it; `data` is null for an index with nothing bound.
struct ShaderTexture {
  std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytesPerRow = 0;
  std::uint64_t pixelFormat = 0;  // metal::PixelFormat
};

// Bytes bound with setBytes; `data` is null for an index with nothing bound.
struct ShaderBytes {
  const void* data = nullptr;
  std::size_t length = 0;
};

// Services of the runtime, so that every shader converts pixels the same way. Pixels are
// read as RGBA 32-bit floats (a one-channel format gives r, 0, 0, 1) and written from them
// (8-bit channels: clamped to 0..1 and rounded to nearest).
struct ShaderRuntime {
  // Reads `count` pixels of row y from column x into out[4 * count].
  void (*loadRGBA32F)(const ShaderTexture* texture, std::uint32_t x, std::uint32_t y,
                      std::uint32_t count, float* out);
  // Writes `count` pixels of row y from column x from in[4 * count].
  void (*storeRGBA32F)(const ShaderTexture* texture, std::uint32_t x, std::uint32_t y,
                       std::uint32_t count, const float* in);
  // Bytes of one pixel of `format`; 0 for a format textures cannot have.
  std::size_t (*bytesPerPixel)(std::uint64_t format);
  // Converts `count` pixels between two formats (a copy when they are equal).
  void (*convertPixels)(std::uint64_t sourceFormat, const void* source,
                        std::uint64_t destinationFormat, void* destination, std::uint32_t count);
};

// What one stage has bound, indexed as the encoder's set calls were (0 to 30).
struct ShaderArguments {
  const ShaderRuntime* runtime = nullptr;
  const ShaderTexture* textures = nullptr;
  std::uint32_t textureCount = 0;
  const ShaderBytes* buffers = nullptr;
  std::uint32_t bufferCount = 0;
};

struct Size3 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 0;
};

// A rectangle of grid threads, [x0, x1) x [y0, y1), made of whole threadgroups. The grid may
// reach beyond the textures: kernels clip to their reference texture and do nothing there.
struct ThreadRegion {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t x1 = 0;
  std::uint32_t y1 = 0;
};

struct DispatchInfo {
  Size3 threadsPerThreadgroup;
  Size3 threadgroupsPerGrid;
  Size3 threadsPerGrid;  // the two above multiplied
};

// How a kernel wants its grid cut up.
enum class KernelPartition : std::uint32_t {
  // One call per threadgroup (region = one threadgroup).
  Threadgroup = 0,
  // One call per row of threadgroups spanning the grid's width: row-wise passes can slide a
  // window along a row for O(1) cost per pixel.
  RowBand = 1,
  // One call per column of threadgroups spanning the grid's height: column-wise passes.
  ColumnBand = 2,
};

using ComputeFunction = void (*)(const ShaderArguments& arguments, const DispatchInfo& dispatch,
                                 const ThreadRegion& region);

inline constexpr std::uint32_t kMaxVaryings = 8;

// What a vertex function gives for one vertex: a clip-space position and the values to
// interpolate across the primitive.
struct VertexOutput {
  float position[4] = {0, 0, 0, 1};
  float varyings[kMaxVaryings] = {};
};

using VertexFunction = void (*)(const ShaderArguments& arguments, std::uint32_t vertexID,
                                VertexOutput* out);

// A run of covered pixels of one attachment row. Varying k at pixel x + i is
// varyings[k] + i * varyingStepX[k] (pixel centres). `destination` is pixel x of row y of the
// colour attachment, in `destinationFormat`; the fragment function writes all `count` pixels.
struct FragmentSpan {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t count = 0;
  const float* varyings = nullptr;
  const float* varyingStepX = nullptr;
  void* destination = nullptr;
  std::uint64_t destinationFormat = 0;
};

using FragmentFunction = void (*)(const ShaderArguments& arguments, const FragmentSpan& span);

enum class FunctionType : std::uint32_t { Vertex = 1, Fragment = 2, Kernel = 3 };

struct FunctionEntry {
  const char* name = nullptr;
  FunctionType type = FunctionType::Kernel;
  KernelPartition partition = KernelPartition::Threadgroup;  // kernels only
  std::uint32_t varyingCount = 0;                            // vertex: produced; fragment: consumed
  ComputeFunction compute = nullptr;
  VertexFunction vertex = nullptr;
  FragmentFunction fragment = nullptr;
};

struct LibraryTable {
  std::uint32_t abiVersion = kShaderABIVersion;
  std::uint32_t functionCount = 0;
  const FunctionEntry* functions = nullptr;
};

using LibraryEntryPoint = const LibraryTable* (*)();

// The part of `region` that lies inside a width x height texture; empty (x0 >= x1 or
// y0 >= y1) when none does.
inline ThreadRegion clipRegion(const ThreadRegion& region, std::uint32_t width,
                               std::uint32_t height) {
  ThreadRegion r = region;
  if (r.x1 > width) r.x1 = width;
  if (r.y1 > height) r.y1 = height;
  if (r.x0 > r.x1) r.x0 = r.x1;
  if (r.y0 > r.y1) r.y0 = r.y1;
  return r;
}

}  // namespace metal::abi
