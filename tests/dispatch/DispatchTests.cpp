/*
 * Tests the dispatch library. Serial queues run blocks one at a time in submission order, and
 * concurrent queues run them side by side. Groups track outstanding blocks for wait and notify,
 * and after runs a block no earlier than its deadline. The main queue runs only on the main
 * thread, when drained by runMainQueue or runMainQueueUntil. Long waits are bounded at 30 seconds,
 * so a stuck queue fails the test instead of hanging it.
 */
#include "dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using dispatch::Group;
using dispatch::Queue;
using dispatch::QueueAttribute;

dispatch::Time inSeconds(double seconds) {
  // Converts seconds to nanoseconds and offsets the current time. For example, 0.05 becomes
  // 50000000 nanoseconds.
  return dispatch::time(dispatch::now(),
                        static_cast<std::int64_t>(seconds * dispatch::kNSecPerSec));
}

TEST(DispatchQueue, SerialQueueRunsBlocksOneAtATimeInOrder) {
  auto queue = Queue::create("com.example.serial");
  EXPECT_EQ(queue->label(), "com.example.serial");
  auto group = Group::create();
  std::vector<int> order;  // only touched by the queue's blocks: serial, so no lock
  int running = 0, maxRunning = 0;
  for (int i = 0; i < 200; ++i) {
    queue->async(*group, [&, i] {
      // running rises on entry and falls on exit, so a maxRunning above 1 would mean two blocks
      // overlapped.
      maxRunning = std::max(maxRunning, ++running);
      order.push_back(i);
      --running;
    });
  }
  ASSERT_TRUE(group->wait(inSeconds(30)));
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(maxRunning, 1);
}

TEST(DispatchQueue, SerialQueueTakesWorkFromManyThreads) {
  auto queue = Queue::create("com.example.shared");
  auto group = Group::create();
  long counter = 0;  // guarded by the queue being serial
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&] {
      // Eight threads queue 4000 increments of one plain counter. The total is exact only if the
      // queue never runs two blocks at once.
      for (int i = 0; i < 500; ++i) queue->async(*group, [&] { ++counter; });
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(group->wait(inSeconds(30)));
  EXPECT_EQ(counter, 8 * 500);
}

TEST(DispatchQueue, ConcurrentQueueRunsBlocksSideBySide) {
  // Each block waits for the other: only a queue that runs them at once finishes.
  auto queue = Queue::create("com.example.concurrent", QueueAttribute::Concurrent);
  EXPECT_EQ(queue->attribute(), QueueAttribute::Concurrent);
  auto group = Group::create();
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  for (int i = 0; i < 2; ++i) {
    queue->async(*group, [&] {
      std::unique_lock lock(mutex);
      ++arrived;
      changed.notify_all();
      // Each block waits until both have arrived. A serial queue would leave the first block
      // waiting forever, and the group wait would time out.
      changed.wait(lock, [&] { return arrived == 2; });
    });
  }
  EXPECT_TRUE(group->wait(inSeconds(30)));
}

TEST(DispatchQueue, BlockingBlocksDoNotStarveOtherQueues) {
  auto blocker = Queue::create("com.example.blocker", QueueAttribute::Concurrent);
  std::mutex mutex;
  std::condition_variable release;
  bool released = false;
  auto blocked = Group::create();
  // Thirty-two blocks stay blocked until released, which may tie up many worker threads. The other
  // queue must still get a thread to run on.
  for (int i = 0; i < 32; ++i) {
    blocker->async(*blocked, [&] {
      std::unique_lock lock(mutex);
      release.wait(lock, [&] { return released; });
    });
  }
  auto other = Queue::create("com.example.other");
  auto group = Group::create();
  std::atomic<bool> ran{false};
  other->async(*group, [&] { ran = true; });
  EXPECT_TRUE(group->wait(inSeconds(30)));
  EXPECT_TRUE(ran);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  release.notify_all();
  EXPECT_TRUE(blocked->wait(inSeconds(30)));
}

TEST(DispatchQueue, PendingWorkKeepsAQueueAliveAndMayReleaseItFromInside) {
  auto group = Group::create();
  std::atomic<int> ran{0};
  {
    auto queue = Queue::create("com.example.dropped");
    queue->async(*group, [&] { ++ran; });
    // The last reference goes away inside the queue's own block.
    auto* holder = new std::shared_ptr<Queue>(queue);
    queue->async(*group, [&, holder] {
      ++ran;
      // This drops the queue's last outside reference while its own block is still running. The
      // test passes only if the pending work keeps the queue alive until the block returns.
      delete holder;
    });
  }
  ASSERT_TRUE(group->wait(inSeconds(30)));
  EXPECT_EQ(ran, 2);
}

TEST(DispatchQueue, SyncRunsOnTheQueueAndWaits) {
  auto queue = Queue::create("com.example.sync");
  int value = 0;
  queue->async([&] { value = 1; });
  // sync waits for the earlier async block to finish, so value is 1 before it becomes 10.
  queue->sync([&] { value *= 10; });
  EXPECT_EQ(value, 10);
}

TEST(DispatchGroup, WaitTimesOutWhileWorkIsOutstandingAndNotifyFollowsIt) {
  auto queue = Queue::create("com.example.group", QueueAttribute::Concurrent);
  auto group = Group::create();
  std::mutex mutex;
  std::condition_variable release;
  bool released = false;
  queue->async(*group, [&] {
    std::unique_lock lock(mutex);
    release.wait(lock, [&] { return released; });
  });
  // The block is still waiting for release, so a 50 ms wait must report a timeout.
  EXPECT_FALSE(group->wait(inSeconds(0.05)));

  auto notified = Group::create();
  notified->enter();
  std::atomic<bool> afterWork{false};
  // The notify block runs only after the group's work is done, so it sees released set. The second
  // group lets the test wait for the notify block itself.
  group->notify(queue, [&] {
    afterWork = released;
    notified->leave();
  });
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  release.notify_all();
  EXPECT_TRUE(group->wait(inSeconds(30)));
  EXPECT_TRUE(notified->wait(inSeconds(30)));
  EXPECT_TRUE(afterWork);

  // An empty group notifies at once and waits for nothing.
  auto empty = Group::create();
  EXPECT_TRUE(empty->wait(dispatch::now()));
}

TEST(DispatchAfter, RunsNoEarlierThanItsDeadlineAndInDeadlineOrder) {
  auto queue = Queue::create("com.example.after");
  auto group = Group::create();
  std::vector<int> order;  // serial queue
  std::vector<bool> onTime;
  const auto late = inSeconds(0.3), early = inSeconds(0.1);
  group->enter();
  group->enter();
  // The later deadline is queued first, so the run order must come from the deadlines, not from
  // submission order.
  queue->after(late, [&] {
    onTime.push_back(dispatch::now() >= late);
    order.push_back(2);
    group->leave();
  });
  queue->after(early, [&] {
    onTime.push_back(dispatch::now() >= early);
    order.push_back(1);
    group->leave();
  });
  ASSERT_TRUE(group->wait(inSeconds(30)));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(onTime, (std::vector<bool>{true, true}));
}

TEST(DispatchTime, SaturatesAtForever) {
  // Forever plus any offset stays forever, and an offset that would overflow saturates to forever
  // instead of wrapping.
  EXPECT_EQ(dispatch::time(dispatch::kTimeForever, 5), dispatch::kTimeForever);
  EXPECT_EQ(dispatch::time(dispatch::now(), INT64_MAX), dispatch::kTimeForever);
  auto start = dispatch::now();
  EXPECT_EQ(dispatch::time(start, dispatch::kNSecPerSec) - start, std::chrono::seconds(1));
}

TEST(DispatchMainQueue, RunsWorkFromOtherThreadsOnTheMainThread) {
  // The test runner's thread is the main thread, which these tests rely on.
  ASSERT_TRUE(dispatch::isMainThread());
  auto main = Queue::main();
  EXPECT_TRUE(main->isMain());
  std::vector<bool> onMain;  // only touched on the main thread
  std::thread producer([&] {
    EXPECT_FALSE(dispatch::isMainThread());
    for (int i = 0; i < 3; ++i) main->async([&] { onMain.push_back(dispatch::isMainThread()); });
    main->after(inSeconds(0.05), [&] { onMain.push_back(dispatch::isMainThread()); });
  });
  producer.join();
  // Blocks queued to the main queue from another thread wait until the main thread drains it here.
  // Draining stops once all four have run or after 30 seconds.
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return onMain.size() == 4; }, inSeconds(30)));
  EXPECT_EQ(onMain, (std::vector<bool>{true, true, true, true}));
}

TEST(DispatchMainQueue, RunMainQueueReturnsWhenStopped) {
  auto main = Queue::main();
  int ran = 0;
  std::thread([&] {
    main->async([&] { ++ran; });
    main->after(inSeconds(0.05), [&] {
      ++ran;
      // stopMainQueue is what makes the runMainQueue call below return.
      dispatch::stopMainQueue();
    });
  }).join();
  dispatch::runMainQueue();
  EXPECT_EQ(ran, 2);
}

TEST(DispatchMainQueue, AWaitThatTimesOutReportsItAndLosesNoWork) {
  auto main = Queue::main();
  bool ran = false;
  // A deadline of now with nothing queued times out at once. The block queued afterwards must
  // still run on the next drain.
  EXPECT_FALSE(dispatch::runMainQueueUntil([&] { return ran; }, dispatch::now()));
  std::thread([&] { main->async([&] { ran = true; }); }).join();
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return ran; }, inSeconds(30)));
}

}  // namespace
