#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace foundation {

// How far one piece of work (a request the service serves) has come: the steps its code
// reports (a band of pixels, a model's pass, a pass of a draw), from whichever threads do it.
// The count only tells that the work moves; it is no fraction of a whole. Safe from any thread.
class Progress {
 public:
  // One more step done: an atomic increment, cheap enough for every band or row of a pass.
  void step() { steps_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t completedSteps() const { return steps_.load(std::memory_order_relaxed); }
  // Whether the work is in a stretch its steps do not measure (see Unmeasured).
  bool isUnmeasured() const { return unmeasured_.load(std::memory_order_relaxed) > 0; }

  // The progress of the work the calling thread does; null outside any. Code that hands work
  // to another thread takes it along and makes it current there (Scope).
  static const std::shared_ptr<Progress>& current();

  // Makes `progress` (null: none) the calling thread's current progress for the scope's life;
  // the one before comes back after it.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<Progress> progress);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<Progress> previous_;
  };

  // Marks the calling thread's current progress, if any, as unmeasured for the scope's life: its
  // lack of steps meanwhile says nothing about whether the work moves. Either the work waits
  // its turn behind other work (an engine or a model load another request holds), or it is in
  // one long library call that reports nothing of its own (loading a model, building an
  // inference session, a model's pass). Only the peer's silence can fail a call meanwhile.
  class Unmeasured {
   public:
    Unmeasured();
    ~Unmeasured();
    Unmeasured(const Unmeasured&) = delete;
    Unmeasured& operator=(const Unmeasured&) = delete;

   private:
    std::shared_ptr<Progress> progress_;
  };

 private:
  std::atomic<std::uint64_t> steps_{0};
  std::atomic<int> unmeasured_{0};  // Unmeasured scopes open on it
};

// One step of the calling thread's current work; nothing outside any.
void reportProgress();

}  // namespace foundation
