#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// Why a peer's descriptor is refused for a description, in the order the check finds them.
enum class DescriptorFault {
  BadDescription,   // unknown pixel format, zero size, rows shorter than the width, overflow
  NotSealedMemory,  // not a memfd sealed against shrinking whose seals are sealed
  WriteSealed,      // sealed against writing (now or future writes): cannot be mapped writable
  NotReadWrite,     // opened without both read and write access: cannot be mapped writable
  TooSmall,         // fewer bytes than the description covers
};

// A block of pixels in shared memory (a sealed memfd mapped read-write) that several
// processes map at once without copying: rows top to bottom, `bytesPerRow` apart. Owns its
// mapping and its descriptor; both are released with the last reference. A surface made here
// is mapped at once; one looked up from a peer's descriptor is mapped on first use of its
// pixels, so a peer cannot make us fault in memory we never touch. The pixel memory has no
// lock: writers and readers order their access themselves (GPU work is waited for).
class IOSurface {
 public:
  // A new zero-filled surface (IOSurfaceCreate). `bytesPerRow` 0 picks the packed row size
  // rounded up to 64 bytes. Null for a zero size, an unknown format, a row too short for the
  // width or a failed allocation.
  static std::shared_ptr<IOSurface> create(std::uint32_t width, std::uint32_t height,
                                           OSType pixelFormat, std::size_t bytesPerRow = 0);
  // The surface behind a descriptor received from another process (IOSurfaceLookupFromMachPort).
  // The descriptor is duplicated: the caller keeps and closes its own. Null unless `fd` is a
  // memfd sealed against shrinking, open for reading and writing and not sealed against
  // writing, that is large enough for `description`, and the description itself is valid: a
  // peer can neither make us read past the mapping nor shrink it under us, and the mapping
  // made on first use cannot be refused for a reason known now. Nothing is mapped yet (see
  // baseAddress).
  static std::shared_ptr<IOSurface> lookupFromFileDescriptor(int fd,
                                                             const SurfaceDescription& description);
  // Why lookupFromFileDescriptor (and SurfaceMappingCache::lookup) refuse `fd` for
  // `description`; none when the descriptor passes the check.
  static std::optional<DescriptorFault> descriptorFault(int fd,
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
  // First byte of row 0; valid for the surface's life. The first call maps a looked-up
  // surface (any thread; later calls return the same address). Null when the system refuses
  // the mapping; a later call tries again.
  void* baseAddress() const;

 private:
  friend class SurfaceMappingCache;
  // What the check of a peer's descriptor found: the bytes the description covers and the
  // identity of the file.
  struct CheckedDescriptor {
    std::size_t size;
    std::uint64_t device;
    std::uint64_t inode;
  };
  // The one check of a peer's descriptor for `description`, for every lookup; none when it
  // fails, with the reason stored through `fault` when given.
  static std::optional<CheckedDescriptor> checkDescriptor(int fd,
                                                          const SurfaceDescription& description,
                                                          DescriptorFault* fault = nullptr);
  // A surface over a duplicate of a checked descriptor, not mapped yet; null when no
  // descriptor is left.
  static std::shared_ptr<IOSurface> adoptDuplicate(int fd, std::size_t size,
                                                   const SurfaceDescription& description);

  IOSurface(int fd, void* base, std::size_t size, SurfaceDescription description);
  const int fd_;
  const std::size_t size_;
  const SurfaceDescription description_;
  mutable std::mutex mapLock_;       // serialises making the mapping; taken alone
  mutable std::atomic<void*> base_;  // null until mapped; never changes once set
};

}  // namespace iosurface
