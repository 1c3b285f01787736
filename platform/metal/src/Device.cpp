/*
 * Creates the objects that belong to a device (command queues, textures, libraries and pipeline
 * states) and keeps the process-wide device list. Each factory checks its input and returns null
 * on failure; the library and pipeline factories also store an error through
 * foundation::storeError. Created objects get a shared pointer to their device from
 * shared_from_this, so a Device must itself be owned by a shared_ptr, as the list's make_shared
 * ensures. Test hooks can replace the device list and make queue, texture or pipeline creation
 * fail.
 */
#include "metal/Device.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "LibraryImage.h"
#include "TextureMemory.h"
#include "foundation/Bundle.h"
#include "iosurface/IOSurface.h"
#include "metal/CommandQueue.h"
#include "metal/Library.h"
#include "metal/PipelineState.h"
#include "metal/PixelFormat.h"

namespace metal {

namespace {

constexpr const char* kLibraryErrorDomain = "MTLLibraryErrorDomain";
// Every pipeline-creation failure below reports this code, whatever its cause.
constexpr std::int64_t kLibraryErrorInternal = 2;
constexpr const char* kDefaultLibraryName = "default";
constexpr const char* kDefaultLibraryType = "metallib";
// Largest texture side, as on the platform's GPUs.
constexpr std::size_t kMaxTextureSide = 16384;

// Guards `devices`: the system's device list.
std::mutex devicesLock;
std::vector<std::shared_ptr<Device>> devices;
// False until a list is first set; MTLCopyAllDevices then installs one default-configured device
// on its first call.
bool configured = false;

// Caller must hold devicesLock. Replaces the whole list with fresh Device objects; devices handed
// out earlier stay alive through their holders' pointers but are no longer listed.
void configureLocked(const std::vector<DeviceConfiguration>& list) {
  devices.clear();
  for (const auto& item : list)
    devices.push_back(std::make_shared<Device>(item.registryID, item.name));
  configured = true;
}

foundation::Error pipelineError(std::string text) {
  return {kLibraryErrorDomain, kLibraryErrorInternal, std::move(text)};
}

// Only these three surface codes map to a texture format; any other surface makes both surface
// texture factories return null.
std::optional<PixelFormat> pixelFormatOfSurface(iosurface::OSType code) {
  switch (code) {
    case iosurface::kPixelFormat32BGRA:
      return PixelFormat::BGRA8Unorm;
    case iosurface::kPixelFormat64RGBAHalf:
      return PixelFormat::RGBA16Float;
    case iosurface::kPixelFormat128RGBAFloat:
      return PixelFormat::RGBA32Float;
    default:
      return std::nullopt;
  }
}

}  // namespace

Device::Device(std::uint64_t registryID, std::string name)
    : registryID_(registryID), name_(std::move(name)) {}

// Replaces all three fault settings at once; only calls made afterwards see them.
void Device::setFaultsForTesting(const DeviceFaults& faults) {
  commandQueuesLeft_ = faults.commandQueuesLeft;
  failTextures_ = faults.failTextures;
  failPipelines_ = faults.failPipelines;
}

// A negative allowance means no limit, zero refuses, and a positive count drops by one per queue.
// compare_exchange_weak reloads left on failure, so a race or spurious failure retries with the
// fresh value, and a count another thread drove to zero is refused. Example: an allowance of 2
// lets two queues through and the third call returns false.
bool Device::takeCommandQueueAllowance() {
  int left = commandQueuesLeft_.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (commandQueuesLeft_.compare_exchange_weak(left, left - 1)) return true;
  }
  // Reached only when the loaded value was negative.
  return true;
}

std::shared_ptr<CommandQueue> Device::newCommandQueue() {
  if (!takeCommandQueueAllowance()) return nullptr;
  return std::make_shared<CommandQueue>(shared_from_this());
}

std::shared_ptr<Texture> Device::newTextureWithDescriptor(const TextureDescriptor& descriptor) {
  auto pixel = bytesPerPixel(descriptor.pixelFormat);
  // Null on a fault, a format with no size, a non-2D type, or a side of 0 or above
  // kMaxTextureSide.
  if (failTextures_ || !pixel || descriptor.textureType != TextureType::Type2D ||
      descriptor.width == 0 || descriptor.height == 0 || descriptor.width > kMaxTextureSide ||
      descriptor.height > kMaxTextureSide) {
    return nullptr;
  }
  // Rows are packed without padding: 1920 wide BGRA8Unorm gives 1920 * 4 = 7680 bytes.
  std::size_t bytesPerRow = descriptor.width * *pixel;
  std::uint8_t* data = detail::allocateTextureMemory(bytesPerRow * descriptor.height);
  if (!data) return nullptr;
  return std::shared_ptr<Texture>(
      new Texture(shared_from_this(), descriptor, bytesPerRow, data, true, nullptr));
}

// Uses the surface's own pixels and row pitch without copying. Only plane 0 is accepted, the
// format must equal the surface's, and the texture may be smaller than the surface but not larger.
std::shared_ptr<Texture> Device::newTextureWithDescriptor(
    const TextureDescriptor& descriptor, const std::shared_ptr<iosurface::IOSurface>& surface,
    std::size_t plane) {
  if (failTextures_ || !surface || plane != 0 || descriptor.textureType != TextureType::Type2D) {
    return nullptr;
  }
  auto format = pixelFormatOfSurface(surface->pixelFormat());
  if (!format || *format != descriptor.pixelFormat || descriptor.width == 0 ||
      descriptor.height == 0 || descriptor.width > surface->width() ||
      descriptor.height > surface->height()) {
    return nullptr;
  }
  // A surface from another process is mapped here, on first use of its pixels.
  auto* pixels = static_cast<std::uint8_t*>(surface->baseAddress());
  if (!pixels) return nullptr;
  TextureDescriptor view = descriptor;
  // A view of surface memory has a single level, whatever the descriptor asked for.
  view.mipmapLevelCount = 1;
  return std::shared_ptr<Texture>(
      new Texture(shared_from_this(), view, surface->bytesPerRow(), pixels, false, surface));
}

std::shared_ptr<Texture> Device::newTextureWithIOSurface(
    const std::shared_ptr<iosurface::IOSurface>& surface) {
  if (!surface) return nullptr;
  auto format = pixelFormatOfSurface(surface->pixelFormat());
  if (!format) return nullptr;
  // Covers the whole surface, and the usage below lets it be read, written and rendered to.
  auto descriptor =
      TextureDescriptor::texture2DDescriptor(*format, surface->width(), surface->height(), false);
  descriptor.usage =
      TextureUsage::ShaderRead | TextureUsage::ShaderWrite | TextureUsage::RenderTarget;
  return newTextureWithDescriptor(descriptor, surface, 0);
}

std::shared_ptr<Library> Device::newDefaultLibrary() {
  // No error pointer is passed, so a failure shows only as null.
  return newDefaultLibraryWithBundle(*foundation::Bundle::mainBundle(), nullptr);
}

std::shared_ptr<Library> Device::newDefaultLibraryWithBundle(const foundation::Bundle& bundle,
                                                             foundation::Error* error) {
  auto path = bundle.pathForResource(kDefaultLibraryName, kDefaultLibraryType);
  if (!path) {
    // Code 6 is the file-not-found code that LibraryImage::load also reports.
    foundation::storeError(error, {kLibraryErrorDomain, 6, "The bundle has no default library."});
    return nullptr;
  }
  return newLibraryWithFile(*path, error);
}

std::shared_ptr<Library> Device::newLibraryWithFile(const std::string& path,
                                                    foundation::Error* error) {
  auto image = LibraryImage::load(path, error);
  if (!image) return nullptr;
  return std::make_shared<Library>(shared_from_this(), std::move(image));
}

std::shared_ptr<ComputePipelineState> Device::newComputePipelineStateWithFunction(
    const std::shared_ptr<Function>& function, foundation::Error* error) {
  if (failPipelines_) {
    foundation::storeError(error, pipelineError("Compiler encountered an internal error"));
    return nullptr;
  }
  // A kernel needs both the kernel type and a compute entry in its function table.
  if (!function || function->functionType() != abi::FunctionType::Kernel ||
      !function->entry().compute) {
    foundation::storeError(error, pipelineError("The function is not a kernel function."));
    return nullptr;
  }
  return std::make_shared<ComputePipelineState>(shared_from_this(), function);
}

std::shared_ptr<RenderPipelineState> Device::newRenderPipelineStateWithDescriptor(
    const RenderPipelineDescriptor& descriptor, foundation::Error* error) {
  if (failPipelines_) {
    foundation::storeError(error, pipelineError("Compiler encountered an internal error"));
    return nullptr;
  }
  const auto& vertex = descriptor.vertexFunction;
  const auto& fragment = descriptor.fragmentFunction;
  if (!vertex || vertex->functionType() != abi::FunctionType::Vertex || !vertex->entry().vertex) {
    foundation::storeError(error, pipelineError("No valid vertexFunction provided."));
    return nullptr;
  }
  if (!fragment || fragment->functionType() != abi::FunctionType::Fragment ||
      !fragment->entry().fragment) {
    foundation::storeError(error, pipelineError("No valid fragmentFunction provided."));
    return nullptr;
  }
  // A fragment reading 3 varyings after a vertex writing 2 fails, as does a vertex writing more
  // than abi::kMaxVaryings.
  if (fragment->entry().varyingCount > vertex->entry().varyingCount ||
      vertex->entry().varyingCount > abi::kMaxVaryings) {
    foundation::storeError(error,
                           pipelineError("Fragment input is not written by the vertex function."));
    return nullptr;
  }
  // Only attachment 0 is checked; any format with a known pixel size passes.
  if (!isRenderable(descriptor.colorAttachments[0].pixelFormat)) {
    foundation::storeError(error, pipelineError("Invalid pixel format for color attachment 0."));
    return nullptr;
  }
  return std::make_shared<RenderPipelineState>(shared_from_this(), descriptor);
}

std::vector<std::shared_ptr<Device>> MTLCopyAllDevices() {
  std::lock_guard guard(devicesLock);
  // The lock covers the check and the copy, so concurrent first calls configure once.
  if (!configured) configureLocked({DeviceConfiguration{}});
  return devices;
}

std::shared_ptr<Device> MTLCreateSystemDefaultDevice() {
  auto all = MTLCopyAllDevices();
  // Null only when a test set an empty device list.
  return all.empty() ? nullptr : all.front();
}

void setDevicesForTesting(const std::vector<DeviceConfiguration>& list) {
  std::lock_guard guard(devicesLock);
  configureLocked(list);
}

// Restores one default-configured device, as an unconfigured first call would.
void resetDevicesForTesting() { setDevicesForTesting({DeviceConfiguration{}}); }

}  // namespace metal
