#include "iosurface/SurfacePool.h"

#include <list>
#include <mutex>
#include <utility>

namespace iosurface {

struct SurfacePool::Shelf {
  explicit Shelf(std::size_t maximum) : maximumIdle(maximum) {}

  // Takes back a surface whose last outside reference went; releases the oldest beyond the
  // bound, outside the lock.
  void giveBack(std::shared_ptr<IOSurface> surface) {
    std::list<std::shared_ptr<IOSurface>> released;
    std::lock_guard guard(lock);
    idle.push_front(std::move(surface));
    while (idle.size() > maximumIdle) released.splice(released.end(), idle, std::prev(idle.end()));
  }

  // The deleter of a lent surface: the pool's own reference goes back to the shelf, or is
  // dropped when the pool has gone.
  struct Return {
    std::weak_ptr<Shelf> shelf;
    std::shared_ptr<IOSurface> surface;
    void operator()(IOSurface*) {
      if (auto alive = shelf.lock()) alive->giveBack(std::move(surface));
      surface.reset();
    }
  };

  const std::size_t maximumIdle;
  mutable std::mutex lock;                     // guards idle; taken alone
  std::list<std::shared_ptr<IOSurface>> idle;  // most recently returned first
};

SurfacePool::SurfacePool(std::size_t maximumIdle) : shelf_(std::make_shared<Shelf>(maximumIdle)) {}

SurfacePool::~SurfacePool() = default;

std::shared_ptr<IOSurface> SurfacePool::take(std::uint32_t width, std::uint32_t height,
                                             OSType pixelFormat) {
  std::shared_ptr<IOSurface> surface;
  {
    std::lock_guard guard(shelf_->lock);
    for (auto it = shelf_->idle.begin(); it != shelf_->idle.end(); ++it) {
      const auto& d = (*it)->description();
      if (d.width == width && d.height == height && d.pixelFormat == pixelFormat) {
        surface = std::move(*it);
        shelf_->idle.erase(it);
        break;
      }
    }
  }
  if (!surface) surface = IOSurface::create(width, height, pixelFormat);
  if (!surface) return nullptr;
  IOSurface* raw = surface.get();
  return std::shared_ptr<IOSurface>(raw, Shelf::Return{shelf_, std::move(surface)});
}

std::size_t SurfacePool::idleCount() const {
  std::lock_guard guard(shelf_->lock);
  return shelf_->idle.size();
}

}  // namespace iosurface
