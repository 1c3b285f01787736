#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "corevideo/CVPixelBuffer.h"

namespace vision {

// Error domain and the codes of this layer's errors that callers tell apart.
inline constexpr const char* VNErrorDomain = "com.apple.Vision";
// A model the request needs could not be loaded: missing, truncated or not a usable model.
// The description names the model file and the cause.
inline constexpr std::int64_t VNErrorInternalError = 9;

// The result of a request. Observations are immutable once made.
class VNObservation {
 public:
  virtual ~VNObservation() = default;
  // Confidence in 0..1.
  float confidence = 1.0f;
};

// An observation whose result is an image.
class VNPixelBufferObservation : public VNObservation {
 public:
  explicit VNPixelBufferObservation(corevideo::CVPixelBufferRef buffer)
      : pixelBuffer(std::move(buffer)) {}
  // The image; may be null.
  const corevideo::CVPixelBufferRef pixelBuffer;
};

// A saliency heat map: 68x68, one 32-bit float component, 0 (background) to 1 (salient).
class VNSaliencyImageObservation : public VNPixelBufferObservation {
 public:
  using VNPixelBufferObservation::VNPixelBufferObservation;
};

// An analysis to run on an image. Its results are replaced by every perform that runs it.
// One thread at a time (the request handler's caller).
class VNRequest {
 public:
  virtual ~VNRequest() = default;
  // The observations of the last perform; empty before one and after a failed one.
  const std::vector<std::shared_ptr<VNObservation>>& results() const { return results_; }
  void setResults(std::vector<std::shared_ptr<VNObservation>> results) {
    results_ = std::move(results);
  }

 private:
  std::vector<std::shared_ptr<VNObservation>> results_;
};

enum class VNGeneratePersonSegmentationRequestQualityLevel : std::uint64_t {
  Accurate = 0,  // model mask refined edge-aware at up to 512 px on the long side
  Balanced = 1,  // the general model's 256x256 mask
  Fast = 2,      // the landscape model's 256x144 mask
};

// Segments people: results() holds one VNPixelBufferObservation whose buffer is the person
// mask (1 person, 0 background) in `outputPixelFormat` (L008, L00h or L00f), covering the
// whole frame. Available from system version 12.0; performing it earlier fails.
class VNGeneratePersonSegmentationRequest : public VNRequest {
 public:
  VNGeneratePersonSegmentationRequestQualityLevel qualityLevel =
      VNGeneratePersonSegmentationRequestQualityLevel::Balanced;
  corevideo::OSType outputPixelFormat = corevideo::kCVPixelFormatType_OneComponent8;
  static bool isAvailable();
};

// Objectness-based saliency: results() holds one VNSaliencyImageObservation.
class VNGenerateObjectnessBasedSaliencyImageRequest : public VNRequest {};

}  // namespace vision
