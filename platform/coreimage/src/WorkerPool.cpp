/*
 * Runs a counted loop on a process-wide set of threads plus the caller. parallelFor wraps the loop
 * in a shared Job and queues one copy per helper thread. Each thread that takes a copy, and the
 * caller, claims indices from the Job's atomic counter. The caller then sleeps until the done
 * count reaches the total. Pool threads keep taking queued jobs until the pool is destroyed, and
 * they empty the queue before they exit.
 */
#include "WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace coreimage::detail {

namespace {

thread_local bool tIsPoolThread = false;

// One parallelFor in flight: workers claim indices until none are left.
struct Job {
  const std::function<void(std::size_t)>* body;
  std::size_t count;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mutex;  // guards nothing but the wait on `finished`
  std::condition_variable finished;

  // Runs indices until they are all claimed; true when this call ran the last one.
  void work() {
    // A helper that dequeues the job after every index is claimed leaves at once without touching
    // body, so the caller's function is used only while parallelFor still waits.
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      (*body)(i);
      if (done.fetch_add(1) + 1 == count) {
        // Notifying under the mutex keeps the waiter from missing the signal between its predicate
        // check and its sleep.
        std::lock_guard lock(mutex);
        finished.notify_all();
      }
    }
  }
};

class Pool {
public:
  explicit Pool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  std::size_t size() const { return threads_.size(); }

  void post(const std::shared_ptr<Job>& job, std::size_t helpers) {
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(job);
    }
    wake_.notify_all();
  }

private:
  void loop() {
    tIsPoolThread = true;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_ && queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->work();
    }
  }

  std::mutex mutex_;  // guards queue_ and stopping_; taken alone
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

Pool& pool() {
  // One thread fewer than the cores, since the caller works too: 8 cores give 7 threads and
  // workerCount 8. A reported 0 gives no threads, so every loop runs inline.
  static Pool instance(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return instance;
}

}  // namespace

std::size_t workerCount() { return pool().size() + 1; }

void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  if (count == 1 || tIsPoolThread || pool().size() == 0) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->body = &body;
  job->count = count;
  // At most count − 1 helpers, since the caller takes indices itself: count 3 with 7 threads posts
  // 2.
  pool().post(job, std::min(count - 1, pool().size()));
  job->work();
  std::unique_lock lock(job->mutex);
  job->finished.wait(lock, [&] { return job->done.load() == job->count; });
}

}  // namespace coreimage::detail
