#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "metal/Texture.h"
#include "metal/Types.h"

namespace foundation {
class Bundle;
}
namespace iosurface {
class IOSurface;
}

namespace metal {

class CommandQueue;
class ComputePipelineState;
class Function;
class Library;
class RenderPipelineState;
struct RenderPipelineDescriptor;

// Registry ID of the default device, the same in every process of the machine, so that the
// host and the service name the one GPU alike.
inline constexpr std::uint64_t kDefaultRegistryID = 0x100000a2bULL;

// Faults a test can inject into one device (platform test hook). Safe to change at any time.
struct DeviceFaults {
  // Command queues the device still gives before newCommandQueue fails; negative: unlimited.
  int commandQueuesLeft = -1;
  bool failTextures = false;
  bool failPipelines = false;
};

// A software GPU that runs its work on the process-wide worker pool. Lives as long as anyone
// holds it; every call is safe from any thread.
class Device : public std::enable_shared_from_this<Device> {
 public:
  std::uint64_t registryID() const { return registryID_; }
  const std::string& name() const { return name_; }

  // A new command queue; null when the device gives none (fault injection).
  std::shared_ptr<CommandQueue> newCommandQueue();
  // A texture that owns zero-filled pixels; null for an unsupported format or type, a zero
  // or oversized extent, or an allocation failure.
  std::shared_ptr<Texture> newTextureWithDescriptor(const TextureDescriptor& descriptor);
  // A texture that views plane 0 of `surface` (newTextureWithDescriptor:iosurface:plane:);
  // null unless the surface holds the descriptor's pixel format at least at its size, or when
  // its pixels cannot be mapped.
  std::shared_ptr<Texture> newTextureWithDescriptor(
      const TextureDescriptor& descriptor, const std::shared_ptr<iosurface::IOSurface>& surface,
      std::size_t plane);
  // A texture over a whole surface, its pixel format taken from the surface's code ('BGRA'
  // 80, 'RGhA' 115, 'RGfA' 125); usage read, write and render target. Null for another code.
  std::shared_ptr<Texture> newTextureWithIOSurface(
      const std::shared_ptr<iosurface::IOSurface>& surface);

  // The shader library of the main bundle, or of `bundle`: the resource "default.metallib"
  // (a shared object built from the shader sources). Null when the bundle has none or it does
  // not load.
  std::shared_ptr<Library> newDefaultLibrary();
  std::shared_ptr<Library> newDefaultLibraryWithBundle(const foundation::Bundle& bundle,
                                                       foundation::Error* error);
  // The shader library at `path`; null with an error when it cannot be loaded.
  std::shared_ptr<Library> newLibraryWithFile(const std::string& path, foundation::Error* error);

  // A compute pipeline for a kernel function; null with an error for another kind of function,
  // a function of no library, or an injected fault.
  std::shared_ptr<ComputePipelineState> newComputePipelineStateWithFunction(
      const std::shared_ptr<Function>& function, foundation::Error* error);
  // A render pipeline; null with an error when the vertex or fragment function is missing or
  // of the wrong kind, the attachment format cannot be rendered, or a fault is injected.
  std::shared_ptr<RenderPipelineState> newRenderPipelineStateWithDescriptor(
      const RenderPipelineDescriptor& descriptor, foundation::Error* error);

  // Platform test hook: faults to inject from now on.
  void setFaultsForTesting(const DeviceFaults& faults);

  Device(std::uint64_t registryID, std::string name);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

 private:
  bool takeCommandQueueAllowance();

  std::uint64_t registryID_;
  std::string name_;
  std::atomic<int> commandQueuesLeft_{-1};
  std::atomic<bool> failTextures_{false};
  std::atomic<bool> failPipelines_{false};
};

// Every device of the system, in a fixed order (MTLCopyAllDevices). The same objects on every
// call until the configuration changes.
std::vector<std::shared_ptr<Device>> MTLCopyAllDevices();
// The first device of the system, or null when there is none.
std::shared_ptr<Device> MTLCreateSystemDefaultDevice();

// Platform test hooks: what MTLCopyAllDevices lists from now on.
struct DeviceConfiguration {
  std::uint64_t registryID = kDefaultRegistryID;
  std::string name = "Mattora Software GPU";
};
void setDevicesForTesting(const std::vector<DeviceConfiguration>& devices);
// Back to the one default device.
void resetDevicesForTesting();

}  // namespace metal
