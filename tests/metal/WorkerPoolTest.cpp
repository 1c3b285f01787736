#include "metal/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace metal
