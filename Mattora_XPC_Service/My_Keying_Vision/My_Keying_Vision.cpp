#include "My_Keying_Vision/My_Keying_Vision.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "coreimage/CIFilter.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "foundation/ProcessInfo.h"
#include "metal/Device.h"
#include "metal/Library.h"
#include "metal/PipelineState.h"
#include "metal/Texture.h"

namespace {

// One diagnostic line on standard output, written in one call so that lines of concurrent
// renders never interleave.
void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// An address inside this library: finds the bundle that holds the engine's code.
void bundleAnchor() {}

bool atLeastSystem12() { return foundation::isOperatingSystemAtLeastVersion({12, 0, 0}); }

// Texts printed for the pixel-buffer statuses that have one.
const char* statusText(corevideo::CVReturn status) {
  switch (status) {
    case corevideo::kCVReturnPixelBufferNotMetalCompatible:
      return "status == kCVReturnPixelBufferNotMetalCompatible";
    case corevideo::kCVReturnPixelBufferNotOpenGLCompatible:
      return "status == kCVReturnPixelBufferNotOpenGLCompatible";
    case corevideo::kCVReturnInvalidSize:
      return "status == kCVReturnInvalidSize";
    case corevideo::kCVReturnInvalidPixelFormat:
      return "status == kCVReturnInvalidPixelFormat";
    default:
      return nullptr;
  }
}

// A side of an extent as a pixel count, truncated toward zero; none when it is not a finite
// number within the range of a 64-bit integer.
std::optional<std::int64_t> truncatedSide(double side) {
  constexpr double kLimit = 9223372036854775807.0;  // rounds up to 2^63
  if (!std::isfinite(side) || side >= kLimit || side < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(side));
}

// Performs `request` on the frame (orientation up) and stretches the pixel buffer of its first
// observation, which must be an `Observation`, to the frame. A failed perform leaves the
// request without results, which gives none; its error goes to `error`.
template <class Observation>
std::optional<coreimage::CIImage> maskOfFirstObservation(
    vision::VNSequenceRequestHandler& handler, const std::shared_ptr<vision::VNRequest>& request,
    const corevideo::CVPixelBufferRef& frame, foundation::Error* error = nullptr) {
  (void)handler.performRequests({request}, frame, 1, error);
  const auto& results = request->results();
  if (results.empty()) return std::nullopt;
  auto observation = std::dynamic_pointer_cast<Observation>(results.front());
  if (!observation || !observation->pixelBuffer) return std::nullopt;
  return scaleMaskToImage(frame, observation->pixelBuffer);
}

}  // namespace

// Mask textures come back here when their last user lets them go (on whatever thread that
// is), so that the next tile of the same size and format is drawn into memory that is already
// mapped instead of into fresh pages the system must clear and fault in. Holds at most
// kIdleTextures idle textures; safe from any thread.
class My_Keying_Vision::MaskTexturePool
    : public std::enable_shared_from_this<My_Keying_Vision::MaskTexturePool> {
 public:
  // An idle texture of `device` matching `descriptor`, or a new one; null when none can be
  // made. The caller owns it; it returns to the pool when the last reference goes.
  TextureRef take(metal::Device& device, const metal::TextureDescriptor& descriptor) {
    TextureRef texture;
    {
      std::lock_guard lock(mutex_);
      auto match = std::find_if(idle_.begin(), idle_.end(), [&](const TextureRef& t) {
        return t->device().get() == &device && t->pixelFormat() == descriptor.pixelFormat &&
               t->width() == descriptor.width && t->height() == descriptor.height &&
               t->usage() == descriptor.usage && t->storageMode() == descriptor.storageMode &&
               t->mipmapLevelCount() == descriptor.mipmapLevelCount;
      });
      if (match != idle_.end()) {
        texture = std::move(*match);
        idle_.erase(match);
      }
    }
    if (!texture) texture = device.newTextureWithDescriptor(descriptor);
    if (!texture) return nullptr;
    metal::Texture* raw = texture.get();
    return TextureRef(
        raw, [pool = weak_from_this(), texture = std::move(texture)](metal::Texture*) mutable {
          if (auto owner = pool.lock()) owner->giveBack(std::move(texture));
        });
  }

  // Lets the idle textures go; textures in use come back as before.
  void releaseIdle() {
    std::vector<TextureRef> released;  // freed outside the lock
    std::lock_guard lock(mutex_);
    released.swap(idle_);
  }

 private:
  static constexpr std::size_t kIdleTextures = 2;

  void giveBack(TextureRef texture) {
    std::lock_guard lock(mutex_);
    if (idle_.size() == kIdleTextures) idle_.erase(idle_.begin());  // the oldest goes
    idle_.push_back(std::move(texture));
  }

  std::mutex mutex_;  // guards idle_; taken alone
  std::vector<TextureRef> idle_;
};

My_Keying_Vision::My_Keying_Vision()
    : requestHandler(std::make_unique<vision::VNSequenceRequestHandler>()),
      maskTextures_(std::make_shared<MaskTexturePool>()) {
  device = metal::MTLCreateSystemDefaultDevice();
  context = coreimage::CIContext::contextWithMTLDevice(device);

  foundation::Error error;
  const auto bundle =
      foundation::Bundle::bundleForAddress(reinterpret_cast<const void*>(&bundleAnchor));
  if (device && bundle) library = device->newDefaultLibraryWithBundle(*bundle, &error);
  if (!library) {
    printLine("创建失败library");
  } else {
    // A kernel the library lacks, or a pipeline that cannot be made, stays absent; the passes
    // that need it give no result.
    auto pipeline = [&](const char* name) -> PipelineRef {
      auto function = library->newFunctionWithName(name);
      if (!function) return nullptr;
      foundation::Error pipelineError;
      return device->newComputePipelineStateWithFunction(function, &pipelineError);
    };
    add_ChromaKeyFragment_pipeline = pipeline("add_ChromaKeyFragment");
    dilation_pipeline = pipeline("dilationKernel");
    erosion_pipeline = pipeline("erosionKernel");
    thinKernel_pipeline = pipeline("thinKernel");
    thickenKernel_pipeline = pipeline("thickenKernel");
  }
  // Called here by name: a subclass's override is not yet in place during construction, which
  // keeps this step the engine's own.
  My_Keying_Vision::setupVisionRequests();
}

My_Keying_Vision::~My_Keying_Vision() = default;

void My_Keying_Vision::releaseSpareMaskTextures() { maskTextures_->releaseIdle(); }

void My_Keying_Vision::setupVisionRequests() {
  if (!atLeastSystem12()) return;
  auto request = std::make_shared<vision::VNGeneratePersonSegmentationRequest>();
  request->qualityLevel = vision::VNGeneratePersonSegmentationRequestQualityLevel::Accurate;
  request->outputPixelFormat = corevideo::kCVPixelFormatType_OneComponent8;
  segmentationRequest = std::move(request);
}

corevideo::CVPixelBufferRef My_Keying_Vision::pixelBufferFromImage(
    const coreimage::CIImage& image) {
  const coreimage::CGRect extent = image.extent();
  const auto w = truncatedSide(extent.size.width);
  const auto h = truncatedSide(extent.size.height);
  if (!w || !h || !context) return nullptr;

  const foundation::Dictionary attributes = {
      {corevideo::kCVPixelBufferCGImageCompatibilityKey, false},
      {corevideo::kCVPixelBufferCGBitmapContextCompatibilityKey, false},
      {corevideo::kCVPixelBufferWidthKey, *w},
      {corevideo::kCVPixelBufferHeightKey, *h},
  };
  // A negative side cannot come from an extent; it is passed on as zero, which the platform
  // refuses without a printed status.
  corevideo::CVPixelBufferRef buffer;
  const corevideo::CVReturn status =
      corevideo::CVPixelBufferCreate(nullptr, std::size_t(std::max<std::int64_t>(*w, 0)),
                                     std::size_t(std::max<std::int64_t>(*h, 0)),
                                     corevideo::kCVPixelFormatType_32BGRA, &attributes, &buffer);
  if (status != corevideo::kCVReturnSuccess) {
    if (const char* text = statusText(status)) printLine(text);
    return nullptr;
  }
  context->render(image, buffer);
  return buffer;
}

std::optional<coreimage::CIImage> scaleMaskToImage(const corevideo::CVPixelBufferRef& source,
                                                   const corevideo::CVPixelBufferRef& mask) {
  auto s = coreimage::CIImage::initWithCVPixelBuffer(source);
  auto m = coreimage::CIImage::initWithCVPixelBuffer(mask);
  if (!s || !m) return std::nullopt;
  const coreimage::CGRect sourceExtent = s->imageByApplyingOrientation(1).extent();
  const coreimage::CGRect maskExtent = m->extent();
  const double sx = sourceExtent.size.width / maskExtent.size.width;
  const double sy = sourceExtent.size.height / maskExtent.size.height;
  return m->imageByApplyingTransform(coreimage::CGAffineTransformMakeScale(sx, sy));
}

std::optional<coreimage::CIImage> My_Keying_Vision::personSegmentationMask(
    const corevideo::CVPixelBufferRef& frame) {
  if (!atLeastSystem12() || !segmentationRequest) return std::nullopt;
  foundation::Error error;
  auto mask = maskOfFirstObservation<vision::VNPixelBufferObservation>(
      *requestHandler, segmentationRequest, frame, &error);
  // A broken install (model missing, truncated or corrupt) leaves every person frame unkeyed;
  // say why once, in the service's log. The handler does not try that model again.
  if (!mask && !personModelFailureLogged_ && error.domain == vision::VNErrorDomain &&
      error.code == vision::VNErrorInternalError) {
    foundation::NSLog(error.localizedDescription);
    personModelFailureLogged_ = true;
  }
  return mask;
}

std::optional<coreimage::CIImage> My_Keying_Vision::saliencyMask(
    const corevideo::CVPixelBufferRef& frame) {
  return maskOfFirstObservation<vision::VNSaliencyImageObservation>(
      *requestHandler, std::make_shared<vision::VNGenerateObjectnessBasedSaliencyImageRequest>(),
      frame);
}

My_Keying_Vision::TextureRef My_Keying_Vision::segmentTexture(const TextureRef& source,
                                                              std::int32_t recognitionType) {
  auto image = coreimage::CIImage::initWithMTLTexture(source);
  if (!image) return nullptr;
  // Context and pipelines belong to the system default device; a tile on another GPU is left
  // unkeyed rather than mixing devices in one pass.
  if (!device || !context || !context->device() ||
      device->registryID() != context->device()->registryID())
    return nullptr;
  auto mask = segmentImage(*image, recognitionType);
  if (!mask) return nullptr;

  auto descriptor = metal::TextureDescriptor::texture2DDescriptor(
      source->pixelFormat(), source->width(), source->height(), false);
  descriptor.usage = metal::TextureUsage::ShaderRead | metal::TextureUsage::ShaderWrite;
  descriptor.storageMode = source->storageMode();
  // A reused texture holds an earlier mask: it may take only a mask whose render writes every
  // one of its pixels (by the render's own rounding of the extent); any other mask gets a new
  // texture, so that the pixels the render leaves out read as zero.
  const bool covered =
      coreimage::rendersEveryTexturePixel(mask->extent(), source->width(), source->height());
  auto texture = covered ? maskTextures_->take(*device, descriptor)
                         : device->newTextureWithDescriptor(descriptor);
  if (!texture) {
    printLine("错误");
    return nullptr;
  }
  context->render(*mask, texture, nullptr, mask->extent(),
                  coreimage::CGColorSpaceCreateDeviceRGB());
  return texture;
}

std::optional<coreimage::CIImage> My_Keying_Vision::segmentImage(const coreimage::CIImage& image,
                                                                 std::int32_t recognitionType) {
  constexpr double kModelWidth = 1920, kModelHeight = 1080;
  if (recognitionType == 0) {
    auto boxed = letterbox(image, std::nullopt, kModelWidth, kModelHeight);
    if (!boxed) return std::nullopt;
    auto buffer = pixelBufferFromImage(*boxed);
    if (!buffer) return std::nullopt;
    auto matte = predictMatte(buffer);
    if (!matte) return std::nullopt;
    const coreimage::CGRect extent = image.extent();
    return letterbox(*matte, std::pair{extent.size.width, extent.size.height}, kModelWidth,
                     kModelHeight);
  }
  auto buffer = pixelBufferFromImage(image);
  if (!buffer) return std::nullopt;
  if (recognitionType == 2) return saliencyMask(buffer);
  return personSegmentationMask(buffer);
}

std::optional<coreimage::CIImage> letterbox(const coreimage::CIImage& image,
                                            std::optional<std::pair<double, double>> frameSize,
                                            double targetWidth, double targetHeight) {
  const coreimage::CGRect extent = image.extent();
  const double w = frameSize ? frameSize->first : extent.size.width;
  const double h = frameSize ? frameSize->second : extent.size.height;
  const double s = std::min(targetWidth / w, targetHeight / h);

  if (!frameSize) {
    if (!std::isfinite(s)) return std::nullopt;
    const coreimage::CIImage scaled =
        image.imageByApplyingTransform(coreimage::CGAffineTransformMakeScale(s, s));
    const auto cw = truncatedSide(targetWidth), ch = truncatedSide(targetHeight);
    if (!cw || !ch) return std::nullopt;
    const coreimage::CIImage canvas = coreimage::CIImage::blackImage().imageByCroppingToRect(
        coreimage::CGRectMake(0, 0, double(*cw), double(*ch)));
    auto filter = coreimage::CIFilter::filterWithName("CISourceAtopCompositing");
    if (!filter) return scaled;
    filter->setValue(scaled, coreimage::kCIInputImageKey);
    filter->setValue(canvas, coreimage::kCIInputBackgroundImageKey);
    if (auto output = filter->outputImage()) return output;
    return scaled;
  }

  const auto cw = truncatedSide(w * s), ch = truncatedSide(h * s);
  if (!cw || !ch || !std::isfinite(1.0 / s)) return std::nullopt;
  return image.imageByCroppingToRect(coreimage::CGRectMake(0, 0, double(*cw), double(*ch)))
      .imageByApplyingTransform(coreimage::CGAffineTransformMakeScale(1.0 / s, 1.0 / s));
}
