#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ImageOps.h"
#include "foundation/Error.h"

namespace vision::detail {

// One loaded segmentation model (MediaPipe selfie segmentation converted to ONNX) and its ONNX
// Runtime session. Immutable after loading; `run` may be called from several threads at once.
class PersonSegmenter {
 public:
  // The segmenter for a model file, shared by every caller in the process while any holds it;
  // loaded on first request. Null with `error` set when the file is missing or unusable.
  static std::shared_ptr<PersonSegmenter> shared(const std::string& modelPath,
                                                 foundation::Error* error);
  // Where the named model ("selfie_segmentation", "selfie_segmentation_landscape") is: the
  // resource of that name and type "onnx" in the bundle that holds this code, else
  // $MATTORA_CACHE_DIR/models (default ~/.cache/mattora/models). None when absent.
  static std::optional<std::string> locateModel(const std::string& name);

  int inputWidth() const;
  int inputHeight() const;
  // Person probability (0..1) at the model's resolution for an RGB image of the model's input
  // size (three planes, 0..1). None with `error` set when inference fails.
  std::optional<Plane> run(const std::vector<Plane>& rgb, foundation::Error* error) const;

  ~PersonSegmenter();
  struct Impl;
  explicit PersonSegmenter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Edge-aware upsampling of a low-resolution mask with the grey image as guide (guided filter,
// He, Sun, Tang, ECCV 2010). `guide` sets the output size.
Plane guidedUpsample(const Plane& mask, const Plane& guide, int radius, float epsilon);

}  // namespace vision::detail
