#include "iosurface/SurfaceMappingCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SurfaceTestSupport.h"

namespace iosurface {
namespace {

// What a peer sends: a duplicate of its surface's descriptor (the same open memfd), as the
// transport delivers it. Closed on destruction.
struct Sent {
  explicit Sent(const IOSurface& surface)
      : fd(fcntl(surface.fileDescriptor(), F_DUPFD_CLOEXEC, 0)) {}
  explicit Sent(int own) : fd(own) {}
  ~Sent() {
    if (fd >= 0) close(fd);
  }
  Sent(const Sent&) = delete;
  Sent& operator=(const Sent&) = delete;
  int fd;
};

// `host` sent once more, as it describes itself, and looked up on arrival.
std::shared_ptr<IOSurface> sendAgain(SurfaceMappingCache& cache, const IOSurface& host) {
  Sent sent(host);
  return cache.lookup(sent.fd, host.description());
}

std::uint8_t* pixels(const std::shared_ptr<IOSurface>& surface) {
  return static_cast<std::uint8_t*>(surface->baseAddress());
}

// A surface sent again, on a new descriptor each time, is the one mapped the first time; the
// cached surface keeps the memory after the peer lets go of it.
TEST(SurfaceMappingCache, ASurfaceSentAgainReusesItsMapping) {
  SurfaceMappingCache cache(8, std::size_t{1} << 30);
  auto host = IOSurface::create(64, 32, kPixelFormat32BGRA);
  const SurfaceDescription described = host->description();
  auto first = sendAgain(cache, *host);
  ASSERT_TRUE(first);
  pixels(host)[7] = 42;
  EXPECT_EQ(pixels(first)[7], 42);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sendAgain(cache, *host), first);
  EXPECT_EQ(mappingsOf(host->fileDescriptor()), 2) << "the host's and one cached";
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_EQ(cache.bytes(), host->allocSize());

  // The host lets go of its surface: the cached one holds its own descriptor, so the memfd
  // and its pixels live on for the next time the descriptor comes.
  Sent later(*host);
  first.reset();
  host.reset();
  auto again = cache.lookup(later.fd, described);
  ASSERT_TRUE(again);
  EXPECT_EQ(pixels(again)[7], 42);
}

// Only the very same open memfd with the very same description hits; every lookup checks the
// descriptor as an uncached one would, hit or not.
TEST(SurfaceMappingCache, HitsOnlyTheSameOpenMemfdAndDescriptionAndChecksEveryTime) {
  SurfaceMappingCache cache(8, std::size_t{1} << 30);
  auto host = IOSurface::create(16, 16, kPixelFormat64RGBAHalf);
  const SurfaceDescription described = host->description();
  auto cached = sendAgain(cache, *host);
  ASSERT_TRUE(cached);

  SurfaceDescription narrower = described;
  narrower.width = 8;
  SurfaceDescription taller = described;
  taller.height = 17;
  SurfaceDescription otherFormat = described;
  otherFormat.pixelFormat = kPixelFormat32BGRA;
  {
    Sent sent(*host);
    auto other = cache.lookup(sent.fd, narrower);
    ASSERT_TRUE(other);
    EXPECT_NE(other, cached);
    EXPECT_EQ(other->description(), narrower);
    EXPECT_FALSE(cache.lookup(sent.fd, taller)) << "larger than the memfd, though cached before";
    auto bgra = cache.lookup(sent.fd, otherFormat);
    ASSERT_TRUE(bgra);
    EXPECT_NE(bgra, cached);
  }

  // The same inode opened anew is another open file: a miss, and the stale entry goes.
  {
    std::string path = "/proc/self/fd/" + std::to_string(host->fileDescriptor());
    Sent reopened(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(reopened.fd, 0) << std::strerror(errno);
    const std::size_t before = cache.count();
    auto fresh = cache.lookup(reopened.fd, described);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, cached);
    EXPECT_EQ(cache.count(), before);
    Sent again(fcntl(reopened.fd, F_DUPFD_CLOEXEC, 0));
    EXPECT_EQ(cache.lookup(again.fd, described), fresh);
  }

  // Another memfd of the same description is another surface.
  auto second = IOSurface::create(16, 16, kPixelFormat64RGBAHalf);
  Sent sent(*second);
  auto secondCached = cache.lookup(sent.fd, described);
  ASSERT_TRUE(secondCached);
  pixels(second)[0] = 9;
  pixels(host)[0] = 1;
  EXPECT_EQ(pixels(secondCached)[0], 9);

  // Unsealed or not a memfd at all: refused, never cached.
  int unsealed = memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(unsealed, 1 << 16), 0);
  EXPECT_FALSE(cache.lookup(unsealed, described));
  close(unsealed);
  EXPECT_FALSE(cache.lookup(-1, described));
  // A read-only descriptor of a cached surface's memfd cannot be mapped writable: refused
  // whatever the cache holds.
  Sent readOnly(open(("/proc/self/fd/" + std::to_string(sent.fd)).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(readOnly.fd, 0);
  EXPECT_FALSE(cache.lookup(readOnly.fd, described));
  EXPECT_EQ(cache.lookup(sent.fd, described), secondCached);
}

// The seals keep a cached mapping whole: the peer can neither shrink the memfd under it nor
// lift the seals; growing leaves the mapped bytes as they are.
TEST(SurfaceMappingCache, SealsKeepACachedMappingWhole) {
  SurfaceMappingCache cache(8, std::size_t{1} << 30);
  constexpr std::size_t kSize = 64 * 64 * 4;
  Sent peer(sparseSurfaceMemory(kSize));
  ASSERT_GE(peer.fd, 0);
  const SurfaceDescription described{64, 64, 256, kPixelFormat32BGRA};
  auto cached = cache.lookup(peer.fd, described);
  ASSERT_TRUE(cached);
  pixels(cached)[kSize - 1] = 5;

  EXPECT_NE(ftruncate(peer.fd, 4096), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(fcntl(peer.fd, F_ADD_SEALS, F_SEAL_WRITE), 0) << "F_SEAL_SEAL stops further seals";
  ASSERT_EQ(ftruncate(peer.fd, 2 * kSize), 0);
  EXPECT_EQ(cache.lookup(peer.fd, described), cached);
  EXPECT_EQ(pixels(cached)[kSize - 1], 5);  // still readable: no SIGBUS
}

TEST(SurfaceMappingCache, StaysWithinItsBounds) {
  std::vector<std::shared_ptr<IOSurface>> hosts;
  for (int i = 0; i < 4; ++i) hosts.push_back(IOSurface::create(32, 32, kPixelFormat32BGRA));
  const std::size_t each = hosts[0]->allocSize();

  SurfaceMappingCache byCount(2, std::size_t{1} << 30);
  for (const auto& host : hosts) ASSERT_TRUE(sendAgain(byCount, *host));
  EXPECT_EQ(byCount.count(), 2u);
  EXPECT_EQ(byCount.bytes(), 2 * each);
  // The most recently used stay.
  auto newest = sendAgain(byCount, *hosts[3]);
  EXPECT_EQ(sendAgain(byCount, *hosts[3]), newest);

  SurfaceMappingCache byBytes(8, 3 * each);
  for (const auto& host : hosts) ASSERT_TRUE(sendAgain(byBytes, *host));
  EXPECT_EQ(byBytes.count(), 3u);
  EXPECT_LE(byBytes.bytes(), 3 * each);

  // Larger than the whole cache: served, never kept.
  SurfaceMappingCache tiny(8, each - 1);
  EXPECT_TRUE(sendAgain(tiny, *hosts[0]));
  EXPECT_EQ(tiny.count(), 0u);
}

// A surface no lookup has asked for in the cache's time goes, at the next lookup or when the
// receiver drops unused surfaces; one asked for again in that time stays, its time starting
// anew. A dropped surface is freed once its last holder lets go.
TEST(SurfaceMappingCache, DropsWhatNoLookupHasAskedForInItsTime) {
  using namespace std::chrono_literals;
  SurfaceMappingCache::Clock::time_point now{};
  SurfaceMappingCache cache(8, std::size_t{1} << 30, 1s, [&] { return now; });
  auto used = IOSurface::create(32, 32, kPixelFormat32BGRA);
  auto letGo = IOSurface::create(16, 16, kPixelFormat32BGRA);
  auto usedCached = sendAgain(cache, *used);
  std::weak_ptr<IOSurface> letGoCached = sendAgain(cache, *letGo);
  ASSERT_TRUE(usedCached);
  pixels(usedCached)[0] = 1;  // mapped from now on
  ASSERT_FALSE(letGoCached.expired()) << "the cache holds it";
  letGo.reset();  // the peer lets go: the cache's descriptor and mapping hold the memfd

  struct Step {
    const char* what;
    SurfaceMappingCache::Clock::duration after;
    bool dropOnly;  // dropUnused() rather than a lookup of `used`
    bool letGoCachedAfter;
  };
  const Step steps[] = {
      {"within its time, no lookup", 600ms, true, true},
      {"used again just in time", 399ms, false, true},
      {"one second after its last lookup", 1ms, true, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    now += step.after;
    if (step.dropOnly)
      cache.dropUnused();
    else
      EXPECT_EQ(sendAgain(cache, *used), usedCached);
    EXPECT_EQ(!letGoCached.expired(), step.letGoCachedAfter);
  }
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_EQ(cache.bytes(), used->allocSize());
  EXPECT_EQ(mappingsOf(used->fileDescriptor()), 2) << "the host's and the cached one";

  // Left alone for its time, the used one goes too, also at another surface's lookup; the
  // next time it comes it is mapped anew.
  std::weak_ptr<IOSurface> usedWeak = usedCached;
  usedCached.reset();
  now += 1s;
  auto other = IOSurface::create(8, 8, kPixelFormat32BGRA);
  ASSERT_TRUE(sendAgain(cache, *other));
  EXPECT_TRUE(usedWeak.expired());
  EXPECT_EQ(mappingsOf(used->fileDescriptor()), 1) << "the host's only";
  EXPECT_EQ(cache.count(), 1u);
  auto again = sendAgain(cache, *used);
  ASSERT_TRUE(again);
  EXPECT_EQ(cache.count(), 2u);
}

// Threads look up the same and different surfaces at once while entries are evicted and
// expire under them; every surface they get maps the memory they sent.
TEST(SurfaceMappingCache, ServesManyThreadsAtOnce) {
  SurfaceMappingCache cache(3, std::size_t{1} << 30, std::chrono::microseconds(200));
  std::vector<std::shared_ptr<IOSurface>> hosts;
  for (int i = 0; i < 5; ++i) {
    hosts.push_back(IOSurface::create(16, 8, kPixelFormat32BGRA));
    pixels(hosts.back())[0] = static_cast<std::uint8_t>(i + 1);
  }
  std::atomic<int> wrong{0};
  std::atomic<bool> looking{true};
  std::thread dropper([&] {
    while (looking) cache.dropUnused();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto& host = hosts[(t + i) % hosts.size()];
        auto surface = sendAgain(cache, *host);
        if (!surface || pixels(surface)[0] != pixels(host)[0]) ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  looking = false;
  dropper.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.count(), 3u);
}

}  // namespace
}  // namespace iosurface
