#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace dispatch {

// A unit of work. Runs exactly once, on a thread chosen by its queue.
using Block = std::function<void()>;

// Deadlines are points on the monotonic clock.
using Time = std::chrono::steady_clock::time_point;
inline constexpr std::int64_t kNSecPerSec = 1'000'000'000;
// DISPATCH_TIME_NOW / DISPATCH_TIME_FOREVER.
Time now();
inline constexpr Time kTimeForever = Time::max();
// `when` plus `deltaNanoseconds` (dispatch_time); saturates at kTimeForever.
Time time(Time when, std::int64_t deltaNanoseconds);

enum class QueueAttribute { Serial = 0, Concurrent = 1 };

class Group;

// A queue of blocks (dispatch_queue_t). Serial queues run one block at a time in submission
// order; concurrent queues start blocks in submission order and run them side by side. Threads
// come from one process-wide pool that grows while every worker is busy, so a block that blocks
// (a network fetch) never starves another queue. The main queue runs its blocks on the
// process's main thread, only while that thread drains it (see below).
// Shared ownership: every pending block keeps its queue alive, so dropping the last outside
// reference while work is queued is safe, also from a block running on the queue itself.
class Queue : public std::enable_shared_from_this<Queue> {
 public:
  // dispatch_queue_create: a new queue with `label` (may be empty).
  static std::shared_ptr<Queue> create(std::string label,
                                       QueueAttribute attribute = QueueAttribute::Serial);
  // dispatch_get_main_queue: the one serial queue bound to the main thread. Never null.
  static std::shared_ptr<Queue> main();
  // dispatch_get_global_queue: the shared concurrent background queue. Never null.
  static std::shared_ptr<Queue> global();

  const std::string& label() const { return label_; }
  QueueAttribute attribute() const { return attribute_; }
  bool isMain() const;

  // dispatch_async: queues `block` and returns at once. Any thread.
  void async(Block block);
  // dispatch_group_async: the same, with `block` counted in `group` until it has returned.
  void async(Group& group, Block block);
  // dispatch_after: queues `block` at `deadline` (at once when it has passed). Any thread.
  void after(Time deadline, Block block);
  // dispatch_sync: runs `block` on this queue and waits for it. Must not be called from a block
  // of the same serial queue (that deadlocks, as on the platform); from the main thread on the
  // main queue it runs inline.
  void sync(Block block);

  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

 private:
  struct State;
  Queue(std::string label, QueueAttribute attribute, bool isMain);
  void enqueue(Block block);
  void drainSerial();
  friend std::size_t drainMainQueue();
  friend bool runMainQueueUntil(const std::function<bool()>& done, Time deadline);
  std::string label_;
  QueueAttribute attribute_;
  bool isMain_;
  std::unique_ptr<State> state_;
};

// A set of outstanding blocks (dispatch_group_t). Thread-safe; shared ownership like a queue.
class Group : public std::enable_shared_from_this<Group> {
 public:
  static std::shared_ptr<Group> create();
  // dispatch_group_enter / leave: counts one block in and out. Unbalanced leave is a bug.
  void enter();
  void leave();
  // dispatch_group_wait: true when every counted block finished before `deadline`.
  bool wait(Time deadline = kTimeForever);
  // dispatch_group_notify: queues `block` on `queue` once the group is (or becomes) empty.
  void notify(const std::shared_ptr<Queue>& queue, Block block);

  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

 private:
  struct State;
  Group();
  std::unique_ptr<State> state_;
};

// --- The main queue and the main thread ---------------------------------------------------

// True on the process's main thread (the thread that entered main()).
bool isMainThread();

// Runs, on the calling main thread, every main-queue block that is due now, including blocks
// those blocks queue; returns how many ran. Does nothing off the main thread.
std::size_t drainMainQueue();

// dispatch_main for a process whose main thread has no event loop of its own (the service):
// drains the main queue as blocks arrive until stopMainQueue() is called (from any thread).
// Returns at once off the main thread.
void runMainQueue();
// Drains the main queue until `done()` is true after a block, or `deadline` passes; true when
// `done()` became true. For tests and for waiting on the main thread without blocking its queue.
bool runMainQueueUntil(const std::function<bool()>& done, Time deadline = kTimeForever);
// Makes runMainQueue() return after the block it is running, if any. Any thread.
void stopMainQueue();

// An event loop that owns the main thread (Qt's, in platform/appkit) installs a wake-up call
// here: it is called from any thread whenever the main queue gains work, and must arrange for
// drainMainQueue() to run soon on the main thread. An empty function removes it.
void setMainQueueWakeup(std::function<void()> wakeup);

}  // namespace dispatch
