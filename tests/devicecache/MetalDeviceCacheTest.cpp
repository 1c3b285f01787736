/*
 * Tests the per-GPU cache of Metal objects. Construction builds one item per device, each holding
 * a pipeline state and a pool of command queues. Lookups by registry ID and pixel format return a
 * matching item, or build one on a miss. The fixture points the main bundle at the test bundle,
 * where the shader library lives. After each test it restores the device list and bundle path,
 * since both are process-wide. Tests install fake devices and inject faults, then read the
 * captured stderr log to see which failures are logged and how often.
 */
#include "MetalDeviceCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "foundation/Bundle.h"
#include "iosurface/IOSurface.h"

namespace {

using metal::PixelFormat;

// Log prefix written when an item cannot be built during cache construction. The reason follows
// after a space.
constexpr const char* kItemFailed = "Unable to create device cache in Mattora.";
// Log prefix written when a lookup misses and building the new item fails. The reason follows
// after a colon and a space.
constexpr const char* kMissFailed =
    "Unable to create a new cache item with the desired pixel format";

// Counts overlapping matches too, since each search resumes one character past the previous match.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class MetalDeviceCacheTest : public ::testing::Test {
 protected:
  // Every test starts with the main bundle at the test bundle, so the shader library can be found.
  void SetUp() override { foundation::Bundle::setMainBundlePathForTesting(MATTORA_TEST_BUNDLE); }
  void TearDown() override {
    // The device list and bundle path are process-wide, so leaving them set would leak into the
    // next test.
    metal::resetDevicesForTesting();
    foundation::Bundle::setMainBundlePathForTesting("");
  }
  static std::shared_ptr<metal::Device> device(std::size_t index) {
    // Indices follow the order given to setDevicesForTesting, and at throws for an index past the
    // end.
    return metal::MTLCopyAllDevices().at(index);
  }
  // Runs `body` and gives what it wrote to the system log.
  template <class F>
  static std::string logOf(F&& body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(MetalDeviceCacheTest, NoDeviceMeansEmptyAndSilent) {
  // With no devices, every lookup returns null and nothing is logged, not even during
  // construction.
  metal::setDevicesForTesting({});
  std::string log = logOf([] {
    MetalDeviceCache cache;
    EXPECT_EQ(cache.lookupDevice(metal::kDefaultRegistryID), nullptr);
    EXPECT_EQ(cache.lookupPipelineState(metal::kDefaultRegistryID, PixelFormat::RGBA16Float),
              nullptr);
    EXPECT_EQ(cache.lookupCommandQueue(metal::kDefaultRegistryID, PixelFormat::BGRA8Unorm),
              nullptr);
  });
  EXPECT_EQ(log, "");
}

TEST_F(MetalDeviceCacheTest, EachGpuFindsItsOwnItem) {
  metal::setDevicesForTesting({{11, "first"}, {22, "second"}});
  MetalDeviceCache cache;
  // Each registry ID reaches the device at its position in the list.
  EXPECT_EQ(cache.lookupDevice(11), device(0));
  EXPECT_EQ(cache.lookupDevice(22), device(1));
  auto queue = cache.lookupCommandQueue(22, PixelFormat::RGBA16Float);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->device(), device(1));
  auto pipeline = cache.lookupPipelineState(11, PixelFormat::RGBA16Float);
  ASSERT_TRUE(pipeline);
  // The pipeline carries its shader's label and takes its colour attachment format from the lookup
  // key.
  EXPECT_EQ(pipeline->label(), "MetalBrightness");
  EXPECT_EQ(pipeline->colorAttachmentPixelFormat(), PixelFormat::RGBA16Float);
  EXPECT_EQ(pipeline->device(), device(0));
  // No device has ID 33, so even a miss has nothing to build from.
  EXPECT_EQ(cache.lookupDevice(33), nullptr);
  std::string log = logOf([&] {
    EXPECT_EQ(cache.lookupPipelineState(33, PixelFormat::RGBA16Float), nullptr);
    EXPECT_EQ(cache.lookupCommandQueue(33, PixelFormat::BGRA8Unorm), nullptr);
  });
  EXPECT_EQ(log, "");  // an unknown GPU is not an error worth a log
}

// Two devices of one registry ID: construction makes an item for each; a miss picks the last
// of them; lookupDevice keeps answering with the first item's device.
TEST_F(MetalDeviceCacheTest, MissMakesOneItemFromTheLastMatchingDevice) {
  metal::setDevicesForTesting({{7, "a"}, {7, "b"}});
  MetalDeviceCache cache;
  auto pipeline = cache.lookupPipelineState(7, PixelFormat::BGRA8Unorm);
  ASSERT_TRUE(pipeline);
  // No BGRA8 item exists yet, so the miss builds one from the last device with ID 7, which is
  // index 1.
  EXPECT_EQ(pipeline->device(), device(1));
  EXPECT_EQ(pipeline->colorAttachmentPixelFormat(), PixelFormat::BGRA8Unorm);
  EXPECT_EQ(cache.lookupPipelineState(7, PixelFormat::BGRA8Unorm), pipeline);  // no new item
  EXPECT_EQ(cache.lookupDevice(7), device(0));
  // Items built at construction are searched in list order, so this key answers with the first
  // device's item.
  EXPECT_EQ(cache.lookupPipelineState(7, PixelFormat::RGBA16Float)->device(), device(0));
}

TEST_F(MetalDeviceCacheTest, FailedConstructionIsLoggedSkippedAndRetried) {
  metal::setDevicesForTesting({{1, "good"}, {2, "broken"}});
  // Only the second device fails to build pipelines, so construction logs exactly one failure and
  // keeps the first device's item.
  device(1)->setFaultsForTesting({.failPipelines = true});
  std::unique_ptr<MetalDeviceCache> cache;
  std::string log = logOf([&] { cache = std::make_unique<MetalDeviceCache>(); });
  EXPECT_EQ(occurrences(log, kItemFailed), 1u);
  EXPECT_EQ(cache->lookupDevice(1), device(0));
  EXPECT_EQ(cache->lookupDevice(2), nullptr);
  // The log line and the cache say why, in the platform's words.
  auto why = cache->itemFailure(2, PixelFormat::RGBA16Float);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("Compiler encountered an internal error"), std::string::npos) << *why;
  EXPECT_NE(log.find(std::string(kItemFailed) + " " + *why), std::string::npos) << log;
  EXPECT_FALSE(cache->itemFailure(1, PixelFormat::RGBA16Float));

  // Every lookup of the failing key tries again and logs again; nothing is appended.
  log = logOf([&] {
    // Each lookup of the failing key retries the build and logs the miss prefix with the same
    // reason, so a failure is never remembered as a result.
    EXPECT_EQ(cache->lookupCommandQueue(2, PixelFormat::RGBA16Float), nullptr);
    EXPECT_EQ(cache->lookupPipelineState(2, PixelFormat::RGBA16Float), nullptr);
  });
  EXPECT_EQ(occurrences(log, kMissFailed), 2u);
  EXPECT_EQ(occurrences(log, std::string(kMissFailed) + ": " + *why), 2u) << log;
  EXPECT_EQ(cache->lookupDevice(2), nullptr);

  // Once the faults are cleared, the next miss builds and keeps the item without logging, and its
  // failure record disappears.
  device(1)->setFaultsForTesting({});
  log = logOf([&] { EXPECT_TRUE(cache->lookupCommandQueue(2, PixelFormat::RGBA16Float)); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(cache->lookupDevice(2), device(1));
  EXPECT_FALSE(cache->itemFailure(2, PixelFormat::RGBA16Float));
}

TEST_F(MetalDeviceCacheTest, ItemConstructionPassesOnTheBuildError) {
  auto gpu = metal::MTLCreateSystemDefaultDevice();
  foundation::Error error;
  // A successful build leaves the error alone, so its domain stays empty.
  EXPECT_TRUE(MetalDeviceCacheItem::make(gpu, PixelFormat::RGBA32Float, &error));
  EXPECT_TRUE(error.domain.empty());

  // No shader library in the bundle: no functions, so the build fails with its error.
  auto empty = std::filesystem::temp_directory_path() / "DeviceCacheEmpty.xpc";
  // A bundle with a resources folder but no shader library in it.
  std::filesystem::create_directories(empty / "Contents" / "Resources");
  foundation::Bundle::setMainBundlePathForTesting(empty.string());
  EXPECT_FALSE(MetalDeviceCacheItem::make(gpu, PixelFormat::RGBA32Float, &error));
  EXPECT_FALSE(error.domain.empty());
  // Constructing a cache in this bundle logs the item failure once, with the same description make
  // gave.
  std::string log = logOf([] { MetalDeviceCache cache; });
  EXPECT_EQ(occurrences(log, kItemFailed), 1u);
  EXPECT_NE(log.find(error.localizedDescription), std::string::npos) << log;

  // A shader library that does not load: its loader's reason.
  std::ofstream(empty / "Contents" / "Resources" / "default.metallib") << "not a library";
  // The library file now exists but does not load, and the loader's reason is what itemFailure
  // reports.
  EXPECT_FALSE(MetalDeviceCacheItem::make(gpu, PixelFormat::RGBA32Float, &error));
  MetalDeviceCache broken;
  auto why = broken.itemFailure(metal::kDefaultRegistryID, PixelFormat::RGBA16Float);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find(error.localizedDescription), std::string::npos) << *why;
  // The temporary bundle is deleted here, and TearDown resets the bundle path.
  std::filesystem::remove_all(empty);
}

TEST_F(MetalDeviceCacheTest, FiveQueuesThenNoneAndTheLowestFreeComesBack) {
  MetalDeviceCache cache;
  auto id = metal::kDefaultRegistryID;
  std::vector<std::shared_ptr<metal::CommandQueue>> queues;
  for (int i = 0; i < 5; ++i) {
    // Each lookup lends a different one of the item's five queues until none is free.
    queues.push_back(cache.lookupCommandQueue(id, PixelFormat::RGBA16Float));
    ASSERT_TRUE(queues.back());
    for (int j = 0; j < i; ++j) EXPECT_NE(queues[j], queues[i]);
  }
  // With all five lent, a sixth lookup returns null instead of building another item.
  EXPECT_EQ(cache.lookupCommandQueue(id, PixelFormat::RGBA16Float), nullptr);

  cache.handBackCommandQueue(queues[3]);
  // The queue handed back is the only free one, so it is lent again.
  EXPECT_EQ(cache.lookupCommandQueue(id, PixelFormat::RGBA16Float), queues[3]);

  // Entries 0 and 1 handed back in reverse order: entry 0 is lent first again.
  cache.handBackCommandQueue(queues[1]);
  cache.handBackCommandQueue(queues[0]);
  EXPECT_EQ(cache.lookupCommandQueue(id, PixelFormat::RGBA16Float), queues[0]);
  EXPECT_EQ(cache.lookupCommandQueue(id, PixelFormat::RGBA16Float), queues[1]);

  // A queue of no item changes nothing.
  cache.handBackCommandQueue(metal::MTLCreateSystemDefaultDevice()->newCommandQueue());
  // A null queue is ignored as well. Queues 2 and 4 were never returned and 0, 1 and 3 were lent
  // again, so none is free.
  cache.handBackCommandQueue(nullptr);
  EXPECT_EQ(cache.lookupCommandQueue(id, PixelFormat::RGBA16Float), nullptr);
}

// A queue goes back to the item that holds it, even when items share the GPU.
TEST_F(MetalDeviceCacheTest, HandBackReachesTheHoldingItem) {
  MetalDeviceCache cache;
  auto id = metal::kDefaultRegistryID;
  std::vector<std::shared_ptr<metal::CommandQueue>> bgra;
  // Five BGRA8 lookups empty the BGRA8 item's pool. The RGBA16Float item on the same GPU keeps its
  // own pool.
  for (int i = 0; i < 5; ++i) bgra.push_back(cache.lookupCommandQueue(id, PixelFormat::BGRA8Unorm));
  auto half = cache.lookupCommandQueue(id, PixelFormat::RGBA16Float);
  ASSERT_TRUE(half);
  cache.handBackCommandQueue(bgra[2]);
  EXPECT_EQ(cache.lookupCommandQueue(id, PixelFormat::BGRA8Unorm), bgra[2]);
  // The half-float queue returns only to its own item, so the BGRA8 pool stays empty.
  cache.handBackCommandQueue(half);
  EXPECT_EQ(cache.lookupCommandQueue(id, PixelFormat::RGBA16Float), half);
  EXPECT_EQ(cache.lookupCommandQueue(id, PixelFormat::BGRA8Unorm), nullptr);
}

// Entries whose device gave no queue are made all the same and never lent.
TEST_F(MetalDeviceCacheTest, EntriesWithoutQueueArePassedOver) {
  metal::setDevicesForTesting({{5, "three queues"}, {6, "no queues"}});
  // The first device can make three queues and the second none, so their items are built with
  // fewer queues or none at all.
  device(0)->setFaultsForTesting({.commandQueuesLeft = 3});
  device(1)->setFaultsForTesting({.commandQueuesLeft = 0});
  MetalDeviceCache cache;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(cache.lookupCommandQueue(5, PixelFormat::RGBA16Float));
  // Only the three real queues of ID 5 are lent. The empty entries are skipped, so the fourth
  // lookup gives null.
  EXPECT_EQ(cache.lookupCommandQueue(5, PixelFormat::RGBA16Float), nullptr);
  EXPECT_EQ(cache.lookupDevice(6), device(1));
  device(1)->setFaultsForTesting({});  // the item found first still has no queue
  EXPECT_EQ(cache.lookupCommandQueue(6, PixelFormat::RGBA16Float), nullptr);
}

TEST_F(MetalDeviceCacheTest, TilePixelFormatFollowsTheSurfaceCode) {
  struct Case {
    iosurface::OSType code;
    PixelFormat format;
    const char* log;
  } cases[] = {
      {iosurface::kPixelFormat32BGRA, PixelFormat::BGRA8Unorm, nullptr},
      {iosurface::kPixelFormat128RGBAFloat, PixelFormat::RGBA32Float, nullptr},
      {iosurface::kPixelFormat64RGBAHalf, PixelFormat::RGBA16Float,
       "Got an unexpected pixel format in the IOSurface: 0x52476841\n"},
      {0, PixelFormat::RGBA16Float,
       "Got an unexpected pixel format in the IOSurface: 0x00000000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fxplug::FxImageTile tile;
    // Code 0 leaves the tile without a surface. Like an unknown code, it falls back to RGBA16Float
    // with one log line.
    if (c.code) tile.ioSurface = iosurface::IOSurface::create(4, 4, c.code);
    for (int call = 0; call < 2; ++call) {  // logged on every call
      PixelFormat format{};
      std::string log = logOf([&] { format = tilePixelFormat(tile); });
      EXPECT_EQ(format, c.format);
      if (c.log) {
        // The log line may carry a prefix, so only its end is compared, and exactly one line must
        // be written per call.
        EXPECT_TRUE(log.ends_with(c.log)) << log;
        EXPECT_EQ(occurrences(log, "\n"), 1u);
      } else {
        EXPECT_EQ(log, "");
      }
    }
  }
}

TEST_F(MetalDeviceCacheTest, TileTextureOnlyForItsOwnGpu) {
  metal::setDevicesForTesting({{1, "one"}, {2, "two"}});
  fxplug::FxImageTile tile;
  // The tile belongs to the GPU with ID 2, which is device index 1.
  tile.deviceRegistryID = 2;
  EXPECT_EQ(tile.metalTextureForDevice(device(1)), nullptr);  // no surface
  tile.ioSurface = iosurface::IOSurface::create(8, 6, iosurface::kPixelFormat32BGRA);
  auto texture = tile.metalTextureForDevice(device(1));
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->pixelFormat(), PixelFormat::BGRA8Unorm);
  EXPECT_EQ(texture->width(), 8u);
  EXPECT_EQ(texture->height(), 6u);
  // The texture uses the surface's own memory: its contents point at the surface's base address.
  EXPECT_EQ(texture->contents(), tile.ioSurface->baseAddress());
  // A device with another registry ID, or no device, gets no texture.
  EXPECT_EQ(tile.metalTextureForDevice(device(0)), nullptr);
  EXPECT_EQ(tile.metalTextureForDevice(nullptr), nullptr);
}

// Many threads taking and handing back queues of one item: no queue is ever lent to two
// holders at once, and all are free at the end.
TEST_F(MetalDeviceCacheTest, ConcurrentLendingNeverLendsAQueueTwice) {
  MetalDeviceCache cache;
  auto id = metal::kDefaultRegistryID;
  // One flag per queue, keyed by address. All keys are inserted before the threads start, so
  // threads only read the map and at never inserts.
  std::map<const metal::CommandQueue*, std::atomic<bool>> held;
  {
    std::vector<std::shared_ptr<metal::CommandQueue>> all;
    for (int i = 0; i < 5; ++i)
      all.push_back(cache.lookupCommandQueue(id, PixelFormat::BGRA8Unorm));
    for (auto& q : all) {
      held[q.get()] = false;
      cache.handBackCommandQueue(q);
    }
  }
  std::atomic<int> doubleLends{0}, lends{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto queue = cache.lookupCommandQueue(id, PixelFormat::BGRA8Unorm);
        if (!queue) continue;
        ++lends;
        // exchange returns the previous flag, so a second simultaneous holder of one queue is
        // counted.
        if (held.at(queue.get()).exchange(true)) ++doubleLends;
        std::this_thread::yield();
        // The flag is cleared before the queue is handed back, so its next lender never sees a
        // stale true.
        held.at(queue.get()).store(false);
        cache.handBackCommandQueue(queue);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(doubleLends.load(), 0);
  EXPECT_GT(lends.load(), 0);
  // Once all threads have finished, exactly five queues are free again: none was lost or
  // duplicated.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cache.lookupCommandQueue(id, PixelFormat::BGRA8Unorm));
  EXPECT_EQ(cache.lookupCommandQueue(id, PixelFormat::BGRA8Unorm), nullptr);
}

TEST_F(MetalDeviceCacheTest, SharedInstanceIsMadeOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<MetalDeviceCache*> seen(16);
  std::atomic<bool> go{false};
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      seen[t] = &MetalDeviceCache::sharedDeviceCache();
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  // Every thread received the same instance.
  for (auto* cache : seen) EXPECT_EQ(cache, seen[0]);
  EXPECT_TRUE(seen[0]->lookupDevice(metal::kDefaultRegistryID));
}

}  // namespace
