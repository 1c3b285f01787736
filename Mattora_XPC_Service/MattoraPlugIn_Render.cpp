#include "MattoraPlugIn.h"

#include <mutex>
#include <string>

#include "FxMyParaameter.h"
#include "MetalDeviceCache.h"
#include "My_Keying_Vision/My_Keying_Vision.h"
#include "ShaderTypes.h"
#include "foundation/Numbers.h"
#include "foundation/ProcessInfo.h"
#include "foundation/Progress.h"
#include "foundation/StandardOutput.h"
#include "metal/CommandEncoder.h"
#include "metal/CommandQueue.h"
#include "metal/Texture.h"

namespace {

// What a render holds between the loan of its command queue and the end of the call. On every
// way out, finish() undoes it in this order: end an open encoder, commit the command buffer
// (even an empty one, so later buffers of the queue are not held behind it) and wait for it,
// then hand the queue back, exactly once.
class TileResources {
 public:
  explicit TileResources(MetalDeviceCache& cache) : cache_(cache) {}
  ~TileResources() { finish(); }
  TileResources(const TileResources&) = delete;
  TileResources& operator=(const TileResources&) = delete;

  std::shared_ptr<metal::CommandQueue> queue;
  std::shared_ptr<metal::CommandBuffer> commandBuffer;
  std::shared_ptr<metal::RenderCommandEncoder> openEncoder;

  void finish() {
    if (openEncoder) {
      openEncoder->endEncoding();
      openEncoder.reset();
    }
    if (commandBuffer) {
      commandBuffer->commit();
      commandBuffer->waitUntilCompleted();
      commandBuffer.reset();
    }
    if (queue) {
      cache_.handBackCommandQueue(queue);
      queue.reset();
    }
  }

 private:
  MetalDeviceCache& cache_;
};

foundation::Error renderError(std::string description) {
  return {std::string(MattoraPlugIn::kErrorDomain), MattoraPlugIn::kErrorRenderFailed,
          std::move(description)};
}

// w = right - left and h = top - bottom in signed 32-bit arithmetic; none when a difference
// does not fit 32 bits or is negative.
std::optional<std::pair<std::int32_t, std::int32_t>> tileSize(const fxplug::FxRect& bounds) {
  std::int32_t w = 0, h = 0;
  if (__builtin_sub_overflow(bounds.right, bounds.left, &w) ||
      __builtin_sub_overflow(bounds.top, bounds.bottom, &h) || w < 0 || h < 0)
    return std::nullopt;
  return std::pair{w, h};
}

}  // namespace

metal::MTLClearColor MattoraPlugIn::renderClearColor() {
  return metal::MTLClearColorMake(1.0, 0.5, 0.0, 1.0);
}

bool MattoraPlugIn::renderDestinationImage(const fxplug::FxImageTile& destinationImage,
                                           const std::vector<fxplug::FxImageTile>& sourceImages,
                                           const fxplug::PluginStateData& pluginState,
                                           fxplug::CMTime, foundation::Error* error) {
  auto result = renderDestinationTile(destinationImage, sourceImages, pluginState);
  if (result) return true;
  foundation::storeError(error, std::move(result.error()));
  return false;
}

void MattoraPlugIn::serviceDidBecomeIdle() { myK_Obj->releaseSpareMaskTextures(); }

foundation::Result<void> MattoraPlugIn::renderDestinationTile(
    const fxplug::FxImageTile& destinationImage,
    const std::vector<fxplug::FxImageTile>& sourceImages,
    const fxplug::PluginStateData& pluginState) {
  const std::optional<FxMyParaameter> record = decodePluginState(pluginState);
  foundation::printLine(record ? "Optional(" +
                                     foundation::shortestDescription(record->mb_Mask_Blur) + ")"
                               : std::string("nil"));

  MetalDeviceCache& cache = MetalDeviceCache::sharedDeviceCache();
  // The destination, not the source, decides the pixel format of the draw.
  const metal::PixelFormat format = tilePixelFormat(destinationImage);
  if (sourceImages.empty()) return renderError("The render needs a source image.");
  const fxplug::FxImageTile& source = sourceImages.front();

  TileResources held(cache);
  held.queue = cache.lookupCommandQueue(source.deviceRegistryID, format);
  if (!held.queue) {
    // An item that cannot be made is a broken install, not a busy GPU: say why.
    if (auto why = cache.itemFailure(source.deviceRegistryID, format))
      return renderError("Unable to create device cache for the tile's GPU: " + *why);
    return renderError("No command queue is free for the tile's GPU.");
  }
  held.commandBuffer = held.queue->commandBuffer();
  if (!held.commandBuffer) return renderError("The tile's command buffer could not be made.");
  held.commandBuffer->setLabel("Mattora Command Buffer");
  held.commandBuffer->enqueue();

  auto sourceTexture = source.metalTextureForDevice(cache.lookupDevice(source.deviceRegistryID));
  auto destinationTexture =
      destinationImage.metalTextureForDevice(cache.lookupDevice(destinationImage.deviceRegistryID));
  if (!sourceTexture || !destinationTexture)
    return renderError("The tile's source or destination texture could not be made.");

  const double t0 = foundation::CFAbsoluteTimeGetCurrent();
  std::shared_ptr<metal::Texture> textureToDraw = sourceTexture;
  auto device = cache.lookupDevice(source.deviceRegistryID);
  if (device && record) {
    // Only the engine's own work runs under its lock: no cache call, no wait for the draw.
    std::unique_lock engineGuard(myK_Obj->engineLock, std::defer_lock);
    {
      // Another tile's work holds the engine: this one's standstill meanwhile is not its own.
      const foundation::Progress::Unmeasured waiting;
      engineGuard.lock();
    }
    myK_Obj->device = device;
    if (auto mask = myK_Obj->segmentTexture(sourceTexture, record->sb_type)) {
      if (auto result = myK_Obj->processMask(sourceTexture, mask, *record)) textureToDraw = result;
    }
  }
  const double t1 = foundation::CFAbsoluteTimeGetCurrent();
  foundation::printLine("\"代码执行时长：%f 毫秒 参数%d\" " +
                        foundation::shortestDescription((t1 - t0) * 1000.0));

  metal::RenderPassDescriptor pass;
  pass.colorAttachments[0].texture = destinationTexture;
  pass.colorAttachments[0].clearColor = renderClearColor();
  pass.colorAttachments[0].loadAction = metal::LoadAction::Clear;
  held.openEncoder = held.commandBuffer->renderCommandEncoderWithDescriptor(pass);
  if (!held.openEncoder) return renderError("The tile's render encoder could not be made.");

  const auto size = tileSize(destinationImage.tilePixelBounds);
  if (!size) return renderError("The tile's size is negative or too large.");
  const auto [w, h] = *size;
  const float halfW = static_cast<float>(w) * 0.5f;
  const float halfH = static_cast<float>(h) * 0.5f;
  const Vertex2D quad[4] = {
      {{halfW, -halfH}, {1.f, 1.f}},
      {{-halfW, -halfH}, {0.f, 1.f}},
      {{halfW, halfH}, {1.f, 0.f}},
      {{-halfW, halfH}, {0.f, 0.f}},
  };
  held.openEncoder->setViewport(
      {0.0, 0.0, static_cast<double>(w), static_cast<double>(h), -1.0, 1.0});

  auto pipeline = cache.lookupPipelineState(source.deviceRegistryID, format);
  if (!pipeline) return renderError("The final draw's pipeline is not available.");
  const std::uint32_t viewportSize[2] = {static_cast<std::uint32_t>(w),
                                         static_cast<std::uint32_t>(h)};
  const float brightness = 1.0f;
  auto& encoder = *held.openEncoder;
  encoder.setRenderPipelineState(pipeline);
  encoder.setVertexBytes(quad, sizeof quad, VertexInputIndexVertices);
  encoder.setVertexBytes(viewportSize, sizeof viewportSize, VertexInputIndexViewportSize);
  encoder.setFragmentTexture(textureToDraw, FragmentTextureIndexSource);
  encoder.setFragmentBytes(&brightness, sizeof brightness, FragmentBufferIndexBrightness);
  encoder.drawPrimitives(metal::PrimitiveType::TriangleStrip, 0, 4);
  encoder.endEncoding();
  held.openEncoder.reset();

  // Commit, wait and hand the queue back: the same steps as on a failure, now with the draw.
  held.finish();
  return {};
}
