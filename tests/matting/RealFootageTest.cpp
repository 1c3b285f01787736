// The real matting network (Robust Video Matting, converted into the cache by
// scripts/setup.d/50-rvm.sh) on a short clip made from a real photograph of a person:
// scikit-image's "astronaut" (public domain), still and then moving.
#include <gtest/gtest.h>

#include <cmath>

#include "EngineTestSupport.h"
#include "MattingTestSupport.h"
#include "Png.h"

#if defined(__SANITIZE_THREAD__)
#define MATTORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MATTORA_TSAN 1
#endif
#endif

namespace mattingtest {
namespace {

using enginetest::EngineTest;
using enginetest::RGBA;
using enginetest::TextureRef;

struct Box {
  int x0, y0, x1, y1;
};
// Hand-marked on the 512x512 photo: surely the person (face and hair; the suit's chest) and
// surely background (the wall and flag at the top left; the wall and shuttle model at the top
// right).
constexpr Box kPerson[] = {{170, 40, 280, 170}, {70, 300, 270, 480}};
constexpr Box kBackground[] = {{0, 0, 110, 200}, {330, 0, 512, 260}};

template <std::size_t N>
double meanOver(const std::vector<float>& mask, int width, const Box (&boxes)[N]) {
  double sum = 0;
  std::size_t n = 0;
  for (const Box& b : boxes)
    for (int y = b.y0; y < b.y1; ++y)
      for (int x = b.x0; x < b.x1; ++x, ++n) sum += mask[std::size_t(y * width + x)];
  return sum / double(n);
}

void saveMask(const std::vector<float>& mask, int w, int h, const std::string& name) {
  std::vector<std::uint8_t> grey(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i)
    grey[i] = std::uint8_t(std::lround(std::clamp(mask[i], 0.0f, 1.0f) * 255));
  auto dir = enginetest::outputDirectory().parent_path() / "matting";
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(enginetest::writeGreyPng((dir / name).string(), w, h, grey));
}

TEST_F(EngineTest, RealModelKeysThePersonAndCarriesItsState) {
#if defined(MATTORA_TSAN)
  // The full network under ThreadSanitizer takes many minutes and adds only uninstrumented
  // runtime work; the synthetic model covers the path's threading.
  GTEST_SKIP() << "the real network is too slow under ThreadSanitizer";
#endif
  const auto photoPath = cacheDirectory() / "samples" / "astronaut.png";
  const auto modelPath = cacheDirectory() / "models" / "my_model_1920x1080_V1.mlmodelc";
  if (!std::filesystem::exists(photoPath) || !std::filesystem::exists(modelPath))
    GTEST_SKIP() << "sample photo or matting model not in " << cacheDirectory()
                 << " (run scripts/install-deps)";
  auto photo = enginetest::readPng(photoPath.string());
  ASSERT_TRUE(photo);
  const int w = photo->width, h = photo->height;
  ASSERT_EQ(w, 512);
  ASSERT_EQ(h, 512);
  ModelBundle bundle;
  bundle.linkModel(modelPath);

  testing::internal::CaptureStdout();
  My_Keying_Vision engine, fresh;
  testing::internal::GetCapturedStdout();
  // Frame `shift` of the clip: the photo moved right by `shift` pixels, edge repeated.
  auto frame = [&](int shift) {
    return enginetest::makeTexture(
        engine.device, metal::PixelFormat::BGRA8Unorm, std::size_t(w), std::size_t(h),
        [&](std::size_t x, std::size_t y) {
          const std::size_t sx = std::size_t(std::max<int>(0, int(x) - shift));
          const std::uint8_t* p = &photo->pixels[(y * std::size_t(w) + sx) * 4];
          return RGBA{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, 1};
        });
  };
  auto segment = [](My_Keying_Vision& e, const TextureRef& source) {
    std::lock_guard lock(e.engineLock);
    return e.segmentTexture(source, 0);
  };

  std::vector<std::vector<float>> masks;
  for (int shift : {0, 0, 4}) {
    auto mask = segment(engine, frame(shift));
    ASSERT_NE(mask, nullptr);
    masks.push_back(enginetest::readRed(mask));
  }
  saveMask(masks[0], w, h, "astronaut-matte-1.png");
  saveMask(masks[2], w, h, "astronaut-matte-3.png");
  for (const auto& mask : masks) {
    EXPECT_GT(meanOver(mask, w, kPerson), 0.85);
    EXPECT_LT(meanOver(mask, w, kBackground), 0.1);
  }

  // The carried state changes the second frame's matte compared with a fresh engine's.
  auto alone = segment(fresh, frame(0));
  ASSERT_NE(alone, nullptr);
  const std::vector<float> first = enginetest::readRed(alone);
  double difference = 0;
  for (std::size_t i = 0; i < first.size(); ++i) difference += std::abs(first[i] - masks[1][i]);
  difference /= double(first.size());
  std::cout << "mean |carried - fresh| on the second frame: " << difference << "\n";
  EXPECT_GT(difference, 1e-4);
  // The first frame of any engine starts from no state: the same matte.
  double same = 0;
  for (std::size_t i = 0; i < first.size(); ++i)
    same = std::max(same, double(std::abs(first[i] - masks[0][i])));
  EXPECT_LT(same, 1e-6);
}

}  // namespace
}  // namespace mattingtest
