#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace iosurface {

// A four-character pixel-format code, most significant byte first ('BGRA' = 0x42475241).
using OSType = std::uint32_t;

inline constexpr OSType kPixelFormat32BGRA = 0x42475241;        // 'BGRA': 8-bit B, G, R, A
inline constexpr OSType kPixelFormat64RGBAHalf = 0x52476841;    // 'RGhA': 16-bit float RGBA
inline constexpr OSType kPixelFormat128RGBAFloat = 0x52476641;  // 'RGfA': 32-bit float RGBA

// Bytes of one pixel of `pixelFormat`; none for a code this layer does not know.
std::optional<std::size_t> bytesPerElement(OSType pixelFormat);

// What another process needs, beside the file descriptor, to map the same surface.
struct SurfaceDescription {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytesPerRow = 0;
  OSType pixelFormat = 0;
  bool operator==(const SurfaceDescription&) const = default;
};

// A block of pixels in shared memory (a sealed memfd mapped read-write) that several
// processes map at once without copying: rows top to bottom, `bytesPerRow` apart. Owns its
// mapping and its descriptor; both are released with the last reference. The pixel memory
// has no lock: writers and readers order their access themselves (GPU work is waited for).
class IOSurface {
 public:
  // A new zero-filled surface (IOSurfaceCreate). `bytesPerRow` 0 picks the packed row size
  // rounded up to 64 bytes. Null for a zero size, an unknown format, a row too short for the
  // width or a failed allocation.
  static std::shared_ptr<IOSurface> create(std::uint32_t width, std::uint32_t height,
                                           OSType pixelFormat, std::size_t bytesPerRow = 0);
  // The surface behind a descriptor received from another process (IOSurfaceLookupFromMachPort).
  // The descriptor is duplicated: the caller keeps and closes its own. Null unless `fd` is a
  // memfd sealed against shrinking that is large enough for `description`, and the
  // description itself is valid, so a peer can neither make us read past the mapping nor
  // shrink it under us.
  static std::shared_ptr<IOSurface> lookupFromFileDescriptor(int fd,
                                                             const SurfaceDescription& description);

  ~IOSurface();
  IOSurface(const IOSurface&) = delete;
  IOSurface& operator=(const IOSurface&) = delete;

  // The descriptor to send to another process with the description (borrowed: valid while
  // this surface lives; the transport duplicates it on sending).
  int fileDescriptor() const { return fd_; }
  const SurfaceDescription& description() const { return description_; }

  std::uint32_t width() const { return description_.width; }
  std::uint32_t height() const { return description_.height; }
  std::size_t bytesPerRow() const { return description_.bytesPerRow; }
  std::size_t bytesPerElement() const;
  OSType pixelFormat() const { return description_.pixelFormat; }
  std::size_t allocSize() const { return size_; }
  // First byte of row 0; valid for the surface's life.
  void* baseAddress() const { return base_; }

 private:
  IOSurface(int fd, void* base, std::size_t size, SurfaceDescription description);
  int fd_;
  void* base_;
  std::size_t size_;
  SurfaceDescription description_;
};

}  // namespace iosurface
