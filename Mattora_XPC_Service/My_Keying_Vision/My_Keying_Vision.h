#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "coreimage/CIContext.h"
#include "coreimage/CIImage.h"
#include "corevideo/CVPixelBuffer.h"
#include "vision/VNRequest.h"
#include "vision/VNSequenceRequestHandler.h"

namespace metal {
class Device;
class Texture;
struct TextureDescriptor;
class Library;
class ComputePipelineState;
}  // namespace metal

namespace coreml {
class MLMultiArray;
}

class my_model_1920x1080_V1;
struct FxMyParaameter;

// The keying engine of one plug-in instance: turns a source texture into a matte (matting
// model, person segmentation or saliency), refines it and composites it.
//
// Owns every GPU, Core Image, Vision and model resource it holds. The per-frame state
// (`device`, the Vision handler and requests, the lazy model, r1i–r4i) is used by one thread
// at a time: the render takes `engineLock` before it writes `device` and keeps it until its
// last call into the engine for that tile. The operations take no lock of their own.
//
// Devices: `context`, `library` and the pipelines belong to the system default device;
// `device` is the tile's GPU. Frame work that meets a `device` other than the one the
// pipelines were made for gives no result (no mask, no refinement), so the tile is drawn
// unchanged: objects used together in one GPU pass always share one device.
class My_Keying_Vision {
 public:
  My_Keying_Vision();
  virtual ~My_Keying_Vision();
  My_Keying_Vision(const My_Keying_Vision&) = delete;
  My_Keying_Vision& operator=(const My_Keying_Vision&) = delete;

  using TextureRef = std::shared_ptr<metal::Texture>;
  using PipelineRef = std::shared_ptr<metal::ComputePipelineState>;

  // Fields, in declaration order. Absent optional objects are null.
  // Performs every Vision request of every frame of this engine.
  const std::unique_ptr<vision::VNSequenceRequestHandler> requestHandler;
  // Person segmentation (quality accurate, output L008); null before system version 12.0.
  std::shared_ptr<vision::VNGeneratePersonSegmentationRequest> segmentationRequest;
  // Renders images into pixel buffers and textures; on the system default device.
  std::shared_ptr<coreimage::CIContext> context;
  // The device on which the engine makes textures and queues; the render sets it to the
  // source tile's GPU before each tile. Null only on a system without a default device.
  std::shared_ptr<metal::Device> device;
  // The service bundle's default shader library; null when it cannot be loaded.
  std::shared_ptr<metal::Library> library;
  PipelineRef add_ChromaKeyFragment_pipeline;
  PipelineRef dilation_pipeline;
  PipelineRef erosion_pipeline;
  PipelineRef thinKernel_pipeline;
  PipelineRef thickenKernel_pipeline;

 private:
  // Lazy matting model: not yet loaded, loaded (model set) or failed to load.
  enum class ModelState { NotYetLoaded, Loaded, FailedToLoad };
  ModelState segmentationModelState_ = ModelState::NotYetLoaded;
  std::shared_ptr<my_model_1920x1080_V1> segmentationModel_;
  // Whether this engine has logged that the person-segmentation model could not be loaded.
  bool personModelFailureLogged_ = false;
  // Mask textures that callers of segmentTexture have let go, kept for the next tiles.
  class MaskTexturePool;
  std::shared_ptr<MaskTexturePool> maskTextures_;

 public:
  // Recurrent state of the matting model; null until the first successful prediction.
  std::shared_ptr<coreml::MLMultiArray> r1i;
  std::shared_ptr<coreml::MLMultiArray> r2i;
  std::shared_ptr<coreml::MLMultiArray> r3i;
  std::shared_ptr<coreml::MLMultiArray> r4i;
  // Serialises the per-frame use of the engine; taken by the render only (never by the
  // engine's own operations). Taken after the device cache's locks are released.
  std::mutex engineLock;

  // Operations, in slot order.

  // A new 32-bit BGRA pixel buffer of the image's extent size (truncated) with the image
  // rendered into it; null on failure (statuses -6684, -6683, -6681, -6680 print a line).
  virtual corevideo::CVPixelBufferRef pixelBufferFromImage(const coreimage::CIImage& image);
  // Refines `mask` by the record's values and gives the mask or the source keyed by it; new
  // texture owned by the caller, or null. May change `mask` in place (thin, thicken).
  virtual TextureRef processMask(const TextureRef& source, const TextureRef& mask,
                                 const FxMyParaameter& record);
  // A new mask texture of the source's pixel format, size and storage mode, or null.
  virtual TextureRef segmentTexture(const TextureRef& source, std::int32_t recognitionType);
  // The mask of the image in the image's coordinates by recognition type (0 model, 2
  // saliency, any other person segmentation), or none.
  virtual std::optional<coreimage::CIImage> segmentImage(const coreimage::CIImage& image,
                                                         std::int32_t recognitionType);
  // The matting model, loaded on first use; null when it failed to load (never retried).
  virtual my_model_1920x1080_V1* segmentationModel();
  // The matte of a 1920x1080 BGRA buffer; updates r1i–r4i only on full success.
  virtual std::optional<coreimage::CIImage> predictMatte(const corevideo::CVPixelBufferRef& buffer);
  // One pass of dilation / erosion (`pass` false: first, true: second); new texture or null.
  virtual TextureRef dilate(const TextureRef& texture, bool pass, std::int64_t radius);
  virtual TextureRef erode(const TextureRef& texture, bool pass, std::int64_t radius);
  // The source keyed by the mask; new texture of the source's format and size, or null.
  virtual TextureRef compositeWithMask(const TextureRef& source, const TextureRef& mask);
  // Makes the stored person-segmentation request (system 12.0 and later); construction only.
  virtual void setupVisionRequests();
  // The person mask of the frame stretched to its size, or none (before 12.0, no result).
  virtual std::optional<coreimage::CIImage> personSegmentationMask(
      const corevideo::CVPixelBufferRef& frame);
  // The objectness saliency heat map of the frame stretched to its size, or none.
  virtual std::optional<coreimage::CIImage> saliencyMask(const corevideo::CVPixelBufferRef& frame);

  // Helpers of the refinement passes (not virtual).
  // Runs erosion or dilation `pipeline` from `input` into a new texture; null on failure.
  TextureRef runMorphologyKernel(const TextureRef& input, bool pass, std::int64_t radius,
                                 PipelineRef My_Keying_Vision::*pipeline);
  // Runs thin or thicken `pipeline` on `texture` in place; gives it back, or null.
  TextureRef runAlphaKernel(const TextureRef& texture, PipelineRef My_Keying_Vision::*pipeline,
                            float amount);

  // Frees the mask textures kept for the next tiles (up to two frame-sized textures), for a
  // service that has gone idle; the next tile makes its mask anew. Any thread, also while a
  // tile is drawn.
  void releaseSpareMaskTextures();
};

// The mask stretched to the source's size (scale about the origin, x and y apart); none when
// either buffer is absent or unreadable.
std::optional<coreimage::CIImage> scaleMaskToImage(const corevideo::CVPixelBufferRef& source,
                                                   const corevideo::CVPixelBufferRef& mask);

// Without `frameSize`: the image scaled by s = min(tw/W, th/H) with its corner at the origin of
// a black tw x th canvas. With it: the canvas-space matte's corner region cropped and scaled
// back to that frame size. None when a size is not a finite number.
std::optional<coreimage::CIImage> letterbox(const coreimage::CIImage& image,
                                            std::optional<std::pair<double, double>> frameSize,
                                            double targetWidth, double targetHeight);
