#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "metal/Device.h"
#include "metal/Library.h"
#include "metal/PixelFormat.h"
#include "metal/Texture.h"

namespace metal {
// Formats print as their numbers in test names and messages.
inline void PrintTo(PixelFormat format, std::ostream* os) {
  *os << static_cast<std::uint64_t>(format);
}
}  // namespace metal

// Helpers for tests that put float RGBA pictures into textures and read them back.
namespace refinetest {

inline std::size_t pixelBytes(metal::PixelFormat format) {
  return metal::bytesPerPixel(format).value_or(0);
}

// A w x h texture of `format` (usage read and write) holding `rgba` (4 floats a pixel).
inline std::shared_ptr<metal::Texture> makeTexture(metal::Device& device, metal::PixelFormat format,
                                                   std::size_t w, std::size_t h,
                                                   const std::vector<float>& rgba) {
  auto d = metal::TextureDescriptor::texture2DDescriptor(format, w, h, false);
  d.usage = metal::TextureUsage::ShaderRead | metal::TextureUsage::ShaderWrite;
  auto texture = device.newTextureWithDescriptor(d);
  if (!texture) return nullptr;
  std::vector<std::uint8_t> bytes(w * h * pixelBytes(format));
  metal::storePixelsRGBA32F(format, rgba.data(), bytes.data(), w * h);
  texture->replaceRegion(metal::MTLRegionMake2D(0, 0, w, h), 0, bytes.data(),
                         w * pixelBytes(format));
  return texture;
}

// The texture's pixels as 4 floats each, row by row.
inline std::vector<float> readTexture(const metal::Texture& texture) {
  const std::size_t w = texture.width(), h = texture.height();
  std::vector<std::uint8_t> bytes(w * h * pixelBytes(texture.pixelFormat()));
  texture.getBytes(bytes.data(), w * pixelBytes(texture.pixelFormat()),
                   metal::MTLRegionMake2D(0, 0, w, h), 0);
  std::vector<float> rgba(w * h * 4);
  metal::loadPixelsRGBA32F(texture.pixelFormat(), bytes.data(), rgba.data(), w * h);
  return rgba;
}

// `rgba` as `format` stores it (what a texture of that format reads back).
inline std::vector<float> quantise(metal::PixelFormat format, const std::vector<float>& rgba) {
  std::vector<std::uint8_t> bytes(rgba.size() / 4 * pixelBytes(format));
  metal::storePixelsRGBA32F(format, rgba.data(), bytes.data(), rgba.size() / 4);
  std::vector<float> out(rgba.size());
  metal::loadPixelsRGBA32F(format, bytes.data(), out.data(), rgba.size() / 4);
  return out;
}

// Random picture in [0, 1], each channel independent, already quantised to `format`.
inline std::vector<float> randomPicture(metal::PixelFormat format, std::size_t w, std::size_t h,
                                        unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> rgba(w * h * 4);
  for (float& v : rgba) v = u(rng);
  return quantise(format, rgba);
}

// One step of `format`'s value grid near `value` in [0, 1], for tolerances.
inline float formatStep(metal::PixelFormat format) {
  switch (format) {
    case metal::PixelFormat::BGRA8Unorm:
      return 1.0f / 255.0f;
    case metal::PixelFormat::RGBA16Float:
      return 1.0f / 1024.0f;
    default:
      return 1.0e-6f;
  }
}

inline std::string formatName(metal::PixelFormat format) {
  return std::to_string(static_cast<std::uint64_t>(format));
}

inline const metal::PixelFormat kFormats[] = {metal::PixelFormat::BGRA8Unorm,
                                              metal::PixelFormat::RGBA16Float,
                                              metal::PixelFormat::RGBA32Float};

}  // namespace refinetest
