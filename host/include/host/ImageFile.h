#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// An RGBA frame in memory: 32-bit floats, premultiplied alpha, row 0 at the top, 0..1 range.
struct Image {
  int width = 0;
  int height = 0;
  int bitDepth = 8;  // of the file it came from: 8 or 16
  std::vector<float> rgba;
};

// Reads a PNG (grey, grey+alpha, RGB, RGBA, palette; 8 or 16 bits) and premultiplies it.
// On failure: none, with the reason in *error.
std::optional<Image> readPNG(const std::string& path, std::string* error);

// Writes `image` as an RGBA PNG of `bitDepth` (8 or 16) bits with straight alpha, as image
// tools expect (colour divided by alpha where alpha > 0). Written to a temporary file and
// renamed, so a failed write leaves no partial file.
bool writePNG(const std::string& path, const Image& image, int bitDepth, std::string* error);

}  // namespace host
