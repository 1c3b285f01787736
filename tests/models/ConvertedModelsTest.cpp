// The converted models, run once each through ONNX Runtime on a real photo of a person
// (scikit-image's "astronaut", 512x512): the person must be covered and the background not.
// Skips when scripts/install-deps has not put the models and the photo into the cache.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path cacheDir() {
  if (const char* env = std::getenv("MATTORA_CACHE_DIR"); env && *env) return env;
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".cache" / "mattora";
  return {};
}

struct Rgb8 {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // row-major RGB, row 0 at the top
};

std::optional<Rgb8> readPng(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Rgb8 out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// Bilinear sample of the photo at the centre of destination pixel (x, y) of a w x h scaling,
// as float RGB in 0..1.
std::array<float, 3> sample(const Rgb8& img, int x, int y, int w, int h) {
  float sx = std::clamp((x + 0.5f) * img.width / w - 0.5f, 0.0f, img.width - 1.0f);
  float sy = std::clamp((y + 0.5f) * img.height / h - 0.5f, 0.0f, img.height - 1.0f);
  int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
  int x1 = std::min(x0 + 1, img.width - 1), y1 = std::min(y0 + 1, img.height - 1);
  float fx = sx - x0, fy = sy - y0;
  std::array<float, 3> rgb{};
  for (int c = 0; c < 3; ++c) {
    auto at = [&](int px, int py) { return img.pixels[(py * img.width + px) * 3 + c] / 255.0f; };
    rgb[c] = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
             (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
  }
  return rgb;
}

// Boxes in photo pixels (512x512), marked by hand: the person's head and torso (not the helmet
// she holds, which a matting network rightly leaves out); the flag at the top left and the
// wall behind the shuttle model at the top right.
struct Box {
  int x0, y0, x1, y1;
};
constexpr Box kPerson[] = {{175, 45, 275, 155}, {60, 230, 270, 480}};
constexpr Box kBackground[] = {{0, 0, 130, 120}, {330, 0, 512, 120}};

// Mean of a mask over boxes given in photo pixels; the photo covers mask columns [left,
// left + side) and rows [top, top + side).
template <size_t N>
double meanOver(const Box (&boxes)[N], const float* mask, int maskWidth, int left, int top,
                double scaleX, double scaleY) {
  double sum = 0;
  long count = 0;
  for (const Box& b : boxes) {
    for (int y = static_cast<int>(b.y0 * scaleY); y < static_cast<int>(b.y1 * scaleY); ++y) {
      for (int x = static_cast<int>(b.x0 * scaleX); x < static_cast<int>(b.x1 * scaleX); ++x) {
        sum += mask[(top + y) * maskWidth + left + x];
        ++count;
      }
    }
  }
  return sum / count;
}

#if defined(__SANITIZE_THREAD__)
#define MATTORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MATTORA_TSAN 1
#endif
#endif

Ort::SessionOptions sessionOptions() {
  Ort::SessionOptions options;
#if defined(MATTORA_TSAN)
  // ThreadSanitizer cannot see the runtime's own (uninstrumented) synchronisation; inference
  // on the calling thread alone keeps its reports about our code.
  options.SetIntraOpNumThreads(1);
#else
  options.SetIntraOpNumThreads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
#endif
  return options;
}

std::vector<int64_t> inputShape(Ort::Session& session, size_t index) {
  return session.GetInputTypeInfo(index).GetTensorTypeAndShapeInfo().GetShape();
}

class ConvertedModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path photo = cacheDir() / "samples" / "astronaut.png";
    if (!fs::exists(photo)) GTEST_SKIP() << photo << " missing: run scripts/install-deps";
    auto img = readPng(photo);
    ASSERT_TRUE(img) << "cannot decode " << photo;
    photo_ = std::move(*img);
    ASSERT_EQ(photo_.width, 512);
    ASSERT_EQ(photo_.height, 512);
  }

  static fs::path model(const std::string& relative) { return cacheDir() / "models" / relative; }

  Ort::Env env_{ORT_LOGGING_LEVEL_WARNING, "ConvertedModelsTest"};
  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Rgb8 photo_;
};

// Both selfie-segmentation variants take [1, H, W, 3] RGB in 0..1 and give [1, H, W, 1].
TEST_F(ConvertedModelsTest, SelfieSegmentationCoversThePerson) {
  for (const char* name : {"selfie_segmentation.onnx", "selfie_segmentation_landscape.onnx"}) {
    SCOPED_TRACE(name);
    fs::path path = model(name);
    if (!fs::exists(path)) GTEST_SKIP() << path << " missing: run scripts/install-deps";
    Ort::Session session(env_, path.c_str(), sessionOptions());
    ASSERT_EQ(session.GetInputCount(), 1u);
    auto shape = inputShape(session, 0);
    ASSERT_EQ(shape.size(), 4u);
    const int h = static_cast<int>(shape[1]), w = static_cast<int>(shape[2]);
    ASSERT_EQ(shape[3], 3);

    // The whole photo, stretched to the model's input (the landscape model's is 256x144).
    std::vector<float> input(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        auto rgb = sample(photo_, x, y, w, h);
        std::copy(rgb.begin(), rgb.end(), input.begin() + (y * w + x) * 3);
      }
    }
    auto tensor = Ort::Value::CreateTensor<float>(memory_, input.data(), input.size(), shape.data(),
                                                  shape.size());
    const char* in[] = {"input"};
    const char* out[] = {"segment"};
    auto result = session.Run(Ort::RunOptions{nullptr}, in, &tensor, 1, out, 1);
    auto outShape = result[0].GetTensorTypeAndShapeInfo().GetShape();
    ASSERT_EQ(outShape, (std::vector<int64_t>{1, h, w, 1}));
    const float* mask = result[0].GetTensorData<float>();
    EXPECT_TRUE(std::all_of(mask, mask + w * h, [](float v) { return v >= 0 && v <= 1; }));

    double person = meanOver(kPerson, mask, w, 0, 0, w / 512.0, h / 512.0);
    double background = meanOver(kBackground, mask, w, 0, 0, w / 512.0, h / 512.0);
    RecordProperty(std::string(name) + ".person", std::to_string(person));
    RecordProperty(std::string(name) + ".background", std::to_string(background));
    EXPECT_GT(person, 0.9);
    EXPECT_LT(background, 0.1);
  }
}

// The matting network: src [1, 1080, 1920, 3] RGB in 0..1 with the photo letterboxed into the
// middle, zero state; "pha" must cover the person, and the state it hands back must change the
// next frame's matte (the network is recurrent, not a per-frame model).
TEST_F(ConvertedModelsTest, MattingNetworkCoversThePersonAndCarriesState) {
  fs::path path = model("my_model_1920x1080_V1.mlmodelc/model.onnx");
  if (!fs::exists(path)) GTEST_SKIP() << path << " missing: run scripts/install-deps";
  ASSERT_TRUE(fs::exists(path.parent_path() / "description.json"));
  Ort::Session session(env_, path.c_str(), sessionOptions());

  constexpr int kW = 1920, kH = 1080, kSide = 1080, kLeft = (kW - kSide) / 2;
  const std::vector<std::string> inputs = {"src", "r1i", "r2i", "r3i", "r4i"};
  const std::vector<std::vector<int64_t>> shapes = {
      {1, kH, kW, 3}, {1, 135, 240, 16}, {1, 68, 120, 20}, {1, 34, 60, 40}, {1, 17, 30, 64}};
  ASSERT_EQ(session.GetInputCount(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    EXPECT_EQ(session.GetInputNameAllocated(i, Ort::AllocatorWithDefaultOptions()).get(),
              inputs[i]);
    EXPECT_EQ(inputShape(session, i), shapes[i]);
  }

  std::vector<std::vector<float>> data(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    size_t count = 1;
    for (auto d : shapes[i]) count *= static_cast<size_t>(d);
    data[i].assign(count, 0.0f);
  }
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      auto rgb = sample(photo_, x, y, kSide, kSide);
      std::copy(rgb.begin(), rgb.end(), data[0].begin() + (y * kW + kLeft + x) * 3);
    }
  }

  const char* in[] = {"src", "r1i", "r2i", "r3i", "r4i"};
  const char* out[] = {"pha", "r1o", "r2o", "r3o", "r4o"};
  auto run = [&] {
    std::vector<Ort::Value> tensors;
    for (size_t i = 0; i < inputs.size(); ++i) {
      tensors.push_back(Ort::Value::CreateTensor<float>(memory_, data[i].data(), data[i].size(),
                                                        shapes[i].data(), shapes[i].size()));
    }
    return session.Run(Ort::RunOptions{nullptr}, in, tensors.data(), tensors.size(), out, 5);
  };

  auto first = run();
  ASSERT_EQ(first[0].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<int64_t>{1, kH, kW, 1}));
  for (size_t i = 1; i < 5; ++i) {
    ASSERT_EQ(first[i].GetTensorTypeAndShapeInfo().GetShape(), shapes[i]) << out[i];
  }
  const float* pha = first[0].GetTensorData<float>();
  std::vector<float> firstPha(pha, pha + kW * kH);
  EXPECT_TRUE(
      std::all_of(firstPha.begin(), firstPha.end(), [](float v) { return v >= 0 && v <= 1; }));
  const double scale = kSide / 512.0;
  double person = meanOver(kPerson, firstPha.data(), kW, kLeft, 0, scale, scale);
  double background = meanOver(kBackground, firstPha.data(), kW, kLeft, 0, scale, scale);
  RecordProperty("pha.person", std::to_string(person));
  RecordProperty("pha.background", std::to_string(background));
  EXPECT_GT(person, 0.9);
  EXPECT_LT(background, 0.1);
  // The black bars beside the photo are no person either.
  double bars = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kLeft - 8; ++x) bars += firstPha[y * kW + x];
  }
  EXPECT_LT(bars / (kH * (kLeft - 8)), 0.02);

  // Second frame: the same picture with the state of the first.
  for (size_t i = 1; i < 5; ++i) {
    const float* s = first[i].GetTensorData<float>();
    std::copy(s, s + data[i].size(), data[i].begin());
  }
  auto second = run();
  const float* pha2 = second[0].GetTensorData<float>();
  double change = 0;
  for (int i = 0; i < kW * kH; ++i)
    change = std::max(change, std::abs(double(pha2[i]) - firstPha[i]));
  RecordProperty("pha.change_with_state", std::to_string(change));
  EXPECT_GT(change, 1e-3) << "the state handed back does not reach the matte";
  EXPECT_GT(meanOver(kPerson, pha2, kW, kLeft, 0, scale, scale), 0.9);
}

}  // namespace
