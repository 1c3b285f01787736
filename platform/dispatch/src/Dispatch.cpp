#include "dispatch/Dispatch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace dispatch {
namespace {

// Process-wide worker pool. A worker that has been idle for a while exits; a submission that
// finds no idle worker starts a new one, so blocking blocks never starve others. Leaked on
// purpose: workers may still be running while static objects are destroyed at exit.
class Pool {
 public:
  static Pool& shared() {
    static Pool* pool = new Pool;
    return *pool;
  }

  void submit(Block block) {
    std::unique_lock lock(mutex_);
    work_.push_back(std::move(block));
    if (idle_ > work_.size() - 1) {
      wake_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { workerLoop(); }).detach();
  }

 private:
  void workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (work_.empty()) {
        ++idle_;
        bool woke =
            wake_.wait_for(lock, std::chrono::seconds(5), [this] { return !work_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      Block block = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      block();
      block = nullptr;  // release captures before taking the lock again
      lock.lock();
    }
  }

  std::mutex mutex_;  // guards work_, idle_, threads_; a leaf lock
  std::condition_variable wake_;
  std::deque<Block> work_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

// One timer thread for every dispatch_after: holds blocks until their deadline, then hands
// them to their queue. Leaked like the pool.
class Timers {
 public:
  static Timers& shared() {
    static Timers* timers = new Timers;
    return *timers;
  }

  void schedule(Time deadline, std::shared_ptr<Queue> queue, Block block) {
    std::lock_guard lock(mutex_);
    pending_.emplace(deadline, Entry{std::move(queue), std::move(block)});
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    wake_.notify_one();
  }

 private:
  struct Entry {
    std::shared_ptr<Queue> queue;
    Block block;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        wake_.wait_until(lock, first->first);
        continue;
      }
      Entry entry = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      entry.queue->async(std::move(entry.block));
      entry = {};
      lock.lock();
    }
  }

  std::mutex mutex_;  // guards pending_ and started_; taken before no other lock
  std::condition_variable wake_;
  std::multimap<Time, Entry> pending_;
  bool started_ = false;
};

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The main queue's stop request and wake-up hook.
struct MainLoop {
  std::mutex mutex;  // guards stop and wakeup; taken after a queue's lock is released
  std::condition_variable arrived;
  bool stop = false;
  std::function<void()> wakeup;
};
MainLoop& mainLoop() {
  static MainLoop* loop = new MainLoop;
  return *loop;
}

}  // namespace

struct Queue::State {
  std::mutex mutex;  // guards pending and draining; released before any block runs
  std::deque<Block> pending;
  bool draining = false;  // serial queues: a drain is scheduled or running
};

Time now() { return std::chrono::steady_clock::now(); }

Time time(Time when, std::int64_t deltaNanoseconds) {
  if (when == kTimeForever) return kTimeForever;
  auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kTimeForever - when).count();
  if (deltaNanoseconds >= limit) return kTimeForever;
  return when + std::chrono::nanoseconds(deltaNanoseconds);
}

bool isMainThread() { return currentThreadId() == ::getpid(); }

Queue::Queue(std::string label, QueueAttribute attribute, bool isMain)
    : label_(std::move(label)),
      attribute_(attribute),
      isMain_(isMain),
      state_(std::make_unique<State>()) {}

Queue::~Queue() = default;

std::shared_ptr<Queue> Queue::create(std::string label, QueueAttribute attribute) {
  return std::shared_ptr<Queue>(new Queue(std::move(label), attribute, false));
}

std::shared_ptr<Queue> Queue::main() {
  static auto* queue =
      new std::shared_ptr<Queue>(new Queue("com.apple.main-thread", QueueAttribute::Serial, true));
  return *queue;
}

std::shared_ptr<Queue> Queue::global() {
  static auto* queue = new std::shared_ptr<Queue>(
      new Queue("com.apple.root.default-qos", QueueAttribute::Concurrent, false));
  return *queue;
}

bool Queue::isMain() const { return isMain_; }

void Queue::async(Block block) { enqueue(std::move(block)); }

void Queue::async(Group& group, Block block) {
  group.enter();
  auto counted = group.shared_from_this();
  enqueue([counted, block = std::move(block)]() mutable {
    block();
    block = nullptr;
    counted->leave();
  });
}

void Queue::after(Time deadline, Block block) {
  if (deadline <= now()) {
    enqueue(std::move(block));
    return;
  }
  Timers::shared().schedule(deadline, shared_from_this(), std::move(block));
}

void Queue::sync(Block block) {
  if (isMain_ && isMainThread()) {
    drainMainQueue();
    block();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  enqueue([&] {
    block();
    std::lock_guard lock(doneMutex);
    done = true;
    doneSignal.notify_one();
  });
  std::unique_lock lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
}

void Queue::enqueue(Block block) {
  if (attribute_ == QueueAttribute::Concurrent) {
    Pool::shared().submit([self = shared_from_this(), block = std::move(block)]() mutable {
      block();
      block = nullptr;
    });
    return;
  }
  bool startDrain = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.push_back(std::move(block));
    if (!isMain_ && !state_->draining) state_->draining = startDrain = true;
  }
  if (isMain_) {
    auto& loop = mainLoop();
    std::function<void()> wakeup;
    {
      std::lock_guard lock(loop.mutex);
      wakeup = loop.wakeup;
      loop.arrived.notify_all();
    }
    if (wakeup) wakeup();
    return;
  }
  if (startDrain) Pool::shared().submit([self = shared_from_this()] { self->drainSerial(); });
}

// Runs a serial queue's blocks one after another on one pool thread until it is empty.
void Queue::drainSerial() {
  for (;;) {
    Block block;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->pending.empty()) {
        state_->draining = false;
        return;
      }
      block = std::move(state_->pending.front());
      state_->pending.pop_front();
    }
    block();
  }
}

std::size_t drainMainQueue() {
  if (!isMainThread()) return 0;
  auto queue = Queue::main();
  std::size_t ran = 0;
  // Blocks are taken one at a time, so a block that runs a nested loop (a modal alert) and
  // drains from inside it keeps the queue's order.
  for (;;) {
    Block block;
    {
      std::lock_guard lock(queue->state_->mutex);
      if (queue->state_->pending.empty()) return ran;
      block = std::move(queue->state_->pending.front());
      queue->state_->pending.pop_front();
    }
    block();
    ++ran;
  }
}

bool runMainQueueUntil(const std::function<bool()>& done, Time deadline) {
  if (!isMainThread()) return false;
  auto& loop = mainLoop();
  auto queue = Queue::main();
  for (;;) {
    drainMainQueue();
    if (done && done()) return true;
    std::unique_lock lock(loop.mutex);
    if (loop.stop) {
      loop.stop = false;
      return false;
    }
    auto hasWork = [&] {
      std::lock_guard queueLock(queue->state_->mutex);
      return !queue->state_->pending.empty();
    };
    if (hasWork()) continue;
    // Wake at least every 10 ms so that `done` conditions set by other threads are seen.
    Time wakeAt = std::min(deadline, now() + std::chrono::milliseconds(10));
    loop.arrived.wait_until(lock, wakeAt);
    if (now() >= deadline) {
      lock.unlock();
      drainMainQueue();
      return done && done();
    }
  }
}

void runMainQueue() { runMainQueueUntil(nullptr, kTimeForever); }

void stopMainQueue() {
  auto& loop = mainLoop();
  std::lock_guard lock(loop.mutex);
  loop.stop = true;
  loop.arrived.notify_all();
}

void setMainQueueWakeup(std::function<void()> wakeup) {
  auto& loop = mainLoop();
  std::lock_guard lock(loop.mutex);
  loop.wakeup = std::move(wakeup);
}

// --- Group ---------------------------------------------------------------------------------

struct Group::State {
  std::mutex mutex;  // guards count and notifications; released before queueing them
  std::condition_variable empty;
  std::int64_t count = 0;
  std::vector<std::pair<std::shared_ptr<Queue>, Block>> notifications;
};

Group::Group() : state_(std::make_unique<State>()) {}
Group::~Group() = default;

std::shared_ptr<Group> Group::create() { return std::shared_ptr<Group>(new Group); }

void Group::enter() {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

void Group::leave() {
  std::vector<std::pair<std::shared_ptr<Queue>, Block>> ready;
  {
    std::lock_guard lock(state_->mutex);
    assert(state_->count > 0 && "unbalanced dispatch group leave");
    if (--state_->count == 0) {
      ready.swap(state_->notifications);
      state_->empty.notify_all();
    }
  }
  for (auto& [queue, block] : ready) queue->async(std::move(block));
}

bool Group::wait(Time deadline) {
  std::unique_lock lock(state_->mutex);
  if (deadline == kTimeForever) {
    state_->empty.wait(lock, [this] { return state_->count == 0; });
    return true;
  }
  return state_->empty.wait_until(lock, deadline, [this] { return state_->count == 0; });
}

void Group::notify(const std::shared_ptr<Queue>& queue, Block block) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

}  // namespace dispatch
