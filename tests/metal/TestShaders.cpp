// Shaders that only the GPU layer's tests and benchmarks use.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "ShaderLibrary.h"

namespace {

using namespace metal::abi;

// Adds 1 to the R32Float pixel of every thread of the region that lies in texture 0: over a
// texture of the grid's size, every pixel ends at 1 exactly when each thread ran once.
void countThreads(const ShaderArguments& arguments, const DispatchInfo&,
                  const ThreadRegion& region) {
  const ShaderTexture* out = shaders::boundTexture(arguments, 0);
  if (!out) return;
  ThreadRegion r = clipRegion(region, out->width, out->height);
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    auto* row = reinterpret_cast<float*>(out->data + y * out->bytesPerRow);
    for (std::uint32_t x = r.x0; x < r.x1; ++x) row[x] += 1.0f;
  }
}

// Writes the 4-byte value at buffer 0 into every R32Float pixel of texture 0.
void fillWithBytes(const ShaderArguments& arguments, const DispatchInfo&,
                   const ThreadRegion& region) {
  const ShaderTexture* out = shaders::boundTexture(arguments, 0);
  const float* value = shaders::boundBytes<float>(arguments, 0);
  if (!out || !value) return;
  ThreadRegion r = clipRegion(region, out->width, out->height);
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    auto* row = reinterpret_cast<float*>(out->data + y * out->bytesPerRow);
    for (std::uint32_t x = r.x0; x < r.x1; ++x) row[x] = *value;
  }
}

void emptyKernel(const ShaderArguments&, const DispatchInfo&, const ThreadRegion&) {}

// Clip-space positions (two floats each) from buffer 0; no varyings.
void positionVertex(const ShaderArguments& arguments, std::uint32_t vertexID, VertexOutput* out) {
  const auto& bytes = arguments.buffers[0];
  if (!bytes.data || (vertexID + 1) * 8u > bytes.length) return;
  const auto* p = static_cast<const float*>(bytes.data) + 2 * vertexID;
  out->position[0] = p[0];
  out->position[1] = p[1];
  out->position[2] = 0.0f;
  out->position[3] = 1.0f;
}

// Adds 1 to each covered R32Float attachment pixel: counts how often a pixel is drawn.
void countFragment(const ShaderArguments&, const FragmentSpan& span) {
  auto* out = static_cast<float*>(span.destination);
  for (std::uint32_t i = 0; i < span.count; ++i) out[i] += 1.0f;
}

using shaders::fragmentFunction;
using shaders::kernelFunction;
using shaders::ShaderFunction;
using shaders::vertexFunction;
const ShaderFunction registrations[] = {
    ShaderFunction(kernelFunction("countThreadgroups", KernelPartition::Threadgroup, countThreads)),
    ShaderFunction(kernelFunction("countRowBands", KernelPartition::RowBand, countThreads)),
    ShaderFunction(kernelFunction("countColumnBands", KernelPartition::ColumnBand, countThreads)),
    ShaderFunction(kernelFunction("fillWithBytes", KernelPartition::Threadgroup, fillWithBytes)),
    ShaderFunction(kernelFunction("emptyKernel", KernelPartition::Threadgroup, emptyKernel)),
    ShaderFunction(vertexFunction("positionVertex", 0, positionVertex)),
    ShaderFunction(fragmentFunction("countFragment", 0, countFragment)),
};

}  // namespace
