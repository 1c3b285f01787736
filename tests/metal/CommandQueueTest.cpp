#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "MetalTestSupport.h"
#include "foundation/Progress.h"
#include "metal/WorkerPool.h"

namespace metal {
namespace {

// Buffers of one queue run in enqueue order: one committed before its predecessor waits for
// it, and both have run once the predecessor is committed.
TEST(CommandQueue, RunsBuffersInEnqueueOrder) {
  auto device = MTLCreateSystemDefaultDevice();
  auto queue = device->newCommandQueue();
  std::vector<int> order;
  auto first = queue->commandBuffer();
  auto second = queue->commandBuffer();
  first->encodeHostWork("first", [&] { order.push_back(1); });
  second->encodeHostWork("second", [&] { order.push_back(2); });
  EXPECT_EQ(first->status(), CommandBufferStatus::NotEnqueued);
  first->enqueue();
  EXPECT_EQ(first->status(), CommandBufferStatus::Enqueued);

  second->commit();
  EXPECT_EQ(second->status(), CommandBufferStatus::Committed);
  EXPECT_TRUE(order.empty());
  first->commit();
  second->waitUntilCompleted();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(first->status(), CommandBufferStatus::Completed);
}

// A buffer's work counts for the work of the thread that committed it, even when another
// committer's thread runs it: each command a step, and the pool items it submits too.
TEST(CommandQueue, ABuffersWorkCountsForItsCommitter) {
  auto device = MTLCreateSystemDefaultDevice();
  auto queue = device->newCommandQueue();
  auto first = queue->commandBuffer();
  auto second = queue->commandBuffer();
  first->enqueue();
  first->encodeHostWork("first", [] {});
  second->encodeHostWork("second",
                         [] { WorkerPool::shared().parallelFor(10, [](std::size_t) {}); });
  auto firstWork = std::make_shared<foundation::Progress>();
  auto secondWork = std::make_shared<foundation::Progress>();
  std::thread([&] {
    foundation::Progress::Scope scope(secondWork);
    second->commit();  // waits behind the first buffer
  }).join();
  EXPECT_EQ(secondWork->completedSteps(), 0u);
  {
    foundation::Progress::Scope scope(firstWork);
    first->commit();  // runs both
  }
  second->waitUntilCompleted();
  EXPECT_EQ(firstWork->completedSteps(), 1u);
  EXPECT_EQ(secondWork->completedSteps(), 11u);
}

// An enqueued buffer that is dropped without a commit gives its place up.
TEST(CommandQueue, DroppedEnqueuedBufferReleasesTheQueue) {
  auto device = MTLCreateSystemDefaultDevice();
  auto queue = device->newCommandQueue();
  auto abandoned = queue->commandBuffer();
  abandoned->enqueue();
  auto later = queue->commandBuffer();
  bool ran = false;
  later->encodeHostWork("later", [&] { ran = true; });
  later->commit();
  EXPECT_FALSE(ran);
  abandoned.reset();
  later->waitUntilCompleted();
  EXPECT_TRUE(ran);
}

TEST(CommandBuffer, LabelHandlersAndEndOfEncoding) {
  auto device = MTLCreateSystemDefaultDevice();
  auto buffer = device->newCommandQueue()->commandBuffer();
  buffer->setLabel("Mattora Command Buffer");
  EXPECT_EQ(buffer->label(), "Mattora Command Buffer");
  int handled = 0;
  buffer->addCompletedHandler([&](CommandBuffer& done) {
    EXPECT_EQ(done.status(), CommandBufferStatus::Completed);
    ++handled;
  });
  auto encoder = buffer->computeCommandEncoder();
  ASSERT_TRUE(encoder);
  buffer->waitUntilCompleted();  // never committed: returns at once
  buffer->commit();              // ends the open encoder
  buffer->commit();
  buffer->waitUntilCompleted();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(buffer->computeCommandEncoder(), nullptr);
  buffer->addCompletedHandler([&](CommandBuffer&) { ++handled; });
  EXPECT_EQ(handled, 2);
}

// Many threads committing on many queues at once, each waiting for its own work.
TEST(CommandQueue, ConcurrentQueuesEachCompleteTheirWork) {
  auto device = MTLCreateSystemDefaultDevice();
  auto pipeline = testing::testKernel(*device, "countThreadgroups");
  std::vector<std::thread> threads;
  std::vector<float> results(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto queue = device->newCommandQueue();
      auto texture = testing::makeTexture(*device, PixelFormat::R32Float, 100, 60);
      for (int pass = 0; pass < 10; ++pass) testing::runKernel(*queue, pipeline, texture);
      texture->getBytes(&results[t], 4, MTLRegionMake2D(99, 59, 1, 1), 0);
    });
  }
  for (auto& thread : threads) thread.join();
  for (float r : results) EXPECT_EQ(r, 10.0f);
}

}  // namespace
}  // namespace metal
