/*
 * Runs image requests on one frame: person segmentation through an ONNX segmentation model, and
 * objectness saliency through the minimum barrier transform. `performRequests` clears every
 * request's results, checks the frame and orientation, then hands each request to `Impl` by its
 * dynamic type, stopping at the first failure. `Impl` keeps one slot per model variant, so a
 * handler tries each model's load at most once and repeats a failed load's error without retrying.
 * At Accurate quality the frame is read once at a refinement size; a reduced copy feeds the model
 * and the grey frame guides the mask's upsampling.
 */
#include "vision/VNSequenceRequestHandler.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "PersonSegmenter.h"
#include "Saliency.h"
#include "foundation/ProcessInfo.h"

namespace vision {

namespace {

constexpr const char* kErrorDomain = VNErrorDomain;
constexpr std::int64_t kErrorInvalidImage = 13;
constexpr std::int64_t kErrorUnsupportedRequest = 6;
constexpr std::int64_t kErrorInvalidFormat = 14;
constexpr std::int64_t kErrorModelUnavailable = VNErrorInternalError;
// Long side of the edge-aware refinement of an accurate person mask.
constexpr int kRefinedLongSide = 512;

// The one-component formats a mask can be written in; any other format fails the request before a
// model is looked up or loaded.
bool supportedMaskFormat(corevideo::OSType format) {
  return format == corevideo::kCVPixelFormatType_OneComponent8 ||
         format == corevideo::kCVPixelFormatType_OneComponent16Half ||
         format == corevideo::kCVPixelFormatType_OneComponent32Float;
}

// Luma from the weights 0.299, 0.587 and 0.114; it has the size of the planes it is given, which
// sets the size of the guided upsampling's output.
detail::Plane grey(const std::vector<detail::Plane>& rgb) {
  detail::Plane g(rgb[0].width, rgb[0].height);
  for (std::size_t i = 0; i < g.values.size(); ++i)
    g.values[i] = 0.299f * rgb[0].values[i] + 0.587f * rgb[1].values[i] + 0.114f * rgb[2].values[i];
  return g;
}

}  // namespace

bool VNGeneratePersonSegmentationRequest::isAvailable() {
  return foundation::isOperatingSystemAtLeastVersion({12, 0, 0});
}

struct VNSequenceRequestHandler::Impl {
  // A model in use by this handler: loaded on first use (the session is shared with other
  // handlers), or the reason it could not be, which later requests give again without another
  // attempt.
  struct ModelSlot {
    std::shared_ptr<detail::PersonSegmenter> segmenter;
    std::optional<foundation::Error> failure;
  };
  ModelSlot general, landscape;

  // Fast quality selects the landscape model and every other level the general one. An empty slot
  // is filled once; from then on a stored failure is copied into `error` on every call and a null
  // segmenter is returned.
  std::shared_ptr<detail::PersonSegmenter> segmenter(bool fast, foundation::Error* error) {
    ModelSlot& slot = fast ? landscape : general;
    if (!slot.segmenter && !slot.failure) {
      const char* name = fast ? "selfie_segmentation_landscape" : "selfie_segmentation";
      foundation::Error failure;
      if (const auto path = detail::PersonSegmenter::locateModel(name))
        slot.segmenter = detail::PersonSegmenter::shared(*path, &failure);
      else
        failure = {kErrorDomain, kErrorModelUnavailable,
                   std::string("Unable to load the person segmentation model ") + name +
                       ".onnx: it is neither among the bundle's resources nor in the model "
                       "cache."};
      // A failure is stored only when no segmenter came back, whether the model was not found or
      // `shared` could not load it.
      if (!slot.segmenter) slot.failure = std::move(failure);
    }
    if (slot.failure) foundation::storeError(error, *slot.failure);
    return slot.segmenter;
  }

  bool segmentPerson(VNGeneratePersonSegmentationRequest& request,
                     const corevideo::CVPixelBufferRef& frame, unsigned orientation,
                     foundation::Error* error) {
    if (!VNGeneratePersonSegmentationRequest::isAvailable()) {
      foundation::storeError(error, {kErrorDomain, kErrorUnsupportedRequest,
                                     "VNGeneratePersonSegmentationRequest needs system 12.0."});
      return false;
    }
    if (!supportedMaskFormat(request.outputPixelFormat)) {
      foundation::storeError(
          error, {kErrorDomain, kErrorInvalidFormat, "Unsupported output pixel format."});
      return false;
    }
    using Quality = VNGeneratePersonSegmentationRequestQualityLevel;
    auto model = segmenter(request.qualityLevel == Quality::Fast, error);
    if (!model) return false;
    // Accurate: one read of the frame at the refinement size serves as the guide and, reduced,
    // as the model's input. Otherwise the frame is read at the model's size directly.
    const bool refine = request.qualityLevel == Quality::Accurate;
    int w = 0, h = 0;
    detail::orientedSize(*frame, orientation, &w, &h);
    // For example, an oriented 1920x1080 frame gives a scale of 512/1920, so a 512x288 read; a
    // 400x300 frame keeps a scale of 1 and is never enlarged.
    const double scale = std::min(1.0, double(kRefinedLongSide) / std::max(w, h));
    // Without refinement the frame is read straight at the model's input size, which `run`
    // requires.
    const int gw = refine ? std::max(1, int(std::lround(w * scale))) : model->inputWidth();
    const int gh = refine ? std::max(1, int(std::lround(h * scale))) : model->inputHeight();
    auto rgb = detail::sampleFrameRGB(frame, orientation, gw, gh);
    if (!rgb) {
      foundation::storeError(error, {kErrorDomain, kErrorInvalidImage, "Unreadable frame."});
      return false;
    }
    std::vector<detail::Plane> reduced;
    if (refine)
      for (const auto& plane : *rgb)
        reduced.push_back(detail::resize(plane, model->inputWidth(), model->inputHeight()));
    auto mask = model->run(refine ? reduced : *rgb, error);
    if (!mask) return false;
    // The upsampled mask takes the guide's size, so an Accurate mask comes out at the refinement
    // size while other levels stay at the model's resolution.
    if (refine) mask = detail::guidedUpsample(*mask, grey(*rgb), 4, 1e-3f);
    auto buffer = detail::makeOneComponentBuffer(*mask, request.outputPixelFormat);
    request.setResults({std::make_shared<VNPixelBufferObservation>(std::move(buffer))});
    return true;
  }

  bool saliency(VNGenerateObjectnessBasedSaliencyImageRequest& request,
                const corevideo::CVPixelBufferRef& frame, unsigned orientation,
                foundation::Error* error) {
    // The frame is squeezed to the square working size whatever its aspect, then the map is
    // reduced to the fixed heat-map size as 32-bit floats.
    auto rgb = detail::sampleFrameRGB(frame, orientation, detail::kSaliencyWorkSize,
                                      detail::kSaliencyWorkSize);
    if (!rgb) {
      foundation::storeError(error, {kErrorDomain, kErrorInvalidImage, "Unreadable frame."});
      return false;
    }
    const detail::Plane map = detail::minimumBarrierSaliency(*rgb);
    const detail::Plane heat =
        detail::resize(map, detail::kSaliencyMapSize, detail::kSaliencyMapSize);
    auto buffer =
        detail::makeOneComponentBuffer(heat, corevideo::kCVPixelFormatType_OneComponent32Float);
    request.setResults({std::make_shared<VNSaliencyImageObservation>(std::move(buffer))});
    return true;
  }
};

VNSequenceRequestHandler::VNSequenceRequestHandler() : impl_(std::make_unique<Impl>()) {}
VNSequenceRequestHandler::~VNSequenceRequestHandler() = default;

bool VNSequenceRequestHandler::performRequests(
    const std::vector<std::shared_ptr<VNRequest>>& requests,
    const corevideo::CVPixelBufferRef& pixelBuffer, unsigned orientation,
    foundation::Error* error) {
  // Results are cleared first, so no request keeps results from an earlier call even when this one
  // fails early.
  for (const auto& request : requests) {
    if (request) request->setResults({});
  }
  // Orientations outside 1..8 are rejected along with a null buffer, before any request runs.
  if (!pixelBuffer || orientation < 1 || orientation > 8) {
    foundation::storeError(error, {kErrorDomain, kErrorInvalidImage, "No usable frame."});
    return false;
  }
  for (const auto& request : requests) {
    if (!request) continue;
    bool ok = false;
    // Requests are handled by their dynamic type; any other type fails with the
    // unsupported-request error.
    if (auto* person = dynamic_cast<VNGeneratePersonSegmentationRequest*>(request.get()))
      ok = impl_->segmentPerson(*person, pixelBuffer, orientation, error);
    else if (auto* salient =
                 dynamic_cast<VNGenerateObjectnessBasedSaliencyImageRequest*>(request.get()))
      ok = impl_->saliency(*salient, pixelBuffer, orientation, error);
    else
      foundation::storeError(
          error, {kErrorDomain, kErrorUnsupportedRequest, "The request is not supported."});
    // The first failure ends the call: earlier requests keep their results, later ones stay empty,
    // and `error` holds that request's error.
    if (!ok) return false;
  }
  return true;
}

}  // namespace vision
