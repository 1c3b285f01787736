#include "host/ImageFile.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace host {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// libpng reports errors through longjmp; keep that inside these two functions and free of
// objects with destructors between setjmp and the calls that may jump.
void pngError(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = message;
  png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

}  // namespace

std::optional<Image> readPNG(const std::string& path, std::string* error) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    setError(error, "cannot open " + path);
    return std::nullopt;
  }
  unsigned char signature[8];
  if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    setError(error, path + " is not a PNG file");
    return std::nullopt;
  }
  std::string message;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, pngError, pngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    setError(error, "out of memory reading " + path);
    return std::nullopt;
  }
  Image image;
  std::vector<png_bytep> rows;
  std::vector<std::uint8_t> pixels;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    setError(error, path + ": " + message);
    return std::nullopt;
  }
  png_init_io(png, file.get());
  png_set_sig_bytes(png, 8);
  png_set_user_limits(png, 1u << 15, 1u << 15);
  png_read_info(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int colorType = png_get_color_type(png, info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  if (!(colorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_add_alpha(png, depth == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  if (depth == 16) png_set_swap(png);  // host byte order for 16-bit samples
  png_read_update_info(png, info);
  image.width = static_cast<int>(png_get_image_width(png, info));
  image.height = static_cast<int>(png_get_image_height(png, info));
  image.bitDepth = depth == 16 ? 16 : 8;
  const size_t rowBytes = png_get_rowbytes(png, info);
  pixels.resize(rowBytes * static_cast<size_t>(image.height));
  rows.resize(static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) rows[y] = pixels.data() + rowBytes * y;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);

  const size_t count = static_cast<size_t>(image.width) * image.height;
  image.rgba.resize(count * 4);
  const float scale = image.bitDepth == 16 ? 1.0f / 65535.0f : 1.0f / 255.0f;
  for (size_t i = 0; i < count; ++i) {
    float c[4];
    for (int k = 0; k < 4; ++k) {
      unsigned v = image.bitDepth == 16
                       ? reinterpret_cast<const std::uint16_t*>(pixels.data())[i * 4 + k]
                       : pixels[i * 4 + k];
      c[k] = static_cast<float>(v) * scale;
    }
    for (int k = 0; k < 3; ++k) image.rgba[i * 4 + k] = c[k] * c[3];
    image.rgba[i * 4 + 3] = c[3];
  }
  return image;
}

bool writePNG(const std::string& path, const Image& image, int bitDepth, std::string* error) {
  if (bitDepth != 8 && bitDepth != 16) {
    setError(error, "PNG bit depth must be 8 or 16");
    return false;
  }
  const size_t count = static_cast<size_t>(image.width) * image.height;
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() != count * 4) {
    setError(error, "empty or inconsistent image for " + path);
    return false;
  }
  const int bytesPerSample = bitDepth / 8;
  const size_t rowBytes = static_cast<size_t>(image.width) * 4 * bytesPerSample;
  std::vector<std::uint8_t> pixels(rowBytes * image.height);
  const float maxValue = bitDepth == 16 ? 65535.0f : 255.0f;
  for (size_t i = 0; i < count; ++i) {
    const float a = image.rgba[i * 4 + 3];
    for (int k = 0; k < 4; ++k) {
      float v = image.rgba[i * 4 + k];
      if (k < 3) v = a > 0 ? v / a : 0.0f;
      v = std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, 0.0f), 1.0f);
      auto q = static_cast<unsigned>(std::lround(v * maxValue));
      if (bitDepth == 16) {  // PNG stores 16-bit samples big-endian
        pixels[(i * 4 + k) * 2] = static_cast<std::uint8_t>(q >> 8);
        pixels[(i * 4 + k) * 2 + 1] = static_cast<std::uint8_t>(q & 0xFF);
      } else {
        pixels[i * 4 + k] = static_cast<std::uint8_t>(q);
      }
    }
  }

  const std::string temporary = path + ".partial";
  File file(std::fopen(temporary.c_str(), "wb"));
  if (!file) {
    setError(error, "cannot write " + path);
    return false;
  }
  std::string message;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, pngError, pngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) rows[y] = pixels.data() + rowBytes * y;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    file.reset();
    std::remove(temporary.c_str());
    setError(error, path + ": " + (message.empty() ? "out of memory" : message));
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, image.width, image.height, bitDepth, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fflush(file.get()) != 0) {
    file.reset();
    std::remove(temporary.c_str());
    setError(error, "cannot write " + path);
    return false;
  }
  file.reset();
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    setError(error, "cannot write " + path);
    return false;
  }
  return true;
}

}  // namespace host
