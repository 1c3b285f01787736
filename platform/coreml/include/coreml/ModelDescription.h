#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/MLFeatureValue.h"
#include "coreml/MLMultiArray.h"
#include "corevideo/CVPixelBuffer.h"
#include "foundation/Result.h"

// What a compiled model is, and how its features meet the network inside.
//
// A compiled model is a folder "<name>.mlmodelc" holding the network as an ONNX file and the
// file "description.json", in this form (unknown keys are ignored):
//
//   {
//     "format": "mattora-compiled-model",  required, exactly this
//     "formatVersion": 1,                  required, exactly 1
//     "network": "model.onnx",             the ONNX file in the folder (a plain file name)
//     "inputs":  [ <feature>, ... ],       every feature the model reads
//     "outputs": [ <feature>, ... ],       every feature the model gives (others are not run)
//     "constants": [                       optional: network inputs that are no feature
//       { "name": "downsample_ratio", "elementType": "float32", "shape": [1],
//         "values": [0.25] }               values in row-major order, one per element
//     ],
//     "metadata": { ... }                  optional, free form (name, licence, source)
//   }
//
// A <feature> is named after the network input or output it stands for, exact and
// case-sensitive. An image:
//
//   { "name": "src", "kind": "image", "optional": false,
//     "image": {
//       "width": 1920, "height": 1080,     pixels; a buffer of another size is refused
//       "pixelFormat": "BGRA",             "BGRA", or one component: "L008", "L00h", "L00f"
//       "pixelFormatCode": 1111970369,     optional; must match "pixelFormat"
//       "tensor": {
//         "elementType": "float32",        the network's: "float32" or "float16"
//         "layout": "NHWC",                [1, H, W, C] or "NCHW" [1, C, H, W]
//         "shape": [1, 1080, 1920, 3],     optional; must match layout, size and channels
//         "channelOrder": "RGB",           "RGB" or "BGR" (BGRA buffers, alpha unused; outputs
//                                          get alpha 255), "Gray" (one-component buffers)
//         "scale": 0.00392156862745098,    inputs:  tensor = pixel * scale + bias
//         "bias": [0, 0, 0] } } }          outputs: pixel = tensor * scale + bias; pixel in the
//                                          format's own units (0..255 for 8 bits, rounded and
//                                          clamped); one bias, or one per channel
//
// A multi-array:
//
//   { "name": "r1i", "kind": "multiArray", "optional": true,
//     "multiArray": { "shape": [1, 135, 240, 16], "elementType": "float32" },
//                                          the arrays' shape and element type ("float32" or
//                                          "float16"; converted when the network's differs)
//     "whenAbsent": { "fill": "zeros",     optional inputs only: what the network receives
//                     "shape": [1, 135, 240, 16] } }   for an absent feature (default: zeros
//                                          of the array's shape)
//
// Only multi-array inputs may be optional.
namespace coreml {

enum class MLChannelOrder { RGB, BGR, Gray };
enum class MLTensorLayout { NCHW, NHWC };

// Size, pixel format and tensor mapping of an image feature.
struct MLImageConstraint {
  std::int64_t pixelsWide = 0;
  std::int64_t pixelsHigh = 0;
  corevideo::OSType pixelFormatType = 0;
  MLMultiArrayDataType elementType = MLMultiArrayDataType::Float32;  // the network tensor's
  MLChannelOrder channelOrder = MLChannelOrder::RGB;
  MLTensorLayout layout = MLTensorLayout::NCHW;
  double scale = 1;
  std::vector<double> bias;  // one per tensor channel
  // 3 for RGB and BGR, 1 for Gray.
  std::int64_t channels() const { return channelOrder == MLChannelOrder::Gray ? 1 : 3; }
  // The network tensor's shape for this image.
  std::vector<std::int64_t> tensorShape() const;
};

// Shape and element type of a multi-array feature.
struct MLMultiArrayConstraint {
  std::vector<std::int64_t> shape;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::Float32;
};

struct MLFeatureDescription {
  std::string name;                             // also the network input's or output's name
  MLFeatureType type = MLFeatureType::Invalid;  // Image or MultiArray
  bool isOptional = false;
  MLImageConstraint imageConstraint;               // for images
  MLMultiArrayConstraint multiArrayConstraint;     // for multi-arrays
  std::vector<std::int64_t> zerosWhenAbsentShape;  // optional inputs
};

// A network input fed with fixed values on every prediction.
struct MLModelConstant {
  std::string name;  // the network input's name
  MLMultiArrayDataType dataType = MLMultiArrayDataType::Float32;
  std::vector<std::int64_t> shape;
  std::vector<double> values;
};

// The description of one compiled model. Plain value.
struct MLModelDescription {
  std::string networkFile;
  std::vector<MLFeatureDescription> inputDescriptions;
  std::vector<MLFeatureDescription> outputDescriptions;
  std::vector<MLModelConstant> constants;

  // The input or output of that name, or null.
  const MLFeatureDescription* inputDescriptionNamed(std::string_view name) const;
  const MLFeatureDescription* outputDescriptionNamed(std::string_view name) const;
};

// Name of the description file inside a compiled model folder.
inline constexpr const char* kModelDescriptionFileName = "description.json";
inline constexpr const char* kModelDescriptionFormat = "mattora-compiled-model";

// Reads description.json text. Fails (MLModelError::Parameters) for text that is not JSON of
// the form above: a missing or mistyped key, an unknown kind, format, order or fill, a size
// below 1, a repeated name, an optional image or output, a tensor shape or pixel format code
// that disagrees, a constant whose values do not fill its shape.
foundation::Result<MLModelDescription> parseModelDescription(std::string_view json);

}  // namespace coreml
