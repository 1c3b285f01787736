// PNG files to frames in memory and back, in every pixel layout, against the per-pixel float
// conversions; and files the host must refuse or cannot write.
#include "host/ImageFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace host {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path = fs::temp_directory_path() / ("image-file-" + std::to_string(::getpid()));
  TempFolder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempFolder() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Straight RGBA samples of `depth` bits, big-endian for 16, written by libpng as they are.
void writeRawPNG(const std::string& path, int width, int height, int depth,
                 const std::vector<std::uint8_t>& samples, bool interlaced = false) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(file);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, depth, PNG_COLOR_TYPE_RGBA,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_bytep> rows(height);
  for (int y = 0; y < height; ++y)
    rows[y] = const_cast<std::uint8_t*>(samples.data()) + std::size_t(y) * width * depth / 2;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// The samples of an RGBA PNG as stored (16-bit ones big-endian).
std::vector<std::uint8_t> readRawPNG(const std::string& path, int* depth) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  EXPECT_TRUE(file);
  if (!file) return {};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_read_info(png, info);
  EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_RGBA);
  *depth = png_get_bit_depth(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<std::uint8_t> samples(rowBytes * png_get_image_height(png, info));
  for (std::size_t y = 0; y < png_get_image_height(png, info); ++y)
    png_read_row(png, samples.data() + y * rowBytes, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return samples;
}

// The per-pixel reference: file samples to premultiplied floats, floats to each layout's
// values and back, and floats to straight file samples.
float premultipliedReference(unsigned value, unsigned alpha, float scale) {
  return static_cast<float>(value) * scale * (static_cast<float>(alpha) * scale);
}
float storedReference(PixelLayout layout, float value) {
  switch (layout) {
    case PixelLayout::BGRA8:
      return static_cast<float>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f)) / 255.0f;
    case PixelLayout::RGBAHalf:
      return static_cast<float>(static_cast<_Float16>(value));
    case PixelLayout::RGBAFloat:
      break;
  }
  return value;
}
unsigned straightReference(float value, float alpha, bool isAlpha, float maxValue) {
  float v = isAlpha ? value : (alpha > 0 ? value / alpha : 0.0f);
  v = std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, 0.0f), 1.0f);
  return static_cast<unsigned>(std::lround(v * maxValue));
}

// Pixel `i`, channel `c` of `image` as a premultiplied float.
float valueAt(const Image& image, std::size_t i, int c) {
  switch (image.layout) {
    case PixelLayout::BGRA8:
      return image.bytes[i * 4 + (c == 3 ? 3 : 2 - c)] / 255.0f;
    case PixelLayout::RGBAHalf: {
      _Float16 half;
      std::memcpy(&half, &image.bytes[(i * 4 + c) * 2], 2);
      return static_cast<float>(half);
    }
    case PixelLayout::RGBAFloat:
      break;
  }
  return image.rgba[i * 4 + c];
}

TEST(ImageFile, EveryLayoutHoldsAndWritesWhatThePerPixelFloatPathGives) {
  TempFolder folder;
  // Every colour value against every alpha, in 8 bits; a spread of 16-bit values.
  constexpr int kSide = 256;
  for (int depth : {8, 16}) {
    std::vector<std::uint8_t> samples(std::size_t(kSide) * kSide * 4 * depth / 8);
    std::vector<unsigned> values(std::size_t(kSide) * kSide * 4);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const std::size_t i = (std::size_t(y) * kSide + x) * 4;
        const unsigned rgba[4] = {unsigned(x), 255u - x, unsigned(x * 37 + y) & 255, unsigned(y)};
        for (int c = 0; c < 4; ++c) {
          values[i + c] = depth == 8 ? rgba[c] : rgba[c] * 257 ^ (c == 3 ? 0 : unsigned(y) % 251);
          if (depth == 8) {
            samples[i + c] = std::uint8_t(values[i + c]);
          } else {
            samples[(i + c) * 2] = std::uint8_t(values[i + c] >> 8);
            samples[(i + c) * 2 + 1] = std::uint8_t(values[i + c]);
          }
        }
      }
    const std::string in = folder / ("in" + std::to_string(depth) + ".png");
    writeRawPNG(in, kSide, kSide, depth, samples);
    const float scale = depth == 8 ? 1.0f / 255.0f : 1.0f / 65535.0f;
    for (auto layout : {PixelLayout::RGBAFloat, PixelLayout::RGBAHalf, PixelLayout::BGRA8}) {
      SCOPED_TRACE("depth " + std::to_string(depth) + " layout " + std::to_string(int(layout)));
      Image image;
      std::string error;
      ASSERT_TRUE(readPNG(in, layout, image, &error)) << error;
      ASSERT_EQ(image.width, kSide);
      ASSERT_EQ(image.height, kSide);
      EXPECT_EQ(image.bitDepth, depth);
      int mismatches = 0;
      for (std::size_t i = 0; i < values.size() / 4; ++i)
        for (int c = 0; c < 4; ++c) {
          const float expected = storedReference(
              layout, c == 3 ? float(values[i * 4 + 3]) * scale
                             : premultipliedReference(values[i * 4 + c], values[i * 4 + 3], scale));
          mismatches += valueAt(image, i, c) != expected;
        }
      EXPECT_EQ(mismatches, 0);

      for (int outDepth : {8, 16}) {
        const std::string out = folder / "out.png";
        ASSERT_TRUE(writePNG(out, image, outDepth, &error)) << error;
        int written = 0;
        const auto stored = readRawPNG(out, &written);
        ASSERT_EQ(written, outDepth);
        ASSERT_EQ(stored.size(), values.size() * outDepth / 8);
        mismatches = 0;
        for (std::size_t i = 0; i < values.size() / 4; ++i)
          for (int c = 0; c < 4; ++c) {
            const unsigned expected = straightReference(valueAt(image, i, c), valueAt(image, i, 3),
                                                        c == 3, outDepth == 8 ? 255.0f : 65535.0f);
            const unsigned got = outDepth == 8
                                     ? stored[i * 4 + c]
                                     : stored[(i * 4 + c) * 2] << 8 | stored[(i * 4 + c) * 2 + 1];
            mismatches += got != expected;
          }
        EXPECT_EQ(mismatches, 0) << "written at " << outDepth << " bits";
      }
    }
  }
}

TEST(ImageFile, InterlacedFilesReadAsPlainOnesAndStorageIsReused) {
  TempFolder folder;
  // Sizes whose passes are all full, partly empty, and all but the first empty.
  for (auto [width, height] : {std::pair{37, 23}, {3, 2}, {1, 1}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    std::vector<std::uint8_t> samples(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint8_t(i * 7 + i / 93);
    writeRawPNG(folder / "plain.png", width, height, 8, samples);
    writeRawPNG(folder / "interlaced.png", width, height, 8, samples, true);
    Image plain, interlaced;
    ASSERT_TRUE(readPNG(folder / "plain.png", PixelLayout::BGRA8, plain, nullptr));
    ASSERT_TRUE(readPNG(folder / "interlaced.png", PixelLayout::BGRA8, interlaced, nullptr));
    EXPECT_EQ(plain.bytes, interlaced.bytes);
    // A second frame of the same size lands in the same memory.
    const auto* storage = plain.bytes.data();
    ASSERT_TRUE(readPNG(folder / "interlaced.png", PixelLayout::BGRA8, plain, nullptr));
    EXPECT_EQ(plain.bytes.data(), storage);
    EXPECT_EQ(plain.bytes, interlaced.bytes);
  }
}

// A PNG of one header, one IDAT chunk holding `data` and an end chunk.
std::string craftedPNG(std::uint32_t width, std::uint32_t height, int depth, int colorType,
                       int interlace, const std::string& data) {
  std::string file = "\x89PNG\r\n\x1a\n";
  auto chunk = [&](const char* type, const std::string& body) {
    std::string typed = std::string(type, 4) + body;
    auto be32 = [&](std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) file += char((v >> shift) & 0xFF);
    };
    be32(std::uint32_t(body.size()));
    file += typed;
    be32(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
  };
  std::string header;
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) header += char((v >> shift) & 0xFF);
  header += {char(depth), char(colorType), 0, 0, char(interlace)};
  chunk("IHDR", header);
  chunk("IDAT", data);
  chunk("IEND", "");
  return file;
}

TEST(ImageFile, FramesBeyondTheEffectsLimitFailBeforeTakingTheirMemory) {
  TempFolder folder;
  // Two zero rows' worth of deflate data, then nothing: the rest of the frame is missing.
  std::string rows(64, '\0');
  std::string deflated(compressBound(uLong(rows.size())), '\0');
  uLongf size = uLongf(deflated.size());
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(deflated.data()), &size,
                     reinterpret_cast<const Bytef*>(rows.data()), uLong(rows.size())),
            Z_OK);
  deflated.resize(size - 4);  // no Adler checksum: the stream stops short
  struct Case {
    std::uint32_t width, height;
    int depth, colorType, interlace;
    const char* declared;  // named in the message when beyond the limit
  };
  const Case cases[] = {
      {32768, 32768, 16, 6, 0, "32768x32768"}, {32768, 32768, 1, 0, 0, "32768x32768"},
      {32768, 32768, 8, 2, 1, "32768x32768"},  {16385, 1, 8, 6, 0, "16385x1"},
      {1, 16385, 8, 6, 0, "1x16385"},          {0x7FFFFFFF, 1, 8, 6, 0, "2147483647x1"},
      {16384, 16384, 16, 6, 0, nullptr},       {16384, 16384, 1, 0, 0, nullptr},
      {16384, 16384, 16, 6, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " depth " +
                 std::to_string(c.depth) + " interlace " + std::to_string(c.interlace));
    const std::string path = folder / "crafted.png";
    std::ofstream(path, std::ios::binary)
        << craftedPNG(c.width, c.height, c.depth, c.colorType, c.interlace, deflated);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    for (auto layout : {PixelLayout::RGBAFloat, PixelLayout::BGRA8}) {
      Image image;
      std::string error;
      EXPECT_FALSE(readPNG(path, layout, image, &error));
      EXPECT_EQ(image.width * image.height, 0);
      if (c.declared) {
        EXPECT_NE(error.find(c.declared), std::string::npos) << error;
        EXPECT_NE(error.find("16384x16384"), std::string::npos) << error;
      } else {
        EXPECT_NE(error.find(path), std::string::npos) << error;
      }
    }
    // The few rows decoded take little memory, whatever the header declares.
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB";
  }
}

TEST(ImageFile, AFailedWriteSaysWhyAndLeavesNoFile) {
  TempFolder folder;
  Image image{64, 64, 8, std::vector<float>(64 * 64 * 4, 0.5f)};
  struct Case {
    std::string path;
    rlim_t fileSizeLimit;  // RLIM_INFINITY for none
    const char* reason;
  };
  const Case cases[] = {
      {folder / "missing/out.png", RLIM_INFINITY, "No such file or directory"},
      {folder / "big.png", 100, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = c.fileSizeLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string error;
    const bool written = writePNG(c.path, image, 8, &error);
    setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_NE(error.find("cannot write " + c.path + ": " + c.reason), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(folder.path)) << "nothing is left behind";
  }
}

// The names in `folder`, sorted.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string bytesOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Writers of one file at once each write a file of their own and put it in place whole: the
// file is always one writer's complete output, and every writer succeeds.
TEST(ImageFile, WritersOfOneFileAtOnceLeaveOneWholeFile) {
  TempFolder folder;
  const std::string out = folder / "same.png";
  constexpr int kWriters = 4;
  std::vector<Image> images;
  std::vector<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    // Sizes differ, so that a mix of two files cannot pass for one.
    images.push_back(
        Image{96 + 8 * w, 64, 8, std::vector<float>(std::size_t(96 + 8 * w) * 64 * 4, 0.2f * w)});
    const std::string alone = folder / ("alone" + std::to_string(w) + ".png");
    ASSERT_TRUE(writePNG(alone, images.back(), 8, nullptr));
    expected.push_back(bytesOf(alone));
    fs::remove(alone);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int round = 0; round < 25; ++round) {
        std::string error;
        if (!writePNG(out, images[std::size_t(w)], 8, &error)) {
          ADD_FAILURE() << error;
          ++failures;
        }
        const std::string now = bytesOf(out);
        if (std::find(expected.begin(), expected.end(), now) == expected.end()) {
          ADD_FAILURE() << "the file holds no writer's whole output";
          ++failures;
        }
      }
    });
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(namesIn(folder.path), std::vector<std::string>{"same.png"});
}

// Holds the first read of the memory page around `inside` until `reached` has run on a thread
// of its own, through userfaultfd, which not every system offers (see `unavailable`).
class HeldPage {
 public:
  HeldPage(std::uint8_t* inside, std::function<void()> reached) {
    size_ = std::size_t(::sysconf(_SC_PAGESIZE));
    page_ =
        reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(inside) & ~(size_ - 1));
    faults_ = int(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
    uffdio_register range{
        .range = {std::uintptr_t(page_), size_}, .mode = UFFDIO_REGISTER_MODE_MISSING, .ioctls = 0};
    if (faults_ < 0 || ::ioctl(faults_, UFFDIO_API, &api) != 0 ||
        ::ioctl(faults_, UFFDIO_REGISTER, &range) != 0 || ::pipe2(cancel_, O_CLOEXEC) != 0) {
      unavailable = std::string("userfaultfd: ") + std::strerror(errno);
      return;
    }
    registered_ = true;
    saved_.assign(page_, page_ + size_);
    ::madvise(page_, size_, MADV_DONTNEED);  // missing now: the next read of it waits on us
    handler_ = std::thread([this, reached = std::move(reached)] {
      // A fault read at once may have been woken already: waits for one still pending.
      uffd_msg message{};
      for (;;) {
        pollfd ready[] = {{faults_, POLLIN, 0}, {cancel_[0], POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
        if (ready[1].revents) return;
        if (::read(faults_, &message, sizeof message) == ssize_t(sizeof message) &&
            message.event == UFFD_EVENT_PAGEFAULT)
          break;
      }
      reached();
      uffdio_copy copy{.dst = std::uintptr_t(page_),
                       .src = std::uintptr_t(saved_.data()),
                       .len = size_,
                       .mode = 0,
                       .copy = 0};
      ::ioctl(faults_, UFFDIO_COPY, &copy);
    });
  }
  ~HeldPage() {
    if (handler_.joinable()) {
      (void)::write(cancel_[1], "x", 1);
      handler_.join();
    }
    if (registered_) {
      uffdio_range range{std::uintptr_t(page_), size_};
      ::ioctl(faults_, UFFDIO_UNREGISTER, &range);
      std::memcpy(page_, saved_.data(), size_);  // in case it was never read
    }
    for (int fd : {faults_, cancel_[0], cancel_[1]})
      if (fd >= 0) ::close(fd);
  }
  HeldPage(const HeldPage&) = delete;
  HeldPage& operator=(const HeldPage&) = delete;

  std::string unavailable;  // why the page cannot be held; empty when it is

 private:
  std::uint8_t* page_ = nullptr;
  std::size_t size_ = 0;
  int faults_ = -1;
  int cancel_[2] = {-1, -1};
  bool registered_ = false;
  std::vector<std::uint8_t> saved_;
  std::thread handler_;
};

// The file a write puts in place has the mode a newly made file gets; a write stopped before
// it is complete fails, removes its own file and leaves the one in place as it was.
TEST(ImageFile, AWriteGetsANewFilesModeAndAStoppedOneLeavesNothing) {
  TempFolder folder;
  const std::string out = folder / "out.png";
  const mode_t saved = ::umask(027);
  const bool written =
      writePNG(out, Image{8, 8, 8, std::vector<float>(8 * 8 * 4, 1.0f)}, 8, nullptr);
  ::umask(saved);
  ASSERT_TRUE(written);
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  const std::string before = bytesOf(out);

  Image large;
  large.reshape(4096, 2048, PixelLayout::BGRA8);
  for (std::size_t i = 0; i < large.bytes.size(); ++i) large.bytes[i] = std::uint8_t(i * 7919 >> 3);
  for (bool whileWriting : {false, true}) {
    SCOPED_TRACE(whileWriting ? "stopped while writing" : "stopped before");
    std::stop_source stop;
    std::optional<HeldPage> held;
    std::uintmax_t writtenBeforeTheStop = 0;
    if (whileWriting) {
      // Half the rows encoded, the write waits at the next one until the stop is requested.
      held.emplace(large.bytes.data() + large.bytes.size() / 2, [&] {
        for (const auto& entry : fs::directory_iterator(folder.path))
          if (entry.path().filename() != "out.png") writtenBeforeTheStop = entry.file_size();
        stop.request_stop();
      });
      if (const std::string why = held->unavailable; !why.empty()) {
        held.reset();
        GTEST_SKIP() << why;
      }
    } else {
      stop.request_stop();
    }
    std::string error;
    const bool done = writePNG(out, large, 8, &error, stop.get_token());
    held.reset();
    EXPECT_FALSE(done);
    EXPECT_EQ(error, "writing " + out + " was stopped");
    EXPECT_EQ(namesIn(folder.path), std::vector<std::string>{"out.png"});
    EXPECT_EQ(bytesOf(out), before);
    if (whileWriting) {
      EXPECT_GT(writtenBeforeTheStop, 0u) << "no part of the file was written";
    }
  }
}

// A stop ends a read at its next row, so that a huge frame being decoded holds up no stop:
// here it is requested once half the rows are decoded, as the next row is stored.
TEST(ImageFile, AStoppedReadEndsBeforeItsNextRow) {
  TempFolder folder;
  const std::string in = folder / "in.png";
  // Rows of 4 KiB in BGRA8: the middle row begins a memory page of its own.
  constexpr int kWidth = 1024, kHeight = 64;
  ASSERT_TRUE(writePNG(
      in, Image{kWidth, kHeight, 8, std::vector<float>(std::size_t(kWidth) * kHeight * 4, 0.5f)}, 8,
      nullptr));
  Image image;
  image.reshape(kWidth, kHeight, PixelLayout::BGRA8);  // the read reuses this storage
  std::stop_source stop;
  std::string error;
  {
    HeldPage held(image.bytes.data() + image.bytes.size() / 2, [&] { stop.request_stop(); });
    if (!held.unavailable.empty()) GTEST_SKIP() << held.unavailable;
    EXPECT_FALSE(readPNG(in, PixelLayout::BGRA8, image, &error, stop.get_token()));
  }
  EXPECT_TRUE(stop.stop_requested()) << "the read never reached the middle row";
  EXPECT_EQ(error, "reading " + in + " was stopped");
  EXPECT_EQ(image.width, 0);
  EXPECT_TRUE(readPNG(in, PixelLayout::BGRA8, image, &error, std::stop_source().get_token()));
  EXPECT_EQ(image.width, kWidth);
}

}  // namespace
}  // namespace host
