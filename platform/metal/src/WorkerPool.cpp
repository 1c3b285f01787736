#include "metal/WorkerPool.h"

#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Progress.h"

namespace metal {

namespace {

constexpr std::chrono::microseconds kSpinTime{50};

// Set on pool threads: their nested submissions run inline.
thread_local bool onWorkerThread = false;

// MXCSR flush-to-zero (results) and denormals-are-zero (inputs). Kernels run with both set:
// recursive filters and long sums decay through the denormal range over flat runs of an image,
// where every operation takes a slow microcode path; values that small are far below any
// texture format's resolution.
constexpr unsigned kFlushDenormals = _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON;

void flushDenormals() { _mm_setcsr(_mm_getcsr() | kFlushDenormals); }

// Flushes denormals on the calling thread for its lifetime, then gives back the thread's own
// two mode bits (the rest of MXCSR, exception flags included, is left as the work left it).
class DenormalsFlushed {
 public:
  DenormalsFlushed() : saved_(_mm_getcsr() & kFlushDenormals) { flushDenormals(); }
  ~DenormalsFlushed() { _mm_setcsr((_mm_getcsr() & ~kFlushDenormals) | saved_); }
  DenormalsFlushed(const DenormalsFlushed&) = delete;
  DenormalsFlushed& operator=(const DenormalsFlushed&) = delete;

 private:
  unsigned saved_;
};

struct Job {
  const std::function<void(std::size_t)>* body;
  std::size_t count;
  // The submitter's work: each item done is a step of it, whichever thread ran the item.
  std::shared_ptr<foundation::Progress> progress;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex mutex;  // guards nothing but the wait for `finished`
  std::condition_variable done;

  // Runs items until none is left; true when this call finished the last one.
  void work() {
    std::size_t ran = 0;
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      (*body)(i);
      if (progress) progress->step();
      ++ran;
    }
    if (ran && finished.fetch_add(ran) + ran == count) {
      std::lock_guard guard(mutex);
      done.notify_all();
    }
  }
};

}  // namespace

struct WorkerPool::State {
  // Guards jobs_ and stopping; a leaf lock (nothing runs while it is held).
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> jobs;
  bool stopping = false;
  std::vector<std::thread> threads;
  // Jobs submitted so far: lets an idle worker see new work without the lock.
  std::atomic<std::uint64_t> submitted{0};

  // Spins briefly for a new submission: GPU passes come back to back, and waking a parked
  // thread costs more than the short passes themselves.
  void spinForWork(std::uint64_t seen) {
    auto until = std::chrono::steady_clock::now() + kSpinTime;
    while (submitted.load(std::memory_order_relaxed) == seen) {
      for (int i = 0; i < 16; ++i) _mm_pause();
      if (std::chrono::steady_clock::now() > until) return;
    }
  }

  void loop() {
    onWorkerThread = true;
    flushDenormals();  // for the thread's life: it runs nothing but pool work
    std::unique_lock lock(mutex);
    for (;;) {
      if (jobs.empty() && !stopping) {
        std::uint64_t seen = submitted.load();
        lock.unlock();
        spinForWork(seen);
        lock.lock();
      }
      wake.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (stopping) return;
      auto job = jobs.front();
      if (job->next.load() >= job->count) {
        jobs.pop_front();
        continue;
      }
      lock.unlock();
      {
        // Nested submissions of the item run inline and count for the same work.
        foundation::Progress::Scope scope(job->progress);
        job->work();
      }
      lock.lock();
    }
  }
};

WorkerPool& WorkerPool::shared() {
  // Never destroyed: threads may still be parked when static destructors run.
  static WorkerPool* pool = [] {
    unsigned cores = std::thread::hardware_concurrency();
    return new WorkerPool(cores > 1 ? cores - 1 : 0);
  }();
  return *pool;
}

WorkerPool::WorkerPool(std::size_t workers) : state_(std::make_unique<State>()) {
  for (std::size_t i = 0; i < workers; ++i) {
    state_->threads.emplace_back([state = state_.get()] { state->loop(); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (auto& thread : state_->threads) thread.join();
}

std::size_t WorkerPool::concurrency() const { return state_->threads.size() + 1; }

void WorkerPool::parallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  const DenormalsFlushed flushed;  // the caller runs items too
  if (count == 1 || onWorkerThread || state_->threads.empty()) {
    for (std::size_t i = 0; i < count; ++i) {
      body(i);
      foundation::reportProgress();
    }
    return;
  }
  auto job = std::make_shared<Job>();
  job->body = &body;
  job->count = count;
  job->progress = foundation::Progress::current();
  {
    std::lock_guard guard(state_->mutex);
    state_->jobs.push_back(job);
    state_->submitted.fetch_add(1);
  }
  if (count - 1 >= state_->threads.size()) {
    state_->wake.notify_all();
  } else {
    for (std::size_t i = 0; i + 1 < count; ++i) state_->wake.notify_one();
  }
  job->work();
  {
    std::lock_guard guard(state_->mutex);
    for (auto it = state_->jobs.begin(); it != state_->jobs.end(); ++it) {
      if (*it == job) {
        state_->jobs.erase(it);
        break;
      }
    }
  }
  std::unique_lock lock(job->mutex);
  job->done.wait(lock, [&] { return job->finished.load() == count; });
}

}  // namespace metal
