#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "metal/CommandEncoder.h"
#include "metal/CommandQueue.h"
#include "metal/Device.h"
#include "metal/Library.h"
#include "metal/PipelineState.h"
#include "metal/Texture.h"

namespace metal::testing {

// The library of test shaders, and the real shader library of the test bundle.
std::shared_ptr<Library> testShaders(Device& device);
std::shared_ptr<Library> bundleShaders(Device& device);
// The final draw's pipeline from the test bundle's library for `format`.
std::shared_ptr<RenderPipelineState> finalDrawPipeline(Device& device, PixelFormat format);

// A compute pipeline of the named test kernel; null when it cannot be made.
std::shared_ptr<ComputePipelineState> testKernel(Device& device, const char* name);
// Runs `pipeline` on `queue` over `texture` (bound at index 0) with the engine's dispatch
// shape, 16x16 threads and (W div 16 + 1, H div 16 + 1) threadgroups, and waits for it.
void runKernel(CommandQueue& queue, const std::shared_ptr<ComputePipelineState>& pipeline,
               const std::shared_ptr<Texture>& texture);

std::shared_ptr<Texture> makeTexture(Device& device, PixelFormat format, std::size_t width,
                                     std::size_t height);
// Fills every byte of the texture from its coordinates, so that each pixel names its place
// (and, for float formats, values reach beyond 0..1 to exercise clamping).
void fillCoded(Texture& texture);
// The texture's rows, packed.
std::vector<std::uint8_t> pixels(const Texture& texture);

// Encodes the effect's final draw of `source` onto `destination` (w x h) as the render path
// does: quad of four Vertex2D, viewport, sizes, brightness 1.0, clear to orange.
void encodeFinalDraw(CommandBuffer& buffer, const std::shared_ptr<RenderPipelineState>& pipeline,
                     const std::shared_ptr<Texture>& source,
                     const std::shared_ptr<Texture>& destination, std::uint32_t w, std::uint32_t h);

}  // namespace metal::testing
