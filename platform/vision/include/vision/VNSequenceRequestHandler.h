#pragma once

#include <memory>
#include <vector>

#include "corevideo/CVPixelBuffer.h"
#include "foundation/Error.h"
#include "vision/VNRequest.h"

namespace vision {

// Runs requests on a sequence of frames. Owns the person-segmentation model session (shared by
// every handler of the process, loaded on first use). One thread at a time per handler.
class VNSequenceRequestHandler {
 public:
  VNSequenceRequestHandler();
  ~VNSequenceRequestHandler();

  // Runs each request on the frame (BGRA, RGhA, RGfA or L008) seen through the EXIF
  // orientation (1 = up) and stores its results. False with `error` set when a request cannot
  // run (unavailable on this system, no model, unreadable frame); the requests before it keep
  // their results, it and those after it have none. A model that could not be loaded is not
  // tried again by this handler: later requests that need it fail with the same error
  // (VNErrorInternalError).
  bool performRequests(const std::vector<std::shared_ptr<VNRequest>>& requests,
                       const corevideo::CVPixelBufferRef& pixelBuffer, unsigned orientation,
                       foundation::Error* error);

  VNSequenceRequestHandler(const VNSequenceRequestHandler&) = delete;
  VNSequenceRequestHandler& operator=(const VNSequenceRequestHandler&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vision
