#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace host {

class TemporaryFiles;

// The largest frame side the effect takes: the largest texture side of its GPU. A frame of at
// most kMaxFrameSide x kMaxFrameSide pixels is also within the output size the host accepts.
inline constexpr int kMaxFrameSide = 16384;

// How an Image keeps its premultiplied RGBA pixels; each matches one surface pixel format, so
// a frame read in the layout of its surfaces travels to them and back by plain copies.
enum class PixelLayout {
  RGBAFloat,  // in `rgba`: 32-bit floats, 0..1, R G B A (surface format 'RGfA')
  RGBAHalf,   // in `bytes`: 16-bit floats, R G B A, host byte order ('RGhA')
  BGRA8,      // in `bytes`: 8-bit B G R A, 0..255 ('BGRA')
};

// Bytes of one pixel in `layout`.
std::size_t bytesPerPixel(PixelLayout layout);

// An RGBA frame in memory: premultiplied alpha, row 0 at the top, rows packed without gaps.
// Its storage is kept when it is read or drawn into again at the same size.
struct Image {
  int width = 0;
  int height = 0;
  int bitDepth = 8;         // of the file it came from: 8 or 16
  std::vector<float> rgba;  // the pixels when layout is RGBAFloat
  PixelLayout layout = PixelLayout::RGBAFloat;
  std::vector<std::uint8_t> bytes{};  // the pixels in the other layouts

  std::size_t rowBytes() const { return std::size_t(width) * bytesPerPixel(layout); }
  // Row y's first byte.
  std::uint8_t* row(int y);
  const std::uint8_t* row(int y) const;
  // Sizes the storage for width x height pixels of `layout`, keeping what it holds when it is
  // large enough; pixel values are unspecified afterwards.
  void reshape(int width, int height, PixelLayout layout);
};

// Reads a PNG (grey, grey+alpha, RGB, RGBA, palette; 8 or 16 bits) and premultiplies it, into
// 32-bit floats. On failure: none, with the reason in *error.
std::optional<Image> readPNG(const std::string& path, std::string* error);

// The same into `image` in `layout`, reusing its storage. A file whose header declares more
// than kMaxFrameSide pixels on a side fails before any pixel memory is taken; otherwise the
// memory taken grows with the rows actually decoded. A stop requested through `stop` ends the
// decoding at the next row. On failure: false, with the reason in *error, and `image` holds no
// frame.
bool readPNG(const std::string& path, PixelLayout layout, Image& image, std::string* error,
             std::stop_token stop = {});

// Writes `image` as an RGBA PNG of `bitDepth` (8 or 16) bits with straight alpha, as image
// tools expect (colour divided by alpha where alpha > 0), replacing the destination of `path`
// in one step through a ReplacedFile (see there: a symbolic link is written through to the
// file it leads to, as cp does; the replaced file's mode is kept; a failed write leaves
// nothing behind). A stop requested through `stop` before the file is complete removes it and
// fails the write. `temporaries`, when given, keeps the temporary file while it exists, so
// that an interrupted program can remove it. On failure: false, with the reason, naming the
// system's cause, in *error.
bool writePNG(const std::string& path, const Image& image, int bitDepth, std::string* error,
              std::stop_token stop = {}, TemporaryFiles* temporaries = nullptr);

}  // namespace host
