#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "iosurface/IOSurface.h"

namespace iosurface {

// Surfaces kept for reuse by the side that makes them, keyed by size and pixel format, so
// that steady-state frames neither allocate nor fault in fresh shared memory, and a peer that
// caches its mappings (SurfaceMappingCache) sees the same surfaces again. A surface taken from
// the pool returns to it when its last reference goes; at most `maximumIdle` wait there, the
// least recently returned are released first. Surfaces still out when the pool goes are simply
// released. Thread-safe: any thread may take and return surfaces.
class SurfacePool {
 public:
  explicit SurfacePool(std::size_t maximumIdle);
  ~SurfacePool();
  SurfacePool(const SurfacePool&) = delete;
  SurfacePool& operator=(const SurfacePool&) = delete;

  // A surface as IOSurface::create(width, height, pixelFormat) makes it (packed rows rounded
  // to 64 bytes): a waiting one when there is one of that size and format, holding whatever
  // its last user wrote, else a new zero-filled one. Null where create gives null.
  std::shared_ptr<IOSurface> take(std::uint32_t width, std::uint32_t height, OSType pixelFormat);

  // Surfaces waiting to be taken again.
  std::size_t idleCount() const;

 private:
  struct Shelf;
  std::shared_ptr<Shelf> shelf_;  // shared with the surfaces that are out, to come back to
};

}  // namespace iosurface
