// Mask refinement and compositing: every pass makes its own command queue and buffer on
// `device`, commits and waits, so each step reads a finished texture.

#include <cstdint>
#include <cstdio>

#include "FxMyParaameter.h"
#include "My_Keying_Vision/My_Keying_Vision.h"
#include "metal/CommandEncoder.h"
#include "metal/CommandQueue.h"
#include "metal/Device.h"
#include "metal/PipelineState.h"
#include "metal/Texture.h"
#include "mps/MPSImageGaussianBlur.h"

namespace {

using TextureRef = My_Keying_Vision::TextureRef;

constexpr std::size_t kThreadgroupSide = 16;

// Shader read and write (3), as the compute passes and the blur read and write their outputs.
constexpr auto kReadWrite = metal::TextureUsage::ShaderRead | metal::TextureUsage::ShaderWrite;

// A 2-D texture of `like`'s pixel format and size, not mipmapped, usage 3; null when the
// device gives none.
TextureRef newOutputTexture(metal::Device& device, const metal::Texture& like,
                            const metal::StorageMode* storageMode) {
  auto descriptor = metal::TextureDescriptor::texture2DDescriptor(like.pixelFormat(), like.width(),
                                                                  like.height(), false);
  descriptor.usage = kReadWrite;
  if (storageMode) descriptor.storageMode = *storageMode;
  return device.newTextureWithDescriptor(descriptor);
}

// A pipeline serves only textures and queues of its own device; a tile on another GPU gets no
// result rather than mixing devices in one pass.
bool usable(const My_Keying_Vision::PipelineRef& pipeline,
            const std::shared_ptr<metal::Device>& device) {
  return pipeline && device && pipeline->device() == device;
}

// The output of a compute pass: like `input` (storage mode included); when the device gives
// none, "错误" is printed.
TextureRef newPassOutput(metal::Device& device, const metal::Texture& input) {
  const metal::StorageMode storageMode = input.storageMode();
  auto output = newOutputTexture(device, input, &storageMode);
  if (!output) {
    std::fputs("错误\n", stdout);
    std::fflush(stdout);
  }
  return output;
}

// (W div 16 + 1, H div 16 + 1) groups of 16 x 16: always a row or column of threads beyond the
// reference texture, which the kernels leave alone.
metal::MTLSize threadgroupsFor(const metal::Texture& reference) {
  return metal::MTLSizeMake(reference.width() / kThreadgroupSide + 1,
                            reference.height() / kThreadgroupSide + 1, 1);
}

// Records one dispatch of `pipeline` over `reference`'s grid on a new queue and buffer, with
// `bind` setting textures and bytes, then commits and waits. False when no queue, buffer or
// encoder could be made.
template <class Bind>
bool runComputePass(metal::Device& device, const My_Keying_Vision::PipelineRef& pipeline,
                    const metal::Texture& reference, Bind&& bind) {
  auto queue = device.newCommandQueue();
  if (!queue) return false;
  auto buffer = queue->commandBuffer();
  if (!buffer) return false;
  auto encoder = buffer->computeCommandEncoder();
  if (!encoder) return false;
  encoder->setComputePipelineState(pipeline);
  bind(*encoder);
  encoder->dispatchThreadgroups(threadgroupsFor(reference),
                                metal::MTLSizeMake(kThreadgroupSide, kThreadgroupSide, 1));
  encoder->endEncoding();
  buffer->commit();
  buffer->waitUntilCompleted();
  return true;
}

// One Gaussian blur of `texture` into a new texture (storage mode left at the descriptor's
// default); null, with nothing printed, when a queue, buffer or texture cannot be made.
TextureRef gaussianBlurPass(const std::shared_ptr<metal::Device>& device, const TextureRef& texture,
                            float sigma) {
  if (!device || !texture) return nullptr;
  auto queue = device->newCommandQueue();
  if (!queue) return nullptr;
  auto buffer = queue->commandBuffer();
  if (!buffer) return nullptr;
  const mps::MPSImageGaussianBlur blur(device, sigma);
  auto output = newOutputTexture(*device, *texture, nullptr);
  if (!output) return nullptr;
  blur.encodeToCommandBuffer(buffer, texture, output);
  buffer->commit();
  buffer->waitUntilCompleted();
  return output;
}

}  // namespace

TextureRef My_Keying_Vision::processMask(const TextureRef& source, const TextureRef& mask,
                                         const FxMyParaameter& record) {
  if (!source || !mask) return nullptr;
  TextureRef current = mask;
  // Strict tests: 0, negative values and NaN skip the optional steps.
  if (record.mb_Flashing_Blur > 0.0) {
    current = gaussianBlurPass(device, current, static_cast<float>(record.mb_Flashing_Blur));
    if (!current) return nullptr;
  }
  if (record.mb_Thin > 0.0) {
    current = runAlphaKernel(current, &My_Keying_Vision::thinKernel_pipeline,
                             static_cast<float>(record.mb_Thin));
    if (!current) return nullptr;
  }
  if (record.mb_Thicken > 0.0) {
    current = runAlphaKernel(current, &My_Keying_Vision::thickenKernel_pipeline,
                             static_cast<float>(record.mb_Thicken));
    if (!current) return nullptr;
  }
  const std::int64_t erosion = record.mb_Erosion;
  for (bool pass : {false, true}) {
    current = erode(current, pass, erosion);
    if (!current) return nullptr;
  }
  const std::int64_t dilation = record.mb_Dilation;
  for (bool pass : {false, true}) {
    current = dilate(current, pass, dilation);
    if (!current) return nullptr;
  }
  current = gaussianBlurPass(device, current, static_cast<float>(record.mb_Mask_Blur));
  if (!current) return nullptr;
  if (record.mb_show_Mask) return current;
  return compositeWithMask(source, current);
}

TextureRef My_Keying_Vision::erode(const TextureRef& texture, bool pass, std::int64_t radius) {
  return runMorphologyKernel(texture, pass, radius, &My_Keying_Vision::erosion_pipeline);
}

TextureRef My_Keying_Vision::dilate(const TextureRef& texture, bool pass, std::int64_t radius) {
  return runMorphologyKernel(texture, pass, radius, &My_Keying_Vision::dilation_pipeline);
}

TextureRef My_Keying_Vision::runMorphologyKernel(const TextureRef& input, bool pass,
                                                 std::int64_t radius,
                                                 PipelineRef My_Keying_Vision::*pipeline) {
  const PipelineRef& state = this->*pipeline;
  if (!usable(state, device) || !input) return nullptr;
  auto output = newPassOutput(*device, *input);
  if (!output) return nullptr;
  const std::uint8_t flag = pass ? 1 : 0;
  const bool ran = runComputePass(*device, state, *input, [&](metal::ComputeCommandEncoder& e) {
    e.setTexture(output, 0);
    e.setTexture(input, 1);
    e.setBytes(&radius, sizeof radius, 0);
    e.setBytes(&flag, sizeof flag, 1);
  });
  return ran ? output : nullptr;
}

TextureRef My_Keying_Vision::runAlphaKernel(const TextureRef& texture,
                                            PipelineRef My_Keying_Vision::*pipeline, float amount) {
  const PipelineRef& state = this->*pipeline;
  if (!usable(state, device) || !texture) return nullptr;
  const bool ran = runComputePass(*device, state, *texture, [&](metal::ComputeCommandEncoder& e) {
    e.setTexture(texture, 0);
    e.setTexture(texture, 1);
    e.setBytes(&amount, sizeof amount, 0);
  });
  return ran ? texture : nullptr;
}

TextureRef My_Keying_Vision::compositeWithMask(const TextureRef& source, const TextureRef& mask) {
  if (!usable(add_ChromaKeyFragment_pipeline, device) || !source) return nullptr;
  auto output = newPassOutput(*device, *source);
  if (!output) return nullptr;
  const bool ran = runComputePass(*device, add_ChromaKeyFragment_pipeline, *source,
                                  [&](metal::ComputeCommandEncoder& e) {
                                    e.setTexture(output, 0);
                                    e.setTexture(source, 1);
                                    e.setTexture(mask, 2);
                                  });
  return ran ? output : nullptr;
}
