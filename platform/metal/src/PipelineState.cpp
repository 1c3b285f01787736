/*
 * Pipeline states keep their device and shader functions; the render state takes only the label,
 * both functions and colour attachment 0's format from its descriptor.
 */
#include "metal/PipelineState.h"

namespace metal {

ComputePipelineState::ComputePipelineState(std::shared_ptr<Device> device,
                                           std::shared_ptr<Function> function)
    : device_(std::move(device)), function_(std::move(function)) {}

RenderPipelineState::RenderPipelineState(std::shared_ptr<Device> device,
                                         const RenderPipelineDescriptor& descriptor)
    : device_(std::move(device)),
      label_(descriptor.label),
      vertex_(descriptor.vertexFunction),
      fragment_(descriptor.fragmentFunction),
      pixelFormat_(descriptor.colorAttachments[0].pixelFormat) {}

}  // namespace metal
