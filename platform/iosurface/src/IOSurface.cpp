#include "iosurface/IOSurface.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace iosurface {

namespace {

constexpr unsigned kRequiredSeals = F_SEAL_SHRINK | F_SEAL_SEAL;
// Either seal makes a writable shared mapping fail; every surface is mapped writable.
#ifdef F_SEAL_FUTURE_WRITE
constexpr unsigned kWriteSeals = F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;
#else
constexpr unsigned kWriteSeals = F_SEAL_WRITE | 0x0010;  // F_SEAL_FUTURE_WRITE, Linux 5.1
#endif

// Bytes the description covers, or none when it is malformed or overflows.
std::optional<std::size_t> requiredSize(const SurfaceDescription& d) {
  auto element = bytesPerElement(d.pixelFormat);
  if (!element || d.width == 0 || d.height == 0) return std::nullopt;
  if (d.bytesPerRow / *element < d.width) return std::nullopt;
  if (d.bytesPerRow > std::numeric_limits<std::size_t>::max() / d.height) return std::nullopt;
  return d.bytesPerRow * d.height;
}

// A surface we make is written whole at once (a frame or a tile), so its pages are faulted in
// by the one call (`populate`) rather than one fault per page on first touch, which costs far
// more. A peer's surface is not: its description may promise far more than the request reads,
// so only the pages touched are faulted in, once, while the mapping is cached.
void* mapShared(int fd, std::size_t size, bool populate) {
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                    MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  return base == MAP_FAILED ? nullptr : base;
}

}  // namespace

std::optional<std::size_t> bytesPerElement(OSType pixelFormat) {
  switch (pixelFormat) {
    case kPixelFormat32BGRA:
      return 4;
    case kPixelFormat64RGBAHalf:
      return 8;
    case kPixelFormat128RGBAFloat:
      return 16;
    default:
      return std::nullopt;
  }
}

IOSurface::IOSurface(int fd, void* base, std::size_t size, SurfaceDescription description)
    : fd_(fd), size_(size), description_(description), base_(base) {}

IOSurface::~IOSurface() {
  if (void* base = base_.load(std::memory_order_acquire)) munmap(base, size_);
  close(fd_);
}

void* IOSurface::baseAddress() const {
  if (void* base = base_.load(std::memory_order_acquire)) return base;
  std::lock_guard guard(mapLock_);
  void* base = base_.load(std::memory_order_relaxed);
  if (!base) {
    base = mapShared(fd_, size_, false);
    base_.store(base, std::memory_order_release);
  }
  return base;
}

std::size_t IOSurface::bytesPerElement() const {
  return iosurface::bytesPerElement(description_.pixelFormat).value_or(0);
}

std::shared_ptr<IOSurface> IOSurface::create(std::uint32_t width, std::uint32_t height,
                                             OSType pixelFormat, std::size_t bytesPerRow) {
  auto element = iosurface::bytesPerElement(pixelFormat);
  if (!element) return nullptr;
  if (bytesPerRow == 0) bytesPerRow = (std::size_t{width} * *element + 63) / 64 * 64;
  SurfaceDescription description{width, height, bytesPerRow, pixelFormat};
  auto size = requiredSize(description);
  if (!size) return nullptr;

  int fd = memfd_create("IOSurface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // Sealed before anyone else sees it: a receiver refuses surfaces that could shrink.
  if (ftruncate(fd, static_cast<off_t>(*size)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    close(fd);
    return nullptr;
  }
  void* base = mapShared(fd, *size, true);
  if (!base) {
    close(fd);
    return nullptr;
  }
  return std::shared_ptr<IOSurface>(new IOSurface(fd, base, *size, description));
}

std::optional<IOSurface::CheckedDescriptor> IOSurface::checkDescriptor(
    int fd, const SurfaceDescription& description, DescriptorFault* fault) {
  auto refuse = [fault](DescriptorFault why) {
    if (fault) *fault = why;
    return std::nullopt;
  };
  auto size = requiredSize(description);
  if (!size) return refuse(DescriptorFault::BadDescription);
  const int seals = fd < 0 ? -1 : fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (static_cast<unsigned>(seals) & kRequiredSeals) != kRequiredSeals)
    return refuse(DescriptorFault::NotSealedMemory);
  if (static_cast<unsigned>(seals) & kWriteSeals) return refuse(DescriptorFault::WriteSealed);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return refuse(DescriptorFault::NotReadWrite);
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) < *size) {
    return refuse(DescriptorFault::TooSmall);
  }
  return CheckedDescriptor{*size, static_cast<std::uint64_t>(info.st_dev),
                           static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<DescriptorFault> IOSurface::descriptorFault(int fd,
                                                          const SurfaceDescription& description) {
  DescriptorFault fault{};
  if (checkDescriptor(fd, description, &fault)) return std::nullopt;
  return fault;
}

std::shared_ptr<IOSurface> IOSurface::adoptDuplicate(int fd, std::size_t size,
                                                     const SurfaceDescription& description) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  return std::shared_ptr<IOSurface>(new IOSurface(own, nullptr, size, description));
}

std::shared_ptr<IOSurface> IOSurface::lookupFromFileDescriptor(
    int fd, const SurfaceDescription& description) {
  auto checked = checkDescriptor(fd, description);
  return checked ? adoptDuplicate(fd, checked->size, description) : nullptr;
}

}  // namespace iosurface
