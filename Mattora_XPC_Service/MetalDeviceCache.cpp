/*
 * Builds and hands out, for each pair of GPU and pixel format, the render pipeline and a small
 * pool of command queues for the final draw. The shared cache's constructor makes one item per
 * system device in the default format. Lookups by registry ID and format find an existing item or
 * build one under deviceCachesLock, keeping the platform's reason when that fails. A queue lent
 * through lookupCommandQueue stays owned by its item and comes back through handBackCommandQueue,
 * which finds the holding item by pointer identity. Locks go list first, item second, and the
 * queue calls never hold both at once.
 */
#include "MetalDeviceCache.h"

#include <cstdio>

#include "ShaderTypes.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "metal/Library.h"

namespace {

constexpr metal::PixelFormat kDefaultPixelFormat = metal::PixelFormat::RGBA16Float;

// "The bundle has no default library. (MTLLibraryErrorDomain 6)"; "no reason given" when the
// platform gave none.
std::string describe(const foundation::Error& error) {
  // Only the case where both fields are empty is treated as giving no reason; a domain with an
  // empty description still yields the bracketed form, such as " (domain 0)".
  if (error.domain.empty() && error.localizedDescription.empty()) return "(no reason given)";
  return error.localizedDescription + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

// at() and std::get throw when the mark is missing or holds a queue; make() sets it to false for
// every entry, and every later write stores a bool.
bool entryInUse(const CommandQueueCacheEntry& entry) { return std::get<bool>(entry.at(kInUseKey)); }

// The entry's queue, or null when the device gave it none.
const std::shared_ptr<metal::CommandQueue>* entryQueue(const CommandQueueCacheEntry& entry) {
  // get_if gives null when the key somehow holds a bool, so callers need only one null check.
  auto it = entry.find(kCommandQueueKey);
  return it == entry.end() ? nullptr
                           : std::get_if<std::shared_ptr<metal::CommandQueue>>(&it->second);
}

}  // namespace

MetalDeviceCacheItem::MetalDeviceCacheItem(Complete, std::shared_ptr<metal::Device> device,
                                           std::shared_ptr<metal::RenderPipelineState> pipeline,
                                           metal::PixelFormat format,
                                           std::vector<CommandQueueCacheEntry> entries)
    : gpuDevice(std::move(device)),
      pipelineState(std::move(pipeline)),
      pixelFormat(format),
      commandQueueCache(std::move(entries)) {}

std::shared_ptr<MetalDeviceCacheItem> MetalDeviceCacheItem::make(
    std::shared_ptr<metal::Device> device, metal::PixelFormat pixelFormat,
    foundation::Error* error) {
  std::vector<CommandQueueCacheEntry> entries;
  for (std::size_t i = 0; i < commandQueuePoolSize; ++i) {
    CommandQueueCacheEntry entry{{kInUseKey, false}};
    // A device that returns no queue leaves the entry without the key; takeFreeCommandQueue skips
    // such entries, so the pool may lend fewer than commandQueuePoolSize queues.
    if (auto queue = device->newCommandQueue()) entry[kCommandQueueKey] = std::move(queue);
    entries.push_back(std::move(entry));
  }

  // The library, its functions and the descriptor live only until the pipeline is built.
  foundation::Error libraryError;
  auto library =
      device->newDefaultLibraryWithBundle(*foundation::Bundle::mainBundle(), &libraryError);
  // The queues made above are dropped with the vector on this early return.
  if (!library) {
    foundation::storeError(error, std::move(libraryError));
    return nullptr;
  }
  metal::RenderPipelineDescriptor descriptor;
  descriptor.label = "MetalBrightness";
  descriptor.vertexFunction = library->newFunctionWithName(kFinalDrawVertexFunctionName);
  descriptor.fragmentFunction = library->newFunctionWithName("fragmentShader");
  descriptor.colorAttachments[0].pixelFormat = pixelFormat;
  foundation::Error buildError;
  auto pipeline = device->newRenderPipelineStateWithDescriptor(descriptor, &buildError);
  // Missing functions are checked only after the build attempt, and then `error` is filled only
  // when the pipeline itself failed; a null item can thus come with an empty error, which describe
  // turns into "(no reason given)".
  if (!descriptor.vertexFunction || !descriptor.fragmentFunction || !pipeline) {
    if (!pipeline) foundation::storeError(error, std::move(buildError));
    return nullptr;
  }
  return std::make_shared<MetalDeviceCacheItem>(Complete{}, std::move(device), std::move(pipeline),
                                                pixelFormat, std::move(entries));
}

std::shared_ptr<metal::CommandQueue> MetalDeviceCacheItem::takeFreeCommandQueue() {
  std::lock_guard guard(commandQueueCacheLock);
  // The scan runs in order, so the lowest free entry is lent first: with entries 0 and 1 taken,
  // the next call gets entry 2's queue.
  for (auto& entry : commandQueueCache) {
    auto* queue = entryQueue(entry);
    if (!entryInUse(entry) && queue) {
      entry[kInUseKey] = true;
      return *queue;
    }
  }
  return nullptr;
}

void MetalDeviceCacheItem::giveBackCommandQueue(const std::shared_ptr<metal::CommandQueue>& queue) {
  std::lock_guard guard(commandQueueCacheLock);
  for (auto& entry : commandQueueCache) {
    auto* held = entryQueue(entry);
    // This compares shared_ptr identity, so only the very queue that was lent frees its entry.
    if (held && *held == queue) {
      entry[kInUseKey] = false;
      return;
    }
  }
}

bool MetalDeviceCacheItem::holdsCommandQueue(const std::shared_ptr<metal::CommandQueue>& queue) {
  std::lock_guard guard(commandQueueCacheLock);
  for (const auto& entry : commandQueueCache) {
    auto* held = entryQueue(entry);
    if (held && *held == queue) return true;
  }
  return false;
}

MetalDeviceCache::MetalDeviceCache() {
  for (auto& device : metal::MTLCopyAllDevices()) {
    foundation::Error error;
    if (auto item = MetalDeviceCacheItem::make(device, kDefaultPixelFormat, &error)) {
      deviceCaches.push_back(std::move(item));
    } else {
      foundation::NSLog("Unable to create device cache in Mattora. " + describe(error));
      // The failure is stored under the same key that itemForKeyLocked uses, so itemFailure can
      // report it later.
      itemFailures[{device->registryID(), kDefaultPixelFormat}] = describe(error);
    }
  }
}

// The instance is never deleted, so its mutexes and items stay valid for any use during process
// exit.
MetalDeviceCache* MetalDeviceCache::makeSharedDeviceCache() { return new MetalDeviceCache(); }

MetalDeviceCache& MetalDeviceCache::sharedDeviceCache() {
  // Made once, thread-safely, on first use; never released.
  static MetalDeviceCache* const shared = makeSharedDeviceCache();
  return *shared;
}

std::shared_ptr<metal::Device> MetalDeviceCache::lookupDevice(std::uint64_t registryID) {
  std::lock_guard guard(deviceCachesLock);
  for (const auto& item : deviceCaches) {
    // This returns the first match whatever its format; items are appended in order, so the
    // constructor's default-format item wins whenever it exists.
    if (item->gpuDevice->registryID() == registryID) return item->gpuDevice;
  }
  return nullptr;
}

std::shared_ptr<MetalDeviceCacheItem> MetalDeviceCache::itemForKeyLocked(
    std::uint64_t registryID, metal::PixelFormat pixelFormat) {
  for (const auto& item : deviceCaches) {
    if (item->gpuDevice->registryID() == registryID && item->pixelFormat == pixelFormat) {
      return item;
    }
  }
  // Miss: the last device of the system with that registry ID.
  std::shared_ptr<metal::Device> chosen;
  for (auto& device : metal::MTLCopyAllDevices()) {
    // There is no break, so when several devices share the ID the last one is kept.
    if (device->registryID() == registryID) chosen = device;
  }
  if (!chosen) return nullptr;
  foundation::Error error;
  auto item = MetalDeviceCacheItem::make(std::move(chosen), pixelFormat, &error);
  if (!item) {
    foundation::NSLog("Unable to create a new cache item with the desired pixel format: " +
                      describe(error));
    // A new failure replaces any older reason; a later success erases it below.
    itemFailures[{registryID, pixelFormat}] = describe(error);
    return nullptr;
  }
  // The item is built and appended while deviceCachesLock is held, so two threads missing the same
  // key cannot both append an item.
  itemFailures.erase({registryID, pixelFormat});
  deviceCaches.push_back(item);
  return item;
}

std::optional<std::string> MetalDeviceCache::itemFailure(std::uint64_t registryID,
                                                         metal::PixelFormat pixelFormat) {
  std::lock_guard guard(deviceCachesLock);
  auto it = itemFailures.find({registryID, pixelFormat});
  if (it == itemFailures.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<metal::RenderPipelineState> MetalDeviceCache::lookupPipelineState(
    std::uint64_t registryID, metal::PixelFormat pixelFormat) {
  std::lock_guard guard(deviceCachesLock);
  auto item = itemForKeyLocked(registryID, pixelFormat);
  return item ? item->pipelineState : nullptr;
}

std::shared_ptr<metal::CommandQueue> MetalDeviceCache::lookupCommandQueue(
    std::uint64_t registryID, metal::PixelFormat pixelFormat) {
  std::shared_ptr<MetalDeviceCacheItem> item;
  {
    std::lock_guard guard(deviceCachesLock);
    item = itemForKeyLocked(registryID, pixelFormat);
  }
  // The list lock is released before the item's own lock is taken.
  return item ? item->takeFreeCommandQueue() : nullptr;
}

void MetalDeviceCache::handBackCommandQueue(const std::shared_ptr<metal::CommandQueue>& queue) {
  std::vector<std::shared_ptr<MetalDeviceCacheItem>> items;
  {
    std::lock_guard guard(deviceCachesLock);
    // The pointers are copied so that the item locks below are taken without the list lock held.
    items = deviceCaches;  // items are never removed, so the copy stays valid
  }
  for (const auto& item : items) {
    if (item->holdsCommandQueue(queue)) {
      // Between the two calls only "InUse" marks change, so the queue found by holdsCommandQueue
      // is still held by that item.
      item->giveBackCommandQueue(queue);
      return;
    }
  }
}

metal::PixelFormat tilePixelFormat(const fxplug::FxImageTile& tile) {
  // A tile without a surface reads as code 0 and falls through to the default case.
  std::uint32_t code = tile.ioSurface ? tile.ioSurface->pixelFormat() : 0;
  switch (code) {
    case iosurface::kPixelFormat128RGBAFloat:
      return metal::PixelFormat::RGBA32Float;
    case iosurface::kPixelFormat32BGRA:
      return metal::PixelFormat::BGRA8Unorm;
    default: {
      char line[64];
      // 64 bytes hold the message text plus eight hex digits and the terminator.
      std::snprintf(line, sizeof line, "Got an unexpected pixel format in the IOSurface: 0x%08x",
                    code);
      foundation::NSLog(line);
      return kDefaultPixelFormat;
    }
  }
}
