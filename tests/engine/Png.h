#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace enginetest {

// 8-bit RGBA pixels, rows top to bottom.
struct RGBAImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// Reads a PNG of any colour type as 8-bit RGBA; none when unreadable.
std::optional<RGBAImage> readPng(const std::string& path);
// Writes 8-bit grey pixels (width x height) as a PNG; false on failure.
bool writeGreyPng(const std::string& path, int width, int height,
                  const std::vector<std::uint8_t>& grey);

}  // namespace enginetest
