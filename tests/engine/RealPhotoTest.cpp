// Person segmentation on a real photograph: scikit-image's "astronaut" (public domain), fetched
// into the cache by scripts/setup.d/30-sample-photo.sh.
#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "Png.h"

namespace enginetest {
namespace {

std::filesystem::path cacheDirectory() {
  if (const char* dir = std::getenv("MATTORA_CACHE_DIR"); dir && *dir) return dir;
  return MATTORA_CACHE_DIR;
}

struct Box {
  int x0, y0, x1, y1;
  bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Hand-marked on the 512x512 photo: surely the person (face and hair; the suit's chest), and
// surely background (the wall and flag at the top left; the wall and the shuttle model at the
// top right). The helmet she holds and the outline are left out.
constexpr Box kPerson[] = {{170, 40, 280, 170}, {70, 300, 270, 480}};
constexpr Box kBackground[] = {{0, 0, 110, 200}, {330, 0, 512, 260}};

double meanOver(const std::vector<float>& mask, int width, const Box* boxes, std::size_t count) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t b = 0; b < count; ++b)
    for (int y = boxes[b].y0; y < boxes[b].y1; ++y)
      for (int x = boxes[b].x0; x < boxes[b].x1; ++x, ++n) sum += mask[std::size_t(y * width + x)];
  return sum / double(n);
}

void saveMask(const std::vector<float>& mask, int w, int h, const std::string& name) {
  std::vector<std::uint8_t> grey(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i)
    grey[i] = std::uint8_t(std::lround(std::clamp(mask[i], 0.0f, 1.0f) * 255));
  const auto path = outputDirectory() / name;
  EXPECT_TRUE(writeGreyPng(path.string(), w, h, grey));
  std::cout << "mask written to " << path.string() << "\n";
}

TEST_F(EngineTest, PersonMaskCoversThePersonInARealPhoto) {
  const auto photoPath = cacheDirectory() / "samples" / "astronaut.png";
  const auto modelPath = cacheDirectory() / "models" / "selfie_segmentation.onnx";
  if (!std::filesystem::exists(photoPath) || !std::filesystem::exists(modelPath))
    GTEST_SKIP() << "sample photo or person model not in " << cacheDirectory()
                 << " (run scripts/install-deps)";
  auto photo = readPng(photoPath.string());
  ASSERT_TRUE(photo);
  const int w = photo->width, h = photo->height;
  ASSERT_EQ(w, 512);
  ASSERT_EQ(h, 512);

  ScopedBundle bundle(false);
  testing::internal::CaptureStdout();
  My_Keying_Vision engine;
  testing::internal::GetCapturedStdout();
  auto source = makeTexture(engine.device, metal::PixelFormat::BGRA8Unorm, std::size_t(w),
                            std::size_t(h), [&](std::size_t x, std::size_t y) {
                              const std::uint8_t* p = &photo->pixels[(y * std::size_t(w) + x) * 4];
                              return RGBA{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, 1};
                            });
  TextureRef person, salient;
  {
    std::lock_guard lock(engine.engineLock);
    person = engine.segmentTexture(source, 1);
    salient = engine.segmentTexture(source, 2);
  }
  ASSERT_NE(person, nullptr);
  ASSERT_NE(salient, nullptr);
  const std::vector<float> mask = readRed(person);
  saveMask(mask, w, h, "astronaut-person.png");
  saveMask(readRed(salient), w, h, "astronaut-saliency.png");

  const double inside = meanOver(mask, w, kPerson, std::size(kPerson));
  const double outside = meanOver(mask, w, kBackground, std::size(kBackground));
  EXPECT_GT(inside, 0.85);
  EXPECT_LT(outside, 0.1);
}

}  // namespace
}  // namespace enginetest
