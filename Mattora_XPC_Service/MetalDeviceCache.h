#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/Error.h"
#include "fxplug/FxImageTile.h"
#include "metal/CommandQueue.h"
#include "metal/Device.h"
#include "metal/PipelineState.h"
#include "metal/Types.h"

// One entry of an item's command-queue pool: "InUse" (Boolean) and, when the device gave a
// queue for it, "CommandQueue".
using CommandQueueCacheEntry =
    std::map<std::string, std::variant<bool, std::shared_ptr<metal::CommandQueue>>>;
inline constexpr const char* kInUseKey = "InUse";
inline constexpr const char* kCommandQueueKey = "CommandQueue";
inline constexpr std::size_t commandQueuePoolSize = 5;

// The GPU resources of the final draw for one (GPU, pixel format): the device, the render
// pipeline and five command queues that it lends to one caller at a time. Owns all of them;
// a lent queue stays the item's. Everything but the "InUse" marks is fixed at construction,
// so reading the public fields needs no lock. Safe from any thread.
class MetalDeviceCacheItem {
 public:
  // Makes the complete item for `device` and `pixelFormat`, or gives null and passes on the
  // platform's error through `error`: the main bundle's shader library does not load, or the
  // pipeline build fails (a missing function among its causes).
  static std::shared_ptr<MetalDeviceCacheItem> make(std::shared_ptr<metal::Device> device,
                                                    metal::PixelFormat pixelFormat,
                                                    foundation::Error* error);

  // Lends the lowest free entry's queue and marks it taken; null when none is free.
  std::shared_ptr<metal::CommandQueue> takeFreeCommandQueue();
  // Marks the entry holding this very queue free again; nothing for a queue of no entry.
  void giveBackCommandQueue(const std::shared_ptr<metal::CommandQueue>& queue);
  // Whether an entry holds this very queue.
  bool holdsCommandQueue(const std::shared_ptr<metal::CommandQueue>& queue);

  const std::shared_ptr<metal::Device> gpuDevice;
  const std::shared_ptr<metal::RenderPipelineState> pipelineState;
  const metal::PixelFormat pixelFormat;

 private:
  // Only make() can name the first argument: an item exists only complete.
  struct Complete {
    explicit Complete() = default;
  };

 public:
  MetalDeviceCacheItem(Complete, std::shared_ptr<metal::Device> device,
                       std::shared_ptr<metal::RenderPipelineState> pipeline,
                       metal::PixelFormat format, std::vector<CommandQueueCacheEntry> entries);
  MetalDeviceCacheItem(const MetalDeviceCacheItem&) = delete;
  MetalDeviceCacheItem& operator=(const MetalDeviceCacheItem&) = delete;

 private:
  // Exactly commandQueuePoolSize entries, entry 0 first; only their "InUse" values change.
  std::vector<CommandQueueCacheEntry> commandQueueCache;
  // Guards the "InUse" marks; not re-entrant; taken after deviceCachesLock, never before.
  std::mutex commandQueueCacheLock;
};

// The process's GPU resources of the final draw, keyed by (registry ID, pixel format): one
// item per GPU for 115 from the start, further items made on a lookup that misses. Items are
// appended and never removed. Safe from any thread.
class MetalDeviceCache {
 public:
  // Makes the items of every GPU of the system for pixel format 115, in the system's order;
  // a GPU whose item fails is logged and skipped.
  MetalDeviceCache();
  MetalDeviceCache(const MetalDeviceCache&) = delete;
  MetalDeviceCache& operator=(const MetalDeviceCache&) = delete;

  // The process-wide instance, made once on first use (also under concurrent first use)
  // and kept for the life of the process.
  static MetalDeviceCache& sharedDeviceCache();

  // The device of the first item of that GPU, whatever its format; null when no item has it.
  // Never makes an item.
  std::shared_ptr<metal::Device> lookupDevice(std::uint64_t registryID);
  // The key's pipeline, making its item on a miss; null when the GPU is unknown or the item
  // cannot be made (logged).
  std::shared_ptr<metal::RenderPipelineState> lookupPipelineState(std::uint64_t registryID,
                                                                  metal::PixelFormat pixelFormat);
  // A queue lent by the key's item (made on a miss), null when none is free or there is no
  // item. The caller hands it back with handBackCommandQueue exactly once, after its work
  // has completed, on every way out.
  std::shared_ptr<metal::CommandQueue> lookupCommandQueue(std::uint64_t registryID,
                                                          metal::PixelFormat pixelFormat);
  // Returns a lent queue to the item that holds it; nothing for a queue of no item.
  void handBackCommandQueue(const std::shared_ptr<metal::CommandQueue>& queue);
  // Why the key's item could not be made at the last attempt (the platform's reason, as
  // logged); none when no attempt failed since the item was last made.
  std::optional<std::string> itemFailure(std::uint64_t registryID, metal::PixelFormat pixelFormat);

 private:
  static MetalDeviceCache* makeSharedDeviceCache();
  // The key's item, made and appended on a miss; null when none can be. Needs deviceCachesLock.
  std::shared_ptr<MetalDeviceCacheItem> itemForKeyLocked(std::uint64_t registryID,
                                                         metal::PixelFormat pixelFormat);

  // Guards deviceCaches and itemFailures; taken before any item's commandQueueCacheLock, and
  // held through an item's construction on a miss, never while a command buffer runs.
  std::mutex deviceCachesLock;
  std::vector<std::shared_ptr<MetalDeviceCacheItem>> deviceCaches;
  std::map<std::pair<std::uint64_t, metal::PixelFormat>, std::string> itemFailures;
};

// The pixel format for a tile's surface code: 'RGfA' 125, 'BGRA' 80, anything else 115 with
// a log line naming the code. A tile without a surface reads as code 0: logged, 115.
metal::PixelFormat tilePixelFormat(const fxplug::FxImageTile& tile);
