#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "metal/Types.h"

namespace metal {

class CommandBuffer;
class ComputePipelineState;
class RenderPipelineState;
class Texture;

namespace detail {
class ComputePass;
class RenderPass;
}  // namespace detail

// Records compute dispatches into its command buffer (MTLComputeCommandEncoder). Bindings
// are captured at each dispatch (bytes copied, textures retained). One thread; calls after
// endEncoding are ignored.
class ComputeCommandEncoder {
 public:
  void setLabel(std::string label);
  void setComputePipelineState(std::shared_ptr<ComputePipelineState> pipeline);
  // index 0 to 30; null unbinds.
  void setTexture(std::shared_ptr<Texture> texture, std::size_t index);
  // Copies `length` bytes; index 0 to 30.
  void setBytes(const void* bytes, std::size_t length, std::size_t index);
  // Runs the pipeline's kernel over threadgroupsPerGrid x threadsPerThreadgroup threads
  // (two-dimensional: depth is taken as 1). Ignored without a pipeline or with an empty size.
  void dispatchThreadgroups(MTLSize threadgroupsPerGrid, MTLSize threadsPerThreadgroup);
  void endEncoding();

  explicit ComputeCommandEncoder(std::shared_ptr<detail::ComputePass> pass);

 private:
  std::shared_ptr<detail::ComputePass> pass_;
};

struct RenderPassColorAttachmentDescriptor {
  std::shared_ptr<Texture> texture;
  LoadAction loadAction = LoadAction::DontCare;
  StoreAction storeAction = StoreAction::Store;
  MTLClearColor clearColor;
};

// One render pass (MTLRenderPassDescriptor): only colour attachment 0 is drawn.
struct RenderPassDescriptor {
  std::array<RenderPassColorAttachmentDescriptor, 8> colorAttachments;
};

// Records draws into its command buffer (MTLRenderCommandEncoder). The pass is rasterised in
// software when the buffer runs: Metal's conventions (clip-space y up, attachment row 0 at the
// top, pixel centres at half-integers, top-left fill rule, eight bits of sub-pixel precision),
// no depth, stencil, blending or culling, and primitives with w <= 0 are dropped rather than
// clipped. One thread; calls after endEncoding are ignored.
class RenderCommandEncoder {
 public:
  void setLabel(std::string label);
  // The whole attachment until set.
  void setViewport(const MTLViewport& viewport);
  void setRenderPipelineState(std::shared_ptr<RenderPipelineState> pipeline);
  void setVertexBytes(const void* bytes, std::size_t length, std::size_t index);
  void setVertexTexture(std::shared_ptr<Texture> texture, std::size_t index);
  void setFragmentBytes(const void* bytes, std::size_t length, std::size_t index);
  void setFragmentTexture(std::shared_ptr<Texture> texture, std::size_t index);
  // Triangles and triangle strips are drawn; other primitives are ignored, as is a draw
  // without a pipeline, with a pipeline for another attachment format or of more than 2^20
  // vertices.
  void drawPrimitives(PrimitiveType primitive, std::size_t vertexStart, std::size_t vertexCount);
  void endEncoding();

  explicit RenderCommandEncoder(std::shared_ptr<detail::RenderPass> pass);

 private:
  std::shared_ptr<detail::RenderPass> pass_;
};

}  // namespace metal
