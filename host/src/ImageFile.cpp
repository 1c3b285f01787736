#include "host/ImageFile.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "PixelRows.h"
#include "host/ReplacedFile.h"

namespace host {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string systemReason(int code) { return code ? std::string(": ") + std::strerror(code) : ""; }

// libpng reports errors through longjmp; keep that inside the functions that call setjmp, and
// keep every object with a destructor out of the frames a jump can leave.
void pngError(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = message;
  png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

// Where a frame's decoded rows go: owned by readPNG, outside the frames libpng may jump out of.
struct DecodeBuffers {
  const std::stop_token* stop = nullptr;  // checked before every row
  std::vector<std::uint8_t> fileRow;      // one row as the file gives it after libpng's transforms
  std::vector<float> floatRow;            // one premultiplied row, for layouts other than floats
  std::vector<std::unique_ptr<std::uint8_t[]>> interlaced;  // the rows of an interlaced file
};

// Stores row y (straight RGBA samples of the file's depth) into `image`, growing its storage
// by whole rows so that memory follows what was decoded.
void storeRow(const std::uint8_t* samples, int y, Image& image, DecodeBuffers& buffers) {
  const std::size_t width = std::size_t(image.width);
  float* premultiplied;
  if (image.layout == PixelLayout::RGBAFloat) {
    if (image.rgba.size() < (y + 1) * width * 4) image.rgba.resize((y + 1) * width * 4);
    premultiplied = image.rgba.data() + y * width * 4;
  } else {
    if (image.bytes.size() < (y + 1) * image.rowBytes())
      image.bytes.resize((y + 1) * image.rowBytes());
    premultiplied = buffers.floatRow.data();
  }
  if (image.bitDepth == 16)
    rows::premultiply(reinterpret_cast<const std::uint16_t*>(samples), premultiplied, width);
  else
    rows::premultiply(samples, premultiplied, width);
  if (image.layout != PixelLayout::RGBAFloat)
    rows::fromFloat(image.layout, premultiplied, image.row(y), width);
}

constexpr const char* kStopped = "Stopped";

// Reads the next row into `row`, unless a stop was requested. May leave by longjmp.
void readRow(png_structp png, std::uint8_t* row, const DecodeBuffers& buffers) {
  if (buffers.stop->stop_requested()) png_error(png, kStopped);
  png_read_row(png, row, nullptr);
}

// The rows of a PNG whose header has been read and whose transforms are set. May leave by
// longjmp: no object with a destructor lives here.
void decodeRows(png_structp png, png_infop info, Image& image, DecodeBuffers& buffers) {
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  buffers.fileRow.resize(rowBytes);
  if (passes > 1) {
    // Every pass refines rows the earlier ones began, so an interlaced file keeps its rows
    // until the last pass; each row is taken when the first pass that reaches it begins.
    constexpr int kFirstRow[7] = {0, 0, 4, 0, 2, 0, 1};
    constexpr int kRowStep[7] = {8, 8, 8, 4, 4, 2, 2};
    buffers.interlaced.resize(std::size_t(image.height));
    for (int pass = 0; pass < passes; ++pass)
      for (int y = 0; y < image.height; ++y) {
        auto& row = buffers.interlaced[std::size_t(y)];
        const int current = png_get_current_pass_number(png);
        if (!row && y % kRowStep[current] == kFirstRow[current])
          row.reset(new std::uint8_t[rowBytes]);
        // A row the pass does not reach is left alone.
        readRow(png, row ? row.get() : buffers.fileRow.data(), buffers);
      }
    for (int y = 0; y < image.height; ++y)
      storeRow(buffers.interlaced[std::size_t(y)].get(), y, image, buffers);
  } else {
    for (int y = 0; y < image.height; ++y) {
      readRow(png, buffers.fileRow.data(), buffers);
      storeRow(buffers.fileRow.data(), y, image, buffers);
    }
  }
  png_read_end(png, nullptr);
}

// Buffers the encoded bytes into the file being written, keeping the reason for a failed
// write, until a stop is requested.
struct Sink {
  ReplacedFile* file;
  std::stop_token stop;
  std::vector<std::uint8_t> buffer;  // its capacity fixed before encoding begins
  std::optional<FileError> failure;
  bool stopped = false;

  // Writes `bytes` to the file; false with `failure` set when they cannot be written. Every
  // object it makes is gone when it returns, so that a caller may leave by longjmp then.
  bool write(std::span<const std::uint8_t> bytes) {
    if (auto written = file->write(bytes); !written) failure = written.error();
    return !failure;
  }
  bool flush() {
    const bool written = write(buffer);
    buffer.clear();
    return written;
  }
};

// Leaves by longjmp on a stop or a failed write, its reason kept in the sink.
void writeData(png_structp png, png_bytep data, std::size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (sink->stop.stop_requested()) {
    sink->stopped = true;
    png_error(png, kStopped);
  }
  if (sink->buffer.size() + length > sink->buffer.capacity() && !sink->flush())
    png_error(png, "Write Error");
  if (length > sink->buffer.capacity()) {
    if (!sink->write({data, length})) png_error(png, "Write Error");
    return;
  }
  sink->buffer.insert(sink->buffer.end(), data, data + length);
}
void flushData(png_structp) {}

// What encodeRows needs beside libpng: owned by writePNG.
struct EncodeBuffers {
  std::vector<std::uint8_t> fileRow;
  std::vector<float> floatRow;
};

// Encodes `image` row by row. May leave by longjmp: no object with a destructor lives here.
void encodeRows(png_structp png, png_infop info, const Image& image, int bitDepth,
                EncodeBuffers& buffers) {
  png_set_IHDR(png, info, image.width, image.height, bitDepth, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 3);
  // Each row against the one above: about a third of the encoding work of trying every filter
  // on each row, for files a few percent larger on photographs.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_write_info(png, info);
  const std::size_t width = std::size_t(image.width);
  for (int y = 0; y < image.height; ++y) {
    const float* premultiplied = image.rgba.data() + y * width * 4;
    if (image.layout != PixelLayout::RGBAFloat) {
      rows::toFloat(image.layout, image.row(y), buffers.floatRow.data(), width);
      premultiplied = buffers.floatRow.data();
    }
    if (bitDepth == 16)
      rows::unpremultiply16(premultiplied, buffers.fileRow.data(), width);
    else
      rows::unpremultiply8(premultiplied, buffers.fileRow.data(), width);
    png_write_row(png, buffers.fileRow.data());
  }
  png_write_end(png, nullptr);
}

// Encodes `image` into `sink`; libpng's message when it fails. Its own frame holds the jump
// buffer, so that nothing of the caller's can be clobbered by a jump.
std::optional<std::string> encodeTo(Sink& sink, const Image& image, int bitDepth) {
  EncodeBuffers buffers;
  buffers.fileRow.resize(std::size_t(image.width) * 4 * (bitDepth / 8));
  if (image.layout != PixelLayout::RGBAFloat) buffers.floatRow.resize(std::size_t(image.width) * 4);
  std::string message;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, pngError, pngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return message.empty() ? std::string("out of memory") : message;
  }
  png_set_write_fn(png, &sink, writeData, flushData);
  encodeRows(png, info, image, bitDepth, buffers);
  png_destroy_write_struct(&png, &info);
  return std::nullopt;
}

}  // namespace

std::size_t bytesPerPixel(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::BGRA8:
      return 4;
    case PixelLayout::RGBAHalf:
      return 8;
    case PixelLayout::RGBAFloat:
      break;
  }
  return 16;
}

std::uint8_t* Image::row(int y) { return bytes.data() + std::size_t(y) * rowBytes(); }
const std::uint8_t* Image::row(int y) const { return bytes.data() + std::size_t(y) * rowBytes(); }

void Image::reshape(int newWidth, int newHeight, PixelLayout newLayout) {
  width = newWidth, height = newHeight, layout = newLayout;
  const std::size_t pixels = std::size_t(width) * std::size_t(height);
  if (layout == PixelLayout::RGBAFloat)
    rgba.resize(pixels * 4);
  else
    bytes.resize(pixels * bytesPerPixel(layout));
}

std::optional<Image> readPNG(const std::string& path, std::string* error) {
  Image image;
  if (!readPNG(path, PixelLayout::RGBAFloat, image, error)) return std::nullopt;
  return image;
}

bool readPNG(const std::string& path, PixelLayout layout, Image& image, std::string* error,
             std::stop_token stop) {
  image.width = image.height = 0;
  image.layout = layout;
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    setError(error, "cannot open " + path + systemReason(errno));
    return false;
  }
  unsigned char signature[8];
  if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    setError(error, path + " is not a PNG file");
    return false;
  }
  std::string message;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, pngError, pngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    setError(error, "out of memory reading " + path);
    return false;
  }
  DecodeBuffers buffers;
  buffers.stop = &stop;
  std::string tooLarge;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    image.width = image.height = 0;
    if (!tooLarge.empty())
      setError(error, tooLarge);
    else if (message == kStopped)
      setError(error, "reading " + path + " was stopped");
    else
      setError(error, path + ": " + message);
    return false;
  }
  png_init_io(png, file.get());
  png_set_sig_bytes(png, 8);
  // Sizes are checked against the effect's limit below, with a message that names both.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);
  const png_uint_32 declaredWidth = png_get_image_width(png, info);
  const png_uint_32 declaredHeight = png_get_image_height(png, info);
  if (declaredWidth > png_uint_32(kMaxFrameSide) || declaredHeight > png_uint_32(kMaxFrameSide)) {
    tooLarge = path + ": the frame is " + std::to_string(declaredWidth) + "x" +
               std::to_string(declaredHeight) + " pixels; the effect takes at most " +
               std::to_string(kMaxFrameSide) + "x" + std::to_string(kMaxFrameSide);
    png_longjmp(png, 1);
  }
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
  image.width = static_cast<int>(declaredWidth);
  image.height = static_cast<int>(declaredHeight);
  image.bitDepth = depth == 16 ? 16 : 8;
  // Storage kept from an earlier frame is reused when it is large enough; otherwise it grows
  // row by row.
  const std::size_t pixels = std::size_t(image.width) * std::size_t(image.height);
  const std::size_t kept = layout == PixelLayout::RGBAFloat ? image.rgba.capacity() * sizeof(float)
                                                            : image.bytes.capacity();
  if (kept >= pixels * bytesPerPixel(layout))
    image.reshape(image.width, image.height, layout);
  else
    image.rgba.clear(), image.bytes.clear();
  if (layout != PixelLayout::RGBAFloat) buffers.floatRow.resize(std::size_t(image.width) * 4);
  decodeRows(png, info, image, buffers);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool writePNG(const std::string& path, const Image& image, int bitDepth, std::string* error,
              std::stop_token stop, TemporaryFiles* temporaries) {
  if (bitDepth != 8 && bitDepth != 16) {
    setError(error, "PNG bit depth must be 8 or 16");
    return false;
  }
  const std::size_t pixels = std::size_t(image.width) * std::size_t(image.height);
  const std::size_t stored = image.layout == PixelLayout::RGBAFloat
                                 ? image.rgba.size() * sizeof(float)
                                 : image.bytes.size();
  if (image.width <= 0 || image.height <= 0 || stored != pixels * bytesPerPixel(image.layout)) {
    setError(error, "empty or inconsistent image for " + path);
    return false;
  }
  auto file = ReplacedFile::create(path, temporaries);
  if (!file) {
    setError(error, file.error().message);
    return false;
  }
  Sink sink{&*file, std::move(stop), {}, std::nullopt};
  sink.buffer.reserve(std::size_t(1) << 16);
  std::optional<std::string> failed = encodeTo(sink, image, bitDepth);
  if (!failed && !sink.flush()) failed = "Write Error";
  if (failed) {
    // The new file is removed as `file` goes.
    if (sink.stopped)
      setError(error, "writing " + path + " was stopped");
    else
      setError(error, sink.failure ? sink.failure->message : path + ": " + *failed);
    return false;
  }
  // Complete: it replaces `path` in one step, a stop requested now notwithstanding.
  if (auto committed = file->commit(); !committed) {
    setError(error, committed.error().message);
    return false;
  }
  return true;
}

}  // namespace host
