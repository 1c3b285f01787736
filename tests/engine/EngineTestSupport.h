/*
 * Shared fixtures for the engine tests: a temporary bundle the engine loads its resources from, a
 * fixture that restores faked platform state after each test, and helpers that fill a texture from
 * a colour function and read its red channel back. makeTexture and readRed convert between float
 * RGBA and the texture's own pixel format, so masks of any format compare as floats.
 */
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "My_Keying_Vision/My_Keying_Vision.h"
#include "foundation/Bundle.h"
#include "foundation/ProcessInfo.h"
#include "metal/Device.h"
#include "metal/PixelFormat.h"
#include "metal/Texture.h"

namespace enginetest {

using RGBA = std::array<float, 4>;
using TextureRef = std::shared_ptr<metal::Texture>;

// A bundle folder for the engine's code: with the service's shader library, or without one.
// Makes it the bundle the engine finds for the test's lifetime.
class ScopedBundle {
 public:
  // The folder name joins pid and a per-process counter, so each bundle, across processes and
  // within one, gets its own path.
  explicit ScopedBundle(bool withLibrary) {
    path_ = std::filesystem::temp_directory_path() /
            ("engine-bundle-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(path_ / "Contents" / "Resources");
    // Only with this copy does the engine find default.metallib among the resources.
    if (withLibrary)
      std::filesystem::copy_file(MATTORA_SHADER_LIBRARY,
                                 path_ / "Contents" / "Resources" / "default.metallib");
    // Stays the main bundle until the destructor clears it.
    foundation::Bundle::setMainBundlePathForTesting(path_.string());
  }
  // Contents/Resources of the bundle.
  std::filesystem::path resources() const { return path_ / "Contents" / "Resources"; }
  ~ScopedBundle() {
    // Clears the main bundle path before deleting the folder; the error_code overload keeps a
    // failed removal from throwing out of the destructor.
    foundation::Bundle::setMainBundlePathForTesting("");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  // A function-local static gives one counter per process without a separate definition.
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

// Restores the platform version and devices at the end of a test.
class EngineTest : public ::testing::Test {
 protected:
  // Restores the real OS version and device list that tests may have faked, whether they passed or
  // not.
  void TearDown() override {
    foundation::setOperatingSystemVersionForTesting(nullptr);
    metal::resetDevicesForTesting();
  }
};

inline TextureRef makeTexture(const std::shared_ptr<metal::Device>& device,
                              metal::PixelFormat format, std::size_t w, std::size_t h,
                              const std::function<RGBA(std::size_t, std::size_t)>& f) {
  auto d = metal::TextureDescriptor::texture2DDescriptor(format, w, h, false);
  // Shader write and render target usage let these textures serve as destinations as well as
  // sources.
  d.usage = metal::TextureUsage::ShaderRead | metal::TextureUsage::ShaderWrite |
            metal::TextureUsage::RenderTarget;
  auto texture = device->newTextureWithDescriptor(d);
  std::vector<float> row(w * 4);
  // One row of converted bytes, sized to the texture's row pitch.
  std::vector<std::uint8_t> converted(texture->bytesPerRow());
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const RGBA p = f(x, y);
      std::copy(p.begin(), p.end(), row.begin() + std::ptrdiff_t(x * 4));
    }
    // Converts one row of w float pixels into the texture's format, then uploads that row alone.
    metal::storePixelsRGBA32F(format, row.data(), converted.data(), w);
    texture->replaceRegion(metal::MTLRegionMake2D(0, y, w, 1), 0, converted.data(),
                           texture->bytesPerRow());
  }
  return texture;
}

// The red channel of every pixel, row 0 first.
inline std::vector<float> readRed(const TextureRef& texture) {
  const std::size_t w = texture->width(), h = texture->height();
  std::vector<std::uint8_t> bytes(texture->bytesPerRow() * h);
  // Reads the whole texture in one call at its own row pitch.
  texture->getBytes(bytes.data(), texture->bytesPerRow(), metal::MTLRegionMake2D(0, 0, w, h), 0);
  std::vector<float> rgba(w * 4), red(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    // Converts each row to float RGBA and keeps channel 0.
    metal::loadPixelsRGBA32F(texture->pixelFormat(), bytes.data() + y * texture->bytesPerRow(),
                             rgba.data(), w);
    for (std::size_t x = 0; x < w; ++x) red[y * w + x] = rgba[x * 4];
  }
  return red;
}

// Where tests leave images for people to look at.
inline std::filesystem::path outputDirectory() {
  // A set, non-empty MATTORA_BUILD_DIR wins; otherwise the temp directory is used.
  const char* build = std::getenv("MATTORA_BUILD_DIR");
  auto dir =
      (build && *build ? std::filesystem::path(build) : std::filesystem::temp_directory_path()) /
      "test-output" / "engine";
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace enginetest
