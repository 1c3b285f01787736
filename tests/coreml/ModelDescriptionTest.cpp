/*
 * Tests the parser of compiled-model description JSON. One valid document is parsed, and every
 * field is compared, including the defaults the parser fills in. The same document is then changed
 * one way at a time, and each variant must be refused with the Parameters code in the model error
 * domain. Text that is not an object of the expected format is refused as well.
 */
#include "coreml/ModelDescription.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "coreml/MLModelError.h"

namespace coreml {
namespace {

using nlohmann::json;

// Returns a description that parses cleanly. Each refusal case below is this document with exactly
// one change, so each case isolates one rule. The output gives no scale, which is why 1.0 is
// expected later. r2i gives no whenAbsent, which is why zeros of its full shape are expected.
json validDescription() {
  return json::parse(R"({
    "format": "mattora-compiled-model", "formatVersion": 1, "network": "model.onnx",
    "inputs": [
      {"name": "src", "kind": "image", "optional": false,
       "image": {"width": 1920, "height": 1080, "pixelFormat": "BGRA",
                 "pixelFormatCode": 1111970369,
                 "tensor": {"elementType": "float32", "layout": "NCHW", "shape": [1, 3, 1080, 1920],
                            "channelOrder": "RGB", "scale": 0.5, "bias": [0.1, 0.2, 0.3]}}},
      {"name": "r1i", "kind": "multiArray", "optional": true,
       "multiArray": {"shape": [1, 16, 135, 240], "elementType": "float16"},
       "whenAbsent": {"fill": "zeros", "shape": [1, 1, 1, 1]}},
      {"name": "r2i", "kind": "multiArray", "optional": true,
       "multiArray": {"shape": [1, 2], "elementType": "float32"}}
    ],
    "outputs": [
      {"name": "pha", "kind": "image",
       "image": {"width": 1920, "height": 1080, "pixelFormat": "L008",
                 "tensor": {"elementType": "float16", "layout": "NHWC", "channelOrder": "Gray",
                            "bias": 0.25}}}
    ],
    "constants": [{"name": "ratio", "elementType": "float32", "shape": [2], "values": [1, 2]}],
    "metadata": {"license": "GPL-3.0"}
  })");
}

TEST(ModelDescription, ReadsEveryFieldAndItsDefaults) {
  auto parsed = parseModelDescription(validDescription().dump());
  // The parse result converts to false on failure. Its error's localized description becomes the
  // assertion message, so a broken fixture says why it failed.
  ASSERT_TRUE(parsed) << parsed.error().localizedDescription;
  const MLModelDescription& d = *parsed;
  EXPECT_EQ(d.networkFile, "model.onnx");
  ASSERT_EQ(d.inputDescriptions.size(), 3u);

  const MLFeatureDescription* src = d.inputDescriptionNamed("src");
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->type, MLFeatureType::Image);
  EXPECT_FALSE(src->isOptional);
  // The pixelFormat name and the pixelFormatCode must name the same format. Here both give the
  // 32-bit BGRA constant, and a refusal case below checks that a mismatched code is rejected.
  EXPECT_EQ(src->imageConstraint.pixelFormatType, corevideo::kCVPixelFormatType_32BGRA);
  // tensorShape gives the shape in the mapping's NCHW order: batch 1, 3 channels, height 1080,
  // width 1920.
  EXPECT_EQ(src->imageConstraint.tensorShape(), (std::vector<std::int64_t>{1, 3, 1080, 1920}));
  EXPECT_EQ(src->imageConstraint.scale, 0.5);
  // A list bias keeps one value per channel of the RGB order. The refusal case with two values
  // shows that the count must match.
  EXPECT_EQ(src->imageConstraint.bias, (std::vector<double>{0.1, 0.2, 0.3}));

  const MLFeatureDescription* r1i = d.inputDescriptionNamed("r1i");
  ASSERT_NE(r1i, nullptr);
  EXPECT_TRUE(r1i->isOptional);
  EXPECT_EQ(r1i->multiArrayConstraint.dataType, MLMultiArrayDataType::Float16);
  // The whenAbsent shape replaces the declared shape [1, 16, 135, 240] for the zeros fed when the
  // input is absent.
  EXPECT_EQ(r1i->zerosWhenAbsentShape, (std::vector<std::int64_t>{1, 1, 1, 1}));
  // Without its own zeros shape an absent input is fed zeros of its full shape.
  EXPECT_EQ(d.inputDescriptionNamed("r2i")->zerosWhenAbsentShape,
            (std::vector<std::int64_t>{1, 2}));

  const MLFeatureDescription* pha = d.outputDescriptionNamed("pha");
  ASSERT_NE(pha, nullptr);
  // This output declares no tensor shape, so it is derived from the NHWC layout, the 1080 by 1920
  // size and the single Gray channel, giving [1, 1080, 1920, 1].
  EXPECT_EQ(pha->imageConstraint.tensorShape(), (std::vector<std::int64_t>{1, 1080, 1920, 1}));
  EXPECT_EQ(pha->imageConstraint.elementType, MLMultiArrayDataType::Float16);
  // Scale defaults to 1.0 when absent, and a single number given as bias becomes a one-element
  // list.
  EXPECT_EQ(pha->imageConstraint.scale, 1.0);
  EXPECT_EQ(pha->imageConstraint.bias, (std::vector<double>{0.25}));
  // Inputs and outputs are searched separately, so a name from one list is not found in the other.
  EXPECT_EQ(d.inputDescriptionNamed("pha"), nullptr);
  EXPECT_EQ(d.outputDescriptionNamed("src"), nullptr);

  ASSERT_EQ(d.constants.size(), 1u);
  // Constant values come back as doubles, whatever element type is declared.
  EXPECT_EQ(d.constants[0].values, (std::vector<double>{1, 2}));
}

TEST(ModelDescription, RefusesWhatItCannotServe) {
  // Each case pairs the rule it breaks with a change to a fresh copy of the valid document. The
  // name appears through SCOPED_TRACE if that case is wrongly accepted.
  const std::vector<std::pair<const char*, std::function<void(json&)>>> cases = {
      {"another format", [](json& j) { j["format"] = "mattora.mlmodelc"; }},
      {"another version", [](json& j) { j["formatVersion"] = 2; }},
      {"network outside the folder", [](json& j) { j["network"] = "../model.onnx"; }},
      {"no outputs", [](json& j) { j["outputs"] = json::array(); }},
      {"unknown kind", [](json& j) { j["inputs"][0]["kind"] = "string"; }},
      {"image without its image", [](json& j) { j["inputs"][0].erase("image"); }},
      {"array without its array", [](json& j) { j["inputs"][2].erase("multiArray"); }},
      {"missing width", [](json& j) { j["inputs"][0]["image"].erase("width"); }},
      {"zero height", [](json& j) { j["inputs"][0]["image"]["height"] = 0; }},
      {"fractional width", [](json& j) { j["inputs"][0]["image"]["width"] = 19.5; }},
      {"unknown pixel format", [](json& j) { j["inputs"][0]["image"]["pixelFormat"] = "RGBA"; }},
      {"pixel format code of another format",
       [](json& j) { j["inputs"][0]["image"]["pixelFormatCode"] = 1278226488; }},
      {"no tensor mapping", [](json& j) { j["inputs"][0]["image"].erase("tensor"); }},
      {"grey order for BGRA",
       [](json& j) { j["inputs"][0]["image"]["tensor"]["channelOrder"] = "Gray"; }},
      {"colour order for L008",
       [](json& j) { j["outputs"][0]["image"]["tensor"]["channelOrder"] = "RGB"; }},
      {"unknown layout", [](json& j) { j["inputs"][0]["image"]["tensor"]["layout"] = "CHW"; }},
      {"tensor shape of another layout",
       [](json& j) {
         // An NHWC shape under the NCHW layout: the element count matches, but the dimension order
         // does not.
         j["inputs"][0]["image"]["tensor"]["shape"] = {1, 1080, 1920, 3};
       }},
      {"zero scale", [](json& j) { j["inputs"][0]["image"]["tensor"]["scale"] = 0; }},
      {"bias per channel miscounted",
       [](json& j) {
         // Two bias values for the three channels of RGB.
         j["inputs"][0]["image"]["tensor"]["bias"] = {1, 2};
       }},
      {"optional image", [](json& j) { j["inputs"][0]["optional"] = true; }},
      {"optional output", [](json& j) { j["outputs"][0]["optional"] = true; }},
      {"zeros for a required input",
       [](json& j) {
         // A required input may not carry a zeros fill, even one with its own shape.
         j["inputs"][2]["optional"] = false;
         j["inputs"][2]["whenAbsent"] = {{"fill", "zeros"}, {"shape", {1}}};
       }},
      {"absent filled with ones", [](json& j) { j["inputs"][1]["whenAbsent"]["fill"] = "ones"; }},
      {"empty shape", [](json& j) { j["inputs"][2]["multiArray"]["shape"] = json::array(); }},
      {"unknown element type",
       [](json& j) { j["inputs"][2]["multiArray"]["elementType"] = "int8"; }},
      {"repeated name", [](json& j) { j["inputs"][2]["name"] = "src"; }},
      {"network input fed twice", [](json& j) { j["constants"][0]["name"] = "src"; }},
      {"constant short of values", [](json& j) { j["constants"][0]["values"] = {1}; }},
      {"empty name", [](json& j) { j["inputs"][2]["name"] = ""; }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    json j = validDescription();
    change(j);
    auto parsed = parseModelDescription(j.dump());
    // Each refusal must carry the model error domain and the Parameters code, not just any
    // failure.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().domain, MLModelErrorDomain);
    EXPECT_EQ(parsed.error().code, std::int64_t(MLModelError::Parameters));
  }
  // Empty text, a JSON array, truncated text, and an object whose format is a number are all
  // refused. Only failure is checked here, not which error is given.
  for (const char* text : {"", "[]", "{", "{\"format\": 1}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseModelDescription(text));
  }
}

}  // namespace
}  // namespace coreml
