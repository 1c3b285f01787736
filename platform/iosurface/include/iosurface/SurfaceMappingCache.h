#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "iosurface/IOSurface.h"

namespace iosurface {

// The receiving side's memory of surfaces a peer has sent before, so that a surface sent again
// (the host recycles its surfaces from frame to frame and tile to tile) reuses the mapping and
// the page tables made the first time instead of mapping, faulting and unmapping it anew.
//
// Every lookup checks the descriptor as IOSurface::lookupFromFileDescriptor does (sealed
// memfd, writable, large enough for the description), whether it hits or not. A hit needs the same
// description and the very same open file as the cached surface (kcmp), not only an equal
// inode number: the cached surface holds its own duplicate of the descriptor, so the memfd it
// maps lives as long as the entry, and a number the kernel hands out again to another memfd
// never matches it. The seals keep the memfd from shrinking below the mapping. Where the
// system cannot compare open files, nothing is cached and every lookup maps afresh.
//
// Bounded: at most `maximumEntries` surfaces and `maximumBytes` described bytes; the least
// recently used go first. A surface no lookup has asked for in `unusedFor` goes too, at the
// next lookup or dropUnused(), so that a memfd the peer has let go is freed soon after: the
// cache's mapping and descriptor are the last to hold it. An evicted surface lives on with
// whoever still holds it. Owns the cached surfaces. Thread-safe.
class SurfaceMappingCache {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` tells the time of each use (the steady clock unless a test gives its own).
  SurfaceMappingCache(std::size_t maximumEntries, std::size_t maximumBytes,
                      Clock::duration unusedFor = Clock::duration::max(),
                      std::function<Clock::time_point()> now = Clock::now);
  ~SurfaceMappingCache();
  SurfaceMappingCache(const SurfaceMappingCache&) = delete;
  SurfaceMappingCache& operator=(const SurfaceMappingCache&) = delete;

  // The one cache of the process, for surfaces that arrive in requests.
  static SurfaceMappingCache& shared();

  // The surface behind a peer's descriptor (borrowed; the caller keeps and closes it): the
  // cached one when the same open memfd came before with the same description, else a new
  // one, remembered. Null when the descriptor fails the checks of lookupFromFileDescriptor.
  std::shared_ptr<IOSurface> lookup(int fd, const SurfaceDescription& description);

  // Drops the surfaces no lookup has asked for in `unusedFor`, as every lookup does: for a
  // receiver whose lookups have stopped.
  void dropUnused();

  // Cached surfaces and their described bytes, for tests and benchmarks.
  std::size_t count() const;
  std::size_t bytes() const;

 private:
  struct Entry {
    std::uint64_t device;
    std::uint64_t inode;
    std::shared_ptr<IOSurface> surface;
    Clock::time_point lastUsed;
  };

  // Moves the entries unused since `now - unusedFor_` into `dropped`. Needs lock_.
  void takeUnusedLocked(Clock::time_point now, std::vector<std::shared_ptr<IOSurface>>& dropped);

  const std::size_t maximumEntries_;
  const std::size_t maximumBytes_;
  const Clock::duration unusedFor_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex lock_;   // guards entries_ and bytes_; taken alone, never while unmapping
  std::list<Entry> entries_;  // most recently used first, so also by lastUsed, latest first
  std::size_t bytes_ = 0;
};

}  // namespace iosurface
