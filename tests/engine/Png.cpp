/*
 * Reads PNG files as 8-bit RGBA and writes 8-bit grey PNGs through libpng's simplified png_image
 * API.
 */
#include "Png.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace enginetest {

std::optional<RGBAImage> readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Reading the header fills in width and height; on failure nothing is returned.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // Setting RGBA after the header makes libpng convert any stored format to 4 bytes per pixel.
  image.format = PNG_FORMAT_RGBA;
  RGBAImage out;
  out.width = int(image.width);
  out.height = int(image.height);
  // PNG_IMAGE_SIZE follows the format just set: width * height * 4 bytes.
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // Row stride 0 lets libpng use the packed stride; a failed read frees the image state before
  // returning empty.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

bool writeGreyPng(const std::string& path, int width, int height,
                  const std::vector<std::uint8_t>& grey) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_GRAY;
  // grey must hold width * height bytes, one per pixel with rows packed; returns false when libpng
  // fails.
  return png_image_write_to_file(&image, path.c_str(), 0, grey.data(), 0, nullptr) != 0;
}

}  // namespace enginetest
