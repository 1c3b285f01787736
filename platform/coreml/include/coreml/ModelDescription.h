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
//     "format": "mattora.mlmodelc",        required, exactly this
//     "formatVersion": 1,                  required, exactly 1
//     "network": "model.onnx",             the ONNX file in the folder (a plain file name)
//     "inputs":  [ <feature>, ... ],       every feature the model reads
//     "outputs": [ <feature>, ... ],       every feature the model gives (others are not run)
//     "constants": [                       optional: network inputs that are no feature
//       { "tensor": "downsample_ratio", "elementType": "float32", "shape": [1],
//         "values": [0.25] }               values in row-major order, one per element
//     ],
//     "metadata": { ... }                  optional, free form (author, licence, source)
//   }
//
// A <feature> is one of:
//
//   { "name": "src",                       feature name, exact and case-sensitive
//     "tensor": "src",                     network input or output name (default: "name")
//     "kind": "image",
//     "width": 1920, "height": 1080,       pixels; a buffer of another size is refused
//     "pixelFormat": "BGRA",               "BGRA", or one component: "L008", "L00h", "L00f"
//     "channelOrder": "RGB",               tensor channels: "RGB" or "BGR" (BGRA buffers,
//                                          alpha not used; outputs get alpha 255), "GRAY"
//                                          (one-component buffers)
//     "layout": "NCHW",                    tensor [1, C, H, W] or "NHWC" [1, H, W, C]
//     "scale": 0.00392156862745098,        tensor = scale * pixel + bias, pixel in the format's
//     "bias": [0, 0, 0] }                  own units (0..255 for 8 bits); one bias, or one per
//                                          tensor channel. Outputs: pixel = (tensor - bias) /
//                                          scale, 8-bit values rounded and clamped
//
//   { "name": "r1i",
//     "tensor": "r1i",
//     "kind": "multiArray",
//     "shape": [1, 16, 135, 240],          the array's shape (what the network takes or gives)
//     "elementType": "float32",            "float32" or "float16": the arrays' element type;
//                                          converted when the network's differs
//     "optional": true,                    inputs only (default false); only multi-arrays
//     "zerosWhenAbsentShape": [1, 1, 1, 1] } what the network receives for an absent optional
//                                          input: zeros of this shape (default: "shape")
namespace coreml {

enum class MLChannelOrder { RGB, BGR, Gray };
enum class MLTensorLayout { NCHW, NHWC };

// Size, pixel format and tensor mapping of an image feature.
struct MLImageConstraint {
  std::int64_t pixelsWide = 0;
  std::int64_t pixelsHigh = 0;
  corevideo::OSType pixelFormatType = 0;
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
  std::string name;
  std::string tensorName;
  MLFeatureType type = MLFeatureType::Invalid;  // Image or MultiArray
  bool isOptional = false;
  MLImageConstraint imageConstraint;               // for images
  MLMultiArrayConstraint multiArrayConstraint;     // for multi-arrays
  std::vector<std::int64_t> zerosWhenAbsentShape;  // optional inputs
};

// A network input fed with fixed values on every prediction.
struct MLModelConstant {
  std::string tensorName;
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

// Reads description.json text. Fails (MLModelError::Parameters) for text that is not JSON of
// the form above: a missing or mistyped key, an unknown kind, format or order, a size below 1,
// a repeated name, an optional image, a constant whose values do not fill its shape.
foundation::Result<MLModelDescription> parseModelDescription(std::string_view json);

}  // namespace coreml
