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
  std::string what;
};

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

std::int64_t positiveInteger(const json& v, const std::string& where) {
  if (!v.is_number_integer() || v.get<std::int64_t>() < 1)
    throw Invalid{where + " must be a whole number of at least 1"};
  return v.get<std::int64_t>();
}

double finiteNumber(const json& v, const std::string& where) {
  if (!v.is_number() || !std::isfinite(v.get<double>())) throw Invalid{where + " must be a number"};
  return v.get<double>();
}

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

MLMultiArrayDataType elementType(const json& object, const std::string& where) {
  std::string name = stringMember(object, "elementType", where);
  if (name == "float32") return MLMultiArrayDataType::Float32;
  if (name == "float16") return MLMultiArrayDataType::Float16;
  throw Invalid{where + ": unknown element type \"" + name + "\""};
}

corevideo::OSType pixelFormat(const std::string& name, const std::string& where) {
  using namespace corevideo;
  for (OSType format :
       {kCVPixelFormatType_32BGRA, kCVPixelFormatType_OneComponent8,
        kCVPixelFormatType_OneComponent16Half, kCVPixelFormatType_OneComponent32Float}) {
    char code[5] = {char(format >> 24), char(format >> 16), char(format >> 8), char(format), 0};
    if (name == code) return format;
  }
  throw Invalid{where + ": unsupported pixel format \"" + name + "\""};
}

MLImageConstraint imageConstraint(const json& object, const std::string& where) {
  MLImageConstraint image;
  image.pixelsWide = positiveInteger(member(object, "width", where), where + ": \"width\"");
  image.pixelsHigh = positiveInteger(member(object, "height", where), where + ": \"height\"");
  if (image.pixelsWide > std::int64_t(corevideo::kCVPixelBufferMaxDimension) ||
      image.pixelsHigh > std::int64_t(corevideo::kCVPixelBufferMaxDimension))
    throw Invalid{where + ": the image is too large"};
  image.pixelFormatType = pixelFormat(stringMember(object, "pixelFormat", where), where);
  const std::string order = stringMember(object, "channelOrder", where);
  if (order == "RGB") {
    image.channelOrder = MLChannelOrder::RGB;
  } else if (order == "BGR") {
    image.channelOrder = MLChannelOrder::BGR;
  } else if (order == "GRAY") {
    image.channelOrder = MLChannelOrder::Gray;
  } else {
    throw Invalid{where + ": unknown channel order \"" + order + "\""};
  }
  const bool oneComponent = image.pixelFormatType != corevideo::kCVPixelFormatType_32BGRA;
  if (oneComponent != (image.channelOrder == MLChannelOrder::Gray))
    throw Invalid{where + ": channel order \"" + order + "\" does not suit its pixel format"};
  const std::string layout = stringMember(object, "layout", where);
  if (layout == "NCHW") {
    image.layout = MLTensorLayout::NCHW;
  } else if (layout == "NHWC") {
    image.layout = MLTensorLayout::NHWC;
  } else {
    throw Invalid{where + ": unknown layout \"" + layout + "\""};
  }
  image.scale = object.contains("scale") ? finiteNumber(object["scale"], where + ": \"scale\"") : 1;
  if (image.scale == 0) throw Invalid{where + ": \"scale\" must not be 0"};
  const auto channels = static_cast<std::size_t>(image.channels());
  image.bias.assign(channels, 0);
  if (object.contains("bias")) {
    const json& bias = object["bias"];
    if (bias.is_number()) {
      image.bias.assign(channels, finiteNumber(bias, where + ": \"bias\""));
    } else if (bias.is_array() && bias.size() == channels) {
      for (std::size_t c = 0; c < channels; ++c)
        image.bias[c] = finiteNumber(bias[c], where + ": \"bias\"");
    } else {
      throw Invalid{where + ": \"bias\" must be a number or one per channel"};
    }
  }
  return image;
}

MLFeatureDescription feature(const json& object, bool isInput, const std::string& list) {
  if (!object.is_object()) throw Invalid{list + ": each feature must be an object"};
  MLFeatureDescription f;
  f.name = stringMember(object, "name", list);
  const std::string where = list + " \"" + f.name + "\"";
  if (f.name.empty()) throw Invalid{list + ": a feature has an empty name"};
  f.tensorName = object.contains("tensor") ? stringMember(object, "tensor", where) : f.name;
  if (object.contains("optional")) {
    if (!isInput) throw Invalid{where + ": only inputs may be optional"};
    if (!object["optional"].is_boolean())
      throw Invalid{where + ": \"optional\" must be true or false"};
    f.isOptional = object["optional"].get<bool>();
  }
  const std::string kind = stringMember(object, "kind", where);
  if (kind == "image") {
    f.type = MLFeatureType::Image;
    f.imageConstraint = imageConstraint(object, where);
    if (f.isOptional) throw Invalid{where + ": an image cannot be optional"};
  } else if (kind == "multiArray") {
    f.type = MLFeatureType::MultiArray;
    f.multiArrayConstraint.shape = shapeMember(object, "shape", where);
    f.multiArrayConstraint.dataType = elementType(object, where);
    if (object.contains("zerosWhenAbsentShape")) {
      if (!f.isOptional) throw Invalid{where + ": only optional inputs have zeros when absent"};
      f.zerosWhenAbsentShape = shapeMember(object, "zerosWhenAbsentShape", where);
    } else if (f.isOptional) {
      f.zerosWhenAbsentShape = f.multiArrayConstraint.shape;
    }
  } else {
    throw Invalid{where + ": unknown kind \"" + kind + "\""};
  }
  return f;
}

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

MLModelConstant constant(const json& object) {
  if (!object.is_object()) throw Invalid{"constants: each constant must be an object"};
  MLModelConstant c;
  c.tensorName = stringMember(object, "tensor", "constants");
  const std::string where = "constant \"" + c.tensorName + "\"";
  c.dataType = elementType(object, where);
  c.shape = shapeMember(object, "shape", where);
  const json& values = member(object, "values", where);
  if (!values.is_array()) throw Invalid{where + ": \"values\" must be a list"};
  std::size_t count = 1;
  for (auto d : c.shape) {
    if (static_cast<std::uint64_t>(d) > (std::size_t(1) << 24) / count)
      throw Invalid{where + ": too many values"};
    count *= static_cast<std::size_t>(d);
  }
  if (values.size() != count) throw Invalid{where + ": \"values\" does not fill its shape"};
  for (const auto& v : values) c.values.push_back(finiteNumber(v, where + ": a value"));
  return c;
}

bool plainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::vector<std::int64_t> MLImageConstraint::tensorShape() const {
  if (layout == MLTensorLayout::NHWC) return {1, pixelsHigh, pixelsWide, channels()};
  return {1, channels(), pixelsHigh, pixelsWide};
}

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

foundation::Result<MLModelDescription> parseModelDescription(std::string_view text) {
  json root = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object())
    return makeError(MLModelError::Parameters, "The model description is not a JSON object.");
  try {
    if (stringMember(root, "format", "the description") != "mattora.mlmodelc")
      throw Invalid{"the description is not of the format \"mattora.mlmodelc\""};
    const json& version = member(root, "formatVersion", "the description");
    if (!version.is_number_integer() || version.get<std::int64_t>() != 1)
      throw Invalid{"the description's format version is not 1"};
    MLModelDescription description;
    description.networkFile = stringMember(root, "network", "the description");
    if (!plainFileName(description.networkFile))
      throw Invalid{"\"network\" must name a file inside the model folder"};
    description.inputDescriptions = features(root, "inputs", true);
    description.outputDescriptions = features(root, "outputs", false);
    if (description.outputDescriptions.empty()) throw Invalid{"the model has no outputs"};
    if (root.contains("constants")) {
      if (!root["constants"].is_array()) throw Invalid{"\"constants\" must be a list"};
      for (const auto& object : root["constants"])
        description.constants.push_back(constant(object));
    }
    std::set<std::string> tensors;
    for (const auto& f : description.inputDescriptions)
      if (!tensors.insert(f.tensorName).second)
        throw Invalid{"the network input \"" + f.tensorName + "\" is fed twice"};
    for (const auto& c : description.constants)
      if (!tensors.insert(c.tensorName).second)
        throw Invalid{"the network input \"" + c.tensorName + "\" is fed twice"};
    return description;
  } catch (const Invalid& invalid) {
    return makeError(MLModelError::Parameters, "Invalid model description: " + invalid.what + ".");
  } catch (const json::exception& e) {
    return makeError(MLModelError::Parameters,
                     std::string("Invalid model description: ") + e.what() + ".");
  }
}

}  // namespace coreml
