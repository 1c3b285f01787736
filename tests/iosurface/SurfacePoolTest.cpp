/*
 * Tests SurfacePool, which hands out surfaces by width, height and format as shared pointers and
 * takes each back as idle when its last holder lets go, keeping at most its bound of idle ones. A
 * later take with the same description reuses an idle surface with its memory as last left, while
 * any other description gets its own. A zero size or unknown format yields null. Surfaces may
 * outlive the pool, and many threads may take at once.
 */
#include "iosurface/SurfacePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace iosurface {
namespace {

TEST(SurfacePool, GivesBackTheSameSurfacesForTheSameSizeAndFormat) {
  SurfacePool pool(4);
  auto first = pool.take(32, 16, kPixelFormat32BGRA);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->description(), IOSurface::create(32, 16, kPixelFormat32BGRA)->description());
  void* memory = first->baseAddress();
  static_cast<std::uint8_t*>(memory)[3] = 7;
  EXPECT_EQ(pool.idleCount(), 0u);
  // Dropping the last holder returns the surface to the idle set rather than freeing it.
  first.reset();
  EXPECT_EQ(pool.idleCount(), 1u);

  auto other = pool.take(16, 32, kPixelFormat32BGRA);
  auto half = pool.take(32, 16, kPixelFormat64RGBAHalf);
  ASSERT_TRUE(other && half);
  EXPECT_NE(other->baseAddress(), memory);
  EXPECT_NE(half->baseAddress(), memory);
  auto again = pool.take(32, 16, kPixelFormat32BGRA);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->baseAddress(), memory);
  EXPECT_EQ(static_cast<std::uint8_t*>(again->baseAddress())[3], 7) << "as its last user left it";
  EXPECT_EQ(pool.idleCount(), 0u);

  EXPECT_FALSE(pool.take(0, 16, kPixelFormat32BGRA));
  EXPECT_FALSE(pool.take(16, 16, 0x41424344));
}

TEST(SurfacePool, KeepsAtMostItsBoundAndOutlivesNoSurface) {
  std::vector<std::shared_ptr<IOSurface>> out;
  auto pool = std::make_unique<SurfacePool>(2);
  for (int i = 0; i < 5; ++i) out.push_back(pool->take(8, 8, kPixelFormat128RGBAFloat));
  const void* newest = out[2]->baseAddress();
  // Returned in the order out[4], out[3], out[2]; with a bound of 2 only two stay idle.
  out.pop_back();
  out.pop_back();
  out.pop_back();  // out[2], returned last
  EXPECT_EQ(pool->idleCount(), 2u);
  // The most recently returned wait on.
  auto taken = pool->take(8, 8, kPixelFormat128RGBAFloat);
  EXPECT_EQ(taken->baseAddress(), newest);
  // Surfaces still out when the pool goes are released by their last holder.
  pool.reset();
  taken.reset();
  out.clear();
}

TEST(SurfacePool, ServesManyThreadsAtOnce) {
  SurfacePool pool(6);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Widths cycle through 16, 17 and 18, so takes both reuse idle surfaces and create new
        // ones.
        auto a = pool.take(16 + (i % 3), 8, kPixelFormat32BGRA);
        auto b = pool.take(16, 8, kPixelFormat64RGBAHalf);
        if (!a || !b) {
          ++failures;
          continue;
        }
        // Nobody else holds a surface while it is out.
        auto* p = static_cast<std::uint8_t*>(a->baseAddress());
        p[0] = static_cast<std::uint8_t>(t);
        std::this_thread::yield();
        // A changed byte would mean another thread held the same surface at the same time.
        if (p[0] != t) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool.idleCount(), 6u);
}

}  // namespace
}  // namespace iosurface
