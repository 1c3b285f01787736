/*
 * Parses and validates a JSON model description into an MLModelDescription. Each helper checks one
 * field and throws Invalid with text naming where the problem is. parseModelDescription catches
 * that, and any nlohmann::json exception, and returns a Parameters error. The checks run in a
 * fixed order: format and version, network file name, inputs, outputs, optional constants, and
 * finally the rule that no network input is fed both as an input and as a constant. The file also
 * supplies the image tensor shape and the lookups of features by name.
 */
#include "coreml/ModelDescription.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "coreml/MLModelError.h"

namespace coreml {

namespace {

using nlohmann::json;

// Reading failed; the text says where and why.
struct Invalid {
  // Holds a location prefix such as `inputs "image"` followed by the reason; the parser wraps it
  // into the final message.
  std::string what;
};

// Every helper reaches its fields through this function, so a missing key always reports the key
// and the location.
const json& member(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) throw Invalid{where + ": \"" + key + "\" is missing"};
  return *it;
}

std::string stringMember(const json& object, const char* key, const std::string& where) {
  const json& v = member(object, key, where);
  if (!v.is_string()) throw Invalid{where + ": \"" + key + "\" must be a string"};
  return v.get<std::string>();
}

// Only JSON integers pass, so 2.0 or "2" is rejected, as is any value below 1.
std::int64_t positiveInteger(const json& v, const std::string& where) {
  if (!v.is_number_integer() || v.get<std::int64_t>() < 1)
    throw Invalid{where + " must be a whole number of at least 1"};
  return v.get<std::int64_t>();
}

// Integers are accepted and read as doubles; non-numbers and values that are not finite are
// rejected.
double finiteNumber(const json& v, const std::string& where) {
  if (!v.is_number() || !std::isfinite(v.get<double>())) throw Invalid{where + " must be a number"};
  return v.get<double>();
}

// Requires a non-empty list whose every entry passes positiveInteger. The error text names the
// key, for example `a size in "shape"`.
std::vector<std::int64_t> shapeMember(const json& object, const char* key,
                                      const std::string& where) {
  const json& v = member(object, key, where);
  if (!v.is_array() || v.empty())
    throw Invalid{where + ": \"" + key + "\" must be a list of sizes"};
  std::vector<std::int64_t> shape;
  for (const auto& d : v)
    shape.push_back(positiveInteger(d, where + ": a size in \"" + key + "\""));
  return shape;
}

// Only the exact, case-sensitive names "float32" and "float16" are accepted.
MLMultiArrayDataType elementType(const json& object, const std::string& where) {
  std::string name = stringMember(object, "elementType", where);
  if (name == "float32") return MLMultiArrayDataType::Float32;
  if (name == "float16") return MLMultiArrayDataType::Float16;
  throw Invalid{where + ": unknown element type \"" + name + "\""};
}

const json& objectMember(const json& object, const char* key, const std::string& where) {
  const json& v = member(object, key, where);
  if (!v.is_object()) throw Invalid{where + ": \"" + key + "\" must be an object"};
  return v;
}

// Accepts only these four formats, matched by their four-character text. The two RGBA formats that
// bytesPerPixel knows are not accepted here.
corevideo::OSType pixelFormat(const std::string& name, const std::string& where) {
  using namespace corevideo;
  for (OSType format :
       {kCVPixelFormatType_32BGRA, kCVPixelFormatType_OneComponent8,
        kCVPixelFormatType_OneComponent16Half, kCVPixelFormatType_OneComponent32Float}) {
    // Takes the bytes from most to least significant, the order fourCharCode packs them, so
    // kCVPixelFormatType_32BGRA yields "BGRA". The trailing 0 ends the string for the comparison.
    char code[5] = {char(format >> 24), char(format >> 16), char(format >> 8), char(format), 0};
    if (name == code) return format;
  }
  throw Invalid{where + ": unsupported pixel format \"" + name + "\""};
}

MLImageConstraint imageConstraint(const json& image, const std::string& where) {
  MLImageConstraint c;
  c.pixelsWide = positiveInteger(member(image, "width", where), where + ": \"width\"");
  c.pixelsHigh = positiveInteger(member(image, "height", where), where + ": \"height\"");
  // Rejects any side that CVPixelBufferCreate would refuse with kCVReturnInvalidSize.
  if (c.pixelsWide > std::int64_t(corevideo::kCVPixelBufferMaxDimension) ||
      c.pixelsHigh > std::int64_t(corevideo::kCVPixelBufferMaxDimension))
    throw Invalid{where + ": the image is too large"};
  c.pixelFormatType = pixelFormat(stringMember(image, "pixelFormat", where), where);
  // The optional numeric code is only a cross-check. It must be an integer equal to the OSType of
  // the named format.
  if (image.contains("pixelFormatCode") &&
      (!image["pixelFormatCode"].is_number_integer() ||
       image["pixelFormatCode"].get<std::int64_t>() != std::int64_t(c.pixelFormatType)))
    throw Invalid{where + ": \"pixelFormatCode\" is not that of \"pixelFormat\""};

  const json& tensor = objectMember(image, "tensor", where);
  c.elementType = elementType(tensor, where);
  const std::string order = stringMember(tensor, "channelOrder", where);
  if (order == "RGB") {
    c.channelOrder = MLChannelOrder::RGB;
  } else if (order == "BGR") {
    c.channelOrder = MLChannelOrder::BGR;
  } else if (order == "Gray") {
    c.channelOrder = MLChannelOrder::Gray;
  } else {
    throw Invalid{where + ": unknown channel order \"" + order + "\""};
  }
  // BGRA must pair with RGB or BGR, and each one-component format with Gray. For example, "L008"
  // with "RGB" is rejected.
  const bool oneComponent = c.pixelFormatType != corevideo::kCVPixelFormatType_32BGRA;
  if (oneComponent != (c.channelOrder == MLChannelOrder::Gray))
    throw Invalid{where + ": channel order \"" + order + "\" does not suit its pixel format"};
  const std::string layout = stringMember(tensor, "layout", where);
  if (layout == "NCHW") {
    c.layout = MLTensorLayout::NCHW;
  } else if (layout == "NHWC") {
    c.layout = MLTensorLayout::NHWC;
  } else {
    throw Invalid{where + ": unknown layout \"" + layout + "\""};
  }
  // The tensor shape is always derived from the size and layout; a given "shape" is only compared
  // with it. With NCHW, width 224 and height 160, it must be [1, channels(), 160, 224].
  if (tensor.contains("shape") && shapeMember(tensor, "shape", where) != c.tensorShape())
    throw Invalid{where + ": the tensor shape does not match the image's size and layout"};
  // Scale defaults to 1. Zero is rejected, but negative values are allowed.
  c.scale = tensor.contains("scale") ? finiteNumber(tensor["scale"], where + ": \"scale\"") : 1;
  if (c.scale == 0) throw Invalid{where + ": \"scale\" must not be 0"};
  const auto channels = static_cast<std::size_t>(c.channels());
  // Bias starts as one zero per channel. A single number is copied to every channel, and a list
  // must have exactly one entry per channel.
  c.bias.assign(channels, 0);
  if (tensor.contains("bias")) {
    const json& bias = tensor["bias"];
    if (bias.is_number()) {
      c.bias.assign(channels, finiteNumber(bias, where + ": \"bias\""));
    } else if (bias.is_array() && bias.size() == channels) {
      for (std::size_t i = 0; i < channels; ++i)
        c.bias[i] = finiteNumber(bias[i], where + ": \"bias\"");
    } else {
      throw Invalid{where + ": \"bias\" must be a number or one per channel"};
    }
  }
  return c;
}

// `list` is "inputs" or "outputs". After the name is read it becomes part of each message, as in
// `inputs "mask"`.
MLFeatureDescription feature(const json& object, bool isInput, const std::string& list) {
  if (!object.is_object()) throw Invalid{list + ": each feature must be an object"};
  MLFeatureDescription f;
  f.name = stringMember(object, "name", list);
  const std::string where = list + " \"" + f.name + "\"";
  if (f.name.empty()) throw Invalid{list + ": a feature has an empty name"};
  if (object.contains("optional")) {
    if (!object["optional"].is_boolean())
      throw Invalid{where + ": \"optional\" must be true or false"};
    f.isOptional = object["optional"].get<bool>();
    if (f.isOptional && !isInput) throw Invalid{where + ": only inputs may be optional"};
  }
  const std::string kind = stringMember(object, "kind", where);
  if (kind == "image") {
    f.type = MLFeatureType::Image;
    f.imageConstraint = imageConstraint(objectMember(object, "image", where), where);
    // This check follows the image parsing, so errors inside "image" are reported first.
    if (f.isOptional) throw Invalid{where + ": an image cannot be optional"};
  } else if (kind == "multiArray") {
    f.type = MLFeatureType::MultiArray;
    const json& array = objectMember(object, "multiArray", where);
    f.multiArrayConstraint.shape = shapeMember(array, "shape", where);
    f.multiArrayConstraint.dataType = elementType(array, where);
  } else {
    throw Invalid{where + ": unknown kind \"" + kind + "\""};
  }
  // "whenAbsent" is allowed only on optional inputs, and "zeros" is its only fill. An optional
  // input without it is zero-filled to its multi-array shape; only multi-arrays get here, because
  // optional images were rejected above.
  if (object.contains("whenAbsent")) {
    if (!f.isOptional) throw Invalid{where + ": only optional inputs have \"whenAbsent\""};
    const json& absent = objectMember(object, "whenAbsent", where);
    if (stringMember(absent, "fill", where) != "zeros")
      throw Invalid{where + ": an absent input can only be filled with zeros"};
    f.zerosWhenAbsentShape = shapeMember(absent, "shape", where);
  } else if (f.isOptional) {
    f.zerosWhenAbsentShape = f.multiArrayConstraint.shape;
  }
  return f;
}

// The list must be present even when empty. Names must be unique within one list; names in inputs
// and outputs are not compared with each other.
std::vector<MLFeatureDescription> features(const json& root, const char* key, bool isInput) {
  const json& list = member(root, key, "the description");
  if (!list.is_array()) throw Invalid{std::string("\"") + key + "\" must be a list"};
  std::vector<MLFeatureDescription> result;
  std::set<std::string> names;
  for (const auto& object : list) {
    result.push_back(feature(object, isInput, key));
    if (!names.insert(result.back().name).second)
      throw Invalid{std::string(key) + ": \"" + result.back().name + "\" appears twice"};
  }
  return result;
}

// The name is read before `where` exists, so errors about it use the plain "constants" location.
MLModelConstant constant(const json& object) {
  if (!object.is_object()) throw Invalid{"constants: each constant must be an object"};
  MLModelConstant c;
  c.name = stringMember(object, "name", "constants");
  const std::string where = "constant \"" + c.name + "\"";
  c.dataType = elementType(object, where);
  c.shape = shapeMember(object, "shape", where);
  const json& values = member(object, "values", where);
  if (!values.is_array()) throw Invalid{where + ": \"values\" must be a list"};
  std::size_t count = 1;
  // Caps the total at 2^24 values by dividing before multiplying. [4096, 4096] reaches exactly
  // 16777216 and passes. [4097, 4096] fails, because 4096 exceeds 16777216 / 4097 = 4095.
  for (auto d : c.shape) {
    if (static_cast<std::uint64_t>(d) > (std::size_t(1) << 24) / count)
      throw Invalid{where + ": too many values"};
    count *= static_cast<std::size_t>(d);
  }
  // The values are one flat list whose length must equal the product of the shape; each value must
  // be finite.
  if (values.size() != count) throw Invalid{where + ": \"values\" does not fill its shape"};
  for (const auto& v : values) c.values.push_back(finiteNumber(v, where + ": a value"));
  return c;
}

// Keeps the name a single path component by rejecting empty, ".", "..", and any name containing
// '/'.
bool plainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// Batch 1 always leads; NHWC puts channels last and NCHW puts them second.
std::vector<std::int64_t> MLImageConstraint::tensorShape() const {
  if (layout == MLTensorLayout::NHWC) return {1, pixelsHigh, pixelsWide, channels()};
  return {1, channels(), pixelsHigh, pixelsWide};
}

// Linear search that returns the first match. The pointer stays valid only while inputDescriptions
// is unchanged.
const MLFeatureDescription* MLModelDescription::inputDescriptionNamed(std::string_view name) const {
  for (const auto& f : inputDescriptions)
    if (f.name == name) return &f;
  return nullptr;
}

const MLFeatureDescription* MLModelDescription::outputDescriptionNamed(
    std::string_view name) const {
  for (const auto& f : outputDescriptions)
    if (f.name == name) return &f;
  return nullptr;
}

// Parsing without exceptions yields a discarded value on a syntax error, which is reported just
// like a non-object root.
foundation::Result<MLModelDescription> parseModelDescription(std::string_view text) {
  json root = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object())
    return makeError(MLModelError::Parameters, "The model description is not a JSON object.");
  try {
    if (stringMember(root, "format", "the description") != kModelDescriptionFormat)
      throw Invalid{std::string("the description is not of the format \"") +
                    kModelDescriptionFormat + "\""};
    const json& version = member(root, "formatVersion", "the description");
    // Only the JSON integer 1 passes, so 1.0 is rejected.
    if (!version.is_number_integer() || version.get<std::int64_t>() != 1)
      throw Invalid{"the description's format version is not 1"};
    MLModelDescription description;
    description.networkFile = stringMember(root, "network", "the description");
    if (!plainFileName(description.networkFile))
      throw Invalid{"\"network\" must name a file inside the model folder"};
    description.inputDescriptions = features(root, "inputs", true);
    description.outputDescriptions = features(root, "outputs", false);
    if (description.outputDescriptions.empty()) throw Invalid{"the model has no outputs"};
    // Constants are optional, but when present they must be a list.
    if (root.contains("constants")) {
      if (!root["constants"].is_array()) throw Invalid{"\"constants\" must be a list"};
      for (const auto& object : root["constants"])
        description.constants.push_back(constant(object));
    }
    // A constant may not share a name with an input or with another constant; both cases would
    // feed the same network input twice.
    std::set<std::string> constantNames;
    for (const auto& c : description.constants)
      if (description.inputDescriptionNamed(c.name) || !constantNames.insert(c.name).second)
        throw Invalid{"the network input \"" + c.name + "\" is fed twice"};
    return description;
  } catch (const Invalid& invalid) {
    // Every message gets the same prefix and a final period.
    return makeError(MLModelError::Parameters, "Invalid model description: " + invalid.what + ".");
  } catch (const json::exception& e) {
    return makeError(MLModelError::Parameters,
                     std::string("Invalid model description: ") + e.what() + ".");
  }
}

}  // namespace coreml
