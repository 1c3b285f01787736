/*
 * Tests the generated wrapper around the matting model in three layers: an input object that
 * serves the source frame and four recurrent state arrays by exact feature name, an output object
 * that forwards a feature provider, and a model class that finds the bundled resource, loads it
 * and predicts. Predictions run on the synthetic model from MattingTestSupport.h, whose r1o is r1i
 * plus one, so feeding one prediction's state outputs into the next shows up as 1 and then 2. Each
 * test makes its own ModelBundle, which points the main bundle at a temporary folder only for that
 * test.
 */
#include <gtest/gtest.h>

#include "MattingTestSupport.h"
#include "coreml/MLModelError.h"
#include "my_model_1920x1080_V1.h"

namespace mattingtest {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;

// The default size matches the model's 1920x1080 input; the 1280x720 case below relies on other
// sizes being rejected rather than scaled.
corevideo::CVPixelBufferRef frame(std::size_t w = 1920, std::size_t h = 1080) {
  corevideo::CVPixelBufferRef buffer;
  EXPECT_EQ(corevideo::CVPixelBufferCreate(nullptr, w, h, corevideo::kCVPixelFormatType_32BGRA,
                                           nullptr, &buffer),
            corevideo::kCVReturnSuccess);
  return buffer;
}

// Only the identity of these arrays is compared, so their shape and contents are arbitrary.
std::shared_ptr<MLMultiArray> state() {
  return *MLMultiArray::initWithShape({1, 2, 4, 4}, coreml::MLMultiArrayDataType::Float32);
}

// A null state array still counts as a named feature but has no value: featureNames lists all five
// names either way, while featureValueForName gives nothing for an absent array. Names must match
// exactly, so a change of case, a trailing space, an output name or an unknown index all miss.
TEST(ModelInput, NamesAllFiveFeaturesAndServesOnlyThose) {
  const auto src = frame();
  const auto r1 = state(), r2 = state(), r3 = state(), r4 = state();
  const my_model_1920x1080_V1Input fresh(src, nullptr, nullptr, nullptr, nullptr);
  const my_model_1920x1080_V1Input carried(src, r1, r2, r3, r4);
  const std::set<std::string> five = {"src", "r1i", "r2i", "r3i", "r4i"};
  EXPECT_EQ(fresh.featureNames(), five);
  EXPECT_EQ(carried.featureNames(), five);

  struct Case {
    const char* name;
    std::shared_ptr<MLMultiArray> withoutState, withState;
  };
  const Case arrays[] = {
      {"r1i", nullptr, r1}, {"r2i", nullptr, r2}, {"r3i", nullptr, r3}, {"r4i", nullptr, r4}};
  for (const auto& c : arrays) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(fresh.featureValueForName(c.name));
    auto value = carried.featureValueForName(c.name);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type(), coreml::MLFeatureType::MultiArray);
    EXPECT_EQ(value->multiArrayValue(), c.withState);  // the very array stored
  }
  for (const auto* input : {&fresh, &carried}) {
    auto value = input->featureValueForName("src");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type(), coreml::MLFeatureType::Image);
    EXPECT_EQ(value->imageBufferValue(), src);
    for (const char* other : {"SRC", "pha", "", "r1o", "R1I", "r5i", "src "}) {
      SCOPED_TRACE(other);
      EXPECT_FALSE(input->featureValueForName(other));
    }
  }
}

// The output keeps the very provider pointer and answers each query through it, so names the model
// never declares, such as extra, are served, and missing ones like r2o or the empty name come back
// empty in the same way.
TEST(ModelOutput, ForwardsItsProviderUnchanged) {
  const auto r1 = state();
  const auto matte = frame();
  auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>(
      std::map<std::string, MLFeatureValue, std::less<>>{
          {"pha", MLFeatureValue::featureValueWithPixelBuffer(matte)},
          {"r1o", MLFeatureValue::featureValueWithMultiArray(r1)},
          {"extra", MLFeatureValue::featureValueWithMultiArray(r1)}});
  const my_model_1920x1080_V1Output output(provider);
  EXPECT_EQ(output.provider, provider);
  EXPECT_EQ(output.featureNames(), provider->featureNames());
  for (const char* name : {"pha", "r1o", "extra", "r2o", ""}) {
    SCOPED_TRACE(name);
    auto mine = output.featureValueForName(name);
    auto theirs = provider->featureValueForName(name);
    ASSERT_EQ(mine.has_value(), theirs.has_value());
    if (!mine) continue;
    EXPECT_EQ(mine->type(), theirs->type());
    EXPECT_EQ(mine->imageBufferValue(), theirs->imageBufferValue());
    EXPECT_EQ(mine->multiArrayValue(), theirs->multiArrayValue());
  }
}

// With an empty bundle no model URL is found, and loading returns an error value in the model
// error domain with a non-empty description instead of a model.
TEST(ModelWrapper, MissingResourceFailsToLoadWithAnError) {
  ModelBundle bundle;
  EXPECT_FALSE(my_model_1920x1080_V1::bundledModelURL());
  auto model = my_model_1920x1080_V1::loadModel(coreml::MLModelConfiguration{});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().domain, coreml::MLModelErrorDomain);
  EXPECT_FALSE(model.error().localizedDescription.empty());
}

// Renaming the first output from pha to alpha leaves the copied resource present but unusable, and
// the load fails with the Parameters code.
TEST(ModelWrapper, DamagedResourceFailsWithTheModelsError) {
  ModelBundle bundle;
  bundle.addModel(kTinyModel, [](nlohmann::json& d) { d["outputs"][0]["name"] = "alpha"; });
  auto model = my_model_1920x1080_V1::loadModel(coreml::MLModelConfiguration{});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().code, std::int64_t(coreml::MLModelError::Parameters));
}

// The URL is a file URL of the bundle's model folder. The first prediction has no state, so r1o
// comes out as 0 + 1 = 1; passing all four outputs back as the next inputs gives 2. A 1280x720
// frame fails with the FeatureType code.
TEST(ModelWrapper, LoadsTheBundledModelAndPredicts) {
  ModelBundle bundle;
  bundle.addModel(kTinyModel);
  auto url = my_model_1920x1080_V1::bundledModelURL();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "file://" + bundle.modelFolder().string());
  auto model = my_model_1920x1080_V1::loadModel(coreml::MLModelConfiguration{});
  ASSERT_TRUE(model) << model.error().localizedDescription;
  ASSERT_NE((*model)->model, nullptr);

  auto first =
      (*model)->predict(my_model_1920x1080_V1Input(frame(), nullptr, nullptr, nullptr, nullptr),
                        coreml::MLPredictionOptions{});
  ASSERT_TRUE(first) << first.error().localizedDescription;
  const auto& out = **first;
  EXPECT_EQ(out.featureValueForName("pha")->imageBufferValue()->width(), 1920u);
  auto r1o = out.featureValueForName("r1o")->multiArrayValue();
  EXPECT_EQ(r1o->objectAtIndexedSubscript(0), 1.0);

  auto second = (*model)->predict(
      my_model_1920x1080_V1Input(frame(), r1o, out.featureValueForName("r2o")->multiArrayValue(),
                                 out.featureValueForName("r3o")->multiArrayValue(),
                                 out.featureValueForName("r4o")->multiArrayValue()),
      coreml::MLPredictionOptions{});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->featureValueForName("r1o")->multiArrayValue()->objectAtIndexedSubscript(0),
            2.0);

  auto wrong = (*model)->predict(
      my_model_1920x1080_V1Input(frame(1280, 720), nullptr, nullptr, nullptr, nullptr),
      coreml::MLPredictionOptions{});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, std::int64_t(coreml::MLModelError::FeatureType));
}

// The model declares an extra output fgr, which the raw prediction does return; predict() keeps
// only pha and the four state outputs, so callers never receive the full-size foreground array.
TEST(ModelWrapper, FetchesOnlyTheMatteAndTheState) {
  ModelBundle bundle;
  // The network's full-size foreground, declared as a further output as a real model does.
  bundle.addModel(kTinyModel, [](nlohmann::json& d) {
    d["outputs"].push_back(
        {{"name", "fgr"},
         {"kind", "multiArray"},
         {"multiArray", {{"shape", {1, 3, 1080, 1920}}, {"elementType", "float32"}}}});
  });
  auto model = my_model_1920x1080_V1::loadModel(coreml::MLModelConfiguration{});
  ASSERT_TRUE(model) << model.error().localizedDescription;
  const my_model_1920x1080_V1Input input(frame(), nullptr, nullptr, nullptr, nullptr);
  auto direct = (*model)->model->predictionFromFeatures(input, coreml::MLPredictionOptions{});
  ASSERT_TRUE(direct) << direct.error().localizedDescription;
  EXPECT_TRUE((*direct)->featureValueForName("fgr"));  // the model does give it

  auto out = (*model)->predict(input, coreml::MLPredictionOptions{});
  ASSERT_TRUE(out) << out.error().localizedDescription;
  EXPECT_EQ((*out)->featureNames(), (std::set<std::string>{"pha", "r1o", "r2o", "r3o", "r4o"}));
}

}  // namespace
}  // namespace mattingtest
