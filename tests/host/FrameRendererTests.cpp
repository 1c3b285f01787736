// Tiles and their surfaces on the host side, and surfaces on the wire, without a service.
#include "host/FrameRenderer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "TestFrames.h"
#include "fxplug/FxRemoteProtocol.h"

namespace host {
namespace {

using fxplug::FxRect;

// Every pixel names its place and is premultiplied-valid.
Image codedImage(int width, int height) {
  // Four floats per pixel, stored row by row from the top; the size is computed in std::size_t so
  // that width * height * 4 is not done in int.
  Image image{width, height, 8, std::vector<float>(std::size_t(width) * height * 4)};
  // Red holds the column and green the row, each taken mod 256 and divided by 255. Blue holds
  // their sum mod 128, so it never passes 127/255. Alpha is 1, so no channel exceeds alpha. For x
  // = 3, row = 2 the pixel is (3/255, 2/255, 5/255, 1).
  for (int row = 0; row < height; ++row)
    for (int x = 0; x < width; ++x) {
      float* p = &image.rgba[(std::size_t(row) * width + x) * 4];
      p[0] = float(x % 256) / 255, p[1] = float(row % 256) / 255;
      p[2] = float((x + row) % 128) / 255, p[3] = 1;
    }
  return image;
}

// Cuts a 97×61 frame into tiles and copies each tile through a surface of each format. It checks
// that every pixel is visited once and that the frame comes back as that format stores it.
TEST(FrameTiles, TilesCoverTheFrameExactlyOnceAndReassembleIt) {
  const Image image = codedImage(97, 61);
  const FxRect bounds{0, 0, 97, 61};
  for (auto format : {iosurface::kPixelFormat32BGRA, iosurface::kPixelFormat64RGBAHalf,
                      iosurface::kPixelFormat128RGBAFloat}) {
    // The {0, 0} case is exempt from the width check below. The other sizes give square tiles, odd
    // sizes that leave partial edge tiles, one-pixel strips in each direction, and a tile wider
    // than the frame.
    for (auto [w, h] : {std::pair{0, 0}, {32, 32}, {37, 23}, {1, 61}, {97, 1}, {200, 7}}) {
      SCOPED_TRACE(std::to_string(format) + " " + std::to_string(w) + "x" + std::to_string(h));
      // The output starts at -1 everywhere, so any pixel that no tile writes back shows up in the
      // final comparison.
      Image out{97, 61, 8, std::vector<float>(image.rgba.size(), -1.0f)};
      std::vector<int> writes(97 * 61, 0);
      for (const FxRect& tile : splitIntoTiles(bounds, w, h)) {
        ASSERT_LT(tile.left, tile.right);
        // Tiles are in image space, where y grows upwards, so bottom is below top.
        ASSERT_LT(tile.bottom, tile.top);
        if (w) {
          EXPECT_LE(tile.right - tile.left, w);
        }
        for (int y = tile.bottom; y < tile.top; ++y)
          for (int x = tile.left; x < tile.right; ++x) ++writes[(60 - y) * 97 + x];
        auto surface = surfaceFromImage(image, tile, format);
        ASSERT_TRUE(surface);
        EXPECT_EQ(surface->width(), std::uint32_t(tile.right - tile.left));
        copySurfaceToImage(*surface, tile, out, bounds);
      }
      // The counts add up to 97 * 61 only if every pixel was written exactly once. A pixel counted
      // twice would be offset by one that was never counted, and both fall out of this count.
      EXPECT_EQ(std::count(writes.begin(), writes.end(), 1), 97 * 61);
      // The reference is the source run through asStored for the same format. A 32BGRA surface
      // keeps only 8 bits per channel, so the raw floats would not match.
      EXPECT_EQ(out.rgba, asStored(image, format).rgba);
    }
  }
}

TEST(FrameTiles, ImageSpaceGrowsUpwardsWhileSurfacesStartAtTheTop) {
  Image image = codedImage(4, 3);
  // The bottom row of image space is the frame's last row.
  auto surface = surfaceFromImage(image, {0, 0, 4, 1}, iosurface::kPixelFormat128RGBAFloat);
  ASSERT_TRUE(surface);
  EXPECT_EQ(static_cast<const float*>(surface->baseAddress())[1], 2.0f / 255);
  // Outside the frame stays transparent.
  auto beyond = surfaceFromImage(image, {2, 2, 6, 4}, iosurface::kPixelFormat128RGBAFloat);
  ASSERT_TRUE(beyond);
  // bytesPerRow / 4 turns a row's bytes into floats; each pixel is four floats, so alpha of column
  // c in row r is at r * rowFloats + c * 4 + 3.
  const auto* px = static_cast<const float*>(beyond->baseAddress());
  EXPECT_EQ(px[3], 0.0f);                                      // row 0 is y = 3: outside
  EXPECT_EQ(px[beyond->bytesPerRow() / 4 + 3], 1.0f);          // row 1, x = 2: inside
  EXPECT_EQ(px[beyond->bytesPerRow() / 4 + 2 * 4 + 3], 0.0f);  // row 1, x = 4: outside
  // A rect with left == right has no width, so no surface is made.
  EXPECT_FALSE(surfaceFromImage(image, {1, 1, 1, 2}, iosurface::kPixelFormat32BGRA));
}

// A recycled surface holds its last tile's pixels: writing a new tile into it gives what a
// fresh surface would hold, transparent black outside the image included.
TEST(FrameTiles, ARecycledSurfaceIsWrittenWhole) {
  const Image image = codedImage(20, 10);
  for (auto format : {iosurface::kPixelFormat32BGRA, iosurface::kPixelFormat64RGBAHalf,
                      iosurface::kPixelFormat128RGBAFloat}) {
    // One rect lies inside the 20×10 image. One hangs off the left and top (x from -3, y up to
    // 14). One hangs off the bottom and right (y from -2, x up to 27).
    for (const FxRect& rect : {FxRect{2, 3, 10, 8}, FxRect{-3, 6, 5, 14}, FxRect{15, -2, 27, 4}}) {
      SCOPED_TRACE(std::to_string(format) + " at " + std::to_string(rect.left) + "," +
                   std::to_string(rect.bottom));
      auto fresh = surfaceFromImage(image, rect, format);
      ASSERT_TRUE(fresh);
      auto recycled = iosurface::IOSurface::create(fresh->width(), fresh->height(), format);
      // Filling the surface with 0xa5 makes any byte the second write leaves alone differ from the
      // fresh surface.
      std::memset(recycled->baseAddress(), 0xa5, recycled->allocSize());
      ASSERT_TRUE(surfaceFromImage(image, rect, recycled));
      // Rows are stepped by each surface's own bytesPerRow, and only the pixel bytes of a row are
      // compared.
      const std::size_t rowBytes = fresh->width() * fresh->bytesPerElement();  // no padding
      for (std::uint32_t row = 0; row < fresh->height(); ++row)
        ASSERT_EQ(
            std::memcmp(
                static_cast<std::uint8_t*>(recycled->baseAddress()) + row * recycled->bytesPerRow(),
                static_cast<std::uint8_t*>(fresh->baseAddress()) + row * fresh->bytesPerRow(),
                rowBytes),
            0)
            << "row " << row;
    }
    auto other = iosurface::IOSurface::create(8, 4, format);
    // The surface is 8×4 but the rect is 8×5, so the overload that reuses a surface refuses it.
    EXPECT_FALSE(surfaceFromImage(image, {0, 0, 8, 5}, other)) << "another size";
  }
}

TEST(FrameTiles, BytesRoundAndClamp) {
  // One pixel whose red is above 1, green below 0, and blue and alpha just at or above one half.
  Image image{1, 1, 8, {1.5f, -0.2f, 0.5f, 0.501f}};
  auto surface = surfaceFromImage(image, {0, 0, 1, 1}, iosurface::kPixelFormat32BGRA);
  ASSERT_TRUE(surface);
  const auto* bgra = static_cast<const std::uint8_t*>(surface->baseAddress());
  // Blue 0.5 × 255 = 127.5 rounds to 128; green -0.2 clamps to 0; red 1.5 clamps to 255; alpha
  // 0.501 × 255 ≈ 127.8 rounds to 128.
  EXPECT_EQ(bgra[0], 128);
  EXPECT_EQ(bgra[1], 0);
  EXPECT_EQ(bgra[2], 255);
  EXPECT_EQ(bgra[3], 128);
}

TEST(SurfaceOnTheWire, ATileCarriesItsSurfaceAndBadOnesAreRejected) {
  fxplug::FxImageTile tile{{0, 0, 8, 8},
                           {0, 0, 8, 4},
                           7,
                           iosurface::IOSurface::create(8, 4, iosurface::kPixelFormat32BGRA)};
  ASSERT_TRUE(tile.ioSurface);
  // Marks one byte so that the decoded tile can be shown to map the same memory rather than a
  // copy.
  static_cast<std::uint8_t*>(tile.ioSurface->baseAddress())[5] = 42;
  const auto wire = fxplug::encodeImageTile(tile);
  auto decoded = fxplug::decodeImageTile(&wire);
  ASSERT_TRUE(decoded.ok()) << decoded.error().localizedDescription;
  ASSERT_TRUE(decoded->ioSurface);
  EXPECT_EQ(decoded->ioSurface->description(), tile.ioSurface->description());
  EXPECT_EQ(static_cast<std::uint8_t*>(decoded->ioSurface->baseAddress())[5], 42) << "same memory";
  // A tile without a surface encodes and decodes to a tile whose surface is null, not to an error.
  const auto bare = fxplug::encodeImageTile({{}, {}, 7, nullptr});
  EXPECT_FALSE(fxplug::decodeImageTile(&bare)->ioSurface);

  auto encoded = fxplug::encodeImageTile(tile);
  // d refers into encoded, so each case below edits the message that is then decoded.
  auto& d = *encoded.get<xpc::Dictionary>();
  // Each case first restores the good dictionary, so only one thing is wrong at a time.
  const auto good = d;
  auto describe = [&](std::int64_t width, std::int64_t height) {
    d = good;
    auto& description = *d[fxplug::kSurfaceDescriptionKey].get<xpc::Dictionary>();
    description["width"] = width;
    description["height"] = height;
  };
  int pipeFds[2];
  // A pipe with its write end closed; the read end is a descriptor that is not memory.
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[1]);
  // A memfd made without MFD_ALLOW_SEALING, sized to 64 KiB.
  int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_EQ(::ftruncate(unsealed, 1 << 16), 0);
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"larger than the memory", [&] { describe(8, 4096); }},
      {"negative size", [&] { describe(-8, 4); }},
      {"no description", [&] { d = good, d.erase(fxplug::kSurfaceDescriptionKey); }},
      {"no descriptor", [&] { d = good, d.erase(fxplug::kSurfaceKey); }},
      {"not a descriptor", [&] { d = good, d[fxplug::kSurfaceKey] = 3; }},
      {"a pipe",
       [&] { d = good, d[fxplug::kSurfaceKey] = xpc::FileDescriptor(xpc::UniqueFd(pipeFds[0])); }},
      {"an unsealed memfd",
       [&] { d = good, d[fxplug::kSurfaceKey] = xpc::FileDescriptor(xpc::UniqueFd(unsealed)); }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    spoil();
    // Every spoiled message must fail to decode with an error in the FxPlug domain, not just lack
    // a surface.
    auto bad = fxplug::decodeImageTile(&encoded);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().domain, fxplug::kFxPlugErrorDomain);
  }
}

}  // namespace
}  // namespace host
