/*
 * Tests loading compiled model folders and running predictions through MLModel, using two
 * synthetic models whose formulas are given below. Helpers build BGRA frames, load a model,
 * predict from a dictionary of features, and read outputs back as arrays or 8-bit pixels.
 * `carried` feeds each prediction's r1o..r4o back as the next r1i..r4i, and that is how the state
 * tests chain calls. The tests cover zero state when inputs are absent, reuse of output memory
 * once callers let it go, output filtering, input conversion and refusal, pixel mapping and
 * threads. BrokenModel copies the tiny model into a temporary folder for each test and rewrites
 * its description before loading.
 */
#include "coreml/MLModel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "coreml/MLModelError.h"
#include "coreml/MLMultiArray.h"

namespace coreml {
namespace {

namespace fs = std::filesystem;
using corevideo::CVPixelBufferRef;
using Features = std::map<std::string, MLFeatureValue, std::less<>>;

// The synthetic models (make_test_model.py): pha = clip(red + 0.25 * mean(r1i), 0, 1),
// r1o = r1i + 1, r2o = 0.5 * r2i + mean(src tensor), r3o = r3i + 2, r4o = r4i + 3.
const std::string kModels = MATTORA_TEST_MODELS_DIR;
const std::string kTiny = kModels + "/tiny.mlmodelc";  // 1920x1080, NCHW, RGB, pha L008
const std::string kNHWC = kModels + "/nhwc.mlmodelc";  // 8x6, NHWC, BGR, pha L00f

// The runtime sums two million values in float: its mean is close, not exact.
constexpr double kMeanTolerance = 5e-3;

using PixelFunction = std::function<std::array<std::uint8_t, 4>(std::size_t x, std::size_t y)>;

// Creates a BGRA buffer and writes the four bytes of pixel(x, y) at byte 4 * x of row y while the
// buffer is locked. A failed create is only recorded, because gtest's fatal assertions need a
// function returning void.
CVPixelBufferRef bgra(std::size_t width, std::size_t height, const PixelFunction& pixel) {
  CVPixelBufferRef buffer;
  EXPECT_EQ(corevideo::CVPixelBufferCreate(nullptr, width, height,
                                           corevideo::kCVPixelFormatType_32BGRA, nullptr, &buffer),
            corevideo::kCVReturnSuccess);
  corevideo::CVPixelBufferLock lock(*buffer, 0);
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x) {
      auto p = pixel(x, y);
      // Rows are reached through lock.row so that any padding at the end of a row is respected,
      // rather than assuming width * 4 bytes per row.
      std::copy(p.begin(), p.end(), lock.row<std::uint8_t>(y) + 4 * x);
    }
  return buffer;
}

// A 1920x1080 frame of one colour: B 10, G 100, R `red`.
CVPixelBufferRef uniformFrame(std::uint8_t red = 200) {
  return bgra(1920, 1080, [red](auto, auto) {
    return std::array<std::uint8_t, 4>{10, 100, red, 255};
  });
}

std::shared_ptr<MLModel> load(const std::string& path) {
  auto model = MLModel::modelWithContentsOfURL("file://" + path, MLModelConfiguration{});
  EXPECT_TRUE(model) << model.error().localizedDescription;
  return model ? *model : nullptr;
}

// Features are taken by value and moved into the provider. Default options ask for every declared
// output.
std::shared_ptr<MLFeatureProvider> predict(const MLModel& model, Features features) {
  auto result = model.predictionFromFeatures(MLDictionaryFeatureProvider(std::move(features)),
                                             MLPredictionOptions{});
  EXPECT_TRUE(result) << result.error().localizedDescription;
  return result ? *result : nullptr;
}

std::shared_ptr<MLMultiArray> array(const MLFeatureProvider& provider, const char* name) {
  auto value = provider.featureValueForName(name);
  // Gives nullptr both when the name has no value and when the value is not an array, so
  // expectFilled's ASSERT_NE catches either case.
  return value ? value->multiArrayValue() : nullptr;
}

// Every element of `a` equals `expected`.
void expectFilled(const std::shared_ptr<MLMultiArray>& a, double expected, double tolerance = 0) {
  // A fatal assertion in this void helper ends only the helper, and the calling test goes on.
  ASSERT_NE(a, nullptr);
  for (std::size_t i = 0; i < a->count(); ++i)
    ASSERT_NEAR(a->objectAtIndexedSubscript(i), expected, tolerance) << "element " << i;
}

// The state inputs fed back from a prediction's outputs.
Features carried(const MLFeatureProvider& previous, CVPixelBufferRef frame) {
  // `frame` is a by-value copy, so moving it leaves the caller's reference intact.
  Features f{{"src", MLFeatureValue::featureValueWithPixelBuffer(std::move(frame))}};
  for (const char* n : {"r1", "r2", "r3", "r4"})
    f.emplace(std::string(n) + "i", *previous.featureValueForName(std::string(n) + "o"));
  return f;
}

// Reads byte x of row y under a read-only lock. That byte is pixel x only for one-component 8-bit
// buffers such as the matte.
std::uint8_t pixel8(const CVPixelBufferRef& buffer, std::size_t x, std::size_t y) {
  corevideo::CVPixelBufferLock lock(*buffer, corevideo::kCVPixelBufferLock_ReadOnly);
  return lock.row<std::uint8_t>(y)[x];
}

// With only src given, every state input counts as zeros. So pha is red / 255, r1o is 0 + 1, r3o
// is 2, r4o is 3, and r2o is just the mean of the source tensor.
TEST(MLModel, FirstPredictionFeedsZerosForAbsentState) {
  auto model = load(kTiny);
  ASSERT_TRUE(model);
  auto out =
      predict(*model, {{"src", MLFeatureValue::featureValueWithPixelBuffer(uniformFrame())}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->featureNames(), (std::set<std::string>{"pha", "r1o", "r2o", "r3o", "r4o"}));
  EXPECT_FALSE(out->featureValueForName("fgr"));  // undeclared network output

  auto pha = out->featureValueForName("pha");
  ASSERT_TRUE(pha);
  ASSERT_EQ(pha->type(), MLFeatureType::Image);
  const CVPixelBufferRef matte = pha->imageBufferValue();
  EXPECT_EQ(matte->width(), 1920u);
  EXPECT_EQ(matte->height(), 1080u);
  EXPECT_EQ(matte->pixelFormatType(), corevideo::kCVPixelFormatType_OneComponent8);
  // 200 / 255 + 0.25 * 0 comes back as 200 in 8 bits.
  EXPECT_EQ(pixel8(matte, 0, 0), 200);
  EXPECT_EQ(pixel8(matte, 1919, 1079), 200);

  auto r1o = array(*out, "r1o");
  ASSERT_TRUE(r1o);
  EXPECT_EQ(r1o->shape(), (std::vector<std::int64_t>{1, 2, 4, 4}));
  expectFilled(r1o, 1);
  // Mean of the normalised channels: (10 + 100 + 200) / 3 / 255 is about 0.405.
  expectFilled(array(*out, "r2o"), (10 + 100 + 200) / 3.0 / 255.0, kMeanTolerance);
  EXPECT_EQ(array(*out, "r3o")->dataType(), MLMultiArrayDataType::Float16);  // converted
  expectFilled(array(*out, "r3o"), 2);
  EXPECT_EQ(array(*out, "r4o")->dataType(), MLMultiArrayDataType::Float16);
  expectFilled(array(*out, "r4o"), 3);
}

// Chains three predictions on one frame. r1 climbs 1, 2, 3, r3 climbs 2, 4, 6 and r4 climbs 3, 6,
// 9, while r2 goes mean, 1.5 * mean, 1.75 * mean.
TEST(MLModel, StateCarriesFromOnePredictionToTheNext) {
  auto model = load(kTiny);
  ASSERT_TRUE(model);
  auto frame = uniformFrame(50);
  auto first = predict(*model, {{"src", MLFeatureValue::featureValueWithPixelBuffer(frame)}});
  ASSERT_TRUE(first);
  // Passing `frame` again is fine: carried copies it, so the same buffer feeds all three
  // predictions.
  auto second = predict(*model, carried(*first, frame));
  ASSERT_TRUE(second);
  auto third = predict(*model, carried(*second, frame));
  ASSERT_TRUE(third);

  // Each output kept by the caller still holds its own prediction's values.
  expectFilled(array(*first, "r1o"), 1);
  expectFilled(array(*second, "r1o"), 2);
  expectFilled(array(*third, "r1o"), 3);
  expectFilled(array(*third, "r3o"), 6);
  expectFilled(array(*third, "r4o"), 9);
  const double mean = (10 + 100 + 50) / 3.0 / 255.0;
  expectFilled(array(*third, "r2o"), 0.25 * mean + 0.5 * mean + mean, kMeanTolerance);
  // pha = red + 0.25 * mean(r1i), in 8 bits: 50, then 50 + 63.75, then 50 + 127.5.
  EXPECT_EQ(pixel8(first->featureValueForName("pha")->imageBufferValue(), 7, 7), 50);
  EXPECT_EQ(pixel8(second->featureValueForName("pha")->imageBufferValue(), 7, 7), 114);
  EXPECT_NEAR(pixel8(third->featureValueForName("pha")->imageBufferValue(), 7, 7), 177.5, 0.5);
  // Clipped at 1.
  auto bright = predict(*model, carried(*third, uniformFrame(250)));
  ASSERT_TRUE(bright);
  EXPECT_EQ(pixel8(bright->featureValueForName("pha")->imageBufferValue(), 7, 7), 255);
}

// Each pass drops the previous provider, and `state` then holds only the latest r1o. Pass 1 writes
// A. Pass 2 reads A and writes B. In pass 3 nothing holds A any more, so A is written again.
TEST(MLModel, ReusesOutputArraysOnceNoOneHoldsThem) {
  auto model = load(kTiny);
  ASSERT_TRUE(model);
  auto frame = uniformFrame();
  Features features{{"src", MLFeatureValue::featureValueWithPixelBuffer(frame)}};
  std::shared_ptr<MLMultiArray> state;  // the caller keeps only the latest r1o, as an engine does
  std::vector<const void*> memory;
  for (int i = 1; i <= 4; ++i) {
    auto out = predict(*model, features);
    ASSERT_TRUE(out);
    state = array(*out, "r1o");
    expectFilled(state, i);
    memory.push_back(state->dataPointer());
    features = carried(*out, frame);
  }
  // Two arrays alternate: the one fed in and the one written.
  EXPECT_NE(memory[0], memory[1]);
  EXPECT_EQ(memory[0], memory[2]);
  EXPECT_EQ(memory[1], memory[3]);
}

// Only r1..r4 are carried, never pha, so a matte is free again once its provider is dropped at the
// end of an iteration.
TEST(MLModel, ReusesMatteBuffersOnceNoOneHoldsThemAndRewritesThem) {
  auto model = load(kTiny);
  ASSERT_TRUE(model);
  auto frame = uniformFrame(20);
  Features features{{"src", MLFeatureValue::featureValueWithPixelBuffer(frame)}};
  CVPixelBufferRef kept;
  const corevideo::CVPixelBuffer* reused = nullptr;
  // pha = 20 + 0.25 * 255 * i in 8 bits (147.5 may round either way in float).
  const double expected[] = {20, 84, 147.5, 211};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto out = predict(*model, features);
    ASSERT_TRUE(out);
    const CVPixelBufferRef matte = out->featureValueForName("pha")->imageBufferValue();
    EXPECT_NEAR(pixel8(matte, 0, 0), expected[i], 0.5);
    EXPECT_NEAR(pixel8(matte, 1919, 1079), expected[i], 0.5);
    // Remembers the buffer of step 1. Step 2 must get it back, since nothing kept step 1's
    // provider.
    if (i == 1) reused = matte.get();
    if (i == 2) {
      EXPECT_EQ(matte.get(), reused);  // the last matte was dropped with its provider
      // Holding step 2's matte here forces step 3 to use another buffer and leave this one's
      // pixels unchanged.
      kept = matte;
    }
    if (i == 3) {
      EXPECT_NE(matte.get(), kept.get());  // a matte still held is never written
      EXPECT_NEAR(pixel8(kept, 5, 5), expected[2], 0.5);
    }
    features = carried(*out, frame);
  }
}

// outputFeatureNames limits which outputs are fetched. One unknown name fails the whole prediction
// with FeatureType. A name that differs only in case or is empty counts as unknown.
TEST(MLModel, FetchesOnlyTheOutputsTheOptionsName) {
  auto model = load(kTiny);
  ASSERT_TRUE(model);
  const MLDictionaryFeatureProvider input(
      {{"src", MLFeatureValue::featureValueWithPixelBuffer(uniformFrame())}});
  MLPredictionOptions options;
  options.outputFeatureNames = {"pha", "r3o"};
  auto some = model->predictionFromFeatures(input, options);
  ASSERT_TRUE(some) << some.error().localizedDescription;
  EXPECT_EQ((*some)->featureNames(), (std::set<std::string>{"pha", "r3o"}));
  expectFilled(array(**some, "r3o"), 2);
  EXPECT_EQ(pixel8((*some)->featureValueForName("pha")->imageBufferValue(), 3, 3), 200);

  for (const char* unknown : {"fgr", "PHA", ""}) {
    SCOPED_TRACE(unknown);
    options.outputFeatureNames = {"pha", unknown};
    auto none = model->predictionFromFeatures(input, options);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, std::int64_t(MLModelError::FeatureType));
  }
}

// r1i is filled with 4, so r1o is 5 and pha is 200 / 255 + 1, clipped to 255. r2i reads 2
// everywhere, so r2o is 0.5 * 2 + mean.
TEST(MLModel, StateArraysOfOtherTypeOrLayoutAreConverted) {
  auto model = load(kTiny);
  ASSERT_TRUE(model);
  // r1i as float16 (the model takes float32), r2i as a strided view.
  auto r1i = MLMultiArray::initWithShape({1, 2, 4, 4}, MLMultiArrayDataType::Float16);
  ASSERT_TRUE(r1i);
  for (std::size_t i = 0; i < (*r1i)->count(); ++i) (*r1i)->setObjectAtIndexedSubscript(4, i);
  auto block = std::make_shared<std::vector<float>>(24, 0.0f);
  // Even offsets hold 2 and odd offsets hold 0. The strides below reach only even offsets, the
  // largest being 16 + 4 + 2 = 22.
  for (std::size_t i = 0; i < 12; ++i) (*block)[2 * i] = 2;  // every other element
  auto r2i = MLMultiArray::initWithDataPointer(
      block->data(), {1, 3, 2, 2}, MLMultiArrayDataType::Float32, {24, 8, 4, 2}, [block](void*) {});
  ASSERT_TRUE(r2i);
  auto out = predict(*model, {{"src", MLFeatureValue::featureValueWithPixelBuffer(uniformFrame())},
                              {"r1i", MLFeatureValue::featureValueWithMultiArray(*r1i)},
                              {"r2i", MLFeatureValue::featureValueWithMultiArray(*r2i)}});
  ASSERT_TRUE(out);
  expectFilled(array(*out, "r1o"), 5);
  expectFilled(array(*out, "r2o"), 1 + (10 + 100 + 200) / 3.0 / 255.0, kMeanTolerance);
  EXPECT_EQ(pixel8(out->featureValueForName("pha")->imageBufferValue(), 0, 0), 255);
}

// The NHWC model reads BGR and still has to give pha = red / 255, with r1i at zero. If the channel
// order were swapped, blue (0) or green (255) would appear instead.
TEST(MLModel, MapsPixelsByLayoutChannelOrderScaleAndBias) {
  // Coordinate-coded red channel; blue and green differ so that a swapped order shows.
  auto code = [](std::size_t x, std::size_t y) { return std::uint8_t(3 + 7 * x + 40 * y); };
  auto frame = bgra(8, 6, [&](auto x, auto y) {
    return std::array<std::uint8_t, 4>{0, 255, code(x, y), 255};
  });
  auto model = load(kNHWC);
  ASSERT_TRUE(model);
  auto out = predict(*model, {{"src", MLFeatureValue::featureValueWithPixelBuffer(frame)}});
  ASSERT_TRUE(out);
  const CVPixelBufferRef matte = out->featureValueForName("pha")->imageBufferValue();
  // This model's matte is one-component float32, so it is read as floats rather than bytes.
  ASSERT_EQ(matte->pixelFormatType(), corevideo::kCVPixelFormatType_OneComponent32Float);
  corevideo::CVPixelBufferLock lock(*matte, corevideo::kCVPixelBufferLock_ReadOnly);
  for (std::size_t y = 0; y < 6; ++y)
    for (std::size_t x = 0; x < 8; ++x)
      EXPECT_NEAR(lock.row<float>(y)[x], code(x, y) / 255.0, 1e-6) << x << "," << y;
}

// Codes wrap modulo 256 and vary with both x and y, so any shift, flip or resampling of the
// full-size matte would change some count of pixels.
TEST(MLModel, MatteKeepsEveryPixelInPlaceAtFullSize) {
  auto code = [](std::size_t x, std::size_t y) { return std::uint8_t((x * 7 + y * 13) % 256); };
  auto frame = bgra(1920, 1080, [&](auto x, auto y) {
    return std::array<std::uint8_t, 4>{1, 2, code(x, y), 255};
  });
  auto model = load(kTiny);
  ASSERT_TRUE(model);
  auto out = predict(*model, {{"src", MLFeatureValue::featureValueWithPixelBuffer(frame)}});
  ASSERT_TRUE(out);
  const CVPixelBufferRef matte = out->featureValueForName("pha")->imageBufferValue();
  corevideo::CVPixelBufferLock lock(*matte, corevideo::kCVPixelBufferLock_ReadOnly);
  std::size_t wrong = 0;
  for (std::size_t y = 0; y < 1080; ++y)
    for (std::size_t x = 0; x < 1920; ++x) wrong += lock.row<std::uint8_t>(y)[x] != code(x, y);
  EXPECT_EQ(wrong, 0u);
}

// Each case must fail with FeatureType in MLModelErrorDomain: a missing src, a wrong size or
// format, an array where an image belongs, a state of rank 3 instead of 4, and an image given as
// state.
TEST(MLModel, RefusesInputsThatDoNotFit) {
  auto model = load(kTiny);
  ASSERT_TRUE(model);
  CVPixelBufferRef grey;
  ASSERT_EQ(corevideo::CVPixelBufferCreate(
                nullptr, 1920, 1080, corevideo::kCVPixelFormatType_OneComponent8, nullptr, &grey),
            corevideo::kCVReturnSuccess);
  auto small = MLMultiArray::initWithShape({1, 2, 4}, MLMultiArrayDataType::Float32);
  const auto src = MLFeatureValue::featureValueWithPixelBuffer(uniformFrame());
  const std::vector<std::pair<const char*, Features>> cases = {
      {"no src", {}},
      {"src of another size",
       {{"src", MLFeatureValue::featureValueWithPixelBuffer(
                    bgra(1280, 720, [](auto, auto) { return std::array<std::uint8_t, 4>{}; }))}}},
      {"src of another format", {{"src", MLFeatureValue::featureValueWithPixelBuffer(grey)}}},
      {"src as an array", {{"src", MLFeatureValue::featureValueWithMultiArray(*small)}}},
      {"state of another shape",
       {{"src", src}, {"r1i", MLFeatureValue::featureValueWithMultiArray(*small)}}},
      {"state as an image", {{"src", src}, {"r2i", src}}},
  };
  for (const auto& [what, features] : cases) {
    SCOPED_TRACE(what);
    auto result =
        model->predictionFromFeatures(MLDictionaryFeatureProvider(features), MLPredictionOptions{});
    // ASSERT in the loop stops at the first case that is wrongly accepted.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, MLModelErrorDomain);
    EXPECT_EQ(result.error().code, std::int64_t(MLModelError::FeatureType));
  }
  // The model still predicts after refusing.
  EXPECT_TRUE(predict(*model, {{"src", src}}));
}

// A provider that lists a name but has no value for it, and has a value it does not list.
class PartialProvider : public MLFeatureProvider {
 public:
  explicit PartialProvider(MLFeatureValue src, MLFeatureValue state)
      : src_(std::move(src)), state_(std::move(state)) {}
  // Lists r1i, which featureValueForName never supplies, and leaves out r2i, which it does supply.
  std::set<std::string> featureNames() const override { return {"src", "r1i"}; }
  std::optional<MLFeatureValue> featureValueForName(std::string_view name) const override {
    if (name == "src") return src_;
    if (name == "r2i") return state_;
    return std::nullopt;
  }

 private:
  MLFeatureValue src_, state_;
};

// r1o of 1 shows r1i was taken as zeros. An r2o of just the mean shows that the 100s in r2i were
// ignored, since otherwise it would be 50 + mean.
TEST(MLModel, ReadsOnlyTheFeaturesTheProviderNames) {
  auto model = load(kTiny);
  ASSERT_TRUE(model);
  auto r2i = MLMultiArray::initWithShape({1, 3, 2, 2}, MLMultiArrayDataType::Float32);
  for (std::size_t i = 0; i < 12; ++i) (*r2i)->setObjectAtIndexedSubscript(100, i);
  PartialProvider provider(MLFeatureValue::featureValueWithPixelBuffer(uniformFrame()),
                           MLFeatureValue::featureValueWithMultiArray(*r2i));
  auto out = model->predictionFromFeatures(provider, MLPredictionOptions{});
  ASSERT_TRUE(out) << out.error().localizedDescription;
  expectFilled(array(**out, "r1o"), 1);  // listed, no value: absent
  expectFilled(array(**out, "r2o"), (10 + 100 + 200) / 3.0 / 255.0,
               kMeanTolerance);  // unlisted: absent
}

// Four threads share one model. Each has its own frame (red 0, 50, 100, 150) and its own chain of
// five predictions. r1o must equal the step number every time, so state from one chain never
// reaches another.
TEST(MLModel, PredictsFromSeveralThreadsAtOnce) {
  auto model = load(kNHWC);
  ASSERT_TRUE(model);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto frame = bgra(8, 6, [&](auto, auto) {
        return std::array<std::uint8_t, 4>{0, 0, std::uint8_t(50 * t), 255};
      });
      Features features{{"src", MLFeatureValue::featureValueWithPixelBuffer(frame)}};
      for (int i = 1; i <= 5; ++i) {
        auto out = model->predictionFromFeatures(MLDictionaryFeatureProvider(features),
                                                 MLPredictionOptions{});
        // Failures are counted in an atomic and checked after join. A thread stops at its first
        // failure.
        if (!out || array(**out, "r1o")->objectAtIndexedSubscript(0) != i) {
          ++failures;
          return;
        }
        features = carried(**out, frame);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

// A copy of a model folder whose description or files a test changes.
class BrokenModel : public ::testing::Test {
 protected:
  // Naming the folder after the test keeps tests apart. Clearing it first removes anything left
  // from an earlier run. The parsed description stays unchanged as the base for every edit.
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) /
              (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
               ".mlmodelc");
    fs::remove_all(folder_);
    fs::copy(kTiny, folder_);
    std::ifstream in(folder_ / "description.json");
    description_ = nlohmann::json::parse(in);
  }
  void TearDown() override { fs::remove_all(folder_); }
  foundation::Result<std::shared_ptr<MLModel>> loadChanged(
      const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json d = description_;
    change(d);
    std::ofstream(folder_ / "description.json", std::ios::trunc) << d.dump();
    return MLModel::modelWithContentsOfURL(folder_.string(), MLModelConfiguration{});
  }
  fs::path folder_;
  nlohmann::json description_;
};

TEST_F(BrokenModel, LoadsUnchanged) {
  EXPECT_TRUE(loadChanged([](auto&) {}));
}

// Every case must fail at load with Parameters in MLModelErrorDomain and a non-empty message.
TEST_F(BrokenModel, RefusesDescriptionsThatDoNotMatchTheNetwork) {
  using nlohmann::json;
  const std::vector<std::pair<const char*, std::function<void(json&)>>> cases = {
      {"feature the network lacks", [](json& d) { d["inputs"][1]["name"] = "r9i"; }},
      {"output the network lacks", [](json& d) { d["outputs"][0]["name"] = "alpha"; }},
      {"network input not fed", [](json& d) { d.erase("constants"); }},
      {"state input not described", [](json& d) { d["inputs"].erase(4); }},
      {"image of another size",
       [](json& d) {
         d["inputs"][0]["image"]["width"] = 1280;
         d["inputs"][0]["image"]["tensor"].erase("shape");
       }},
      {"image of another element type",
       [](json& d) { d["inputs"][0]["image"]["tensor"]["elementType"] = "float16"; }},
      {"state of another shape",
       [](json& d) {
         d["outputs"][2]["multiArray"]["shape"] = {1, 3, 2, 1};
       }},
      {"zeros of another rank", [](json& d) { d["inputs"][1]["whenAbsent"]["shape"] = {1}; }},
      {"constant of another shape",
       [](json& d) {
         d["constants"][0]["shape"] = {1, 1};
         d["constants"][0]["values"] = {0.25};
       }},
      {"description not valid", [](json& d) { d["formatVersion"] = 3; }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    auto model = loadChanged(change);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().domain, MLModelErrorDomain);
    EXPECT_EQ(model.error().code, std::int64_t(MLModelError::Parameters));
    EXPECT_FALSE(model.error().localizedDescription.empty());
  }
}

// Missing files or folders must give IO. Files that are present but unreadable as network or JSON
// must give Parameters.
TEST_F(BrokenModel, RefusesMissingOrDamagedFiles) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    MLModelError code;
  };
  const std::vector<Case> cases = {
      {"no description", [](const fs::path& f) { fs::remove(f / "description.json"); },
       MLModelError::IO},
      {"no network", [](const fs::path& f) { fs::remove(f / "model.onnx"); }, MLModelError::IO},
      {"damaged network",
       [](const fs::path& f) { std::ofstream(f / "model.onnx", std::ios::trunc) << "not onnx"; },
       MLModelError::Parameters},
      {"description not JSON",
       [](const fs::path& f) { std::ofstream(f / "description.json", std::ios::trunc) << "{"; },
       MLModelError::Parameters},
      {"no folder", [](const fs::path& f) { fs::remove_all(f); }, MLModelError::IO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each damage is destructive, so SetUp runs again to make a fresh copy before every case.
    // TearDown removes the last one.
    SetUp();
    c.damage(folder_);
    auto model =
        MLModel::modelWithContentsOfURL("file://" + folder_.string(), MLModelConfiguration{});
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().code, std::int64_t(c.code));
  }
}

}  // namespace
}  // namespace coreml
