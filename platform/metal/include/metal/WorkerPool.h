#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace metal {

// The process-wide pool of worker threads that runs GPU work: one thread per core beside the
// caller, made on first use and kept for the process's life. Any thread may submit; several
// submissions share the workers.
class WorkerPool {
 public:
  static WorkerPool& shared();

  // Threads that work on one submission, the caller included.
  std::size_t concurrency() const;

  // Calls body(i) once for every i in [0, count), on the workers and the calling thread, and
  // returns when all calls have returned. A call from a worker thread runs inline, so work
  // never waits on the pool from inside it. `body` must not throw. Every call runs with
  // denormal floats flushed to zero (MXCSR FTZ and DAZ), on the workers and on the calling
  // thread alike; the caller's own setting of those two bits is restored before returning.
  // Each call done is a step of the caller's current foundation::Progress.
  void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  explicit WorkerPool(std::size_t workers);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace metal
