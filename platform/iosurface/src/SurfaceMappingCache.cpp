#include "iosurface/SurfaceMappingCache.h"

#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace iosurface {

namespace {

// Whether two descriptors of this process refer to one open file description; false when
// they do not or the system cannot tell.
bool sameOpenFile(int a, int b) {
  const pid_t self = getpid();
  return syscall(SYS_kcmp, self, self, KCMP_FILE, a, b) == 0;
}

// Room for the source and destination surfaces of a host's tile threads in each of a frame's
// tile sizes (a 1080p frame is 8 to 33 MB, a 4K float frame 133 MB), while what the peer has
// let go stays bounded. A host sends a frame's surfaces again within a frame's time; one that
// has not come for a second has most likely been let go.
constexpr std::size_t kSharedEntries = 64;
constexpr std::size_t kSharedBytes = std::size_t{1} << 30;
constexpr std::chrono::seconds kSharedUnusedFor{1};

}  // namespace

SurfaceMappingCache::SurfaceMappingCache(std::size_t maximumEntries, std::size_t maximumBytes,
                                         Clock::duration unusedFor,
                                         std::function<Clock::time_point()> now)
    : maximumEntries_(maximumEntries),
      maximumBytes_(maximumBytes),
      unusedFor_(unusedFor),
      now_(std::move(now)) {}

SurfaceMappingCache::~SurfaceMappingCache() = default;

SurfaceMappingCache& SurfaceMappingCache::shared() {
  static SurfaceMappingCache* cache =
      new SurfaceMappingCache(kSharedEntries, kSharedBytes, kSharedUnusedFor);
  return *cache;
}

void SurfaceMappingCache::takeUnusedLocked(Clock::time_point now,
                                           std::vector<std::shared_ptr<IOSurface>>& dropped) {
  while (!entries_.empty() && now - entries_.back().lastUsed >= unusedFor_) {
    bytes_ -= entries_.back().surface->allocSize();
    dropped.push_back(std::move(entries_.back().surface));
    entries_.pop_back();
  }
}

void SurfaceMappingCache::dropUnused() {
  std::vector<std::shared_ptr<IOSurface>> dropped;  // unmapped after the lock is released
  std::lock_guard guard(lock_);
  takeUnusedLocked(now_(), dropped);
}

std::shared_ptr<IOSurface> SurfaceMappingCache::lookup(int fd,
                                                       const SurfaceDescription& description) {
  auto checked = IOSurface::checkDescriptor(fd, description);
  if (!checked) return nullptr;
  // Unmapped outside the lock: the last reference to an evicted or stale surface may be ours.
  std::vector<std::shared_ptr<IOSurface>> dropped;
  std::lock_guard guard(lock_);
  const Clock::time_point now = now_();
  takeUnusedLocked(now, dropped);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->device != checked->device || it->inode != checked->inode ||
        it->surface->description() != description) {
      ++it;
      continue;
    }
    if (sameOpenFile(it->surface->fileDescriptor(), fd)) {
      it->lastUsed = now;
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().surface;
    }
    // The same number on another open file: the peer opened the memfd anew, or the kernel
    // gave the number to a new memfd. Either way this entry will not be asked for again.
    bytes_ -= it->surface->allocSize();
    dropped.push_back(std::move(it->surface));
    it = entries_.erase(it);
  }

  auto surface = IOSurface::adoptDuplicate(fd, checked->size, description);
  if (!surface || !sameOpenFile(surface->fileDescriptor(), fd)) return surface;
  if (checked->size > maximumBytes_ || maximumEntries_ == 0) return surface;
  entries_.push_front({checked->device, checked->inode, surface, now});
  bytes_ += checked->size;
  while (entries_.size() > maximumEntries_ || bytes_ > maximumBytes_) {
    bytes_ -= entries_.back().surface->allocSize();
    dropped.push_back(std::move(entries_.back().surface));
    entries_.pop_back();
  }
  return surface;
}

std::size_t SurfaceMappingCache::count() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

std::size_t SurfaceMappingCache::bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

}  // namespace iosurface
