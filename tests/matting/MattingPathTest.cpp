// The engine's matting-model path on the synthetic model: the lazy model, the recurrent state
// and the matte's geometry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "MattingTestSupport.h"
#include "coreml/MLMultiArray.h"
#include "my_model_1920x1080_V1.h"

namespace mattingtest {
namespace {

using enginetest::EngineTest;
using enginetest::makeTexture;
using enginetest::readRed;
using enginetest::RGBA;
using enginetest::TextureRef;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// An engine made without a shader library (its construction line is swallowed).
std::unique_ptr<My_Keying_Vision> makeEngine() {
  CaptureStdout();
  auto engine = std::make_unique<My_Keying_Vision>();
  GetCapturedStdout();
  return engine;
}

TextureRef uniformSource(const My_Keying_Vision& engine, float red, std::size_t w = 192,
                         std::size_t h = 108) {
  return makeTexture(engine.device, metal::PixelFormat::RGBA16Float, w, h,
                     [red](std::size_t, std::size_t) {
                       return RGBA{red, 0.5f, 0.25f, 1};
                     });
}

TextureRef segment(My_Keying_Vision& engine, const TextureRef& source, std::int32_t type) {
  std::lock_guard lock(engine.engineLock);
  return engine.segmentTexture(source, type);
}

// The mask's red in the middle of the texture.
float centre(const TextureRef& mask) {
  return readRed(mask)[mask->height() / 2 * mask->width() + mask->width() / 2];
}

double stateValue(const std::shared_ptr<coreml::MLMultiArray>& array) {
  return array ? array->objectAtIndexedSubscript(0) : -1;
}

TEST_F(EngineTest, MissingModelLeavesModelFramesUnchangedAndIsNotRetried) {
  ModelBundle bundle;
  auto engine = makeEngine();
  auto source = uniformSource(*engine, 0.5f);
  CaptureStdout();
  EXPECT_EQ(segment(*engine, source, 0), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(engine->segmentationModel(), nullptr);

  // The resource appearing later changes nothing for this engine; a new engine loads it.
  bundle.addModel(kTinyModel);
  EXPECT_EQ(segment(*engine, source, 0), nullptr);
  EXPECT_EQ(engine->segmentationModel(), nullptr);
  EXPECT_EQ(engine->r1i, nullptr);
  // Other recognition types still work.
  EXPECT_NE(segment(*engine, source, 2), nullptr);

  auto fresh = makeEngine();
  EXPECT_NE(segment(*fresh, source, 0), nullptr);
  EXPECT_NE(fresh->segmentationModel(), nullptr);
}

// Lines of `log` that report a failed model load.
std::vector<std::string> loadFailures(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("Unable to load the matting model") != std::string::npos) lines.push_back(line);
  return lines;
}

TEST_F(EngineTest, BrokenInstallIsLoggedOncePerEngineWithFileAndCause) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(ModelBundle&)> install;
    const char* cause;  // a part of the reason logged
  } cases[] = {
      {"missing", [](ModelBundle&) {}, "no resource my_model_1920x1080_V1.mlmodelc"},
      {"truncated network",
       [](ModelBundle& b) {
         b.addModel(kTinyModel);
         const fs::path network = b.modelFolder() / "model.onnx";
         fs::resize_file(network, fs::file_size(network) / 2);
       },
       "The network cannot be loaded"},
      {"corrupt network",
       [](ModelBundle& b) {
         b.addModel(kTinyModel);
         std::ofstream(b.modelFolder() / "model.onnx", std::ios::trunc) << "not a network";
       },
       "The network cannot be loaded"},
      {"corrupt description",
       [](ModelBundle& b) {
         b.addModel(kTinyModel);
         std::ofstream(b.modelFolder() / "description.json", std::ios::trunc) << "{\"format\":";
       },
       "description"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBundle bundle;
    c.install(bundle);
    const std::string prefix =
        "Unable to load the matting model " + bundle.modelFolder().string() + ": ";
    for (int engines = 0; engines < 2; ++engines) {
      auto engine = makeEngine();
      auto source = uniformSource(*engine, 0.5f);
      CaptureStderr();
      CaptureStdout();
      // The frames are drawn unchanged and the load is not tried again.
      EXPECT_EQ(segment(*engine, source, 0), nullptr);
      EXPECT_EQ(segment(*engine, source, 0), nullptr);
      EXPECT_EQ(engine->segmentationModel(), nullptr);
      EXPECT_EQ(GetCapturedStdout(), "");
      const auto lines = loadFailures(GetCapturedStderr());
      ASSERT_EQ(lines.size(), 1u) << "engine " << engines;
      const std::size_t at = lines[0].find(prefix);
      ASSERT_NE(at, std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.cause, at + prefix.size()), std::string::npos) << lines[0];
    }
  }
}

TEST_F(EngineTest, ModelIsLoadedOnceOnTheFirstModelFrame) {
  ModelBundle bundle;
  bundle.addModel(kTinyModel);
  auto engine = makeEngine();
  auto source = uniformSource(*engine, 0.5f);
  EXPECT_NE(segment(*engine, source, 2), nullptr);
  // Loading happens on first use only: a resource removed after that is not missed.
  EXPECT_NE(segment(*engine, source, 0), nullptr);
  my_model_1920x1080_V1* model = engine->segmentationModel();
  ASSERT_NE(model, nullptr);
  std::filesystem::remove_all(bundle.modelFolder());
  EXPECT_NE(segment(*engine, source, 0), nullptr);
  EXPECT_EQ(engine->segmentationModel(), model);
}

TEST_F(EngineTest, StateCarriesAcrossFramesAndOtherTypesLeaveIt) {
  ModelBundle bundle;
  bundle.addModel(kTinyModel);
  auto engine = makeEngine();
  auto source = uniformSource(*engine, 0.2f);
  EXPECT_EQ(engine->r1i, nullptr);

  // pha = red + 0.25 * mean(r1i), r1o = r1i + 1, r4o = r4i + 3.
  auto first = segment(*engine, source, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_NEAR(centre(first), 0.2, 1.0 / 255);
  EXPECT_EQ(stateValue(engine->r1i), 1);
  EXPECT_EQ(stateValue(engine->r4i), 3);

  auto second = segment(*engine, source, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_NEAR(centre(second), 0.45, 1.0 / 255);
  EXPECT_EQ(stateValue(engine->r1i), 2);

  const auto kept = std::array{engine->r1i, engine->r2i, engine->r3i, engine->r4i};
  EXPECT_NE(segment(*engine, source, 2), nullptr);
  EXPECT_NE(segment(*engine, source, 1), nullptr);
  EXPECT_EQ(kept, (std::array{engine->r1i, engine->r2i, engine->r3i, engine->r4i}));

  auto third = segment(*engine, uniformSource(*engine, 0.2f, 64, 64), 0);  // another tile size
  ASSERT_NE(third, nullptr);
  EXPECT_NEAR(centre(third), 0.7, 1.0 / 255);
  EXPECT_EQ(stateValue(engine->r1i), 3);
  EXPECT_EQ(stateValue(engine->r3i), 6);
}

corevideo::CVPixelBufferRef bgraBuffer(std::size_t w, std::size_t h) {
  corevideo::CVPixelBufferRef buffer;
  EXPECT_EQ(corevideo::CVPixelBufferCreate(nullptr, w, h, corevideo::kCVPixelFormatType_32BGRA,
                                           nullptr, &buffer),
            corevideo::kCVReturnSuccess);
  return buffer;
}

TEST_F(EngineTest, FailedPredictionLeavesTheState) {
  ModelBundle bundle;
  bundle.addModel(kTinyModel);
  auto engine = makeEngine();
  std::lock_guard lock(engine->engineLock);
  ASSERT_TRUE(engine->predictMatte(bgraBuffer(1920, 1080)));
  const auto kept = std::array{engine->r1i, engine->r2i, engine->r3i, engine->r4i};
  // A buffer of the scaled frame's own size, as when compositing gives no canvas.
  EXPECT_FALSE(engine->predictMatte(bgraBuffer(1280, 720)));
  EXPECT_EQ(kept, (std::array{engine->r1i, engine->r2i, engine->r3i, engine->r4i}));
  ASSERT_TRUE(engine->predictMatte(bgraBuffer(1920, 1080)));
  EXPECT_EQ(stateValue(engine->r1i), 2);  // from the last successful prediction
}

TEST_F(EngineTest, OutputsMissingOrOfAnotherKindLeaveTheState) {
  const std::vector<std::pair<const char*, std::function<void(nlohmann::json&)>>> models = {
      {"no r4o", [](nlohmann::json& d) { d["outputs"].erase(d["outputs"].size() - 1); }},
      {"pha as an array",
       [](nlohmann::json& d) {
         d["outputs"][0] = {
             {"name", "pha"},
             {"kind", "multiArray"},
             {"multiArray", {{"shape", {1, 1, 1080, 1920}}, {"elementType", "float32"}}}};
       }},
  };
  for (const auto& [what, change] : models) {
    SCOPED_TRACE(what);
    ModelBundle bundle;
    bundle.addModel(kTinyModel, change);
    auto engine = makeEngine();
    std::lock_guard lock(engine->engineLock);
    ASSERT_NE(engine->segmentationModel(), nullptr);
    EXPECT_FALSE(engine->predictMatte(bgraBuffer(1920, 1080)));
    EXPECT_FALSE(engine->predictMatte(bgraBuffer(1920, 1080)));
    EXPECT_EQ(engine->r1i, nullptr);
    EXPECT_EQ(engine->r2i, nullptr);
    EXPECT_EQ(engine->r3i, nullptr);
    EXPECT_EQ(engine->r4i, nullptr);
  }
}

TEST_F(EngineTest, MatteLinesUpWithFramesOfEverySize) {
  ModelBundle bundle;
  bundle.addModel(kTinyModel);
  const std::pair<std::size_t, std::size_t> sizes[] = {
      {3840, 2160}, {1280, 720}, {1080, 1920}, {1920, 1080}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto engine = makeEngine();  // fresh state: the matte is the red channel
    // Red in the top-left quadrant only.
    auto source = makeTexture(engine->device, metal::PixelFormat::RGBA16Float, w, h,
                              [w = w, h = h](std::size_t x, std::size_t y) {
                                const float red = x < w / 2 && y < h / 2 ? 1.0f : 0.0f;
                                return RGBA{red, 0.3f, 0.3f, 1};
                              });
    auto mask = segment(*engine, source, 0);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->width(), w);
    EXPECT_EQ(mask->height(), h);
    EXPECT_EQ(mask->pixelFormat(), metal::PixelFormat::RGBA16Float);
    const std::vector<float> red = readRed(mask);
    auto at = [&](std::size_t x, std::size_t y) { return red[y * w + x]; };
    // Quadrant centres, and the quadrant's edges a few pixels either side (no flip, no shift).
    EXPECT_GT(at(w / 4, h / 4), 0.95f);
    EXPECT_LT(at(3 * w / 4, h / 4), 0.05f);
    EXPECT_LT(at(w / 4, 3 * h / 4), 0.05f);
    EXPECT_LT(at(3 * w / 4, 3 * h / 4), 0.05f);
    EXPECT_GT(at(w / 2 - 4, h / 4), 0.9f);
    EXPECT_LT(at(w / 2 + 3, h / 4), 0.1f);
    EXPECT_GT(at(w / 4, h / 2 - 4), 0.9f);
    EXPECT_LT(at(w / 4, h / 2 + 3), 0.1f);
    EXPECT_GT(at(0, 0), 0.9f);
  }
}

TEST_F(EngineTest, MaskTexturesAreWrittenAgainOnlyOnceLetGoAndShowNothingOld) {
  ModelBundle bundle;
  bundle.addModel(kTinyModel);
  // Landscape: the matte covers the texture. Portrait: it stops short of the last column,
  // which must read transparent.
  const std::pair<std::size_t, std::size_t> sizes[] = {{192, 108}, {1080, 1920}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto engine = makeEngine();
    auto reference = makeEngine();  // keeps every mask, so each of its masks is new
    auto source = uniformSource(*engine, 0.5f, w, h);
    std::vector<TextureRef> kept;

    auto first = segment(*engine, source, 0);
    kept.push_back(segment(*reference, source, 0));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(kept.back(), nullptr);
    EXPECT_EQ(readRed(first), readRed(kept.back()));
    // The caller scribbles over its mask (refinement changes masks in place), then lets it go.
    const metal::Texture* memory = first.get();
    auto scribble =
        makeTexture(engine->device, first->pixelFormat(), w, h, [](std::size_t, std::size_t) {
          return RGBA{0.75f, 1, 1, 1};
        });
    std::vector<std::uint8_t> bytes(scribble->bytesPerRow() * h);
    scribble->getBytes(bytes.data(), scribble->bytesPerRow(), metal::MTLRegionMake2D(0, 0, w, h),
                       0);
    first->replaceRegion(metal::MTLRegionMake2D(0, 0, w, h), 0, bytes.data(), first->bytesPerRow());
    first.reset();

    auto second = segment(*engine, source, 0);
    kept.push_back(segment(*reference, source, 0));
    ASSERT_NE(second, nullptr);
    // Written again where the matte covers the texture; one it leaves partly uncovered is
    // drawn into a new texture, so that nothing old shows there.
    if (w > h) {
      EXPECT_EQ(second.get(), memory);
    }
    const std::vector<float> expected = readRed(kept.back());
    EXPECT_EQ(readRed(second), expected);
    EXPECT_EQ(expected[w - 1], w > h ? expected[0] : 0.0f);

    // A mask still held is never written: the next one is another texture.
    auto third = segment(*engine, source, 0);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third.get(), second.get());
    EXPECT_EQ(readRed(second), expected);
  }
}

TEST_F(EngineTest, ConcurrentModelTilesTakeTurnsOnTheState) {
  ModelBundle bundle;
  bundle.addModel(kTinyModel);
  auto engine = makeEngine();
  constexpr int kThreads = 3, kTiles = 2;
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      auto source = uniformSource(*engine, 0.1f, 96, 54);
      for (int i = 0; i < kTiles; ++i) made += segment(*engine, source, 0) != nullptr;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made, kThreads * kTiles);
  std::lock_guard lock(engine->engineLock);
  EXPECT_EQ(stateValue(engine->r1i), kThreads * kTiles);
}

}  // namespace
}  // namespace mattingtest
