#include "metal/WorkerPool.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <atomic>
#include <cfloat>
#include <thread>
#include <vector>

#include "foundation/Progress.h"

namespace metal {
namespace {

TEST(WorkerPool, RunsEveryIndexOnce) {
  auto& pool = WorkerPool::shared();
  EXPECT_GE(pool.concurrency(), 1u);
  for (std::size_t count : {0u, 1u, 7u, 1000u}) {
    std::vector<std::atomic<int>> hits(count);
    pool.parallelFor(count, [&](std::size_t i) { hits[i].fetch_add(1); });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  }
}

// Work submitted from inside the pool runs inline instead of waiting on the pool.
TEST(WorkerPool, NestedSubmissionsComplete) {
  std::atomic<int> total{0};
  WorkerPool::shared().parallelFor(16, [&](std::size_t) {
    WorkerPool::shared().parallelFor(16, [&](std::size_t) { total.fetch_add(1); });
  });
  EXPECT_EQ(total.load(), 256);
}

TEST(WorkerPool, ConcurrentSubmittersShareTheWorkers) {
  std::vector<std::thread> threads;
  std::atomic<long> total{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        WorkerPool::shared().parallelFor(
            64, [&](std::size_t i) { total.fetch_add(static_cast<long>(i)); });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(total.load(), 6L * 50 * (63 * 64 / 2));
}

// Each item done is a step of its submitter's work, whichever thread ran it: items of nested
// submissions included, nothing to another submitter's work, nothing for a submitter without
// any.
TEST(WorkerPool, ItemsCountForTheirSubmittersProgress) {
  constexpr std::size_t kItems = 64, kNested = 4;
  auto progresses = std::vector{std::make_shared<foundation::Progress>(),
                                std::make_shared<foundation::Progress>(),
                                std::shared_ptr<foundation::Progress>()};
  std::vector<std::thread> threads;
  for (const auto& progress : progresses) {
    threads.emplace_back([&, progress] {
      foundation::Progress::Scope scope(progress);
      WorkerPool::shared().parallelFor(kItems, [](std::size_t) {
        WorkerPool::shared().parallelFor(kNested, [](std::size_t) {});
      });
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(progresses[i]->completedSteps(), kItems * (1 + kNested)) << i;
}

// FLT_MIN / 4 is a denormal; computed at run time so that the compiler cannot fold it.
float quarterOfSmallestNormal() {
  volatile float smallest = FLT_MIN;
  return smallest * 0.25f;
}

// Items run with denormals flushed on every thread, the caller's included, whether it submits
// a job or runs a single item inline; the caller's own mode comes back afterwards.
TEST(WorkerPool, FlushesDenormalsOnlyWhileItsWorkRuns) {
  ASSERT_NE(quarterOfSmallestNormal(), 0.0f) << "the test process already flushes denormals";
  for (std::size_t count : {1u, 1000u}) {
    SCOPED_TRACE(count);
    std::atomic<int> denormals{0};
    WorkerPool::shared().parallelFor(count, [&](std::size_t) {
      if (quarterOfSmallestNormal() != 0.0f) denormals.fetch_add(1);
    });
    EXPECT_EQ(denormals.load(), 0);
    EXPECT_NE(quarterOfSmallestNormal(), 0.0f);
  }
  // A caller that flushes on its own keeps doing so.
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | _MM_FLUSH_ZERO_ON);
  WorkerPool::shared().parallelFor(8, [](std::size_t) {});
  EXPECT_EQ(quarterOfSmallestNormal(), 0.0f);
  _mm_setcsr(saved);
}

}  // namespace
}  // namespace metal
