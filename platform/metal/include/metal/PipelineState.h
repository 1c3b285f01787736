#pragma once

#include <array>
#include <memory>
#include <string>

#include "metal/Library.h"
#include "metal/Types.h"

namespace metal {

class Device;

// A compiled kernel (MTLComputePipelineState). Immutable; safe from any thread.
class ComputePipelineState {
 public:
  const std::shared_ptr<Device>& device() const { return device_; }
  const std::shared_ptr<Function>& function() const { return function_; }
  std::size_t maxTotalThreadsPerThreadgroup() const { return 1024; }
  std::size_t threadExecutionWidth() const { return 32; }

  ComputePipelineState(std::shared_ptr<Device> device, std::shared_ptr<Function> function);

 private:
  std::shared_ptr<Device> device_;
  std::shared_ptr<Function> function_;
};

struct RenderPipelineColorAttachmentDescriptor {
  PixelFormat pixelFormat = PixelFormat::Invalid;
  // Kept as a property; the draw writes the fragment colour as it is.
  bool blendingEnabled = false;
};

// What a render pipeline is built from (MTLRenderPipelineDescriptor). Plain value.
struct RenderPipelineDescriptor {
  std::string label;
  std::shared_ptr<Function> vertexFunction;
  std::shared_ptr<Function> fragmentFunction;
  std::array<RenderPipelineColorAttachmentDescriptor, 8> colorAttachments;
  PixelFormat depthAttachmentPixelFormat = PixelFormat::Invalid;
  PixelFormat stencilAttachmentPixelFormat = PixelFormat::Invalid;
  std::size_t sampleCount = 1;
};

// A compiled render pipeline (MTLRenderPipelineState). Immutable; safe from any thread.
class RenderPipelineState {
 public:
  const std::string& label() const { return label_; }
  const std::shared_ptr<Device>& device() const { return device_; }
  const std::shared_ptr<Function>& vertexFunction() const { return vertex_; }
  const std::shared_ptr<Function>& fragmentFunction() const { return fragment_; }
  PixelFormat colorAttachmentPixelFormat() const { return pixelFormat_; }

  RenderPipelineState(std::shared_ptr<Device> device, const RenderPipelineDescriptor& descriptor);

 private:
  std::shared_ptr<Device> device_;
  std::string label_;
  std::shared_ptr<Function> vertex_;
  std::shared_ptr<Function> fragment_;
  PixelFormat pixelFormat_;
};

}  // namespace metal
