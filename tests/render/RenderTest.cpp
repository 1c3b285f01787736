/*
 * Drives MattoraPlugIn::renderDestinationImage on BGRA and half-float IOSurface tiles, checking
 * the pixels written, the lines printed, the errors returned and how the shared command-queue pool
 * is used. The wrapped commit() and enqueue() tally the render's command buffers, recognised by
 * label, in process-wide state. Tests therefore compare counts taken before and after a render
 * rather than totals. A global environment sets the main bundle path before any test runs. The
 * pool tests borrow and hand back queues through MetalDeviceCache directly and expect five per
 * item.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "FxMyParaameter.h"
#include "MattoraPlugIn.h"
#include "MetalDeviceCache.h"
#include "foundation/Bundle.h"
#include "iosurface/IOSurface.h"
#include "metal/CommandQueue.h"
#include "metal/Device.h"

// The render's command buffers, watched through the linker (--wrap, see CMakeLists.txt): every
// call of commit() and enqueue() on a CommandBuffer from outside the metal layer lands here
// first. The platform drops a buffer that is destroyed uncommitted, so only a watch on commit
// can tell a failure that forgot it.
namespace {
constexpr const char* kRenderBufferLabel = "Mattora Command Buffer";
std::mutex watchLock;  // guards the two below
// Never reset; it accumulates over every test in the process.
int renderCommits = 0;
// Render buffers enqueued and not yet committed; empty means none was left uncommitted.
std::set<const metal::CommandBuffer*> renderBuffersNotCommitted;
}  // namespace

// The linker binds these to the unwrapped functions, so each wrapper forwards to them after its
// bookkeeping.
extern "C" void __real__ZN5metal13CommandBuffer6commitEv(metal::CommandBuffer* buffer);
extern "C" void __real__ZN5metal13CommandBuffer7enqueueEv(metal::CommandBuffer* buffer);

// Bookkeeping happens before the real commit; a buffer committed without being enqueued still
// counts, and erasing it from the set does nothing.
extern "C" void __wrap__ZN5metal13CommandBuffer6commitEv(metal::CommandBuffer* buffer) {
  if (buffer->label() == kRenderBufferLabel) {
    std::lock_guard guard(watchLock);
    ++renderCommits;
    renderBuffersNotCommitted.erase(buffer);
  }
  __real__ZN5metal13CommandBuffer6commitEv(buffer);
}

// A buffer enqueued twice is held once, so a single commit clears it.
extern "C" void __wrap__ZN5metal13CommandBuffer7enqueueEv(metal::CommandBuffer* buffer) {
  if (buffer->label() == kRenderBufferLabel) {
    std::lock_guard guard(watchLock);
    renderBuffersNotCommitted.insert(buffer);
  }
  __real__ZN5metal13CommandBuffer7enqueueEv(buffer);
}

namespace {

// Commits of the render's command buffers so far, and whether every one it enqueued was
// committed.
std::pair<int, bool> renderCommitsSoFar() {
  // Both values are read under one lock, so the pair is consistent.
  std::lock_guard guard(watchLock);
  return {renderCommits, renderBuffersNotCommitted.empty()};
}

class ServiceBundleEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test, so every plug-in built in a test sees the service bundle as
  // its main bundle.
  void SetUp() override {
    foundation::Bundle::setMainBundlePathForTesting(MATTORA_SERVICE_BUNDLE_PATH);
  }
};
// gtest owns the environment; binding the result to a namespace-scope constant registers it during
// static initialisation, before the tests run.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ServiceBundleEnvironment);

// A BGRA surface whose pixels name their position: B = x, G = y, R = x ^ y, A = 255.
std::shared_ptr<iosurface::IOSurface> codedSurface(std::uint32_t w, std::uint32_t h) {
  auto surface = iosurface::IOSurface::create(w, h, iosurface::kPixelFormat32BGRA);
  auto* base = static_cast<std::uint8_t*>(surface->baseAddress());
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Rows are bytesPerRow apart, which can exceed w * 4.
      auto* p = base + y * surface->bytesPerRow() + x * 4;
      // Coordinates wrap at 256: pixel (300, 5) gets B = 44, G = 5 and R = (300 ^ 5) mod 256 = 41.
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 255;
    }
  return surface;
}

fxplug::FxImageTile tileOver(std::shared_ptr<iosurface::IOSurface> surface, fxplug::FxRect rect,
                             std::uint64_t registryID = metal::kDefaultRegistryID) {
  fxplug::FxImageTile tile;
  tile.imagePixelBounds = rect;
  tile.tilePixelBounds = rect;
  tile.deviceRegistryID = registryID;
  tile.ioSurface = std::move(surface);
  return tile;
}

bool samePixels(const iosurface::IOSurface& a, const iosurface::IOSurface& b) {
  // Compares only the w * 4 visible bytes of each row, skipping padding; b must be at least as
  // large as a.
  const std::size_t rowBytes = static_cast<std::size_t>(a.width()) * 4;
  for (std::uint32_t y = 0; y < a.height(); ++y)
    if (std::memcmp(static_cast<const std::uint8_t*>(a.baseAddress()) + y * a.bytesPerRow(),
                    static_cast<const std::uint8_t*>(b.baseAddress()) + y * b.bytesPerRow(),
                    rowBytes) != 0)
      return false;
  return true;
}

struct Rendered {
  bool ok = false;
  foundation::Error error;
  std::string output;
};

// Collects everything printed to stdout during the render, together with its result and error.
Rendered render(MattoraPlugIn& plugin, const fxplug::FxImageTile& destination,
                const std::vector<fxplug::FxImageTile>& sources,
                const fxplug::PluginStateData& state) {
  Rendered r;
  ::testing::internal::CaptureStdout();
  r.ok = plugin.renderDestinationImage(destination, sources, state, {}, &r.error);
  r.output = ::testing::internal::GetCapturedStdout();
  return r;
}

// The cases mix absent state with zero-filled data of 287 and 289 bytes, an odd width, and a
// rectangle with a negative origin whose edges differ by 301 and 203, the surface size.
TEST(Render, WithoutAUsableStateTheSourceIsDrawnUnchanged) {
  MattoraPlugIn plugin(nullptr);
  struct Case {
    const char* name;
    std::uint32_t w, h;
    fxplug::FxRect rect;
    fxplug::PluginStateData state;
  } cases[] = {
      {"1920x1080, no state", 1920, 1080, {0, 0, 1920, 1080}, std::nullopt},
      {"offset 512x256, 287 bytes", 512, 256, {512, 256, 1024, 512}, foundation::Data(287, 0)},
      {"odd width 1023", 1023, 7, {0, 0, 1023, 7}, std::nullopt},
      {"odd both 301x203", 301, 203, {-5, 9, 296, 212}, foundation::Data(289, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = codedSurface(c.w, c.h);
    auto destination = iosurface::IOSurface::create(c.w, c.h, iosurface::kPixelFormat32BGRA);
    auto result =
        render(plugin, tileOver(destination, c.rect), {tileOver(source, c.rect)}, c.state);
    EXPECT_TRUE(result.ok) << result.error.localizedDescription;
    // The destination must equal the coded source pixel for pixel, so any shift, channel swap or
    // crop shows.
    EXPECT_TRUE(samePixels(*source, *destination));
    EXPECT_EQ(result.output.substr(0, 4), "nil\n");
    // The second line carries the quoted format text with its placeholders printed as written.
    EXPECT_NE(result.output.find("\"代码执行时长：%f 毫秒 参数%d\" "), std::string::npos);
  }
}

TEST(Render, PrintsTheMaskBlurOfTheRecord) {
  MattoraPlugIn plugin(nullptr);
  FxMyParaameter record;
  record.mb_Mask_Blur = 2.5;
  record.sb_type = 2;
  auto source = codedSurface(64, 48);
  auto destination = iosurface::IOSurface::create(64, 48, iosurface::kPixelFormat32BGRA);
  fxplug::FxRect rect{0, 0, 64, 48};
  auto result = render(plugin, tileOver(destination, rect), {tileOver(source, rect)},
                       encodePluginState(record));
  ASSERT_TRUE(result.ok);
  // Optional(2.5) and its newline are exactly 14 characters, so the next line starts at offset 14.
  EXPECT_EQ(result.output.substr(0, 14), "Optional(2.5)\n");
  // Second line: the quoted text unchanged, a blank, then milliseconds with a fraction.
  auto second = result.output.substr(14);
  const std::string prefix = "\"代码执行时长：%f 毫秒 参数%d\" ";
  ASSERT_EQ(second.substr(0, prefix.size()), prefix);
  // A dot after the prefix shows the elapsed time was printed with a fractional part.
  EXPECT_NE(second.find('.', prefix.size()), std::string::npos);
}

TEST(Render, ShowMaskDrawsAnOpaqueGreyMatte) {
  MattoraPlugIn plugin(nullptr);
  FxMyParaameter record;
  record.sb_type = 2;  // saliency needs no model
  record.mb_show_Mask = true;
  // A bright square on a dark frame.
  const std::uint32_t w = 96, h = 64;
  auto source = iosurface::IOSurface::create(w, h, iosurface::kPixelFormat32BGRA);
  auto* s = static_cast<std::uint8_t*>(source->baseAddress());
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // The square spans x 36 to 59 and y 20 to 43, 24 pixels each way.
      bool inside = x >= 36 && x < 60 && y >= 20 && y < 44;
      auto* p = s + y * source->bytesPerRow() + x * 4;
      p[0] = inside ? 40 : 20;
      p[1] = inside ? 200 : 30;
      p[2] = inside ? 250 : 25;
      p[3] = 255;
    }
  auto destination = iosurface::IOSurface::create(w, h, iosurface::kPixelFormat32BGRA);
  fxplug::FxRect rect{0, 0, static_cast<int>(w), static_cast<int>(h)};
  auto result = render(plugin, tileOver(destination, rect), {tileOver(source, rect)},
                       encodePluginState(record));
  ASSERT_TRUE(result.ok);
  auto* d = static_cast<const std::uint8_t*>(destination->baseAddress());
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    return d + y * destination->bytesPerRow() + x * 4;
  };
  // Samples every fifth column and seventh row: each must be opaque with equal B, G and R, that is
  // grey.
  for (std::uint32_t y = 0; y < h; y += 7)
    for (std::uint32_t x = 0; x < w; x += 5) {
      EXPECT_EQ(at(x, y)[3], 255);
      EXPECT_EQ(at(x, y)[0], at(x, y)[1]);
      EXPECT_EQ(at(x, y)[1], at(x, y)[2]);
    }
  // (48, 32) lies inside the square and (5, 5) outside it.
  EXPECT_GT(at(48, 32)[2], at(5, 5)[2] + 60);  // the object is brighter than the background
}

TEST(Render, AllQueuesLentFailsAndTheNextRenderSucceeds) {
  MattoraPlugIn plugin(nullptr);
  auto& cache = MetalDeviceCache::sharedDeviceCache();
  // Five renders in flight on the same GPU and format hold every queue of the item.
  std::vector<std::shared_ptr<metal::CommandQueue>> lent;
  for (int i = 0; i < 5; ++i) {
    lent.push_back(
        cache.lookupCommandQueue(metal::kDefaultRegistryID, metal::PixelFormat::BGRA8Unorm));
    ASSERT_TRUE(lent.back());
  }
  auto source = codedSurface(32, 16);
  auto destination = iosurface::IOSurface::create(32, 16, iosurface::kPixelFormat32BGRA);
  fxplug::FxRect rect{0, 0, 32, 16};
  auto sixth = render(plugin, tileOver(destination, rect), {tileOver(source, rect)}, std::nullopt);
  // With no queue left, the render must fail, reporting the plug-in's own error domain.
  EXPECT_FALSE(sixth.ok);
  EXPECT_EQ(sixth.error.domain, MattoraPlugIn::kErrorDomain);
  // Handing every queue back restores the pool for this render and for later tests.
  for (auto& q : lent) cache.handBackCommandQueue(q);
  auto next = render(plugin, tileOver(destination, rect), {tileOver(source, rect)}, std::nullopt);
  EXPECT_TRUE(next.ok);
  EXPECT_TRUE(samePixels(*source, *destination));
}

// No source fails before a command buffer exists, hence no commit; every other case gets one and
// must commit it despite failing. A right edge below the left gives a negative width, and
// INT32_MIN to INT32_MAX spans 2^32 - 1, past 32 bits.
TEST(Render, FailuresAfterTheLoanHandTheQueueBack) {
  MattoraPlugIn plugin(nullptr);
  auto source = codedSurface(32, 16);
  auto destination = iosurface::IOSurface::create(32, 16, iosurface::kPixelFormat32BGRA);
  fxplug::FxRect rect{0, 0, 32, 16};
  struct Case {
    const char* name;
    fxplug::FxImageTile destinationTile;
    std::vector<fxplug::FxImageTile> sources;
    int commits;  // of each render: its command buffer, once it has one
  } cases[] = {
      {"no source", tileOver(destination, rect), {}, 0},
      {"destination on an unknown GPU",
       tileOver(destination, rect, 42),
       {tileOver(source, rect)},
       1},
      {"source without a surface", tileOver(destination, rect), {tileOver(nullptr, rect)}, 1},
      {"negative tile width", tileOver(destination, {10, 0, 0, 16}), {tileOver(source, rect)}, 1},
      {"width beyond 32 bits",
       tileOver(destination, {INT32_MIN, 0, INT32_MAX, 16}),
       {tileOver(source, rect)},
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated more often than the pool has queues: a queue kept by a failure would show.
    for (int i = 0; i < 7; ++i) {
      // Counts are cumulative, so each render's commits are the difference around it.
      const int before = renderCommitsSoFar().first;
      auto failed = render(plugin, c.destinationTile, c.sources, std::nullopt);
      ASSERT_FALSE(failed.ok);
      EXPECT_FALSE(failed.error.localizedDescription.empty());
      const auto [after, allCommitted] = renderCommitsSoFar();
      EXPECT_EQ(after - before, c.commits);
      // The failure must leave no enqueued render buffer uncommitted.
      EXPECT_TRUE(allCommitted);
    }
  }
  // After all the failures a normal render still gets a queue and commits exactly one buffer.
  const int before = renderCommitsSoFar().first;
  auto next = render(plugin, tileOver(destination, rect), {tileOver(source, rect)}, std::nullopt);
  EXPECT_TRUE(next.ok);
  EXPECT_EQ(renderCommitsSoFar(), std::pair(before + 1, true));
}

TEST(Render, HalfFloatDestinationRendersWithFormat115) {
  MattoraPlugIn plugin(nullptr);
  // 8 x 4 pixels of four half floats each, 8 bytes a pixel.
  auto source = iosurface::IOSurface::create(8, 4, iosurface::kPixelFormat64RGBAHalf);
  auto destination = iosurface::IOSurface::create(8, 4, iosurface::kPixelFormat64RGBAHalf);
  auto* s = static_cast<_Float16*>(source->baseAddress());
  // i / 128 for i below 128 needs 7 fraction bits, within half precision's 10, so every value is
  // stored exactly.
  for (int i = 0; i < 8 * 4 * 4; ++i) s[i] = static_cast<_Float16>(i / 128.0f);
  fxplug::FxRect rect{0, 0, 8, 4};
  ::testing::internal::CaptureStderr();
  auto result = render(plugin, tileOver(destination, rect), {tileOver(source, rect)}, std::nullopt);
  auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok);
  // The surface's format code is logged as unexpected, yet the render must succeed.
  EXPECT_NE(log.find("Got an unexpected pixel format in the IOSurface: 0x52476841"),
            std::string::npos);
  // The pixel data must come back bit for bit: 8 * 4 * 8 = 256 bytes.
  EXPECT_EQ(std::memcmp(source->baseAddress(), destination->baseAddress(), 8 * 4 * 8), 0);
}

TEST(Render, ConcurrentRendersOfOneInstanceAllComplete) {
  MattoraPlugIn plugin(nullptr);
  FxMyParaameter record;
  record.sb_type = 2;
  record.mb_Erosion = 2;
  const auto state = encodePluginState(record);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads render five times each through one plug-in instance, so twenty renders compete
  // for the item's queues.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto source = codedSurface(40, 24);
        auto destination = iosurface::IOSurface::create(40, 24, iosurface::kPixelFormat32BGRA);
        fxplug::FxRect rect{0, 0, 40, 24};
        foundation::Error error;
        if (!plugin.renderDestinationImage(tileOver(destination, rect), {tileOver(source, rect)},
                                           state, {}, &error))
          ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every queue is free again: five can be taken at once.
  auto& cache = MetalDeviceCache::sharedDeviceCache();
  std::vector<std::shared_ptr<metal::CommandQueue>> lent;
  // If any render had kept its queue, one of these five lookups would come back empty.
  for (int i = 0; i < 5; ++i)
    lent.push_back(
        cache.lookupCommandQueue(metal::kDefaultRegistryID, metal::PixelFormat::BGRA8Unorm));
  for (auto& q : lent) {
    EXPECT_TRUE(q);
    // Each queue goes straight back, so later tests find the pool full.
    cache.handBackCommandQueue(q);
  }
}

}  // namespace
