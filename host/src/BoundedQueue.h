#pragma once

// A first-in first-out queue between two stages of a pipeline, holding at most a fixed number
// of items, whose waits end when it is closed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace host {

// Thread-safe: any thread may push, pop or close. close() ends the queue: pushes, waiting or
// later, fail; pops return what is left and then none.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `item` once there is room; false, dropping it, once the queue is closed.
  bool push(T item) {
    std::unique_lock guard(lock_);
    notFull_.wait(guard, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // The oldest item, once there is one; none once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock guard(lock_);
    notEmpty_.wait(guard, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  void close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex lock_;  // guards items_ and closed_; held only inside these methods
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace host
