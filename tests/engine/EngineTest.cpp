/*
 * Drives the keying engine My_Keying_Vision through its mask path and checks each stage: pipelines
 * built from the bundle's shader library, the choice of mask method by recognition type, mask
 * scaling and letterboxing, pixel buffers made from images, and the pool of mask textures that
 * later tiles reuse. Every test that builds an engine first sets up a temporary bundle with
 * ScopedBundle, swallows construction output with CaptureStdout, and holds the engine's engineLock
 * around its segmentTexture calls. Faked platform state (OS version, devices) is restored by
 * EngineTest's TearDown, while forced create statuses and texture faults are reset inside the
 * tests that set them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "EngineTestSupport.h"
#include "coreimage/CIContext.h"
#include "metal/Library.h"
#include "metal/Texture.h"

namespace enginetest {
namespace {

using coreimage::CGRectMake;
using coreimage::CIImage;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Creates a buffer of the given size and format with no attributes; a nonzero create status is
// recorded as a test failure through EXPECT_EQ, and the function still returns.
corevideo::CVPixelBufferRef makeBuffer(std::size_t w, std::size_t h, corevideo::OSType format) {
  corevideo::CVPixelBufferRef buffer;
  EXPECT_EQ(corevideo::CVPixelBufferCreate(nullptr, w, h, format, nullptr, &buffer), 0);
  return buffer;
}

// A small frame with an off-centre warm object on a cool textured background.
RGBA sceneColour(std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  // The object spans x from 5/8 to 7/8 of the width and y from 2/8 to 5/8 of the height; for 160
  // by 90 that is columns 100 to 139 and rows 23 to 56.
  const bool object = x * 8 >= w * 5 && x * 8 < w * 7 && y * 8 >= h * 2 && y * 8 < h * 5;
  // (7x + 13y) mod 17 yields 0 to 16, so green and blue rise at most 16/255 above their base; at
  // (1, 1), 20 mod 17 = 3 adds 3/255.
  const float t = float((x * 7 + y * 13) % 17) / 255.0f;
  return object ? RGBA{0.86f, 0.24f, 0.16f, 1} : RGBA{0.43f, 0.55f + t, 0.6f + t, 1};
}

// The scene as a texture of `device`, mirrored left to right when `mirrored`.
TextureRef sceneTexture(const std::shared_ptr<metal::Device>& device, std::size_t w, std::size_t h,
                        bool mirrored = false) {
  // Mirroring samples column w-1-x, so the warm object moves from the right part of the frame (5/8
  // to 7/8) to the left (1/8 to 3/8).
  return makeTexture(
      device, metal::PixelFormat::RGBA16Float, w, h,
      [=](std::size_t x, std::size_t y) { return sceneColour(mirrored ? w - 1 - x : x, y, w, h); });
}

TEST_F(EngineTest, MissingLibraryPrintsOncePerEngineAndLeavesPipelinesAbsent) {
  // Without a shader library each engine prints the library failure line once while it is
  // constructed, so two engines give exactly two lines.
  ScopedBundle bundle(false);
  CaptureStdout();
  My_Keying_Vision first;
  My_Keying_Vision second;
  EXPECT_EQ(GetCapturedStdout(), "创建失败library\n创建失败library\n");
  for (My_Keying_Vision* engine : {&first, &second}) {
    EXPECT_NE(engine->device, nullptr);
    EXPECT_NE(engine->context, nullptr);
    EXPECT_NE(engine->segmentationRequest, nullptr);
    // The library and every kernel pipeline stay null, while the device, Core Image context and
    // segmentation request are still made.
    EXPECT_EQ(engine->library, nullptr);
    EXPECT_EQ(engine->add_ChromaKeyFragment_pipeline, nullptr);
    EXPECT_EQ(engine->dilation_pipeline, nullptr);
    EXPECT_EQ(engine->erosion_pipeline, nullptr);
    EXPECT_EQ(engine->thinKernel_pipeline, nullptr);
    EXPECT_EQ(engine->thickenKernel_pipeline, nullptr);
  }
  // Masks are still made.
  auto source =
      makeTexture(first.device, metal::PixelFormat::RGBA16Float, 160, 90,
                  [](std::size_t x, std::size_t y) { return sceneColour(x, y, 160, 90); });
  // Saliency (type 2) needs no kernel pipeline, so it still yields a texture.
  std::lock_guard lock(first.engineLock);
  EXPECT_NE(first.segmentTexture(source, 2), nullptr);
}

TEST_F(EngineTest, LibraryGivesAPipelineForEveryKernel) {
  // With the library copied into the bundle, construction prints nothing.
  ScopedBundle bundle(true);
  CaptureStdout();
  My_Keying_Vision engine;
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_NE(engine.library, nullptr);
  // Pointers to members let one loop check each kernel name against the pipeline field built from
  // it.
  const std::pair<const char*, My_Keying_Vision::PipelineRef My_Keying_Vision::*> kernels[] = {
      {"add_ChromaKeyFragment", &My_Keying_Vision::add_ChromaKeyFragment_pipeline},
      {"dilationKernel", &My_Keying_Vision::dilation_pipeline},
      {"erosionKernel", &My_Keying_Vision::erosion_pipeline},
      {"thinKernel", &My_Keying_Vision::thinKernel_pipeline},
      {"thickenKernel", &My_Keying_Vision::thickenKernel_pipeline},
  };
  // The service's library holds all five kernels, so every pipeline is made.
  for (const auto& [name, field] : kernels) {
    SCOPED_TRACE(name);
    EXPECT_NE(engine.library->newFunctionWithName(name), nullptr);
    EXPECT_NE(engine.*field, nullptr);
  }
}

TEST_F(EngineTest, BeforeSystem12PersonSegmentationGivesNoneWhileSaliencyWorks) {
  ScopedBundle bundle(false);
  // An OS version below 12 leaves the engine without a person segmentation request.
  const foundation::OperatingSystemVersion catalina{10, 15, 7};
  foundation::setOperatingSystemVersionForTesting(&catalina);
  CaptureStdout();
  My_Keying_Vision engine;
  GetCapturedStdout();
  EXPECT_EQ(engine.segmentationRequest, nullptr);
  auto source =
      makeTexture(engine.device, metal::PixelFormat::BGRA8Unorm, 320, 180,
                  [](std::size_t x, std::size_t y) { return sceneColour(x, y, 320, 180); });
  std::lock_guard lock(engine.engineLock);
  // Types 1, -1 and 7 all route to person segmentation, which has no request here, so each gives
  // no texture; type 2 routes to saliency and still works.
  for (std::int32_t type : {1, -1, 7}) EXPECT_EQ(engine.segmentTexture(source, type), nullptr);
  EXPECT_NE(engine.segmentTexture(source, 2), nullptr);
}

TEST_F(EngineTest, ScaleMaskToImageStretchesToTheSourceSize) {
  // Each case is a mask size and format to be stretched onto the 1920 by 1080 source.
  struct Case {
    std::size_t maskW, maskH;
    corevideo::OSType maskFormat;
  } cases[] = {
      {960, 540, corevideo::kCVPixelFormatType_OneComponent8},      // exactly 2 both ways
      {68, 68, corevideo::kCVPixelFormatType_OneComponent32Float},  // 1920/68 by 1080/68
  };
  auto source = makeBuffer(1920, 1080, corevideo::kCVPixelFormatType_32BGRA);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maskW);
    auto mask = makeBuffer(c.maskW, c.maskH, c.maskFormat);
    {
      // Mark the mask's last column and last row so that the stretch shows at the frame's
      // right and bottom edges.
      corevideo::CVPixelBufferLock lock(*mask, 0);
      // Writes full coverage in the mask's own format: 255 for 8-bit, 1.0 for float.
      auto mark = [&](std::size_t x, std::size_t y) {
        if (c.maskFormat == corevideo::kCVPixelFormatType_OneComponent8)
          lock.row<std::uint8_t>(y)[x] = 255;
        else
          lock.row<float>(y)[x] = 1.0f;
      };
      for (std::size_t y = 0; y < c.maskH; ++y) mark(c.maskW - 1, y);
      for (std::size_t x = 0; x < c.maskW; ++x) mark(x, c.maskH - 1);
    }
    // The scaled mask must take the source's extent whatever the mask's size.
    auto scaled = scaleMaskToImage(source, mask);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->extent(), CGRectMake(0, 0, 1920, 1080));
    auto out = makeBuffer(1920, 1080, corevideo::kCVPixelFormatType_OneComponent32Float);
    // A context with no device renders the mask into a float buffer so values can be read back.
    ASSERT_TRUE(coreimage::CIContext::contextWithMTLDevice(nullptr)->render(*scaled, out));
    corevideo::CVPixelBufferLock lock(*out, corevideo::kCVPixelBufferLock_ReadOnly);
    // One mask cell covers 1920/maskW by 1080/maskH output pixels: 2 by 2 for 960x540, about 28.24
    // by 15.88 for 68x68.
    const double columnWidth = 1920.0 / double(c.maskW), rowHeight = 1080.0 / double(c.maskH);
    EXPECT_FLOAT_EQ(lock.row<float>(500)[1919], 1.0f);
    // The unmarked probe sits just left of the last two mask cells: for 960 wide, 1920 - 4 - 1 is
    // column 1915; for 68 wide, 1920 - 56.47 truncates to 1863, giving column 1862. It lies
    // outside the marked cell and its neighbour.
    EXPECT_FLOAT_EQ(lock.row<float>(500)[std::size_t(1920 - 2 * columnWidth) - 1], 0.0f);
    EXPECT_FLOAT_EQ(lock.row<float>(1079)[500], 1.0f);
    // Same for rows: 1080 - 4 - 1 = 1075 for 540 high; for 68 high, 1080 - 31.76 truncates to
    // 1048, giving row 1047.
    EXPECT_FLOAT_EQ(lock.row<float>(std::size_t(1080 - 2 * rowHeight) - 1)[500], 0.0f);
  }
  // A null mask gives an empty optional rather than an image.
  EXPECT_FALSE(scaleMaskToImage(source, nullptr));
}

TEST_F(EngineTest, PixelBufferStatusesPrintTheirTextOrNothing) {
  ScopedBundle bundle(false);
  CaptureStdout();
  My_Keying_Vision engine;
  GetCapturedStdout();
  const CIImage image =
      CIImage::imageWithColor(1, 0, 0, 1).imageByCroppingToRect(CGRectMake(0, 0, 16, 9));
  // Each forced create status maps to the exact stdout text expected; statuses paired with an
  // empty string must print nothing, and every status listed makes pixelBufferFromImage return
  // null.
  const std::pair<corevideo::CVReturn, const char*> table[] = {
      {-6684, "status == kCVReturnPixelBufferNotMetalCompatible\n"},
      {-6683, "status == kCVReturnPixelBufferNotOpenGLCompatible\n"},
      {-6682, ""},
      {-6681, "status == kCVReturnInvalidSize\n"},
      {-6680, "status == kCVReturnInvalidPixelFormat\n"},
      {-6660, ""},
      {-6685, ""},
      {-1, ""},
  };
  for (const auto& [status, text] : table) {
    SCOPED_TRACE(status);
    // The forced status is returned by the next buffer creation.
    corevideo::setCreateStatusForTesting(status);
    CaptureStdout();
    EXPECT_EQ(engine.pixelBufferFromImage(image), nullptr);
    EXPECT_EQ(GetCapturedStdout(), text);
  }
  // Put back success so later tests create buffers normally; TearDown does not reset this.
  corevideo::setCreateStatusForTesting(corevideo::kCVReturnSuccess);
}

TEST_F(EngineTest, PixelBufferHasTheTruncatedExtentAndTheImage) {
  ScopedBundle bundle(false);
  CaptureStdout();
  My_Keying_Vision engine;
  GetCapturedStdout();
  // 1280 wide scaled to 1279.6: the buffer is 1279 wide.
  auto frame = makeBuffer(1280, 720, corevideo::kCVPixelFormatType_128RGBAFloat);
  // Scaling the 1280-wide frame by 1279.6/1280 gives an extent 1279.6 wide, which the engine
  // truncates rather than rounds.
  const CIImage image = CIImage::initWithCVPixelBuffer(frame)->imageByApplyingTransform(
      coreimage::CGAffineTransformMakeScale(1279.6 / 1280, 1));
  auto buffer = engine.pixelBufferFromImage(image);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->width(), 1279u);
  EXPECT_EQ(buffer->height(), 720u);
  // The buffer gets one fixed format code, not the source's float format.
  EXPECT_EQ(buffer->pixelFormatType(), 1111970369u);

  const CIImage red =
      CIImage::imageWithColor(1, 0, 0, 1).imageByCroppingToRect(CGRectMake(0, 0, 3, 2));
  auto small = engine.pixelBufferFromImage(red);
  ASSERT_NE(small, nullptr);
  corevideo::CVPixelBufferLock lock(*small, corevideo::kCVPixelBufferLock_ReadOnly);
  // Row 1 starts at the row's address; 8 bytes in is the third pixel at 4 bytes per pixel.
  const std::uint8_t* p = lock.row<std::uint8_t>(1) + 8;
  // Opaque red reads 0 in byte 0 and 255 in bytes 2 and 3, so red sits third in the byte order.
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[2], 255);
  EXPECT_EQ(p[3], 255);

  // Sizes that are no finite 64-bit integer, and a zero size: none, nothing printed.
  CaptureStdout();
  EXPECT_EQ(engine.pixelBufferFromImage(CIImage::blackImage()), nullptr);
  // A width of 0.4 truncates to 0, which gives no buffer as well.
  EXPECT_EQ(engine.pixelBufferFromImage(
                CIImage::blackImage().imageByCroppingToRect(CGRectMake(0, 0, 0.4, 10))),
            nullptr);
  EXPECT_EQ(GetCapturedStdout(), "");
}

// A service bundle whose person-segmentation model is missing, truncated or corrupt: person
// frames get no mask, and each engine logs once why, naming the file.
TEST_F(EngineTest, BrokenPersonModelIsLoggedOncePerEngine) {
  // The model installed in the build's cache is copied for the truncated case, and its size sets
  // the cut at half.
  const auto installed =
      std::filesystem::path(MATTORA_CACHE_DIR) / "models" / "selfie_segmentation.onnx";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> install;  // writes the bundle's model
    const char* cause;                                          // expected in the log line
  } cases[] = {
      {"missing", nullptr, "neither among the bundle's resources nor in the model cache"},
      {"truncated",
       [&](const std::filesystem::path& to) {
         // Copies the good model and cuts it to half its length so loading fails partway through.
         std::filesystem::copy_file(installed, to);
         std::filesystem::resize_file(to, std::filesystem::file_size(installed) / 2);
       },
       ": "},
      {"corrupt",
       [](const std::filesystem::path& to) {
         // 4096 copies of a single byte: a file with the right name but no valid model content.
         std::ofstream(to, std::ios::binary) << std::string(4096, '\x5a');
       },
       ": "},
  };
  // No model in the cache either, so that a missing bundle model stays missing.
  const auto emptyCache =
      std::filesystem::temp_directory_path() / ("engine-empty-cache-" + std::to_string(::getpid()));
  // The pid keeps this directory apart from other test processes.
  std::filesystem::create_directories(emptyCache);
  const char* oldCache = std::getenv("MATTORA_CACHE_DIR");
  // The old value is copied into a string before setenv, since the pointer from getenv may not
  // stay valid once the variable changes.
  const std::string savedCache = oldCache ? oldCache : "";
  ::setenv("MATTORA_CACHE_DIR", emptyCache.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installing cases need the cache model; without it they print a note and are skipped, while
    // the missing case still runs.
    if (c.install && !std::filesystem::exists(installed)) {
      std::cout << "person model not installed: case skipped\n";
      continue;
    }
    ScopedBundle bundle(false);
    // The model goes under Contents/Resources, where the engine looks for bundle resources.
    const auto model = bundle.resources() / "selfie_segmentation.onnx";
    if (c.install) c.install(model);
    CaptureStdout();
    My_Keying_Vision first, second;
    GetCapturedStdout();
    auto source = sceneTexture(first.device, 160, 90);
    testing::internal::CaptureStderr();
    // first appears twice so that a repeated person request on one engine can show it logs no
    // second line.
    for (My_Keying_Vision* engine : {&first, &first, &second}) {
      std::lock_guard lock(engine->engineLock);
      EXPECT_EQ(engine->segmentTexture(source, 1), nullptr);
      EXPECT_NE(engine->segmentTexture(source, 2), nullptr);  // saliency needs no model
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "Unable to load the person segmentation model ";
    std::size_t lines = 0;
    // Counts occurrences of the prefix; restarting the search at at + 1 finds each occurrence
    // once.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << log;  // one per engine
    // The cause differs: the missing case names both places searched, and the broken cases put a
    // colon and the loader's reason after the path.
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
    if (c.install) {
      // For broken files the line names the bundle's model path before the colon.
      EXPECT_NE(log.find(line + model.string() + ": "), std::string::npos) << log;
    }
  }
  // Put the cache variable back to its earlier value, or remove it if it was unset.
  if (oldCache)
    ::setenv("MATTORA_CACHE_DIR", savedCache.c_str(), 1);
  else
    ::unsetenv("MATTORA_CACHE_DIR");
  std::filesystem::remove_all(emptyCache);
}

// Records which mask method a recognition type reaches.
class RecordingEngine : public My_Keying_Vision {
 public:
  // One entry per mask method reached, in call order; each override forwards to the base, so
  // results are unchanged.
  std::vector<std::string> calls;
  std::optional<CIImage> personSegmentationMask(const corevideo::CVPixelBufferRef& f) override {
    calls.push_back("person");
    return My_Keying_Vision::personSegmentationMask(f);
  }
  std::optional<CIImage> saliencyMask(const corevideo::CVPixelBufferRef& f) override {
    calls.push_back("saliency");
    return My_Keying_Vision::saliencyMask(f);
  }
  // Records the size of the buffer the model is given, so the test sees frames are resized before
  // prediction.
  std::optional<CIImage> predictMatte(const corevideo::CVPixelBufferRef& buffer) override {
    calls.push_back("model " + std::to_string(buffer->width()) + "x" +
                    std::to_string(buffer->height()));
    return My_Keying_Vision::predictMatte(buffer);
  }
};

TEST_F(EngineTest, RecognitionTypeChoosesTheMethod) {
  ScopedBundle bundle(false);
  CaptureStdout();
  RecordingEngine engine;
  GetCapturedStdout();
  auto source =
      makeTexture(engine.device, metal::PixelFormat::RGBA16Float, 128, 72,
                  [](std::size_t x, std::size_t y) { return sceneColour(x, y, 128, 72); });
  // Only type 0 uses the model, on a 1920 by 1080 buffer although the tile is 128 by 72; type 2
  // uses saliency; 1 and the other values tried, -1 and 7, use person segmentation.
  const std::pair<std::int32_t, const char*> table[] = {
      {0, "model 1920x1080"}, {1, "person"}, {2, "saliency"}, {-1, "person"}, {7, "person"}};
  std::lock_guard lock(engine.engineLock);
  for (const auto& [type, expected] : table) {
    SCOPED_TRACE(type);
    // Cleared per type so each entry holds only the calls of one segmentTexture.
    engine.calls.clear();
    (void)engine.segmentTexture(source, type);
    // Exactly one method per type: the route never tries a second method.
    EXPECT_EQ(engine.calls, std::vector<std::string>{expected});
  }
}

TEST_F(EngineTest, MaskTextureHasTheSourcesFormatSizeAndStorage) {
  ScopedBundle bundle(false);
  CaptureStdout();
  My_Keying_Vision engine;
  GetCapturedStdout();
  std::lock_guard lock(engine.engineLock);
  // BGRA8Unorm, RGBA16Float and RGBA32Float sources must each get a mask in their own format, size
  // and storage mode.
  for (auto format : {metal::PixelFormat::BGRA8Unorm, metal::PixelFormat::RGBA16Float,
                      metal::PixelFormat::RGBA32Float}) {
    SCOPED_TRACE(int(format));
    auto source = makeTexture(engine.device, format, 200, 120, [](std::size_t x, std::size_t y) {
      return sceneColour(x, y, 200, 120);
    });
    auto mask = engine.segmentTexture(source, 2);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->pixelFormat(), format);
    EXPECT_EQ(mask->width(), 200u);
    EXPECT_EQ(mask->height(), 120u);
    EXPECT_EQ(mask->storageMode(), source->storageMode());
    // The mask is a separate texture, never the source itself.
    EXPECT_NE(mask, source);
  }
}

// Mask textures that callers let go serve later tiles; a later mask never shows an earlier one
// and never lands in a texture someone still holds.
TEST_F(EngineTest, ReusedMaskTextureHoldsOnlyTheNewMask) {
  ScopedBundle bundle(false);
  CaptureStdout();
  My_Keying_Vision engine, fresh;
  GetCapturedStdout();
  auto scene = sceneTexture(engine.device, 200, 120);
  auto mirrored = sceneTexture(engine.device, 200, 120, true);
  std::lock_guard lock(engine.engineLock);
  // fresh is a second engine with an empty pool, giving the reference mask for the mirrored scene.
  std::lock_guard freshLock(fresh.engineLock);
  auto first = engine.segmentTexture(scene, 2);
  ASSERT_NE(first, nullptr);
  const std::vector<float> firstMask = readRed(first);
  auto held = engine.segmentTexture(scene, 2);  // `first` is still held: another texture
  ASSERT_NE(held, nullptr);
  // Different contents addresses show held got new memory.
  EXPECT_NE(held->contents(), first->contents());
  // Both addresses are saved before the references drop.
  const std::uint8_t* memory[] = {first->contents(), held->contents()};
  // Dropping both references hands the two textures back to the engine for reuse.
  first.reset();
  held.reset();
  auto second = engine.segmentTexture(mirrored, 2);
  ASSERT_NE(second, nullptr);
  // The second mask must land in one of the two released textures.
  EXPECT_TRUE(second->contents() == memory[0] || second->contents() == memory[1]);
  const std::vector<float> expected = readRed(fresh.segmentTexture(mirrored, 2));
  // It matches a fresh engine's mask and differs from the first, so nothing of the earlier mask
  // shows through.
  EXPECT_EQ(readRed(second), expected);
  EXPECT_NE(readRed(second), firstMask);
}

// Spare mask textures go back to the system's texture memory when the engine is asked to
// let them go, also while a mask is held; the next mask is made anew and is the same mask.
TEST_F(EngineTest, SpareMaskTexturesCanBeReleased) {
  ScopedBundle bundle(false);
  CaptureStdout();
  My_Keying_Vision engine;
  GetCapturedStdout();
  auto scene = sceneTexture(engine.device, 640, 480);  // a mask of 2.4 MB: frame-sized memory
  std::lock_guard lock(engine.engineLock);
  auto held = engine.segmentTexture(scene, 2);
  auto spare = engine.segmentTexture(scene, 2);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(spare, nullptr);
  const std::vector<float> mask = readRed(held);
  // Bytes the spare occupies; for 640 by 480 RGBA16Float at 8 bytes per pixel that is 2,457,600
  // when rows are unpadded.
  const std::size_t size = spare->bytesPerRow() * spare->height();
  // Empties the system's kept memory so later readings count only what the engine hands back.
  metal::releaseKeptTextureMemory();
  spare.reset();
  EXPECT_EQ(metal::keptTextureMemory(), 0u) << "the engine keeps the spare mask";

  // Hands the spare to the system while held is still out.
  engine.releaseSpareMaskTextures();
  EXPECT_EQ(metal::keptTextureMemory(), size) << "the spare mask's memory is the system's";
  held.reset();  // a mask let go after the release is kept for the next tile as before
  // Still size: the engine, not the system, keeps held after the release.
  EXPECT_EQ(metal::keptTextureMemory(), size);
  // The next mask reuses held's texture and reproduces the same mask.
  auto next = engine.segmentTexture(scene, 2);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(readRed(next), mask);
  // Empties kept memory again so later tests start from zero.
  metal::releaseKeptTextureMemory();
}

// Stands a constant mask of `value` over `extent` in for whatever recognition would find.
class ExtentMaskEngine : public My_Keying_Vision {
 public:
  // Crop rectangle of the constant mask; it may start at a fraction or below zero.
  coreimage::CGRect extent;
  float value = 0;
  // Replaces the recognition step, ignoring the type argument, so segmentTexture renders this
  // constant mask.
  std::optional<CIImage> segmentImage(const CIImage&, std::int32_t) override {
    return CIImage::imageWithColor(value, value, value, 1).imageByCroppingToRect(extent);
  }
};

// A mask texture written again keeps no column or row of the mask before it, whatever fraction
// the new mask's extent starts at: the engine writes a texture again only when the render
// writes all of it, and the result is the one a new texture gets.
TEST_F(EngineTest, ReusedMaskTextureKeepsNothingOfTheMaskBeforeAtAnyOrigin) {
  ScopedBundle bundle(false);
  constexpr std::size_t w = 64, h = 36;
  const struct {
    double origin;
    bool reused;
  } cases[] = {{0, true}, {-0.3, false}, {-1, true}, {0.3, true}, {0.5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    CaptureStdout();
    ExtentMaskEngine engine, fresh;
    GetCapturedStdout();
    auto source = sceneTexture(engine.device, w, h);
    std::lock_guard lock(engine.engineLock);
    std::lock_guard freshLock(fresh.engineLock);
    engine.extent = CGRectMake(0, 0, w, h);
    engine.value = 0.75f;  // the mask before
    auto before = engine.segmentTexture(source, 1);
    ASSERT_NE(before, nullptr);
    // Only the address is kept, to compare identity after the reference drops.
    const metal::Texture* memory = before.get();
    before.reset();

    // Both engines get the same shifted extent and value, fresh serving as a never-reused
    // reference.
    engine.extent = fresh.extent = CGRectMake(c.origin, c.origin, w, h);
    engine.value = fresh.value = 0.25f;
    auto mask = engine.segmentTexture(source, 1);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask.get() == memory, c.reused);
    const std::vector<float> red = readRed(mask);
    // No pixel may still hold 0.75 from the mask before.
    EXPECT_EQ(std::count(red.begin(), red.end(), 0.75f), 0);
    // The result must equal what a new texture gets.
    EXPECT_EQ(red, readRed(fresh.segmentTexture(source, 1)));
  }
}

TEST_F(EngineTest, TextureThatCannotBeMadePrintsErrorAndGivesNone) {
  ScopedBundle bundle(false);
  CaptureStdout();
  My_Keying_Vision engine;
  GetCapturedStdout();
  auto source = makeTexture(engine.device, metal::PixelFormat::RGBA16Float, 64, 36,
                            [](std::size_t x, std::size_t y) { return sceneColour(x, y, 64, 36); });
  // Makes new textures on this device fail; the engine is expected to print its error line and
  // return null.
  engine.device->setFaultsForTesting({.failTextures = true});
  // Capture runs from before the failing call until after the faults are cleared, so only that
  // call's output counts.
  CaptureStdout();
  {
    std::lock_guard lock(engine.engineLock);
    EXPECT_EQ(engine.segmentTexture(source, 2), nullptr);
  }
  engine.device->setFaultsForTesting({});
  EXPECT_EQ(GetCapturedStdout(), "错误\n");
}

TEST_F(EngineTest, TileOnAnotherGpuIsLeftUnkeyed) {
  // A fake second device alongside the default one.
  metal::setDevicesForTesting({{}, {0x200000b00ULL, "Second GPU"}});
  ScopedBundle bundle(false);
  CaptureStdout();
  My_Keying_Vision engine;
  GetCapturedStdout();
  auto devices = metal::MTLCopyAllDevices();
  ASSERT_EQ(devices.size(), 2u);
  // The engine takes the first device.
  ASSERT_EQ(engine.device, devices[0]);
  // The tile lives on the second GPU.
  auto source = makeTexture(devices[1], metal::PixelFormat::RGBA16Float, 64, 36,
                            [](std::size_t x, std::size_t y) { return sceneColour(x, y, 64, 36); });
  std::lock_guard lock(engine.engineLock);
  // With device pointed at the tile's GPU the test expects no mask and no printout.
  engine.device = devices[1];
  CaptureStdout();
  EXPECT_EQ(engine.segmentTexture(source, 2), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "");
  // Set back to the first device, the same tile gives a mask.
  engine.device = devices[0];
  EXPECT_NE(engine.segmentTexture(source, 2), nullptr);
}

TEST(Letterbox, MapsFramesIntoTheModelCanvasAndBack) {
  struct Case {
    // s is min(1920/w, 1080/h): 0.5 for 3840x2160, 1.5 for 1280x720, 0.5625 for 1080x1920; the
    // crop is w*s by h*s with the width truncated, so 607.5 becomes 607.
    double w, h, s, cropW, cropH;
  } cases[] = {
      {3840, 2160, 0.5, 1920, 1080},
      {1280, 720, 1.5, 1920, 1080},
      {1080, 1920, 0.5625, 607, 1080},
      {1920, 1080, 1.0, 1920, 1080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    auto frame =
        makeBuffer(std::size_t(c.w), std::size_t(c.h), corevideo::kCVPixelFormatType_32BGRA);
    auto image = *CIImage::initWithCVPixelBuffer(frame);
    // Forward: no original size, so the frame is placed on the 1920 by 1080 canvas.
    auto forward = letterbox(image, std::nullopt, 1920, 1080);
    ASSERT_TRUE(forward);
    EXPECT_EQ(forward->extent(), CGRectMake(0, 0, 1920, 1080));
    auto matte =
        CIImage::imageWithColor(1, 1, 1, 1).imageByCroppingToRect(CGRectMake(0, 0, 1920, 1080));
    // Back: given the frame size, the canvas is cut to the scaled frame and scaled by 1/s; for
    // portrait that is 607/0.5625, about 1079.1, by 1080/0.5625 = 1920.
    auto back = letterbox(matte, std::pair{c.w, c.h}, 1920, 1080);
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->extent().size.width, c.cropW / c.s, 1e-9);
    EXPECT_NEAR(back->extent().size.height, c.cropH / c.s, 1e-9);
    // The crop starts at the canvas's left edge.
    EXPECT_EQ(back->extent().origin.x, 0);
  }
  // An empty image and a zero original size both give no image.
  EXPECT_FALSE(letterbox(CIImage::blackImage().imageByCroppingToRect(CGRectMake(0, 0, 0, 0)),
                         std::nullopt, 1920, 1080));
  EXPECT_FALSE(letterbox(CIImage::blackImage(), std::pair{0.0, 0.0}, 1920, 1080));
}

TEST(Letterbox, PortraitFrameSitsAtTheCanvasCornerOnBlack) {
  auto frame = makeBuffer(1080, 1920, corevideo::kCVPixelFormatType_128RGBAFloat);
  {
    // Fills the whole portrait frame with opaque white so covered canvas pixels read 1.
    corevideo::CVPixelBufferLock lock(*frame, 0);
    for (std::size_t y = 0; y < 1920; ++y)
      for (std::size_t x = 0; x < 1080; ++x) {
        float* p = lock.row<float>(y) + x * 4;
        p[0] = p[1] = p[2] = p[3] = 1.0f;
      }
  }
  // At scale 0.5625 the frame covers the first 607.5 columns of the canvas; the rest is black.
  auto boxed = letterbox(*CIImage::initWithCVPixelBuffer(frame), std::nullopt, 1920, 1080);
  auto out = makeBuffer(1920, 1080, corevideo::kCVPixelFormatType_128RGBAFloat);
  ASSERT_TRUE(coreimage::CIContext::contextWithMTLDevice(nullptr)->render(*boxed, out));
  // Each pixel is four floats, so column c starts at c*4; column 606 lies inside the 607.5 columns
  // and 608 beyond them.
  corevideo::CVPixelBufferLock lock(*out, corevideo::kCVPixelBufferLock_ReadOnly);
  EXPECT_FLOAT_EQ(lock.row<float>(1079)[606 * 4], 1.0f);  // the frame, bottom row included
  EXPECT_FLOAT_EQ(lock.row<float>(0)[608 * 4], 0.0f);     // black canvas
  EXPECT_FLOAT_EQ(lock.row<float>(0)[608 * 4 + 3], 1.0f);
}

TEST_F(EngineTest, ConcurrentTilesOfOneEngineAndSeveralEngines) {
  ScopedBundle bundle(false);
  CaptureStdout();
  My_Keying_Vision shared;
  My_Keying_Vision other;
  GetCapturedStdout();
  auto source =
      makeTexture(shared.device, metal::PixelFormat::RGBA16Float, 192, 108,
                  [](std::size_t x, std::size_t y) { return sceneColour(x, y, 192, 108); });
  std::vector<std::thread> threads;
  // Four threads, two per engine, three frames each; frames run person, saliency, person, so each
  // thread asks for one saliency mask, four in all.
  std::atomic<int> masks{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      My_Keying_Vision& engine = i % 2 ? other : shared;
      for (int frame = 0; frame < 3; ++frame) {
        // Each engine's lock keeps its own tiles one at a time, while the two engines run side by
        // side.
        std::lock_guard lock(engine.engineLock);
        // The device is replaced with the system default on every frame, under the lock.
        engine.device = metal::MTLCreateSystemDefaultDevice();
        // The counter is atomic because threads of both engines increment it.
        if (engine.segmentTexture(source, frame % 2 ? 2 : 1)) ++masks;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GE(masks.load(), 4);  // every saliency tile at least; person tiles need the model
}

}  // namespace
}  // namespace enginetest
